// The saved list of a long list in the real program on a virtual X display: a kill at any moment of
// a stream of changes loses only the last two seconds of them, remembering switched off while the
// list is being written leaves no list behind, and a file handed over while the long list is still
// being read is saved with every row of it, whatever way the window closes.
// The list is a library.json the test writes, of files that are not there (each row is missing,
// which costs the program no analysis). Its length is KESTRUNE_TEST_LIST_ROWS when set (200000 for
// the full size), else one that keeps each test within a few minutes on a loaded machine.
// Skipped with a message where Xvfb or xdotool is missing (scripts/install-deps.sh brings them).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/frame.hpp"
#include "model/saved_list.hpp"
#include "program_box.hpp"
#include "screen_grab.hpp"
#include "support/app_builder.hpp"
#include "support/child_process.hpp"
#include "support/kept_on_failure.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_file.hpp"

using kestrune::testing::Child;
using kestrune::testing::eventually;
using kestrune::testing::grab_x_screen;
using kestrune::testing::KeptOnFailure;
using kestrune::testing::on_path;
using kestrune::testing::read_all;
using kestrune::testing::spawn;
using kestrune::testing::TempDir;
using kestrune::testing::VirtualDisplay;
using kestrune::testing::write_tone;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int list_rows() {
    const char* rows = std::getenv("KESTRUNE_TEST_LIST_ROWS");
    const long n = rows != nullptr ? std::strtol(rows, nullptr, 10) : 0;
    return n > 0 ? static_cast<int>(n) : 50000;
}

// The n-th listed file; zero-padded, so that the list's order is its order by name too.
std::string listed_path(int n) {
    char name[64];
    std::snprintf(name, sizeof name, "/gone/crate %03d/track %07d.wav", n / 1000, n);
    return name;
}

struct Sandbox : kestrune::testing::ProgramBox {
    Sandbox() : ProgramBox("kestrune-savedlist") {}
    fs::path list() const { return data() / "library.json"; }
    // A list of `rows` files, the first one selected.
    void write_list(int rows) const {
        kestrune::SavedLibrary saved;
        saved.files.reserve(static_cast<std::size_t>(rows));
        for (int i = 0; i < rows; ++i) saved.files.push_back({listed_path(i), std::nullopt, 1.0, i == 0});
        std::ofstream(list(), std::ios::binary) << kestrune::saved_library_to_json(saved);
    }
};

// The number of the file selected in the saved list as it is on disk now, or nothing (no list, no
// selection, a list of other names).
std::optional<int> selected_on_disk(const fs::path& list) {
    const std::string text = read_all(list);
    const std::size_t selected = text.find("\"selected\":true");
    if (selected == std::string::npos) return std::nullopt;
    const std::size_t track = text.rfind("/track ", selected);
    if (track == std::string::npos) return std::nullopt;
    return std::atoi(text.c_str() + track + 7);
}

bool have_display_tools() { return on_path("Xvfb") && on_path("xdotool"); }

// How many times slower than a quiet machine this one runs the program now: the work waiting for a
// processor over the last minute, per processor, and at least 1.
double machine_slowdown() {
    double load = 0;
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (::getloadavg(&load, 1) != 1 || processors <= 0) return 1.0;
    return std::max(1.0, load / static_cast<double>(processors));
}

}  // namespace

