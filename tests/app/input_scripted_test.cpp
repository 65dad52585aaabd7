// Whole runs of the program driven by plain lists of events, with frames in between so that the
// clicks land on the regions the views really record. Audio files are the synthesised test song.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/dialog_flow.hpp"
#include "app/frame.hpp"
#include "app/handle_event.hpp"
#include "engine/test_song.hpp"
#include "input_fixture.hpp"
#include "model/saved_list.hpp"
#include "model/settings.hpp"
#include "toolkit/fake_measure.hpp"

using namespace kestrune;
using namespace kestrune::ui;
using namespace kestrune::app;
using kestrune::testing::InputFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using K = KeyClass::Kind;

// The test song's first `seconds` as a 16-bit WAV (A minor, 120 BPM).
void write_song(const fs::path& path, double seconds) {
    // The song is rendered once and kept for every later call. Both of its sample spans are cut to
    // the same first `frames` frames before encoding.
    static const auto song = render_test_song();
    const auto frames = static_cast<std::size_t>(seconds * kTestSongRate);
    const std::vector<std::uint8_t> bytes =
        encode_wav_pcm16(std::span(song.first).first(frames), std::span(song.second).first(frames));
    fs::create_directories(path.parent_path());
    // Binary mode keeps the encoded WAV bytes exactly as they are.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `now` starts at 1.0 and each send and frame advances it by 0.05. Every event and frame therefore
// carries a later time than the one before.
struct Script : InputFixture {
    double now = 1.0;

    // Frames lay out text, so a measure must be set before the first frame runs.
    Script() { app.measure = std::make_shared<FakeMeasure>(); }

    bool send(UiEvent e) { return handle_event(app, std::move(e), now += 0.05); }
    // Draws at 1280 × 800, the same size the fixture's config gives the window.
    void frame() { run_frame(app, WindowMetrics{1280, 800, false, true}, now += 0.05); }

    // Wakes and draws until the condition holds (the workers answer on their own threads).
    bool wait_for(const std::function<bool()>& done) {
        // The loop polls every 5 ms. Each round sends Wake so that answers from the workers are
        // taken in, then draws a frame. After 120 seconds it gives up and returns false, so the
        // caller's ASSERT fails instead of hanging.
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
            send(event::Wake{});
            frame();
        }
        return true;
    }
    // The row count must match exactly, and every row must have reached Analysed or Failed.
    bool all_analysed(std::size_t rows) {
        if (app.library.rows.size() != rows) return false;
        for (const LibraryFile& r : app.library.rows)
            if (!r.state.is(FileStateKind::Analysed) && !r.state.is(FileStateKind::Failed)) return false;
        return true;
    }

    // A click in the middle of the last frame's region with this id.
    void click_on(const WidgetId& id) {
        const auto has_region = [&] {
            return std::any_of(app.hit_regions.begin(), app.hit_regions.end(),
                               [&](const HitRegion& r) { return widget_id_eq(r.id, id); });
        };
        // A widget that enters with a motion records its region once it is there.
        for (int i = 0; i < 40 && (i == 0 || !has_region()); ++i) frame();
        for (const HitRegion& r : app.hit_regions) {
            if (!widget_id_eq(r.id, id)) continue;
            // The click aims at the region's centre. A move, press and release there form a full
            // click, and a frame follows to record the result.
            const float x = r.rect.x + r.rect.w / 2, y = r.rect.y + r.rect.h / 2;
            send(event::PointerMoved{x, y});
            send(event::ButtonDown{PointerButton::Left, false, false, false, x, y, 1});
            send(event::ButtonUp{PointerButton::Left, false, false, false, x, y});
            frame();
            return;
        }
        ADD_FAILURE() << "no region of kind " << int(id.kind);
    }
    void key(K k, bool ctrl = false, bool shift = false) {
        send(event::KeyDown{ctrl, shift, false, KeyClass::of(k)});
    }
    void ctrl_char(char32_t c, bool shift = false) {
        send(event::KeyDown{true, shift, false, KeyClass::character(c)});
    }
    std::vector<std::string> shown_names() {
        std::vector<std::string> names;
        // Names follow visible_ids, so they reflect the current sort and search.
        for (std::uint64_t id : visible_ids(app)) names.push_back(find_row(app.library, id)->path.filename());
        return names;
    }
};

}  // namespace

