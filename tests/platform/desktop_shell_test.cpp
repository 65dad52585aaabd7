#include "platform/desktop/desktop_shell.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "platform/private_bus.hpp"
#include "platform/program_shims.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using kestrune::testing::kFileManagerXml;
using kestrune::testing::kNotificationsXml;
using kestrune::testing::MeanwhileTicks;
using kestrune::testing::PrivateBus;
using kestrune::testing::ProgramShims;
namespace fs = std::filesystem;

namespace {

PrivateBus::Service file_manager(PrivateBus::Handler handler = {}) {
    return {"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml,
            std::move(handler)};
}

PrivateBus::Service notifications() {
    return {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
            [](GDBusConnection*, GDBusMethodInvocation* call, const PrivateBus::Message&) {
                g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 7u));
            }};
}

std::vector<std::string> strings_of(GVariant* tuple, int index) {
    GVariant* list = g_variant_get_child_value(tuple, index);
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
    g_variant_unref(list);
    return out;
}

std::string string_of(GVariant* tuple, int index) {
    GVariant* child = g_variant_get_child_value(tuple, index);
    std::string out = g_variant_get_string(child, nullptr);
    g_variant_unref(child);
    return out;
}

}  // namespace

TEST(WebAddress, OnlyHttpAndHttpsReachXdgOpenAsOneArgument) {
    ProgramShims shims;
    shims.add("xdg-open");
    struct Case {
        const char* url;
        bool opened;
    };
    const Case cases[] = {
        {"https://kestrune.invalid/docs?a=1&b=2", true},
        {"http://", true},  // the prefix alone is handed over
        {"HTTPS://kestrune.invalid", false},
        {"mailto:someone@kestrune.invalid", false},
        {"file:///etc/passwd", false},
        {" https://kestrune.invalid", false},
        {"--help", false},
    };
    std::vector<std::vector<std::string>> want;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(open_web_address(c.url), c.opened);
        if (c.opened) want.push_back({c.url});
    }
    auto runs = shims.wait_for_runs("xdg-open", want.size());
    std::sort(runs.begin(), runs.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(runs, want);
}

TEST(ShowInFolder, OneShowItemsCallPerFolderInFolderOrder) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    PrivateBus bus({file_manager()});
    SessionBus session;
    show_in_folder(session, {"/music/b/two.wav", "/music/a/one.flac", "/", "relative/x.wav", "",
                             "/music/b/three.wav", "/music/a/one.flac", "/music/a/odd \xff name.wav"});
    const auto calls = bus.messages();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].member, "ShowItems");
    EXPECT_EQ(strings_of(calls[0].body.get(), 0),
              (std::vector<std::string>{"file:///music/a/one.flac", "file:///music/a/one.flac",
                                        "file:///music/a/odd%20%FF%20name.wav"}));
    EXPECT_EQ(strings_of(calls[1].body.get(), 0),
              (std::vector<std::string>{"file:///music/b/two.wav", "file:///music/b/three.wav"}));
}

TEST(ShowInFolder, AFolderWhoseCallFailsIsOpenedInstead) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    ProgramShims shims;
    shims.add("xdg-open");
    struct Case {
        const char* why;
        std::vector<PrivateBus::Service> services;
    };
    Case cases[2];
    cases[0].why = "no file manager on the bus";
    cases[1].why = "the file manager answers with an error";
    cases[1].services.push_back(file_manager([](GDBusConnection*, GDBusMethodInvocation* call, const auto&) {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "no");
    }));
    std::size_t runs = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        PrivateBus bus(std::move(c.services));
        SessionBus session;
        show_in_folder(session, {"/music/a b/one.wav"});
        const auto logged = shims.wait_for_runs("xdg-open", ++runs);
        ASSERT_EQ(logged.size(), runs);
        EXPECT_EQ(logged.back(), std::vector<std::string>{"/music/a b"});
    }
}