// A change a second, or two, on a long list and a kill -9 at a moment no save waits for: the list on
// disk holds every change made up to two seconds before the kill. The changes are Down keys, each
// moving the selection one row on (the selection is saved); the kill comes at varied points of the
// save's cycle, after 3 to 8 s of keys. A key's moment is when xdotool has handed it to the X
// server; half a second on top of the two allows for the program to read it. On a loaded machine
// the key's reading and the write (a second and a half of the two and a half on a quiet one) take
// as many times longer as the machine is slower, and the stream of keys is as much longer, so that
// a save put off for as long as changes come still loses more than the bound.
TEST(SavedListProgram, AKillInAStreamOfChangesLosesAtMostTheLastTwoSeconds) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    const int rows = list_rows();
    box.write_list(rows);
    constexpr double kOnDiskWithin_s = 2.0;
    constexpr double kKeyReadWithin_s = 0.5;
    constexpr double kSaveWait_s = 1.0;  // of the two seconds, the wait after a change: no processor work
    double worst = 0;
    for (const double phase : {3.3, 5.45, 7.6}) {  // three phases of the save's cycle
        const double slowdown = machine_slowdown();
        const double work_s = kOnDiskWithin_s - kSaveWait_s + kKeyReadWithin_s;
        const double lost_within = kSaveWait_s + work_s * slowdown;
        const double kill_after = phase + (lost_within - kOnDiskWithin_s - kKeyReadWithin_s);
        SCOPED_TRACE("kill after " + std::to_string(kill_after) + " s of keys, the machine " +
                     std::to_string(slowdown) + " times slower than a quiet one");
        Child program = spawn({KESTRUNE_PROGRAM}, box.env(), box.log);
        ASSERT_TRUE(eventually([&] { return box.window_visible() || !program.running(); }, 120s))
            << read_all(box.log);
        ASSERT_TRUE(program.running()) << read_all(box.log);
        ASSERT_TRUE(
            box.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}));
        // Keys until one of them is on disk: the list is read and its saves land.
        const std::optional<int> at_start = selected_on_disk(box.list());
        ASSERT_TRUE(at_start.has_value());
        ASSERT_TRUE(eventually(
            [&] {
                box.xdotool({"key", "Down"});
                std::this_thread::sleep_for(500ms);
                return selected_on_disk(box.list()) != at_start;
            },
            300s))
            << "no key reached the saved list: " << read_all(box.log);
        // Settled: the last of those keys is on disk (a save comes 1 s after the last change, and
        // its write takes longer on a loaded machine).
        const auto settle = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(kSaveWait_s + work_s * slowdown));
        std::optional<int> base = selected_on_disk(box.list());
        ASSERT_TRUE(eventually(
            [&] {
                std::this_thread::sleep_for(settle);
                const std::optional<int> now = selected_on_disk(box.list());
                return std::exchange(base, now) == now;
            },
            300s));
        ASSERT_TRUE(base.has_value());
        ASSERT_LT(*base + 40, rows) << "the list is too short for another round";

        // A key every half second, then the kill.
        std::vector<Clock::time_point> sent;
        const Clock::time_point start = Clock::now();
        const Clock::time_point kill_at =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kill_after));
        for (int i = 0;; ++i) {
            const Clock::time_point due = start + i * 500ms;
            if (due >= kill_at) break;
            std::this_thread::sleep_until(due);
            ASSERT_TRUE(box.xdotool({"key", "Down"}));
            sent.push_back(Clock::now());
        }
        std::this_thread::sleep_until(kill_at);
        const Clock::time_point killed = Clock::now();
        ASSERT_EQ(::kill(program.pid, SIGKILL), 0);
        program.wait(30s);

        const std::optional<int> on_disk = selected_on_disk(box.list());
        ASSERT_TRUE(on_disk.has_value()) << "the list on disk is whole after the kill";
        const int kept = *on_disk - *base;
        ASSERT_GE(kept, 0);
        ASSERT_LE(kept, static_cast<int>(sent.size()));
        // The oldest key not on disk, and how long before the kill it was made.
        const double lost_s =
            kept == static_cast<int>(sent.size())
                ? 0.0
                : std::chrono::duration<double>(killed - sent[static_cast<std::size_t>(kept)]).count();
        std::printf(
            "%d rows, kill after %.2f s of keys: %d of %zu keys on disk, the oldest lost %.2f s old (at most "
            "%.2f s on a machine %.1f times slower than a quiet one)\n",
            rows, kill_after, kept, sent.size(), lost_s, lost_within, slowdown);
        EXPECT_LE(lost_s, lost_within) << read_all(box.log);
        worst = std::max(worst, lost_s);
    }
    std::printf("the oldest change a kill lost: %.2f s\n", worst);
}

