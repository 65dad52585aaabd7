#pragma once
// An App for frame and snapshot tests: built by create_app_state in a data folder of its own, with
// the real text measurer, holding files the tests synthesise and the real engine analyses.
//
// Every App that analysed files leaves its readings cache behind for the later ones, so a test
// program analyses each file once and every later App finds its readings in the cache, as a
// second start of the program would.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "base/data_folder.hpp"
#include "engine/cache.hpp"
#include "engine/test_song.hpp"
#include "model/analysis_queue.hpp"
#include "model/audio_output.hpp"
#include "model/folder_scan.hpp"
#include "model/library_messages.hpp"
#include "model/player_shared.hpp"
#include "render/text_layout.hpp"
#include "render/text_measurer.hpp"
#include "support/app_config.hpp"
#include "support/temp_dir.hpp"
#include "ui/palette.hpp"

namespace kestrune::testing {

// Written once per test program: the test song (A minor, 120 BPM, 32 s), its first 8 seconds, and
// a file with an audio name that holds no audio.
struct SynthesisedFiles {
    std::filesystem::path song;
    std::filesystem::path short_song;
    std::filesystem::path not_audio;
    std::filesystem::path shared_cache;  // readings left by the first App that analysed them
};

inline const SynthesisedFiles& synthesised_files() {
    static TempDir dir("kestrune-synth");
    static const SynthesisedFiles files = [] {
        SynthesisedFiles f{dir / "Night Drive (Extended Mix).wav", dir / "Short Loop.wav",
                           dir / "Broken Take.wav", dir / "shared-cache"};
        const auto write = [](const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
            std::ofstream(p, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        };
        auto [left, right] = render_test_song();
        write(f.song, encode_wav_pcm16(left, right));
        left.resize(8 * kTestSongRate);
        right.resize(8 * kTestSongRate);
        write(f.short_song, encode_wav_pcm16(left, right));
        std::ofstream(f.not_audio, std::ios::binary) << "RIFF....WAVE but nothing after it";
        return f;
    }();
    return files;
}

struct AppOptions {
    bool dark = false;
    app::SizeF size{1100, 720};
    std::vector<std::filesystem::path> files;  // opened as a drop would open them
};

// Rows that still wait for a worker or a lookup.
inline bool library_settled(const Library& library, std::size_t want_rows) {
    if (library.rows.size() < want_rows) return false;
    for (const LibraryFile& row : library.rows)
        if (row.state.is(FileStateKind::Queued) || row.state.is(FileStateKind::Analysing)) return false;
    return true;
}

// Owns the data folder for as long as the App lives (members end in reverse order).
struct AppUnderTest {
    TempDir dir{"kestrune-app"};
    app::App app;

    explicit AppUnderTest(const AppOptions& options) : app(app::create_app_state(config(options))) {
        app.effects.clear();  // the first update check and device listing are not carried out
        if (options.files.empty()) return;
        if (!start_folder_scan(app.library, options.files)) throw std::runtime_error("no scan started");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!library_settled(app.library, options.files.size())) {
            if (std::chrono::steady_clock::now() > limit)
                throw std::runtime_error("the files did not settle");
            poll_library_channel(app.library);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        app.library.batch_events.clear();
        app.library.pending_notice.reset();
        keep_cache();
    }

   private:
    app::AppConfig config(const AppOptions& options) {
        const SynthesisedFiles& files = synthesised_files();
        const std::filesystem::path data = dir / "data";
        std::error_code ignored;
        if (std::filesystem::exists(files.shared_cache))
            std::filesystem::copy(files.shared_cache, cache_dir(data),
                                  std::filesystem::copy_options::recursive, ignored);
        app::AppConfig c = quiet_app_config(data);
        c.build_number = "2610231216";
        auto measurer = render::create_text_measurer();
        if (!measurer.ok()) throw std::runtime_error("no text measurer");
        c.text_measure = std::make_shared<render::TextMeasurer>(std::move(measurer.value()));
        c.cpu_count = 8;
        c.memory_gib = 16;
        c.window_size = options.size;
        c.palette = ui::build_palette(options.dark);
        return c;
    }

    void keep_cache() {
        static std::mutex lock;
        const std::lock_guard<std::mutex> guard(lock);
        const SynthesisedFiles& files = synthesised_files();
        std::error_code ignored;
        std::filesystem::copy(
            cache_dir(app.data_folder), files.shared_cache,
            std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing, ignored);
    }
};

}  // namespace kestrune::testing
