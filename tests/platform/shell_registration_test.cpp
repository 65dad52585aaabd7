#include "platform/install/shell_registration.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/companions/child_process.hpp"
#include "platform/install/uninstall.hpp"
#include "render/logo.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::platform;
namespace fs = std::filesystem;
using kestrune::testing::file_content;
using kestrune::testing::TempDir;

namespace {

// What desktop-file-validate says about the entry (empty: clean), or nothing when it is missing.
std::optional<std::string> validate(const fs::path& entry) {
    SpawnOptions options;
    options.search_path = true;
    options.output = ChildStream::pipe;
    options.input = ChildStream::null;
    auto child = spawn_child("desktop-file-validate", {entry.string()}, options);
    if (!child) return std::nullopt;
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(child->output_fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(child->output_fd);
    wait_for_child(child->pid);
    return out;
}

// A home of its own for the test, with the data home in it.
struct Sandbox {
    TempDir dir{"kestrune-shell"};
    Sandbox() {
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "home/data").c_str(), 1);
        unsetenv("KESTRUNE_NO_INSTALL");
    }
    fs::path applications() const { return dir / "home/data/applications"; }
    fs::path data() const { return dir / "home/data/Kestrune"; }
    fs::path entry() const { return applications() / std::string(kAssociationEntryName); }
};

}  // namespace

TEST(ShellRegistration, EntryIsValidNamesTheProgramAndUnregisterRemovesIt) {
    Sandbox box;
    std::ofstream((fs::create_directories(box.applications()), box.applications() / "other.desktop")) << "x";
    register_shell_integration_at(box.applications(), box.data(), "/opt/My Apps/ke$tru`ne\"\\x");
    ASSERT_TRUE(fs::exists(box.entry()));
    const std::string entry = file_content(box.entry());
    const std::string exec = "Exec=\"/opt/My Apps/ke\\\\$tru\\\\`ne\\\\\"\\\\\\\\x\" %F\n";
    EXPECT_NE(entry.find(exec), std::string::npos) << entry;
    EXPECT_NE(entry.find("[Desktop Action Analyse]\nName=Analyse with Kestrune\n" + exec), std::string::npos);
    EXPECT_NE(entry.find("MimeType=audio/x-wav;"), std::string::npos);
    EXPECT_NE(entry.find("video/webm;\n"), std::string::npos);
    EXPECT_NE(entry.find("NoDisplay=true\n"), std::string::npos);
    EXPECT_NE(entry.find("Icon=" + (box.data() / "Kestrune.png").string() + "\n"), std::string::npos);
    if (const auto verdict = validate(box.entry())) {
        EXPECT_EQ(*verdict, "");
    } else {
        ADD_FAILURE() << "desktop-file-validate is not installed (scripts/install-deps.sh)";
    }
    const auto logo = render::embedded_logo_png();
    EXPECT_EQ(file_content(box.data() / "Kestrune.png"), std::string(logo.begin(), logo.end()));

    // A copy started from elsewhere takes the entry over; a second removal is as silent as the first.
    register_shell_integration_at(box.applications(), box.data(), "/elsewhere/kestrune");
    EXPECT_NE(file_content(box.entry()).find("Exec=\"/elsewhere/kestrune\" %F\n"), std::string::npos);
    remove_shell_registration();
    remove_shell_registration();
    EXPECT_FALSE(fs::exists(box.entry()));
    EXPECT_TRUE(fs::exists(box.applications() / "other.desktop"));
    EXPECT_TRUE(fs::exists(box.data() / "Kestrune.png"));  // the data folder's, left to the uninstall
}

TEST(ShellRegistration, IconIsWrittenOnceAndNeverHalfway) {
    Sandbox box;
    fs::create_directories(box.data());
    std::ofstream(box.data() / "Kestrune.png") << "the user's own";
    register_shell_integration_at(box.applications(), box.data(), "/opt/kestrune");
    EXPECT_EQ(file_content(box.data() / "Kestrune.png"), "the user's own");

    // No data folder yet: made with its parents. No temporary file stays beside the icon.
    Sandbox fresh;
    register_shell_integration_at(fresh.applications(), fresh.data(), "/opt/kestrune");
    EXPECT_EQ(fs::file_size(fresh.data() / "Kestrune.png"), render::embedded_logo_png().size());
    EXPECT_EQ(std::distance(fs::directory_iterator(fresh.data()), fs::directory_iterator()), 1);
}

TEST(ShellRegistration, AProgramPathAnEntryCannotHoldWritesNoEntry) {
    Sandbox box;
    for (const char* program : {"/opt/bad\xff/kestrune", "/opt/line\nbreak/kestrune"}) {
        register_shell_integration_at(box.applications(), box.data(), program);
        EXPECT_FALSE(fs::exists(box.entry()));
    }
}

TEST(ShellRegistration, UninstallRemovesTheEntry) {
    Sandbox box;
    register_shell_integration(box.data());
    ASSERT_TRUE(fs::exists(box.entry()));
    setenv("XDG_RUNTIME_DIR", (box.dir / "run").c_str(), 1);
    fs::create_directories(box.dir / "run");
    uninstall(/*quiet*/ true);
    EXPECT_FALSE(fs::exists(box.entry()));
}

TEST(ShellRegistration, RegisterAndUnregisterLaunchModes) {
    const fs::path program = KESTRUNE_PROGRAM;
    if (!fs::is_regular_file(program)) GTEST_SKIP() << "the program is not built";
    Sandbox box;
    const auto run = [&](const char* mode) {
        SpawnOptions options;
        options.input = ChildStream::null;
        options.output = ChildStream::null;
        auto child = spawn_child(program, {mode}, options);
        ASSERT_TRUE(child.ok());
        wait_for_child(child->pid);
    };
    run("--register");
    ASSERT_TRUE(fs::exists(box.entry()));
    EXPECT_NE(file_content(box.entry()).find("Exec=\"" + program.string() + "\" %F\n"), std::string::npos);
    EXPECT_EQ(validate(box.entry()).value_or(""), "");
    EXPECT_TRUE(fs::exists(box.data() / "Kestrune.png"));
    run("--unregister");
    EXPECT_FALSE(fs::exists(box.entry()));
}

// The registration thread is never joined: when the window closes at once the process may exit while
// it still writes the entry. An exit handler registered before the first entry was written runs
// after everything that entry built on first use was destroyed, and must still write the same entry.
namespace {

const fs::path* g_registration_folder = nullptr;  // a plain pointer: exit destroys nothing here

void register_after_exit() {
    const fs::path& folder = *g_registration_folder;
    register_shell_integration_at(folder / "after", folder / "data", "/opt/kestrune");
    const std::string before = file_content(folder / "before" / std::string(kAssociationEntryName));
    const std::string after = file_content(folder / "after" / std::string(kAssociationEntryName));
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (before.empty() || after != before) {
        std::fputs("the entry written after exit differs\n", stderr);
        std::_Exit(3);
    }
}

[[noreturn]] void register_then_exit(const fs::path& folder) {
    g_registration_folder = new fs::path(folder);
    std::atexit(register_after_exit);
    register_shell_integration_at(folder / "before", folder / "data", "/opt/kestrune");
    std::exit(0);
}

}  // namespace

TEST(ShellRegistrationDeathTest, TheEntryIsStillWrittenWhileTheProcessExits) {
    // A fresh process, so that nothing is built before the exit handler is in place.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    EXPECT_EXIT(register_then_exit(dir.path()), ::testing::ExitedWithCode(0), "");
}