// A second launch hands over a file 0.3 s after the window appears, while a long list is still
// being read, and the window is closed right after the launch ends (its destruction by another
// program, and SIGTERM): the saved list holds every listed row and the file handed over.
TEST(SavedListProgram, AFileHandedOverWhileALongListIsReadIsSavedWithEveryRow) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    const int rows = std::max(list_rows(), 200000);
    struct Case {
        const char* name;
        bool signal;
    };
    for (const Case c : {Case{"the window destroyed by another program", false}, Case{"SIGTERM", true}}) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.display = display.name;
        box.write_list(rows);
        const fs::path handed = box.dir / "handed.wav";
        write_tone(handed, 440);
        Child program = spawn({KESTRUNE_PROGRAM}, box.env(), box.log);
        ASSERT_TRUE(eventually([&] { return box.window_visible() || !program.running(); }, 120s))
            << read_all(box.log);
        std::this_thread::sleep_for(300ms);
        Child second = spawn({KESTRUNE_PROGRAM, handed.string()}, box.env(), box.dir / "second.log");
        EXPECT_EQ(second.wait(120s), 0) << read_all(box.dir / "second.log");
        if (c.signal) {
            ::kill(program.pid, SIGTERM);
        } else {
            ASSERT_TRUE(box.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowclose"}));
        }
        EXPECT_EQ(program.wait(120s), 0) << read_all(box.log);
        const std::optional<kestrune::SavedLibrary> saved =
            kestrune::saved_library_from_json(read_all(box.list()));
        ASSERT_TRUE(saved.has_value());
        ASSERT_EQ(saved->files.size(), static_cast<std::size_t>(rows) + 1) << read_all(box.log);
        for (int i = 0; i < rows; ++i)
            ASSERT_EQ(saved->files[static_cast<std::size_t>(i)].path, listed_path(i)) << "row " << i;
        EXPECT_EQ(saved->files.back().path, handed.string());
    }
}

namespace {

// Where the switch of "Remember files between launches" is in a window of this size with the
// settings shown, as the program's own frame lays it out: in window pixels, since a screen of
// Xvfb's counts as 96 DPI.
std::optional<std::pair<int, int>> remember_switch_at(float width, float height) {
    kestrune::testing::AppOptions options;
    options.size = {width, height};
    kestrune::testing::AppUnderTest under(options);
    kestrune::app::App& app = under.app;
    app.settings_open = true;
    const kestrune::app::WindowMetrics metrics{width, height, false, true};
    for (int i = 0; i <= 60; ++i) kestrune::app::run_frame(app, metrics, 0.05 * i);
    for (const kestrune::ui::HitRegion& region : app.hit_regions)
        if (region.id == kestrune::ui::WidgetId::with_sub(kestrune::ui::WidgetKind::SettingsToggle, 0))
            return std::pair{static_cast<int>(region.rect.x + region.rect.w / 2),
                             static_cast<int>(region.rect.y + region.rect.h / 2)};
    return std::nullopt;
}

// The saver's temporary file in the data folder: a write of the list is under way.
bool list_being_written(const fs::path& data) {
    std::error_code ec;
    for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().native().starts_with("library.tmp")) return true;
    return false;
}

