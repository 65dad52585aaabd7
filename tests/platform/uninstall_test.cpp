/*
 * These tests run uninstall_with against a home folder built in a temporary directory. Installed
 * lays out the files an install and its use leave, split into program, data and the user's own,
 * and setup() pairs those locations with a scripted answer to the confirmation. After each run the
 * tests check which paths still exist. Installed must be built before anything else because its
 * constructor points HOME at the temporary folder, and install_locations resolves every path from
 * that environment.
 */
#include "platform/install/uninstall.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "base/data_folder.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Creates any missing parent folders, then writes one byte, so every path used by the tests exists
// as a non-empty regular file.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// An installed program with everything an install and a few weeks of use leave behind, beside
// files of the user's own that must survive.
struct Installed {
    // Declared before home because members are initialised in declaration order, and home is built
    // from dir.
    kestrune::testing::TempDir dir{"kestrune-uninstall"};
    fs::path home = dir / "home";
    InstallLocations at;
    // program_files must go whenever the program is removed, data_files only when the data is
    // chosen too, and own_files must always survive.
    std::vector<fs::path> program_files, data_files, own_files;

    Installed() {
        // Set before install_locations() so every location falls inside the temporary home. The
        // two unset variables leave nothing inherited to steer it, and .value() throws if no
        // locations come back.
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("KESTRUNE_NO_INSTALL");
        at = install_locations().value();
        const fs::path share = home / ".local/share";
        // The plugin bundle and the model file sit in the same parent folders as own_files entries
        // such as "Kestrune Editor/notes" and "Other.vst3/x". Removal must therefore go file by
        // file, not take whole folders.
        program_files = {installed_program(at.install_dir),
                         at.uninstall_record,
                         at.shortcut_path,
                         at.command_link,
                         at.data_dir / "Kestrune.png",
                         home / ".vst3/Kestrune Editor.vst3/Contents/x86_64-linux/editor.so",
                         at.data_dir / "Editor/editor",
                         share / "Kestrune Editor/Stem splitter/model.bin"};
        data_files = {at.data_dir / "settings.json", at.data_dir / "library.json",
                      at.data_dir / "Cache/ab.json", at.data_dir / "Updates/kestrune-3.7.0"};
        own_files = {share / "applications/other.desktop", home / ".local/bin/other",
                     share / "Kestrune Editor/notes", home / ".vst3/Other.vst3/x"};
        // The command link is skipped here because it is made as a symlink below, and
        // create_symlink fails if a file already stands at that path.
        for (const auto& f : program_files)
            if (f != at.command_link) touch(f);
        for (const auto& f : data_files) touch(f);
        for (const auto& f : own_files) touch(f);
        fs::create_symlink(installed_program(at.install_dir), at.command_link);
    }
    UninstallSetup setup(ConfirmUninstall confirm) const {
        UninstallSetup s;
        s.locations = at;
        s.confirm = std::move(confirm);
        // A 1 ms poll keeps any wait for a running window short in tests that have none.
        s.close_poll = 1ms;
        return s;
    }
    // symlink_status looks at the link itself, so a dangling link still counts as present and a
    // link is never judged by its target.
    static bool there(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }
};

// Counts each call in *asked when given one and returns the fixed choice. std::nullopt stands for
// a cancelled dialog.
ConfirmUninstall answer(std::optional<UninstallChoice> choice, int* asked = nullptr) {
    return [choice, asked] {
        if (asked != nullptr) ++*asked;
        return choice;
    };
}

}  // namespace

