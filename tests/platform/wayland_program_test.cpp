// The program under a headless Wayland compositor (sway's headless backend), with no X display:
// the window's app id is the desktop entry's StartupWMClass, and typed letters reach the search
// field and filter the list (seen on the compositor's screen grab).
// Skipped with a message where sway, wtype or grim is missing (scripts/install-deps.sh brings them).
//
// wtype types through a virtual keyboard of its own per run, and SDL 2.26 does not see the
// modifiers of such a keyboard, so shortcuts (Ctrl+Shift+C for a copy) cannot be driven here: a
// copy is chosen from the menu by keys instead, and read back with the real wl-paste.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/test_song.hpp"
#include "support/child_process.hpp"
#include "support/kept_on_failure.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_file.hpp"

using kestrune::testing::Child;
using kestrune::testing::KeptOnFailure;
using kestrune::testing::spawn;
using kestrune::testing::on_path;
using kestrune::testing::read_all;
using kestrune::testing::spawn_capturing;
using kestrune::testing::TempDir;
using kestrune::testing::write_tone;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

template <typename F>
bool eventually(F&& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// The first entry of the folder whose name starts with `prefix` and is not a lock file.
std::optional<std::string> entry_starting(const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && !name.ends_with(".lock")) return name;
    }
    return std::nullopt;
}

// Whether every pixel of the rectangle of a screen grab is the same: an empty stretch of the list.
std::optional<bool> uniform(const fs::path& png, int x, int y, int w, int h) {
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    std::optional<bool> same;
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(image) >= x + w &&
        cairo_image_surface_get_height(image) >= y + h) {
        cairo_surface_flush(image);
        const unsigned char* data = cairo_image_surface_get_data(image);
        const int stride = cairo_image_surface_get_stride(image);
        const auto at = [&](int px, int py) {
            std::uint32_t v = 0;
            std::memcpy(&v, data + py * stride + px * 4, 4);
            return v & 0x00FFFFFFu;
        };
        same = true;
        for (int py = y; py < y + h && *same; ++py)
            for (int px = x; px < x + w && *same; ++px) *same = at(px, py) == at(x, y);
    }
    cairo_surface_destroy(image);
    return same;
}

}  // namespace

// The text that follows `key` in `text` up to `end` (std::regex is avoided: GCC 12 warns inside it
// under the sanitizer build's optimisation).
static std::optional<std::string> text_between(const std::string& text, std::string_view key, char end) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + key.size(), to = text.find(end, from);
    if (to == std::string::npos) return std::nullopt;
    return text.substr(from, to - from);
}

namespace {

// A headless sway of the test's own and the environment its clients run in. sway refuses to run
// as root, so as root it runs as nobody (the clients, root, still reach its sockets by their full
// paths). Fails the test (fatally) when it does not start.
struct Compositor {
    Child sway;
    std::vector<std::string> env;  // PATH, HOME, the runtime and data folders, the sockets
    fs::path out;