// Waits, looking every millisecond, for the program's own temporary file of the list: a write of
// a long list lasts a few hundred milliseconds.
bool write_begins(const fs::path& data, pid_t program, std::chrono::seconds limit) {
    const fs::path temp = data / ("library.tmp" + std::to_string(program));
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (::access(temp.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

}  // namespace

// "Remember files between launches" switched off while the saver writes a long list: no list is on
// disk from then on, neither once the switch took, nor after the write would have ended, nor after
// the close. The write is a select-all's save (the settings shown), and the switch is clicked as
// soon as the saver's temporary file is there.
TEST(SavedListProgram, RememberingSwitchedOffDuringAWriteLeavesNoList) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Sandbox box;
    box.display = display.name;
    const int rows = std::max(list_rows(), 200000);
    box.write_list(rows);
    Child program = spawn({KESTRUNE_PROGRAM}, box.env(), box.log);
    ASSERT_TRUE(eventually([&] { return box.window_visible() || !program.running(); }, 120s))
        << read_all(box.log);
    ASSERT_TRUE(program.running()) << read_all(box.log);
    ASSERT_TRUE(box.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}));
    // The list is read and its saves land.
    const std::optional<int> at_start = selected_on_disk(box.list());
    ASSERT_TRUE(eventually(
        [&] {
            box.xdotool({"key", "Down"});
            std::this_thread::sleep_for(500ms);
            return selected_on_disk(box.list()) != at_start;
        },
        300s))
        << read_all(box.log);
    ASSERT_TRUE(eventually([&] { return !list_being_written(box.data()); }, 60s));

    const fs::path geometry = box.dir / "geometry.txt";
    Child geo =
        spawn({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$", "getwindowgeometry", "--shell"},
              box.env(), geometry);
    ASSERT_EQ(geo.wait(20s), 0);
    const std::string shape = read_all(geometry);
    const std::size_t w = shape.find("WIDTH="), h = shape.find("HEIGHT=");
    ASSERT_TRUE(w != std::string::npos && h != std::string::npos) << shape;
    const auto at = remember_switch_at(static_cast<float>(std::atoi(shape.c_str() + w + 6)),
                                       static_cast<float>(std::atoi(shape.c_str() + h + 7)));
    ASSERT_TRUE(at.has_value()) << "no switch laid out";

    ASSERT_TRUE(box.xdotool({"key", "ctrl+comma"}));
    // The pointer rests on the switch beforehand: a press is taken where the last frame saw the
    // pointer, and the click then is one quick step.
    ASSERT_TRUE(box.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "mousemove", "--window", "%1",
                             std::to_string(at->first), std::to_string(at->second)}));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(box.xdotool({"key", "ctrl+a"}));
    ASSERT_TRUE(write_begins(box.data(), program.pid, 60s)) << "no save after the change";
    ASSERT_TRUE(box.xdotool({"click", "1"}));
    const bool written_at_click = list_being_written(box.data());
    // The switch took once the settings say so: they are written after the list is removed.
    ASSERT_TRUE(eventually(
        [&] {
            return read_all(box.data() / "settings.json").find("\"remembersFiles\": false") !=
                   std::string::npos;
        },
        60s))
        << "the click missed the switch: " << read_all(box.data() / "settings.json");
    EXPECT_FALSE(fs::exists(box.list())) << "a list right after the switch";
    // The write called off ends without a rename; then as long again as any write of it takes.
    ASSERT_TRUE(eventually([&] { return !list_being_written(box.data()); }, 60s));
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(fs::exists(box.list())) << "a list once the write would have ended";
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(120s), 0) << read_all(box.log);
    EXPECT_FALSE(fs::exists(box.list())) << "a list after the close";
    EXPECT_FALSE(list_being_written(box.data()));
    std::printf("%d rows: the switch clicked with the list %s\n", rows,
                written_at_click ? "still being written" : "written already (the click came late)");
}