TEST(ScriptedRun, OpenSelectSortSearchTagConfirmAndUndo) {
    Script s;
    write_song(s.music("First.wav"), 8);
    write_song(s.music("Second.wav"), 8);
    s.frame();
    s.send(event::OpenPaths{{s.music("First.wav"), s.music("Second.wav")}});
    ASSERT_TRUE(s.wait_for([&] { return s.all_analysed(2); }));
    const std::uint64_t first = s.app.library.rows[0].id, second = s.app.library.rows[1].id;
    ASSERT_TRUE(s.app.library.rows[0].state.is(FileStateKind::Analysed));

    s.click_on(WidgetId::with_row(WidgetKind::SidebarRow, second));
    EXPECT_EQ(s.app.library.selection, (IdSet{second}));

    // Ctrl+2 must bring up the sort column headers; otherwise the clicks below find no region and
    // fail.
    s.ctrl_char(U'2');
    s.click_on(WidgetId::with_sub(WidgetKind::SortColumn, 1));  // Name, ascending
    s.click_on(WidgetId::with_sub(WidgetKind::SortColumn, 1));  // descending
    EXPECT_EQ(s.shown_names(), (std::vector<std::string>{"Second.wav", "First.wav"}));

    // Typing with no field focused starts a search and focuses field 0. "fir" leaves only
    // First.wav.
    s.send(event::TextInput{"fir"});
    EXPECT_EQ(s.app.focused_field, 0);
    EXPECT_EQ(s.shown_names(), std::vector<std::string>{"First.wav"});

    // Ctrl+Shift+T opens the tag dialog once complete_tag_work has run. With one file selected,
    // the plan covers both files.
    s.ctrl_char(U't', true);
    complete_tag_work(s.app);  // the window does the file checks on a thread
    ASSERT_TRUE(s.app.dialog && std::holds_alternative<TagFilenamesDialog>(*s.app.dialog));
    EXPECT_EQ(std::get<TagFilenamesDialog>(*s.app.dialog).plan.size(), 2u)
        << "one selected file: the whole list";
    s.key(K::Enter);  // the dialog's primary action
    complete_tag_work(s.app);
    EXPECT_FALSE(s.app.dialog);
    EXPECT_EQ(s.app.notice, "Renamed 2 files. Ctrl+Z undoes it.");
    const fs::path tagged = find_row(s.app.library, first)->path;
    EXPECT_NE(tagged.filename(), "First.wav");
    EXPECT_TRUE(fs::exists(tagged));
    EXPECT_FALSE(fs::exists(s.music("First.wav")));

    // Undo brings both files back under their old names and moves the step from the undo list to
    // the redo list.
    s.ctrl_char(U'z');  // the search field leaves Ctrl+Z to the shortcuts
    complete_tag_work(s.app);  // the window renames on a thread
    EXPECT_TRUE(fs::exists(s.music("First.wav")));
    EXPECT_TRUE(fs::exists(s.music("Second.wav")));
    EXPECT_FALSE(fs::exists(tagged));
    EXPECT_EQ(find_row(s.app.library, first)->path, s.music("First.wav"));
    EXPECT_EQ(s.app.redo.size(), 1u);
    EXPECT_TRUE(s.app.undo.empty());
}

TEST(ScriptedRun, AFolderDroppedOnTheSettingsPage) {
    Script s;
    // The drop folder holds two songs, one in a subfolder, plus a text file that must not become a
    // row.
    write_song(s.dir / "drop" / "b.wav", 2);
    write_song(s.dir / "drop" / "inner" / "a.wav", 2);
    std::ofstream(s.dir / "drop" / "notes.txt") << "not audio";
    s.app.settings_open = true;
    s.frame();

    s.send(event::DragEntered{true, 400, 300});
    s.send(event::DragMoved{420, 310});
    // While dragging, drop_hover follows the last reported position.
    EXPECT_EQ(s.app.drop_hover, (PointF{420, 310}));
    s.send(event::FilesDropped{{s.dir / "drop"}});
    EXPECT_FALSE(s.app.drop_hover);
    EXPECT_FALSE(s.app.settings_open);
    ASSERT_TRUE(s.wait_for([&] { return s.all_analysed(2); }));
    std::vector<std::string> names;
    // Rows come in the order b.wav then inner/a.wav, given relative to the dropped folder.
    for (const LibraryFile& r : s.app.library.rows)
        names.push_back(r.path.fs().lexically_relative(s.dir / "drop"));
    EXPECT_EQ(names, (std::vector<std::string>{"b.wav", "inner/a.wav"}));
}

TEST(ScriptedRun, CloseWhileABatchIsRunning) {
    Script s;
    std::vector<fs::path> songs;
    for (int i = 0; i < 4; ++i) {
        songs.push_back(s.music("song " + std::to_string(i) + ".wav"));
        write_song(songs.back(), 4);
    }
    // The window is made inactive and a batch of four songs is opened. The test waits only until
    // all four rows exist, not for their analysis.
    s.app.window_active = false;
    s.send(event::OpenPaths{songs});
    ASSERT_TRUE(s.wait_for([&] { return s.app.library.rows.size() == 4; }));
    EXPECT_FALSE(s.all_analysed(4)) << "the batch should still be running";
    s.app.prefs.sidebarWidth = 300;
    s.app.effects.clear();

    // close_window returns true when the close asked only to hide first. The window is then
    // destroyed, and both the settings and the library are saved while the batch is still running.
    EXPECT_TRUE(kestrune::testing::close_window(s.app, s.now += 0.05));
    ASSERT_FALSE(s.app.effects.empty());
    EXPECT_TRUE(std::holds_alternative<DestroyWindow>(s.app.effects.back()));
    EXPECT_EQ(read_settings(s.settings_file()).sidebarWidth, 300);
    std::ifstream saved(library_path(s.dir / "data"));
    std::string text((std::istreambuf_iterator<char>(saved)), {});
    // Every song's file name must appear in the saved library file.
    for (const fs::path& p : songs) EXPECT_NE(text.find(p.filename().string()), std::string::npos) << p;
}
