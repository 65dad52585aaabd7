#pragma once
// The start of every test App's configuration: a data folder of the test's own, silent audio, no
// waking of a UI thread that is not there, and no motion.
#include <filesystem>
#include <memory>

#include "app/app.hpp"
#include "model/audio_output.hpp"
#include "model/player_shared.hpp"

namespace kestrune::testing {

inline app::AppConfig quiet_app_config(const std::filesystem::path& data_folder) {
    app::AppConfig c;
    c.data_folder = data_folder;
    c.app_version = "3.6.0";
    c.ui_waker = [] {};
    c.player_shared = make_player_shared();
    c.audio_output = std::make_unique<NullAudioOutput>();
    c.reduce_motion = true;
    return c;
}

}  // namespace kestrune::testing