namespace {

// The list's file as it is now: its inode changes with every save (a new file renamed over it).
std::optional<ino_t> list_inode(const fs::path& list) {
    struct stat st {};
    if (::stat(list.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

}  // namespace

// A close while a long list is still being read, with a file handed over meanwhile: every row keeps
// the record of the tag a run wrote into its name, and the file handed over follows them. The close
// comes once the hand-over is taken and while the list on disk is still the one the test wrote
// (a list read whole after a hand-over is saved again under a new inode).
TEST(SavedListProgram, ACloseDuringALongReadKeepsEveryRowsTagRecord) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    const int rows = std::max(list_rows(), 200000);
    const kestrune::WrittenTag tags[] = {kestrune::WrittenTag::of("8A 120", kestrune::TagPlace::after),
                                         kestrune::WrittenTag::of("F#m 92.50", kestrune::TagPlace::before),
                                         kestrune::WrittenTag::of("12B", kestrune::TagPlace::after)};
    Sandbox box;
    box.display = display.name;
    kestrune::SavedLibrary written;
    written.files.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i)
        written.files.push_back({listed_path(i), std::nullopt, 1.0, i == 0, tags[i % 3]});
    std::ofstream(box.list(), std::ios::binary) << kestrune::saved_library_to_json(written);
    const std::optional<ino_t> as_written = list_inode(box.list());
    ASSERT_TRUE(as_written.has_value());
    const fs::path handed = box.dir / "handed.wav";
    write_tone(handed, 440);

    Child program = spawn({KESTRUNE_PROGRAM}, box.env(), box.log);
    ASSERT_TRUE(eventually([&] { return box.window_visible() || !program.running(); }, 120s)) << read_all(box.log);
    Child second = spawn({KESTRUNE_PROGRAM, handed.string()}, box.env(), box.dir / "second.log");
    ASSERT_EQ(second.wait(120s), 0) << read_all(box.dir / "second.log");
    const bool read_whole = list_inode(box.list()) != as_written;
    ASSERT_TRUE(box.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowclose"}));
    ASSERT_EQ(program.wait(300s), 0) << read_all(box.log);
    if (read_whole) std::printf("the list was read whole before the close\n");

    const std::optional<kestrune::SavedLibrary> saved = kestrune::saved_library_from_json(read_all(box.list()));
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->files.size(), written.files.size() + 1) << read_all(box.log);
    int lost = 0;
    for (std::size_t i = 0; i < written.files.size(); ++i) {
        ASSERT_EQ(saved->files[i].path, written.files[i].path) << "row " << i;
        if (saved->files[i].tag != written.files[i].tag) ++lost;
    }
    EXPECT_EQ(lost, 0) << "rows whose tag record was dropped";
    EXPECT_EQ(saved->files.back().path, handed.string());
}

// The program started with two listed files of a long list as its arguments: their rows come
// before the list's reading reaches their entries, and are the listed files all the same. Once the
// list is read whole and the window closed, the list keeps what it recorded for them: one's tempo
// factor, the other's record of the tag a run wrote into its name.
TEST(SavedListProgram, FilesOpenedAtTheStartKeepWhatTheListRecordedForThem) {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    const int rows = list_rows();
    Sandbox box;
    box.display = display.name;
    const fs::path doubled = box.dir / "music" / "Doubled.wav";
    const fs::path tagged = box.dir / "music" / "Tagged [8A 120].wav";
    fs::create_directories(doubled.parent_path());
    write_tone(doubled, 440);
    write_tone(tagged, 660);
    const kestrune::WrittenTag record =
        kestrune::WrittenTag::of("8A 120", kestrune::TagPlace::after).with_extension_after(true);
    // Near the list's end, so that the reading reaches them long after the files are handed over.
    kestrune::SavedLibrary written;
    written.files.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) written.files.push_back({listed_path(i), std::nullopt, 1.0, i == 0});
    written.files[static_cast<std::size_t>(rows - 3)] = {doubled.string(), std::nullopt, 2.0, false};
    written.files[static_cast<std::size_t>(rows - 2)] = {tagged.string(), std::nullopt, 1.0, false, record};
    std::ofstream(box.list(), std::ios::binary) << kestrune::saved_library_to_json(written);
    const std::optional<ino_t> as_written = list_inode(box.list());
    ASSERT_TRUE(as_written.has_value());

    Child program = spawn({KESTRUNE_PROGRAM, doubled.string(), tagged.string()}, box.env(), box.log);
    ASSERT_TRUE(eventually([&] { return box.window_visible() || !program.running(); }, 120s)) << read_all(box.log);
    ASSERT_TRUE(program.running()) << read_all(box.log);
    // Nothing is written over the list until it is read whole; the files taken (or selected) then
    // ask for a save.
    ASSERT_TRUE(eventually([&] { return list_inode(box.list()) != as_written || !program.running(); }, 300s))
        << read_all(box.log);
    ASSERT_TRUE(box.xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "windowclose"}));
    ASSERT_EQ(program.wait(300s), 0) << read_all(box.log);

    const std::optional<kestrune::SavedLibrary> saved = kestrune::saved_library_from_json(read_all(box.list()));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->files.size(), written.files.size());
    const auto entry = [&](const fs::path& path) -> const kestrune::SavedFile* {
        const kestrune::SavedFile* found = nullptr;
        for (const kestrune::SavedFile& file : saved->files) {
            if (file.path != path.string()) continue;
            EXPECT_EQ(found, nullptr) << path << " written twice";
            found = &file;
        }
        return found;
    };
    const kestrune::SavedFile* doubled_entry = entry(doubled);
    const kestrune::SavedFile* tagged_entry = entry(tagged);
    ASSERT_NE(doubled_entry, nullptr);
    ASSERT_NE(tagged_entry, nullptr);
    EXPECT_EQ(doubled_entry->tempoFactor, 2.0);
    EXPECT_EQ(tagged_entry->tempoFactor, 1.0);
    EXPECT_EQ(tagged_entry->tag, record) << "the record of the tag a run wrote";
}