    void start(const TempDir& dir) {
        for (const char* sub : {"home", "data/Kestrune", "runtime", "music"})
            fs::create_directories(dir / sub);
        fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(dir / "data/Kestrune/settings.json") << R"({"automaticallyChecks": false})";
        std::ofstream(dir / "sway.conf") << "";
        const fs::path sockets = dir / "compositor";
        fs::create_directories(sockets);
        fs::permissions(sockets, fs::perms::owner_all, fs::perm_options::replace);
        std::vector<std::string> sway_command{"sway", "-c", (dir / "sway.conf").string()};
        if (::getuid() == 0) {
            ASSERT_EQ(::chown(sockets.c_str(), 65534, 65534), 0);
            fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::replace);
            fs::permissions(dir / "sway.conf", fs::perms::owner_read | fs::perms::others_read,
                            fs::perm_options::replace);
            sway_command.insert(sway_command.begin(),
                                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        std::vector<std::string> compositor_env{"PATH=/usr/bin:/bin", "HOME=" + sockets.string(),
                                                "XDG_RUNTIME_DIR=" + sockets.string()};
        for (const char* e : {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"})
            compositor_env.emplace_back(e);
        // Its debug log says which surface has the keyboard and when a virtual keyboard comes and
        // goes, kept with the rest should the test fail.
        sway_command.push_back("-d");
        sway = spawn(sway_command, compositor_env, dir / "sway.log");
        std::optional<std::string> socket, ipc;
        ASSERT_TRUE(eventually(
            [&] {
                socket = entry_starting(sockets, "wayland-");
                ipc = entry_starting(sockets, "sway-ipc.");
                return socket && ipc;
            },
            30s))
            << "sway did not start (its log, sway.log, is kept with the rest)";
        env = {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
               "XDG_RUNTIME_DIR=" + (dir / "runtime").string()};
        for (const std::string& e :
             {"WAYLAND_DISPLAY=" + (sockets / *socket).string(), "SWAYSOCK=" + (sockets / *ipc).string(),
              "XDG_DATA_HOME=" + (dir / "data").string(), std::string("KESTRUNE_NO_INSTALL=1"),
              std::string("KESTRUNE_UPDATE_BASE=http://127.0.0.1:9"), std::string("SDL_VIDEODRIVER=wayland"),
              std::string("SDL_AUDIODRIVER=dummy")})
            env.push_back(e);
        out = dir / "tool.txt";
    }

    // A tool run against the compositor to its end: its output, or none when it failed.
    std::optional<std::string> run(std::vector<std::string> args) const {
        Child tool = spawn_capturing(std::move(args), env, out);
        const bool ok = tool.wait(20s) == 0;
        return ok ? std::optional(read_all(out)) : std::nullopt;
    }

    // The seat gets a keyboard before the program starts, a virtual one held for the whole test.
    // With no keyboard until the typing's own appears, the program has to bind the keyboard while
    // the keys are already on their way; a loaded program did so only after that keyboard (and its
    // keys) had gone, and typing went nowhere. With one held, the typing's keys reach the keyboard
    // the window bound at its start.
    Child hold_keyboard(const fs::path& log) const {
        Child held = spawn({"wtype", "-s", "3600000", "x"}, env, log);
        const bool there = eventually(
            [&] {
                const auto inputs = run({"swaymsg", "-t", "get_inputs"});
                return inputs && inputs->find("virtual_keyboard") != std::string::npos;
            },
            30s);
        if (!there) ADD_FAILURE() << "no virtual keyboard: " << read_all(log);
        return held;
    }

    // The program's environment with PATH replaced. In the sanitizer build the leak check stays
    // with the in-process suites: the Wayland client libraries keep blocks until the process ends,
    // under stacks too short to name whose they are.
    std::vector<std::string> program_env(const std::string& path) const {
        std::vector<std::string> e = env;
        e.front() = "PATH=" + path;
        e.emplace_back("LSAN_OPTIONS=detect_leaks=0");
        e.emplace_back("ASAN_OPTIONS=detect_leaks=0");
        return e;
    }

    // Waits for the program's window to be mapped; its app id.
    std::optional<std::string> app_id(const fs::path& program_log) const {
        std::string id;
        const bool shown = eventually(
            [&] {
                const auto tree = run({"swaymsg", "-t", "get_tree"});
                const auto found = tree ? text_between(*tree, "\"app_id\": \"", '"') : std::nullopt;
                if (!found) return false;
                id = *found;
                return true;
            },
            60s);
        if (!shown) ADD_FAILURE() << "no window: " << read_all(program_log);
        return shown ? std::optional(id) : std::nullopt;
    }

    void stop() {
        ::kill(sway.pid, SIGTERM);
        sway.wait(10s);
    }
};

std::optional<std::string> missing_tool() {
    for (const char* tool : {"sway", "swaymsg", "wtype", "grim", "wl-copy", "wl-paste"})
        if (!on_path(tool)) return std::string(tool) + " is needed: scripts/install-deps.sh";
    if (::getuid() == 0 && !on_path("setpriv")) return "setpriv is needed to run sway as nobody under root";
    return std::nullopt;
}

}  // namespace

TEST(ProgramOnWayland, TheAppIdIsTheEntrysClassAndTypingFiltersTheList) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitized program is too slow beside a loaded suite for the compositor's typed keys to
    // arrive in time; the release build runs this check.
    GTEST_SKIP() << "the Wayland check runs in the release build";
#endif
    if (const auto why = missing_tool()) GTEST_SKIP() << *why;
    TempDir dir("kestrune-wayland");
    KeptOnFailure kept(dir.path());
    Compositor wayland;
    wayland.start(dir);
    if (HasFatalFailure()) return;
    kept.screen([&](const fs::path& png) { return wayland.run({"grim", png.string()}).has_value(); });
    const fs::path alpha = dir / "music/alpha-song.wav", beta = dir / "music/beta-song.wav";
    write_tone(alpha, 440), write_tone(beta, 660);
    const auto run = [&](std::vector<std::string> args) { return wayland.run(std::move(args)); };

    Child held_keyboard = wayland.hold_keyboard(dir / "held-keyboard.log");
    if (HasFailure()) return;
    Child program =
        spawn({KESTRUNE_PROGRAM, alpha.string(), beta.string()}, wayland.program_env("/usr/bin:/bin"),
              dir / "program.log");

    // The window's app id, as the compositor knows it, is the class its desktop entry names.
    const auto app_id = wayland.app_id(dir / "program.log");
    ASSERT_TRUE(app_id.has_value());
    const fs::path entry = dir / "data/applications/GetKestrune.Kestrune.Analyse.desktop";
    ASSERT_TRUE(eventually([&] { return read_all(entry).find("StartupWMClass=") != std::string::npos; }, 30s));
    const auto wm_class = text_between(read_all(entry), "StartupWMClass=", '\n');
    ASSERT_TRUE(wm_class.has_value());
    EXPECT_EQ(*app_id, *wm_class);

    // The second row of the list, where beta-song shows below alpha-song, then the search typed:
    // only beta-song is left, in the first row, and the second is empty.
    const fs::path before = dir / "before.png", after = dir / "after.png";
    const int row_x = 14, row_y = 148, row_w = 170, row_h = 34;
    ASSERT_TRUE(eventually(
        [&] {
            return run({"grim", before.string()}) && uniform(before, row_x, row_y, row_w, row_h) == false;
        },
        60s))
        << "the list never showed its two rows: " << read_all(dir / "program.log");
    Child typing = spawn({"wtype", "beta"}, wayland.env, dir / "wtype.log");
    ASSERT_EQ(typing.wait(20s), 0) << read_all(dir / "wtype.log");
    EXPECT_TRUE(eventually(
        [&] { return run({"grim", after.string()}) && uniform(after, row_x, row_y, row_w, row_h) == true; },
        30s))
        << "typing did not filter the list (after.png, kept with the rest, shows it)";

    ::kill(program.pid, SIGTERM);  // closes as the close button would
    EXPECT_EQ(program.wait(30s), 0) << read_all(dir / "program.log");
    held_keyboard.stop();
    wayland.stop();
}

// Copy Readings (chosen from the menu by keys: F10, down to the item, Enter) reaches the
// clipboard as another client reads it with wl-paste, byte for byte: the single file's one line.
// Without wl-clipboard on the program's PATH a copy the compositor did not take (no click has given
// the window a serial yet) says so, and the clipboard keeps what it held.
TEST(ProgramOnWayland, CopyReadingsReachesTheClipboardOrSaysItDidNot) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the Wayland check runs in the release build";
#endif
    if (const auto why = missing_tool()) GTEST_SKIP() << *why;
    const auto [left, right] = kestrune::render_test_song();
    const std::vector<std::uint8_t> song = kestrune::encode_wav_pcm16(left, right);
    for (const bool helpers : {true, false}) {
        SCOPED_TRACE(helpers ? "with wl-clipboard" : "without wl-clipboard");
        TempDir dir("kestrune-wayland-copy");
        KeptOnFailure kept(dir.path());
        Compositor wayland;
        wayland.start(dir);
        if (HasFatalFailure()) return;
        kept.screen([&](const fs::path& png) { return wayland.run({"grim", png.string()}).has_value(); });
        const fs::path file = dir / "music/test-song.wav";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(song.data()),
                                                    static_cast<std::streamsize>(song.size()));
        const std::string before = "held before the copy";
        ASSERT_TRUE(wayland.run({"wl-copy", "--", before}));
        ASSERT_EQ(wayland.run({"wl-paste", "--no-newline"}), before);

