// The real program given paths through a linked folder, on the command line and by an X11 drop:
// each path names the file the system opens for it, and the saved list holds that file once.
// Skipped with a message where Xvfb is missing (scripts/install-deps.sh brings it).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/kept_on_failure.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_file.hpp"

// Last: Xlib's macros (None, Status, Bool) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using kestrune::testing::Child;
using kestrune::testing::eventually;
using kestrune::testing::KeptOnFailure;
using kestrune::testing::on_path;
using kestrune::testing::read_all;
using kestrune::testing::spawn;
using kestrune::testing::TempDir;
using kestrune::testing::VirtualDisplay;
using kestrune::testing::write_tone;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A sandbox whose music folder holds `real/in/song.wav`, a link `link` to `real/in`, and
// `in/song.wav`, another file of the same name that a ".." taken as text would name instead.
struct LinkedMusic {
    TempDir dir{"kestrune-linked"};
    KeptOnFailure kept{dir.path()};
    fs::path music = dir / "music";
    std::string display;
    LinkedMusic() {
        kestrune::testing::make_program_home(dir.path());
        fs::create_directories(music / "real" / "in");
        fs::create_directories(music / "in");
        fs::create_directories(music / "sub");
        write_tone(music / "real" / "in" / "song.wav", 440);
        write_tone(music / "in" / "song.wav", 660);
        fs::create_directory_symlink("real/in", music / "link");
    }
    std::vector<std::string> env() const { return kestrune::testing::program_env(dir.path(), "dummy", display); }
    std::string saved() const { return read_all(dir / "data" / "Kestrune" / "library.json"); }
    bool lists(const fs::path& file) const { return saved().find('"' + file.string() + '"') != std::string::npos; }
};

// The program's mapped top-level window (there is no window manager to reparent it).
std::optional<::Window> program_window(::Display* display) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<::Window> found;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes{};
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr && std::string(name) == "Kestrune" &&
            XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
            found = children[i];
        if (name != nullptr) XFree(name);
    }
    if (children != nullptr) XFree(children);
    return found;
}

// Drops a text/uri-list on the middle of `target` as a file manager does over XDND, handing the
// list over when the target asks for the selection. True once the target said it finished.
bool drop_uri_list(::Display* display, ::Window target, const std::string& uris) {
    const ::Window source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    const Atom selection = XInternAtom(display, "XdndSelection", False);
    const Atom uri_list = XInternAtom(display, "text/uri-list", False);
    XSetSelectionOwner(display, selection, source, CurrentTime);
    const auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = target;
        e.xclient.message_type = XInternAtom(display, type, False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(source);
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        e.xclient.data.l[4] = l4;
        XSendEvent(display, target, False, NoEventMask, &e);
        XSync(display, False);
    };
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, target, &attributes);
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display, target, DefaultRootWindow(display), attributes.width / 2, attributes.height / 2,
                          &x, &y, &child);
    send("XdndEnter", 5L << 24, static_cast<long>(uri_list), 0, 0);
    send("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime,
         static_cast<long>(XInternAtom(display, "XdndActionCopy", False)));
    const Atom status = XInternAtom(display, "XdndStatus", False);
    const Atom finished = XInternAtom(display, "XdndFinished", False);
    bool accepted = false, done = false;
    eventually(
        [&] {
            while (XPending(display) > 0) {
                XEvent e;
                XNextEvent(display, &e);
                if (e.type == ClientMessage && e.xclient.message_type == status && (e.xclient.data.l[1] & 1) != 0) {
                    if (!accepted) send("XdndDrop", 0, CurrentTime, 0, 0);
                    accepted = true;
                } else if (e.type == SelectionRequest) {
                    const XSelectionRequestEvent& r = e.xselectionrequest;
                    XEvent answer{};
                    answer.xselection.type = SelectionNotify;
                    answer.xselection.requestor = r.requestor;
                    answer.xselection.selection = r.selection;
                    answer.xselection.target = r.target;
                    answer.xselection.time = r.time;
                    answer.xselection.property = 0;
                    if (r.target == uri_list) {
                        XChangeProperty(display, r.requestor, r.property, uri_list, 8, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(uris.data()),
                                        static_cast<int>(uris.size()));
                        answer.xselection.property = r.property;
                    }
                    XSendEvent(display, r.requestor, False, NoEventMask, &answer);
                    XSync(display, False);
                } else if (e.type == ClientMessage && e.xclient.message_type == finished) {
                    done = true;
                }
            }
            return done;
        },
        30s);
    XDestroyWindow(display, source);
    XSync(display, False);
    return done;
}

}  // namespace

