/*
 * Tests choose_files against a private D-Bus carrying a scripted file chooser portal, and against
 * a zenity script that ProgramShims puts on PATH for when no portal can show the dialog or the bus
 * is stopped. Each test builds its PrivateBus before the SessionBus that connects to it, calls
 * choose_files, and checks both the paths it returns and what reached the other side: the portal's
 * recorded calls through option and argument, or zenity's arguments through shims.runs. A callback
 * passed to choose_files is called while it waits; MeanwhileTicks uses it to measure the longest
 * time the window would go without drawing, and one test calls end_open_dialogs from inside it.
 */
#include "platform/desktop/file_chooser.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "platform/private_bus.hpp"
#include "platform/program_shims.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using kestrune::testing::file_chooser_portal;
using kestrune::testing::MeanwhileTicks;
using kestrune::testing::portal_request_path;
using kestrune::testing::PrivateBus;
using kestrune::testing::ProgramShims;
namespace fs = std::filesystem;

namespace {

// One option of a recorded OpenFile/SaveFile call, printed; "" when absent.
std::string option(const PrivateBus::Message& call, const char* key) {
    // Child 2 of the call body is the options dictionary; children 0 and 1 are the parent window
    // and the title, as the argument checks show. A null type lets the lookup match a value of any
    // type.
    GVariant* options = g_variant_get_child_value(call.body.get(), 2);
    GVariant* value = g_variant_lookup_value(options, key, nullptr);
    g_variant_unref(options);
    // An absent key gives "", which is how the cases assert that an option was never sent, such as
    // "multiple" for a save.
    if (value == nullptr) return "";
    // The result is GVariant text form: strings come out quoted as 'Add', byte strings as
    // b'/music', booleans as true.
    std::string out = PrivateBus::print(value);
    g_variant_unref(value);
    return out;
}

// The child at index must hold a string; the cases read index 0, the parent window, and index 1,
// the title.
std::string argument(const PrivateBus::Message& call, int index) {
    GVariant* child = g_variant_get_child_value(call.body.get(), index);
    std::string out = g_variant_get_string(child, nullptr);
    g_variant_unref(child);
    return out;
}

// Whether the process runs: it exists and is no zombie waiting for a parent that may never reap it.
bool running(pid_t pid) {
    // The process state is the field just after the ")" that closes the command name. rfind finds
    // the last ")", so a name that itself holds ")" still works. For "1234 (sleep) S ..." the ")"
    // sits at 11 and the state 'S' at 13. A process that has gone leaves no file, giving an empty
    // string and so false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

// Two filters; the first is also sent as current_filter, and parent_window passes through as the
// call's first argument.
ChooserRequest add_files_request() {
    ChooserRequest r;
    r.mode = ChooserMode::open_files;
    r.title = "Add Files";
    r.accept_label = "Add";
    r.filters = {{"Audio and video", {"*.wav", "*.flac"}}, {"All files", {"*"}}};
    r.parent_window = "x11:1a2b";
    return r;
}

}  // namespace

// The portal answers code 0 with three URIs. The https one is dropped, and percent escapes decode
// to raw bytes, so %20 becomes a space and %FF the single byte 0xff, giving a path that is not
// valid UTF-8.
TEST(FileChooserPortal, AnswersBecomePathsAndTheRequestCarriesTheDialog) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    PrivateBus bus({file_chooser_portal(
        0, {"file:///music/one.wav", "https://example.invalid/x.wav", "file:///music/odd%20%FF.flac"})});
    SessionBus session;
    int ticks = 0;
    const auto paths = choose_files(session, add_files_request(), [&] { ++ticks; });
    EXPECT_EQ(paths, (std::vector<fs::path>{"/music/one.wav", "/music/odd \xff.flac"}));
    const auto calls = bus.messages();
    // Exactly one call: the answered portal is asked once and nothing else goes over the bus.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "OpenFile");
    EXPECT_EQ(argument(calls[0], 0), "x11:1a2b");
    EXPECT_EQ(argument(calls[0], 1), "Add Files");
    EXPECT_EQ(option(calls[0], "accept_label"), "'Add'");
    // open_files sends multiple as true and no directory key at all.
    EXPECT_EQ(option(calls[0], "multiple"), "true");
    EXPECT_EQ(option(calls[0], "directory"), "");
    EXPECT_EQ(option(calls[0], "filters"),
              "[('Audio and video', [(0, '*.wav'), (0, '*.flac')]), ('All files', [(0, '*')])]");
    EXPECT_EQ(option(calls[0], "current_filter"), "('Audio and video', [(0, '*.wav'), (0, '*.flac')])");
}