        // An empty folder as PATH leaves the program without wl-copy and wl-paste.
        fs::create_directories(dir / "bare");
        const std::string path = helpers ? "/usr/bin:/bin" : (dir / "bare").string();
        const fs::path log = dir / "program.log";
        Child held_keyboard = wayland.hold_keyboard(dir / "held-keyboard.log");
        if (HasFailure()) return;
        Child program = spawn({KESTRUNE_PROGRAM, file.string()}, wayland.program_env(path), log);
        ASSERT_TRUE(wayland.app_id(log).has_value());
        // The menu's Copy Readings is live once the file is analysed and its readings are cached.
        ASSERT_TRUE(eventually(
            [&] {
                std::error_code ec;
                return fs::exists(dir / "data/Kestrune/Cache", ec) &&
                       !fs::is_empty(dir / "data/Kestrune/Cache", ec);
            },
            120s))
            << read_all(log);
        // Add Files, Add Folder, three export and tagging items, then Copy Readings.
        const std::vector<std::string> keys{"wtype", "-k", "F10",  "-k", "Down", "-k", "Down", "-k", "Down",
                                            "-k",    "Down", "-k", "Down", "-k", "Down", "-k", "Return"};
        std::optional<std::string> pasted;
        const auto copied = [&] {
            pasted = wayland.run({"wl-paste", "--no-newline"});
            return pasted && *pasted != before;
        };
        const auto said_not = [&] { return read_all(log).find("Couldn\u2019t copy") != std::string::npos; };
        ASSERT_TRUE(wayland.run(keys));
        ASSERT_TRUE(eventually([&] { return copied() || said_not(); }, 30s)) << read_all(log);
        if (helpers) {
            EXPECT_TRUE(copied()) << read_all(log);
        }
        if (copied()) {
            EXPECT_EQ(*pasted, "8A \u00B7 A minor \u00B7 120.00 BPM");
            EXPECT_FALSE(said_not()) << read_all(log);
        } else {
            EXPECT_TRUE(said_not()) << read_all(log);
        }
        ::kill(program.pid, SIGTERM);
        EXPECT_EQ(program.wait(30s), 0) << read_all(log);
        held_keyboard.stop();
        wayland.stop();
    }
}