// "link/../in/song.wav" names real/in/song.wav, as every other program opens it: listed so, never as
// in/song.wav; a file that is only at the text's place is no such file, and one only at the link's
// place is listed.
TEST(LinkedPaths, ACommandLinePathThroughALinkNamesTheFileTheSystemOpens) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    LinkedMusic box;
    box.display = display.name;
    write_tone(box.music / "real" / "in" / "only-real.wav", 550);
    write_tone(box.music / "in" / "only-plain.wav", 770);
    const fs::path log = box.dir / "program.log";
    Child program = spawn({KESTRUNE_PROGRAM, "link/../in/song.wav", "link/../in/only-real.wav",
                           "link/../in/only-plain.wav"},
                          box.env(), log, -1, box.music);
    ::Display* x = XOpenDisplay(display.name.c_str());
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(eventually([&] { return program_window(x).has_value(); }, 60s)) << read_all(log);
    XCloseDisplay(x);
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(60s), 0) << read_all(log);

    const std::string said = read_all(log);
    EXPECT_NE(said.find("No such file: link/../in/only-plain.wav"), std::string::npos) << said;
    EXPECT_EQ(said.find("only-real"), std::string::npos) << said;
    EXPECT_TRUE(box.lists(box.music / "real" / "in" / "song.wav")) << box.saved();
    EXPECT_TRUE(box.lists(box.music / "real" / "in" / "only-real.wav")) << box.saved();
    EXPECT_FALSE(box.lists(box.music / "in" / "song.wav")) << "the other file of that name: " << box.saved();
    EXPECT_EQ(box.saved().find("only-plain"), std::string::npos) << box.saved();
}

// A drop gives the paths the command line would: through the link to its file, with "." and ".."
// steps gone, so that no row is listed twice under two names.
TEST(LinkedPaths, AnX11DropThroughALinkAddsTheFilesTheSystemOpens) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is needed: scripts/install-deps.sh";
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    LinkedMusic box;
    box.display = display.name;
    write_tone(box.music / "c.wav", 550);
    write_tone(box.music / "d.wav", 770);
    const fs::path log = box.dir / "program.log";
    // Started with c.wav already listed: the drop names it again, through "sub/..".
    Child program = spawn({KESTRUNE_PROGRAM, (box.music / "c.wav").string()}, box.env(), log);
    ::Display* x = XOpenDisplay(display.name.c_str());
    ASSERT_NE(x, nullptr);
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    std::optional<::Window> window;
    EXPECT_TRUE(eventually([&] { return (window = program_window(x)).has_value(); }, 60s)) << read_all(log);
    if (window) {
        const std::string m = "file://" + box.music.string();
        EXPECT_TRUE(drop_uri_list(x, *window, m + "/link/../in/song.wav\r\n" + m + "/sub/../c.wav\r\n" + m +
                                                  "/./d.wav\r\n"))
            << "the window never finished the drop";
    }
    XCloseDisplay(x);
    // The dropped files are the window's once it finished the drop: a close right after keeps them.
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.wait(60s), 0) << read_all(log);

    const std::string saved = box.saved();
    for (const fs::path& file : {box.music / "real" / "in" / "song.wav", box.music / "c.wav", box.music / "d.wav"})
        EXPECT_TRUE(box.lists(file)) << file << " in " << saved;
    EXPECT_FALSE(box.lists(box.music / "in" / "song.wav")) << "the other file of that name: " << saved;
    EXPECT_EQ(saved.find("/../"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("/./"), std::string::npos) << saved;
}