// Without a file manager on the bus, Show in Folder says whether xdg-open could open the folder, so
// a desktop with nothing to show folders is told to the user rather than failing silently.
TEST(ShowInFolder, SaysWhetherAnythingOpenedTheFolder) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    struct Case {
        const char* why;
        const char* xdg_open;  // null: not installed
        bool shown;
    };
    const Case cases[] = {
        {"xdg-open opens it", "exit 0", true},
        {"no handler for folders", "exit 3", false},
        {"the handler fails", "exit 4", false},
        {"no xdg-open at all", nullptr, false},
        {"the file manager runs in xdg-open's place", "sleep 30", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        PrivateBus bus;  // no FileManager1
        ProgramShims shims;
        if (c.xdg_open != nullptr) shims.add("xdg-open", c.xdg_open);
        if (c.xdg_open == nullptr) setenv("PATH", shims.folder().c_str(), 1);
        SessionBus session;
        EXPECT_EQ(show_in_folder(session, {"/music/a/one.wav"}, std::chrono::milliseconds(1500)), c.shown);
    }
}

// The daemon stops after the program connected: the folder is opened within about a second, the
// file manager is never sent the request (it would show the folder a second time when the bus
// resumes), and once the bus answers again the file manager is used, once.
TEST(ShowInFolder, AStoppedBusOpensTheFolderOnceAndTheFileManagerIsUsedAgainWhenItResumes) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    ProgramShims shims;
    shims.add("xdg-open");
    PrivateBus bus({file_manager()});
    SessionBus session;
    ASSERT_NE(session.connection(), nullptr);
    auto closing = std::make_unique<SessionBus>();  // one that ends while the bus is stopped
    ASSERT_NE(closing->connection(), nullptr);
    bus.pause();

    {
        // A question left waiting on the stopped bus, then the connection's end: neither waits for it.
        MeanwhileTicks ending;
        EXPECT_EQ(closing->answering_connection(std::chrono::milliseconds(200), std::ref(ending)), nullptr);
        closing.reset();
        ending.stop();
        EXPECT_LT(ending.longest_ms(), 1000) << "closing the connection of a stopped bus waited for it";
    }
    MeanwhileTicks ticks;
    EXPECT_TRUE(
        show_in_folder(session, {"/music/a/one.wav"}, std::chrono::milliseconds(3000), std::ref(ticks)));
    const auto took = ticks.stop();
    std::printf(
        "[ figures ] stopped bus: the folder opened after %lld ms, the window still for %ld ms at most\n",
        static_cast<long long>(took.count()), ticks.longest_ms());
    EXPECT_LT(took.count(), 3000) << "the folder was opened late";
    EXPECT_LT(ticks.longest_ms(), 1000) << "the window stood still while the bus was waited for";
    EXPECT_EQ(shims.runs("xdg-open"), (std::vector<std::vector<std::string>>{{"/music/a"}}));

    bus.resume();
    GDBusConnection* found = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (found == nullptr && std::chrono::steady_clock::now() < deadline)
        found = session.answering_connection(std::chrono::milliseconds(1000));
    ASSERT_NE(found, nullptr) << "the bus was not found again once it answered";
    EXPECT_TRUE(show_in_folder(session, {"/music/b/two.wav"}));
    EXPECT_EQ(shims.runs("xdg-open").size(), 1u);
    const auto calls = bus.messages();
    ASSERT_EQ(calls.size(), 1u) << "a request that fell back was carried out as well when the bus resumed";
    EXPECT_EQ(strings_of(calls[0].body.get(), 0), std::vector<std::string>{"file:///music/b/two.wav"});
}

