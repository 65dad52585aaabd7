#pragma once
// An application state for the input tests: a fresh data folder, a silent audio output, rows added
// directly with the readings a test needs, and the last frame's regions set by hand.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/handle_event.hpp"
#include "model/audio_output.hpp"
#include "model/player_shared.hpp"
#include "support/app_config.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::testing {

// A reading with the key (tonic, minor?) and the tempo a test asks for.
inline SharedReading reading_with(std::optional<int> tonic, bool minor, std::optional<double> bpm) {
    auto r = std::make_shared<AnalysisResult>();
    r->duration = 180;
    r->sampleRate = 44100;
    r->channelCount = 2;
    if (tonic) {
        KeyReading key;
        key.key = MusicalKey{*tonic, minor ? KeyMode::minor : KeyMode::major};
        r->key = key;
    }
    if (bpm) {
        TempoReading tempo;
        tempo.bpm = *bpm;
        tempo.firstBeat = 0.25;
        r->tempo = tempo;
    }
    return r;
}

// The window's close as the window layer carries it out: asked for, the window hidden, then the
// saving. True when the close asked for the hiding alone first.
inline bool close_window(app::App& app, double now) {
    app::handle_event(app, app::event::CloseRequested{}, now);
    const bool hid_first = app.effects == std::vector<app::Effect>{app::HideForClose{}};
    app.effects.clear();
    app::handle_event(app, app::event::HiddenForClose{}, now);
    return hid_first;
}

// A8 minor at 128 BPM: tagged "8A 128".
inline SharedReading a_minor_128() { return reading_with(9, true, 128.0); }

struct InputFixture {
    TempDir dir{"kestrune-input"};
    app::App app = make();

    app::App make() {
        app::AppConfig config = quiet_app_config(dir / "data");
        config.build_number = "2610231216";
        config.window_size = {1280, 800};
        config.palette = ui::build_palette(false);
        app::App made = app::create_app_state(std::move(config));
        made.effects.clear();  // the start-up's own effects are not the tests' concern
        return made;
    }

    // A row for a file that exists on disk (created empty under the temp folder) unless `on_disk`
    // is false.
    std::uint64_t add(const std::string& name, FileState state, bool on_disk = true) {
        const std::filesystem::path path = dir / "music" / name;
        if (on_disk) {
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << "x";
        }
        const std::uint64_t id = append_row(app.library, path, std::move(state), 1);
        ++app.library.rows_version;
        return id;
    }
    std::uint64_t add_analysed(const std::string& name, SharedReading reading = a_minor_128()) {
        return add(name, FileState::analysed(*reading));
    }

    std::filesystem::path music(const std::string& name) const { return dir / "music" / name; }

    void region(ui::WidgetId id, ui::RectF rect) { app.hit_regions.push_back({std::nullopt, id, rect}); }
    void scroll_area(std::uint8_t area, ui::RectF rect, float offset, float content, float viewport) {
        app.scroll_regions.push_back({rect, area});
        app.scroll[area] = ui::ScrollState{0, offset, content, viewport};
    }

    std::filesystem::path settings_file() const { return dir / "data" / "settings.json"; }
};

}  // namespace kestrune::testing