TEST(Uninstall, RemovesTheProgramAndKeepsOrDeletesTheDataAsChosen) {
    struct Case {
        const char* why;
        bool quiet;
        std::optional<UninstallChoice> choice;
        bool program_gone, data_gone;
        int asked;
    };
    // The quiet row passes UninstallChoice{true} yet expects the data to stay and no question to
    // be asked: a quiet uninstall never consults confirm, so the choice is ignored.
    const Case cases[] = {
        {"quiet: no question, the data folder stays", true, UninstallChoice{true}, true, false, 0},
        {"confirmed without the data", false, UninstallChoice{false}, true, false, 1},
        {"confirmed with the data", false, UninstallChoice{true}, true, true, 1},
        {"cancelled: nothing changes", false, std::nullopt, false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh install per case, because a case that removes the files would leave nothing for
        // the next one to check.
        Installed inst;
        int asked = 0;
        int shell_removed = 0;
        UninstallSetup setup = inst.setup(answer(c.choice, &asked));
        // The shell registration is expected to be removed exactly once when the program goes, and
        // not at all on a cancel.
        setup.remove_shell_registration = [&] { ++shell_removed; };
        uninstall_with(setup, c.quiet);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(shell_removed, c.program_gone ? 1 : 0);
        for (const auto& f : inst.program_files) EXPECT_EQ(Installed::there(f), !c.program_gone) << f;
        EXPECT_EQ(Installed::there(inst.at.install_dir), !c.program_gone);
        for (const auto& f : inst.data_files) EXPECT_EQ(Installed::there(f), !c.data_gone) << f;
        for (const auto& f : inst.own_files) EXPECT_TRUE(Installed::there(f)) << "the user's own " << f;
    }
}

TEST(Uninstall, NothingHappensWhenInstallingIsOffOrTheDialogFails) {
    Installed inst;
    UninstallSetup off = inst.setup(answer(UninstallChoice{true}));
    // No locations means installing is off, so even a quiet uninstall with a ready answer must
    // touch nothing.
    off.locations = std::nullopt;
    uninstall_with(off, true);
    // No display: the message box cannot be shown, which counts as a cancel.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // With both display variables gone the real dialog cannot open. The last check covers both
    // runs: every program file is still there.
    UninstallSetup no_dialog = inst.setup(confirm_uninstall_dialog);
    uninstall_with(no_dialog, false);
    for (const auto& f : inst.program_files) EXPECT_TRUE(Installed::there(f)) << f;
}

TEST(Uninstall, KeepsACommandLinkThatIsNotItsOwn) {
    Installed inst;
    fs::remove(inst.at.command_link);
    fs::create_symlink("/usr/bin/true", inst.at.command_link);
    // A null confirm is fine here because a quiet run never calls it. The foreign link must
    // survive while the install folder still goes.
    uninstall_with(inst.setup(nullptr), true);
    EXPECT_TRUE(Installed::there(inst.at.command_link));
    EXPECT_FALSE(Installed::there(inst.at.install_dir));
}

TEST(Uninstall, AsksTheRunningWindowToCloseAndWaitsForItBoundedly) {
    Installed inst;
    kestrune::testing::TempDir runtime{"kestrune-runtime"};
    const InstanceEndpoint endpoint = *instance_endpoint_in(runtime.path());

    // A window that closes (stops listening) a little after it is asked to.
    std::unique_ptr<InstanceServer> window;
    std::atomic<int> close_requests = 0;
    // The server stands in the place of a running window on a private runtime endpoint. It only
    // counts the close requests it receives.
    window = InstanceServer::start(endpoint, [&](HandOverRequest request) {
        if (std::holds_alternative<CloseRequest>(request)) ++close_requests;
    });
    ASSERT_NE(window, nullptr);
    // Waits for the first close request, then keeps listening for 20 ms more, so the uninstall
    // must poll several 10 ms rounds before the window is gone.
    std::thread closer([&] {
        while (close_requests == 0) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        window.reset();
    });
    UninstallSetup setup = inst.setup(answer(UninstallChoice{false}));
    setup.instance = endpoint;
    setup.close_poll = 10ms;
    // Runs during removal, so it checks that the wait ended before the first file was touched.
    setup.remove_shell_registration = [&] {
        EXPECT_FALSE(running_window_present(endpoint)) << "the window is gone before anything is removed";
    };
    uninstall_with(setup, false);
    closer.join();
    EXPECT_EQ(close_requests, 1);

    // A window that never closes: the uninstall goes on after 50 rounds.
    Installed again;
    std::atomic<int> ignored = 0;
    // The endpoint can be reused because the first server was reset by the closer thread. This one
    // never stops, yet it receives exactly one request and the removal still goes ahead.
    auto stubborn = InstanceServer::start(endpoint, [&](HandOverRequest) { ++ignored; });
    ASSERT_NE(stubborn, nullptr);
    UninstallSetup setup2 = again.setup(answer(UninstallChoice{false}));
    setup2.instance = endpoint;
    setup2.close_poll = 1ms;
    uninstall_with(setup2, true);
    EXPECT_EQ(ignored, 1);
    EXPECT_FALSE(Installed::there(again.at.install_dir));
}

// Every window that ran left the single-instance lock's file in the runtime folder and the data
// folder's own lock file: a quiet uninstall takes them away, and a socket file a window that ended
// without its close left, once no window holds the locks; the rest of the data folder stays. A lock
// a window still holds stays, and so does a link in a lock's place.
TEST(Uninstall, LeavesNoLockFileBehindButOneAWindowStillHolds) {
    struct Case {
        const char* why;
        bool window_holds, link_in_place;
        bool lock_gone;
    };
    const Case cases[] = {
        {"the window ran and closed: its lock file goes", false, false, true},
        {"a window still holds the lock: it stays", true, false, false},
        {"a link in the lock's place is not the lock: it stays", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Installed inst;
        kestrune::testing::TempDir runtime{"kestrune-runtime"};
        const InstanceEndpoint endpoint = *instance_endpoint_in(runtime.path());
        const fs::path own = runtime / "own-file";
        const fs::path data_lock = inst.at.data_dir / "kestrune.lock";
        std::optional<InstanceLock> held;
        std::optional<DataFolderLock> data_held;
        // Both lock paths become links to an ordinary file. The uninstall must remove neither the
        // links nor their target.
        if (c.link_in_place) {
            touch(own);
            fs::create_symlink(own, endpoint.lock_path);
            fs::create_symlink(own, data_lock);
        } else {
            // The locks are taken for real and then released unless a window is meant to hold
            // them, so their files stay on disk as a closed window leaves them.
            held = try_instance_lock(endpoint).lock;
            data_held = std::move(lock_data_folder(inst.at.data_dir, 0).lock);
            ASSERT_TRUE(held);
            ASSERT_TRUE(data_held);
            if (!c.window_holds) {
                held.reset();
                data_held.reset();
            }
        }
        // The socket file of a window that ended without its close (a process killed).
        if (!c.window_holds) {
            // Starting a server creates the socket file. Moving the file away before reset keeps
            // the close from deleting it, and moving it back leaves the same file a killed process
            // would.
            auto listener = InstanceServer::start(endpoint, [](HandOverRequest) {});
            ASSERT_NE(listener, nullptr);
            const fs::path kept = runtime / "kept.sock";
            fs::rename(endpoint.socket_path, kept);
            listener.reset();
            fs::rename(kept, endpoint.socket_path);
        }
        UninstallSetup setup = inst.setup(nullptr);
        setup.instance = endpoint;
        // setup(nullptr) is safe here because the run is quiet, so confirm is never called.
        uninstall_with(setup, true);
        EXPECT_EQ(Installed::there(endpoint.lock_path), !c.lock_gone);
        EXPECT_EQ(Installed::there(data_lock), !c.lock_gone) << "the data folder's";
        for (const auto& f : inst.data_files) EXPECT_TRUE(Installed::there(f)) << "the kept data " << f;
        // The leftover socket is only expected gone when no window holds the lock.
        if (c.lock_gone) {
            EXPECT_FALSE(Installed::there(endpoint.socket_path)) << "the socket file left";
        }
        if (c.link_in_place) {
            EXPECT_TRUE(Installed::there(own)) << "the link's target";
        }
        EXPECT_FALSE(Installed::there(inst.at.install_dir)) << "the rest is uninstalled all the same";
        // Once the lock is gone a launch takes a new one.
        held.reset();
        data_held.reset();
        if (!c.link_in_place) {
            EXPECT_TRUE(try_instance_lock(endpoint).lock);
            EXPECT_TRUE(lock_data_folder(inst.at.data_dir, 0).lock);
        }
    }
}