TEST(FileChooserPortal, ModesAndAnswerCodes) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    kestrune::testing::TempDir dir;
    // Taken.csv must exist before the cases run so that "Taken" keeps its bare name.
    std::ofstream(dir / "Taken.csv") << "x";
    const std::string folder_uri = "file://" + dir.path().string();
    ChooserRequest folders;
    folders.mode = ChooserMode::open_folders;
    ChooserRequest save;
    save.mode = ChooserMode::save_file;
    save.current_name = "Kestrune export.csv";
    save.current_folder = "/music";
    save.default_extension = "csv";
    struct Case {
        const char* why;
        ChooserRequest request;
        guint32 code;
        std::vector<std::string> uris;
        std::vector<fs::path> want;
        std::vector<std::pair<const char*, const char*>> options;
    };
    // The save cases depend on the folder's contents: "Report" becomes Report.csv, "Taken" stays
    // bare because Taken.csv already exists, and "Report.txt" keeps its own extension. Code 1 is a
    // cancel and gives no paths, even though the portal sent a URI.
    const Case cases[] = {
        {"folders",
         folders,
         0,
         {"file:///a", "file:///b"},
         {"/a", "/b"},
         {{"directory", "true"}, {"multiple", "true"}}},
        {"save adds the extension to a bare name",
         save,
         0,
         {folder_uri + "/Report"},
         {dir / "Report.csv"},
         {{"current_name", "'Kestrune export.csv'"}, {"current_folder", "b'/music'"}, {"multiple", ""}}},
        {"save keeps a bare name whose extended form is taken",
         save,
         0,
         {folder_uri + "/Taken"},
         {dir / "Taken"},
         {}},
        {"save keeps a name with its own extension",
         save,
         0,
         {folder_uri + "/Report.txt"},
         {dir / "Report.txt"},
         {}},
        {"cancelled", add_files_request(), 1, {"file:///ignored"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ProgramShims shims;
        // A zenity that would answer at once, so any fallback after the portal shows up both in
        // the returned paths and in runs.
        shims.add("zenity", "echo /from/zenity");
        PrivateBus bus({file_chooser_portal(c.code, c.uris)});
        SessionBus session;
        EXPECT_EQ(choose_files(session, c.request), c.want);
        const auto calls = bus.messages();
        ASSERT_EQ(calls.size(), 1u);
        // Only save_file becomes a SaveFile call; open_files and open_folders both send OpenFile.
        EXPECT_EQ(calls[0].member, c.request.mode == ChooserMode::save_file ? "SaveFile" : "OpenFile");
        for (const auto& [key, want] : c.options) EXPECT_EQ(option(calls[0], key), want) << key;
        EXPECT_TRUE(shims.runs("zenity").empty()) << "an answered portal is never followed by zenity";
    }
}

// zenity is used both when no portal service is on the bus and when the portal answers code 2.
TEST(FileChooserZenity, AskedWhenNoPortalCanShowTheDialog) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    struct Case {
        const char* why;
        std::vector<PrivateBus::Service> services;
    };
    Case cases[2];
    cases[0].why = "no portal on the bus";
    cases[1].why = "the portal could not show its dialog (code 2)";
    cases[1].services.push_back(file_chooser_portal(2, {}));
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        ProgramShims shims;
        // zenity prints one path per line; the space inside "a b.wav" stays within the path.
        shims.add("zenity", "printf '/music/a b.wav\\n/music/c.flac\\n'");
        PrivateBus bus(std::move(c.services));
        SessionBus session;
        ChooserRequest request = add_files_request();
        request.current_folder = "/music";
        EXPECT_EQ(choose_files(session, request), (std::vector<fs::path>{"/music/a b.wav", "/music/c.flac"}));
        // current_folder becomes --filename with a trailing slash, and each filter becomes "name |
        // patterns" with the patterns separated by spaces.
        EXPECT_EQ(shims.runs("zenity"),
                  (std::vector<std::vector<std::string>>{
                      {"--file-selection", "--title=Add Files", "--multiple", "--separator=\n",
                       "--filename=/music/", "--file-filter=Audio and video | *.wav *.flac",
                       "--file-filter=All files | *"}}));
    }
}

