#pragma once
// A real App over a fresh data folder, with a silent audio output, and rows made to order: the
// controller's tests change it with commands and read back its state, its queue and its files.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/dialog_flow.hpp"
#include "engine/records.hpp"
#include "support/app_config.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::testing {

// A reading with the key and tempo asked for (none when absent) and plain values elsewhere.
inline AnalysisResult reading(std::optional<MusicalKey> key, std::optional<double> bpm) {
    AnalysisResult r;
    r.duration = 200.0;
    r.sampleRate = 44100.0;
    r.channelCount = 2;
    if (key) r.key = KeyReading{*key, {}, {}, {}};
    if (bpm) r.tempo = TempoReading{*bpm, {}, {}, {}, {}};
    r.loudness = -9.5;
    r.truePeak = -1.2;
    r.format = SourceFormat{"WAV", 24, false, true};
    return r;
}

inline constexpr MusicalKey kAMinor{9, KeyMode::minor};
inline constexpr MusicalKey kCMajor{0, KeyMode::major};

struct AppFixture {
    TempDir dir{"kestrune-controller"};
    std::filesystem::path data = dir / "data";
    std::filesystem::path music = dir / "music";
    app::App app = make();

    // With `answer_journals` false, the start's look at the renaming journals stays queued, as it is
    // while the window's thread for it has not answered.
    app::App make(bool answer_journals = true) {
        std::filesystem::create_directories(music);
        app::AppConfig config = quiet_app_config(data);
        config.build_number = "1";
        config.cpu_count = 4;
        config.memory_gib = 8;
        config.start_time = 10.0;
        config.window_size = {1280, 800};
        app::App a = app::create_app_state(std::move(config));
        if (!answer_journals) return a;
        // The start's look at the renaming journals, answered here as the window's thread would.
        app::complete_tag_work(a);
        a.effects.clear();
        return a;
    }

    // A row at the end of the list; analysed when a reading is given, otherwise in `state`.
    std::uint64_t add(const std::string& name, std::optional<AnalysisResult> r = std::nullopt,
                      FileState state = FileState::queued()) {
        const FileState s = r ? FileState::analysed(*r) : state;
        const std::uint64_t id = append_row(app.library, music / name, s, 1000);
        ++app.library.rows_version;
        return id;
    }
    std::uint64_t add_analysed(const std::string& name, std::optional<MusicalKey> key = kAMinor,
                               std::optional<double> bpm = 128.0) {
        return add(name, reading(key, bpm));
    }

    std::vector<std::uint64_t> ids() const {
        std::vector<std::uint64_t> out;
        for (const auto& row : app.library.rows) out.push_back(row.id);
        return out;
    }
    std::vector<std::uint8_t> effect_kinds() const {
        std::vector<std::uint8_t> out;
        for (const auto& e : app.effects) out.push_back(app::effect_kind(e));
        return out;
    }
};

}  // namespace kestrune::testing