// A file manager that answers past the call's bound may still show the files: the folder is not
// opened as well, and the window goes on drawing while it is waited for.
TEST(ShowInFolder, AFileManagerThatAnswersLateIsNotFollowedByTheFolderOpened) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    ProgramShims shims;
    shims.add("xdg-open");
    PrivateBus bus({file_manager([](GDBusConnection*, GDBusMethodInvocation* call, const auto&) {
        kestrune::testing::run_later(4000, [call] { g_dbus_method_invocation_return_value(call, nullptr); });
    })});
    SessionBus session;
    MeanwhileTicks ticks;
    EXPECT_TRUE(
        show_in_folder(session, {"/music/a/one.wav"}, std::chrono::milliseconds(3000), std::ref(ticks)));
    ticks.stop();
    std::printf("[ figures ] late file manager: the window still for %ld ms at most\n", ticks.longest_ms());
    EXPECT_LT(ticks.longest_ms(), 1000) << "the window stood still while the file manager was waited for";
    EXPECT_TRUE(shims.runs("xdg-open").empty()) << "the folder was opened as well as shown";
    EXPECT_EQ(bus.messages().size(), 1u);
}

TEST(Notification, TitleIsPlainTextAndBodyIsEscaped) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    kestrune::testing::TempDir dir;
    const fs::path icon = dir / "Kestrune.png";
    std::ofstream(icon) << "png";
    struct Case {
        const char* title;
        const char* body;
        std::optional<fs::path> icon;
        const char* want_body;
        std::string want_icon;
    };
    const Case cases[] = {
        {"Rock & Roll <Live>", "Rock & Roll <Live>", icon, "Rock &amp; Roll &lt;Live&gt;",
         "file://" + icon.string()},
        {"Done", "Quotes \" and ' stay", std::nullopt, "Quotes \" and ' stay", ""},
        {"Already &lt;", "Already &lt;", dir / "missing.png", "Already &amp;lt;", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        PrivateBus bus({notifications()});
        SessionBus session;
        show_notification(session, c.title, c.body, c.icon);
        const auto calls = bus.messages();
        ASSERT_EQ(calls.size(), 1u);
        GVariant* args = calls[0].body.get();
        EXPECT_EQ(string_of(args, 0), "Kestrune");
        EXPECT_EQ(string_of(args, 2), c.want_icon);
        EXPECT_EQ(string_of(args, 3), c.title);
        EXPECT_EQ(string_of(args, 4), c.want_body);
        EXPECT_NE(calls[0].text().find("'desktop-entry': <'GetKestrune.Kestrune'>"), std::string::npos);
    }
}

TEST(Notification, NoServerIsSilent) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    PrivateBus bus;
    SessionBus session;
    show_notification(session, "Title", "Body", std::nullopt);
    EXPECT_TRUE(bus.messages().empty());
}

TEST(LauncherProgress, SignalCarriesTheClampedFractionOrNoBar) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    struct Case {
        std::optional<double> progress;
        const char* want;
    };
    const Case cases[] = {
        {0.25,
         "('application://GetKestrune.Kestrune.desktop', {'progress': <0.25>, 'progress-visible': <true>})"},
        {0.9999,
         "('application://GetKestrune.Kestrune.desktop', {'progress': <0.999>, 'progress-visible': <true>})"},
        {1.7,
         "('application://GetKestrune.Kestrune.desktop', {'progress': <1.0>, 'progress-visible': <true>})"},
        {-0.1,
         "('application://GetKestrune.Kestrune.desktop', {'progress': <0.0>, 'progress-visible': <true>})"},
        {std::nan(""),
         "('application://GetKestrune.Kestrune.desktop', {'progress': <0.0>, 'progress-visible': <true>})"},
        {std::nullopt, "('application://GetKestrune.Kestrune.desktop', {'progress-visible': <false>})"},
    };
    PrivateBus bus({}, {"com.canonical.Unity.LauncherEntry"});
    SessionBus session;
    ASSERT_NE(session.connection(), nullptr);  // the window prepares it at start
    for (const auto& c : cases) set_launcher_progress(session, c.progress);
    const auto signals = bus.wait_for(std::size(cases));
    ASSERT_EQ(signals.size(), std::size(cases));
    for (std::size_t i = 0; i < signals.size(); ++i) {
        EXPECT_EQ(signals[i].member, "Update");
        EXPECT_EQ(signals[i].text(), cases[i].want);
    }
}