// std::nullopt means no dialog could be shown at all, while an empty vector means the user
// cancelled one.
TEST(FileChooser, NoDialogIsToldApartFromACancel) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    struct Case {
        const char* why;
        guint32 portal_code;  // 3: no portal on the bus
        const char* zenity;   // null: not installed
        std::optional<std::vector<fs::path>> want;
    };
    const Case cases[] = {
        {"no portal, no zenity", 3, nullptr, std::nullopt},
        {"the portal could not show it, no zenity", 2, nullptr, std::nullopt},
        {"no portal, zenity failed", 3, "exit 255", std::nullopt},
        {"no portal, zenity cancelled", 3, "exit 1", std::vector<fs::path>{}},
        {"the portal cancelled", 1, nullptr, std::vector<fs::path>{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<PrivateBus::Service> services;
        // Code 3 registers no portal service, so the bus answers but nothing serves the request.
        if (c.portal_code != 3) services.push_back(file_chooser_portal(c.portal_code, {}));
        PrivateBus bus(std::move(services));
        ProgramShims shims;
        if (c.zenity != nullptr) shims.add("zenity", c.zenity);
        // Without a stand-in, PATH is the shims' empty folder alone (the shims put the old one back).
        if (c.zenity == nullptr) setenv("PATH", shims.folder().c_str(), 1);
        SessionBus session;
        ChooserRequest save;
        save.mode = ChooserMode::save_file;
        save.default_extension = "csv";
        // The open and the save request must come out the same in each case.
        EXPECT_EQ(choose_files(session, add_files_request()), c.want);
        EXPECT_EQ(choose_files(session, save), c.want) << "save";
    }
}

// A busy portal that answers the request's call itself late (after six seconds) is
// waited for: its dialog is the only one, zenity never follows, the request is never closed, and the
// user's pick arrives. The window goes on drawing all the while.
TEST(FileChooserPortal, ALatePortalIsWaitedForAndIsTheOnlyDialog) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    struct Case {
        const char* why;
        guint late_ms;
    };
    const Case cases[] = {
        {"answers after 1.5 s, past the bus's own second", 1500},
        {"answers after 6 s, busy", 6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ProgramShims shims;
        shims.add("zenity", "echo /from/zenity.wav");
        // Shared with the portal service, which counts the closes of the request; a late answer
        // must not lead to a close.
        auto closes = std::make_shared<std::atomic<int>>(0);
        PrivateBus bus({file_chooser_portal(0, {"file:///from/portal.wav"}, c.late_ms, closes)});
        SessionBus session;
        MeanwhileTicks ticks;
        // std::ref makes choose_files call this same MeanwhileTicks, whose stop and longest_ms are
        // read afterwards; a copy would record its ticks elsewhere.
        const auto paths = choose_files(session, add_files_request(), std::ref(ticks));
        const auto took = ticks.stop();
        // The printed figures are for reading only; the EXPECTs below decide the outcome.
        std::printf("[ figures ] %s: %lld ms to the answer, the window still for %ld ms at most\n", c.why,
                    static_cast<long long>(took.count()), ticks.longest_ms());
        EXPECT_EQ(paths, std::vector<fs::path>{"/from/portal.wav"});
        // Both the 1.5 s and the 6 s waits must keep calling back, with no gap of 1000 ms or more.
        EXPECT_LT(ticks.longest_ms(), 1000) << "the window stood still while the portal was waited for";
        EXPECT_TRUE(shims.runs("zenity").empty()) << "a second dialog besides the portal's";
        EXPECT_EQ(closes->load(), 0);
        // A single message shows the request was never sent again after the bus's own timeout.
        EXPECT_EQ(bus.messages().size(), 1u) << "one request, never sent again";
    }
}

// The program's end while a dialog is open: the dialog answers as cancelled at once, and what shows
// it goes: zenity's process (and what it started) ends, a portal's request is closed, whether the
// portal shows its dialog or has not yet answered the call.
TEST(FileChooser, EndingTheOpenDialogsClosesThemAndAnswersAsCancelled) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    struct Case {
        const char* why;
        bool portal;
        guint late_ms;  // the portal's call answered after this
    };
    const Case cases[] = {
        {"zenity", false, 0},
        {"the portal's dialog", true, 0},
        {"a busy portal, its call not yet answered", true, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ProgramShims shims;
        // zenity as the user leaves it open: a child of its own waits too, and its id is told.
        shims.add("zenity", "echo $$ > '" + (shims.folder() / "zenity.pid").string() +
                                "'\nsleep 300 & echo $! > '" + (shims.folder() / "child.pid").string() +
                                "'\nwait");
        auto closes = std::make_shared<std::atomic<int>>(0);
        std::vector<PrivateBus::Service> services;
        if (c.portal) services.push_back(file_chooser_portal(0, {}, c.late_ms, closes, false));
        PrivateBus bus(std::move(services));
        SessionBus session;
        // Gives 0 while the file is missing or still empty, so a tick that comes before zenity has
        // written its pid does nothing.
        const auto pid_in = [&](const char* name) {
            std::ifstream in(shims.folder() / name);
            pid_t pid = 0;
            in >> pid;
            return pid;
        };
        bool ended = false;
        const auto start = std::chrono::steady_clock::now();
        auto ended_at = start;
        // The callback ends the dialogs only once, and only after the dialog is really open: the
        // portal has its call, or zenity has written its child's pid.
        const auto paths = choose_files(session, add_files_request(), [&] {
            const bool open = c.portal ? !bus.messages().empty() : pid_in("child.pid") > 0;
            if (ended || !open) return;
            end_open_dialogs();
            ended = true;
            ended_at = std::chrono::steady_clock::now();
        });
        const auto returned = std::chrono::steady_clock::now();
        ASSERT_TRUE(ended);
        EXPECT_EQ(paths, std::vector<fs::path>{});
        // choose_files must return within 5 s of the end, not when the dialog would have answered.
        EXPECT_LT(returned - ended_at, std::chrono::seconds(5)) << "the dialog outlived its end";
        if (c.portal) {
            // The close can reach the portal after choose_files has returned, so the count is
            // polled for up to 10 s in 20 ms steps.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (closes->load() < 1 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(closes->load(), 1) << "the portal's request was not closed";
            EXPECT_TRUE(shims.runs("zenity").empty());
        } else {
            // Both zenity's shell and the sleep it started must go, so the end reaches what zenity
            // started and not just zenity itself.
            for (const char* name : {"zenity.pid", "child.pid"}) {
                const pid_t pid = pid_in(name);
                ASSERT_GT(pid, 0) << name;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (running(pid) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_FALSE(running(pid)) << name << " outlived the dialog's end";
            }
        }
        // A dialog asked for after the end is shown as ever.
        shims.add("zenity", "echo /after/the/end.wav");
        // Only the zenity case asks again, to show that ending the dialogs leaves later dialogs
        // working.
        if (!c.portal) {
            EXPECT_EQ(choose_files(session, add_files_request()),
                      std::vector<fs::path>{"/after/the/end.wav"});
        }
    }
}

// The daemon stops after the program connected: zenity asks within about a second, the portal is
// never sent the request (it would show a second dialog when the bus resumes), a second request
// falls back at once, and once the bus answers again the portal is used, once.
TEST(FileChooser, AStoppedBusFallsBackToZenityOnceAndThePortalIsUsedAgainWhenItResumes) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    ProgramShims shims;
    shims.add("zenity", "echo /from/zenity.wav");
    PrivateBus bus({file_chooser_portal(0, {"file:///from/portal.wav"})});
    SessionBus session;
    // Connecting before the pause makes this a connected bus that stops answering, unlike the test
    // that pauses before connecting.
    ASSERT_NE(session.connection(), nullptr);
    bus.pause();

    std::chrono::milliseconds took[2];
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first request" : "second request, the bus still stopped");
        MeanwhileTicks ticks;
        EXPECT_EQ(choose_files(session, add_files_request(), std::ref(ticks)),
                  std::vector<fs::path>{"/from/zenity.wav"});
        took[round] = ticks.stop();
        std::printf(
            "[ figures ] stopped bus, request %d: zenity's answer after %lld ms, the window still for "
            "%ld ms at most\n",
            round + 1, static_cast<long long>(took[round].count()), ticks.longest_ms());
        // Each fallback must answer within 3 s, though the stopped bus gives no reply at all.
        EXPECT_LT(took[round].count(), 3000) << "zenity came late";
        EXPECT_LT(ticks.longest_ms(), 1000) << "the window stood still while the bus was waited for";
    }
    // The second request must be quicker, because the stopped bus is remembered and not waited for
    // a second time.
    EXPECT_LT(took[1], took[0]) << "the stopped bus was asked again rather than remembered";
    EXPECT_EQ(shims.runs("zenity").size(), 2u);

    bus.resume();
    GDBusConnection* found = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each answering_connection attempt waits up to 1000 ms, repeated until a connection is found
    // or 10 s have passed.
    while (found == nullptr && std::chrono::steady_clock::now() < deadline)
        found = session.answering_connection(std::chrono::milliseconds(1000));
    ASSERT_NE(found, nullptr) << "the bus was not found again once it answered";
    EXPECT_EQ(choose_files(session, add_files_request()), std::vector<fs::path>{"/from/portal.wav"});
    EXPECT_EQ(shims.runs("zenity").size(), 2u);
    const auto calls = bus.messages();
    // One OpenFile in total: the two requests that fell back never reached the portal, and the
    // request made after the resume did.
    ASSERT_EQ(calls.size(), 1u) << "a request that fell back was carried out as well when the bus resumed";
    EXPECT_EQ(calls[0].member, "OpenFile");
}