// The compositor's close (swaymsg kill: xdg_toplevel's close) saves the list and ends the program
// by its own way out, well within the bound that ends a way out that takes too long: the log never
// says the end took too long, and the list holds the file.
TEST(ProgramOnWayland, TheCompositorsCloseEndsTheProgramWithoutWaitingOutTheBound) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the Wayland check runs in the release build";
#endif
    if (const auto why = missing_tool()) GTEST_SKIP() << *why;
    TempDir dir("kestrune-wayland-close");
    KeptOnFailure kept(dir.path());
    Compositor wayland;
    wayland.start(dir);
    if (HasFatalFailure()) return;
    kept.screen([&](const fs::path& png) { return wayland.run({"grim", png.string()}).has_value(); });
    const fs::path song = dir / "music/closing-song.wav";
    write_tone(song, 440);
    const fs::path log = dir / "program.log";
    Child program = spawn({KESTRUNE_PROGRAM, song.string()}, wayland.program_env("/usr/bin:/bin"), log);
    ASSERT_TRUE(wayland.app_id(log).has_value());
    const fs::path saved = dir / "data/Kestrune/library.json";
    ASSERT_TRUE(wayland.run({"swaymsg", "[app_id=\".*\"]", "kill"}));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(program.wait(30s), 0) << read_all(log);
    std::printf("the program ended %.2f s after the compositor's close\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    EXPECT_EQ(read_all(log).find("took too long"), std::string::npos) << read_all(log);
    EXPECT_NE(read_all(saved).find(song.filename().string()), std::string::npos) << read_all(saved);
    wayland.stop();
}