// Without a session bus, progress comes at every update on the UI thread: the bus is looked for
// once, never by starting dbus-launch, and a bus that does not answer is never waited for.
TEST(LauncherProgress, WithoutABusNothingIsLaunchedOrWaitedFor) {
    ProgramShims shims;
    shims.add("dbus-launch", "exit 1");
    kestrune::testing::TempDir runtime;
    struct Env {
        const char* name;
        std::string saved;
        bool had;
    };
    Env env[] = {{"DBUS_SESSION_BUS_ADDRESS", {}, false}, {"XDG_RUNTIME_DIR", {}, false}, {"DISPLAY", {}, false}};
    for (auto& e : env) {
        if (const char* v = std::getenv(e.name)) e.saved = v, e.had = true;
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    setenv("DISPLAY", ":97", 1);  // where GLib's own lookup would autolaunch
    {
        SessionBus session;
        for (int i = 0; i < 20; ++i) set_launcher_progress(session, i / 20.0);
        EXPECT_EQ(session.connection(), nullptr);
        show_notification(session, "Title", "Body", std::nullopt);
    }
    // A bus address whose socket accepts but never answers: the updates are handed over at once,
    // and the outbox and the session end without waiting for the attempt.
    const auto socket_path = runtime.path() / "bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::snprintf(where.sun_path, sizeof where.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    {
        SessionBus session;
        session.prepare();
        DesktopOutbox outbox;
        for (int i = 0; i < 20; ++i) outbox.set_launcher_progress(i / 20.0);
        outbox.show_notification("Title", "Body", std::nullopt);
        EXPECT_EQ(session.connection_within(std::chrono::milliseconds(0)), nullptr);
    }
    ::close(listener);
    for (auto& e : env) {
        if (e.had) {
            setenv(e.name, e.saved.c_str(), 1);
        } else {
            unsetenv(e.name);
        }
    }
    EXPECT_TRUE(shims.runs("dbus-launch").empty());
}

// A session bus that stops answering mid-run (its daemon stopped) holds nothing of the caller's:
// a long analysis's every progress update and its notification are handed over at once. Once the
// bus answers again, what was waiting arrives in order, the progress as its newest value.
TEST(DesktopOutbox, AStoppedBusHoldsNoUpdateAndTheNewestArrivesWhenItAnswers) {
    if (!kestrune::testing::have_dbus_daemon()) GTEST_SKIP() << "no dbus-daemon";
    PrivateBus bus({notifications()}, {"com.canonical.Unity.LauncherEntry"});
    DesktopOutbox outbox;
    outbox.set_launcher_progress(0.0);
    ASSERT_EQ(bus.wait_for(1).size(), 1u) << "the outbox reaches a bus that answers";

    bus.pause();
    // Handed over on a thread of the test's, so that a caller held by the bus fails the test rather
    // than hanging it.
    std::atomic<bool> handed{false};
    std::thread caller([&] {
        for (int i = 1; i <= 20000; ++i) outbox.set_launcher_progress(i / 20000.0);
        outbox.show_notification("Analysis finished", "20000 files", std::nullopt);
        outbox.set_launcher_progress(std::nullopt);
        handed = true;
    });
    for (int i = 0; i < 300 && !handed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool held = !handed;
    bus.resume();
    caller.join();
    ASSERT_FALSE(held) << "the updates waited for the stopped bus";

    // The first update sent while the bus was stopped may be any one; the last two are these.
    const auto has_last_two = [](const std::vector<PrivateBus::Message>& got) {
        return got.size() >= 3 && got[got.size() - 2].member == "Notify" &&
               got.back().text() == "('application://GetKestrune.Kestrune.desktop', {'progress-visible': <false>})";
    };
    std::vector<PrivateBus::Message> got;
    for (int i = 0; i < 100 && !has_last_two(got = bus.messages()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(has_last_two(got)) << got.size() << " messages, the last " << got.back().text();
    EXPECT_LT(got.size(), 100u) << "the updates made while the bus was stopped were sent one by one";
    EXPECT_NE(got[got.size() - 2].text().find("'Analysis finished', '20000 files'"), std::string::npos);
}