// zenity is started without the session bus exactly when the bus did not answer (GTK would wait on a
// stopped one before showing anything, and would start a bus of its own where there is none); on a
// bus that answers, zenity uses it as any desktop program does.
TEST(FileChooserZenity, GoesWithoutTheBusOnlyWhenTheBusDidNotAnswer) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    enum class Bus { answering_without_portal, stopped, none };
    struct Case {
        const char* why;
        Bus bus;
    };
    const Case cases[] = {
        {"a bus without a portal", Bus::answering_without_portal},
        {"a stopped bus", Bus::stopped},
        {"no bus at all", Bus::none},
    };
    // Saved so it can be put back after the loop, because the no-bus case points it at the shims
    // folder.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved_runtime = runtime != nullptr ? runtime : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ProgramShims shims;
        const fs::path seen = shims.folder() / "env.txt";
        // The script writes the three variables on one line, separated by '|', for the check
        // below.
        shims.add("zenity",
                  "printf '%s|%s|%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" \"$GIO_USE_VFS\" "
                  "\"$GIO_USE_VOLUME_MONITOR\" > '" +
                      seen.string() + "'\necho /x.wav");
        std::optional<PrivateBus> bus;
        // A PrivateBus with no services answers on the bus but offers no portal.
        if (c.bus != Bus::none) bus.emplace();
        if (c.bus == Bus::none) {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            setenv("XDG_RUNTIME_DIR", shims.folder().c_str(), 1);  // no bus socket there either
        }
        SessionBus session;
        if (c.bus == Bus::stopped) {
            ASSERT_NE(session.connection(), nullptr);
            bus->pause();
        }
        EXPECT_EQ(choose_files(session, add_files_request()), std::vector<fs::path>{"/x.wav"});
        std::ifstream in(seen);
        std::string line;
        std::getline(in, line);
        // On an answering bus zenity sees its address and leaves the other two empty, giving
        // "address||"; without an answer it gets "disabled:|local|unix" in all three.
        const std::string want =
            c.bus == Bus::answering_without_portal ? bus->address() + "||" : "disabled:|local|unix";
        EXPECT_EQ(line, want);
    }
    // Puts back the saved value, or removes the variable if it was unset.
    if (runtime != nullptr)
        setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

// The daemon was stopped before the connection was made (the window's start): the connection is
// waited for about a second once, and zenity asks at once after that, the window drawing meanwhile.
TEST(FileChooser, ABusStoppedBeforeTheConnectionIsWaitedForOnce) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    ProgramShims shims;
    shims.add("zenity", "echo /from/zenity.wav");
    PrivateBus bus({file_chooser_portal(0, {"file:///from/portal.wav"})});
    bus.pause();
    SessionBus session;
    // prepare starts the connection while the daemon is already paused, so the one wait for it
    // falls inside the first request.
    session.prepare();
    std::chrono::milliseconds took[2];
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        MeanwhileTicks ticks;
        EXPECT_EQ(choose_files(session, add_files_request(), std::ref(ticks)),
                  std::vector<fs::path>{"/from/zenity.wav"});
        took[round] = ticks.stop();
        std::printf("[ figures ] bus stopped before connecting, request %d: zenity's answer after %lld ms\n",
                    round + 1, static_cast<long long>(took[round].count()));
        EXPECT_LT(took[round].count(), 3000);
        EXPECT_LT(ticks.longest_ms(), 1000) << "the window stood still while the connection was waited for";
    }
    // The second request must be quicker, showing that the wait for the connection is not
    // repeated.
    EXPECT_LT(took[1], took[0]) << "the connection was waited for again";
    // No request ever reaches the portal while the bus is stopped.
    EXPECT_TRUE(bus.messages().empty());
}

// Needs no dbus-daemon: each case removes the bus address and moves XDG_RUNTIME_DIR, so zenity is
// asked directly.
TEST(FileChooserZenity, ArgumentsPerModeAndCancel) {
    struct Case {
        const char* why;
        ChooserRequest request;
        const char* script;
        std::vector<std::string> want_args;
        std::vector<fs::path> want;
    };
    ChooserRequest locate;
    locate.mode = ChooserMode::open_file;
    // The title, curly quotes included, reaches zenity unchanged in --title.
    locate.title = "Where is \u201csong.wav\u201d now?";
    locate.current_name = "song.wav";
    locate.current_folder = "/gone/folder";
    ChooserRequest save;
    save.mode = ChooserMode::save_file;
    save.title = "Export Results";
    save.current_name = "Kestrune export.csv";
    ChooserRequest folders;
    folders.mode = ChooserMode::open_folders;
    folders.title = "Add a Folder";
    const Case cases[] = {
        {"locate starts on the missing file's name",
         locate,
         "echo /found/song.wav",
         {"--file-selection", "--title=Where is \u201csong.wav\u201d now?",
          "--filename=/gone/folder/song.wav"},
         {"/found/song.wav"}},
        {"save asks before replacing",
         save,
         "echo /x/out.csv",
         {"--file-selection", "--title=Export Results", "--save", "--confirm-overwrite",
          "--filename=Kestrune export.csv"},
         {"/x/out.csv"}},
        {"folders",
         folders,
         "printf '/a\\n/b\\n'",
         {"--file-selection", "--title=Add a Folder", "--directory", "--multiple", "--separator=\n"},
         {"/a", "/b"}},
        {"cancel",
         folders,
         "echo /printed/anyway; exit 1",
         {"--file-selection", "--title=Add a Folder", "--directory", "--multiple", "--separator=\n"},
         {}},
    };
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved_runtime = runtime != nullptr ? runtime : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ProgramShims shims;
        shims.add("zenity", c.script);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        setenv("XDG_RUNTIME_DIR", shims.folder().c_str(), 1);  // no bus socket there either
        SessionBus session;
        EXPECT_EQ(choose_files(session, c.request), c.want);
        EXPECT_EQ(shims.runs("zenity"), std::vector<std::vector<std::string>>{c.want_args});
    }
    // Puts back the saved value, or removes the variable if it was unset.
    if (runtime != nullptr)
        setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}
