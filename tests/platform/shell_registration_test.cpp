#include "platform/install/shell_registration.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/companions/child_process.hpp"
#include "platform/install/self_install.hpp"
#include "platform/install/uninstall.hpp"
#include "render/logo.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::platform;
namespace fs = std::filesystem;
using kestrune::testing::file_content;
using kestrune::testing::TempDir;

namespace {

// What a program found on PATH prints, or nothing when it is missing.
std::optional<std::string> output_of(const char* program, const std::vector<std::string>& args) {
    SpawnOptions options;
    options.search_path = true;
    options.output = ChildStream::pipe;
    options.input = ChildStream::null;
    auto child = spawn_child(program, args, options);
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

// What desktop-file-validate says about the entry (empty: clean), or nothing when it is missing.
std::optional<std::string> validate(const fs::path& entry) {
    return output_of("desktop-file-validate", {entry.string()});
}

// The applications GIO offers for a media type (what file managers' "Open With" lists), one desktop
// file name each, in GIO's order; nothing when gio is missing.
std::optional<std::vector<std::string>> gio_handlers(const std::string& type) {
    const auto out = output_of("gio", {"mime", type});
    if (!out) return std::nullopt;
    std::vector<std::string> names;
    std::istringstream lines(*out);
    bool registered = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Registered applications", 0) == 0)
            registered = true;
        else if (line.empty() || line[0] != '\t')
            registered = false;
        else if (registered)
            names.push_back(line.substr(1));
    }
    return names;
}

// A home of its own for the test, with the data home in it.
struct Sandbox {
    TempDir dir{"kestrune-shell"};
    Sandbox() {
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "home/data").c_str(), 1);
        // The system's own applications and the user's chosen defaults stay out of GIO's answers.
        setenv("XDG_CONFIG_HOME", (dir / "home/config").c_str(), 1);
        setenv("XDG_DATA_DIRS", (dir / "system").c_str(), 1);
        unsetenv("KESTRUNE_NO_INSTALL");
    }
    fs::path cache() const { return applications() / "mimeinfo.cache"; }
    // Another program's handler of WAV files, indexed as update-desktop-database indexes it.
    std::string add_other_handler() const {
        fs::create_directories(applications());
        std::ofstream(applications() / "other.desktop") << "[Desktop Entry]\nType=Application\nName=Other\n"
                                                           "Exec=/bin/true %F\nMimeType=audio/x-wav;\n";
        const std::string index = "[MIME Cache]\naudio/x-wav=other.desktop;\nimage/png=other.desktop;\n";
        std::ofstream(cache()) << index;
        return index;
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

// File managers find a type's handlers only in the folder's index: the entry is listed there beside
// other programs' entries, and taken out again without disturbing them.
TEST(ShellRegistration, MimeCacheListsAndUnlistsOnlyThisEntry) {
    const std::array<std::string_view, 2> types = {"audio/x-wav", "audio/flac"};
    struct Case {
        const char* why;
        std::string before, listed;
    };
    const Case cases[] = {
        {"no index yet", "", "[MIME Cache]\naudio/x-wav=K.desktop;\naudio/flac=K.desktop;\n"},
        {"other handlers stay first; new types end the group, before the next one",
         "[MIME Cache]\naudio/flac=a.desktop;b.desktop;\nimage/png=a.desktop;\n\n[Other]\naudio/x-wav=z;\n",
         "[MIME Cache]\naudio/flac=a.desktop;b.desktop;K.desktop;\nimage/png=a.desktop;\n\n"
         "audio/x-wav=K.desktop;\n[Other]\naudio/x-wav=z;\n"},
        {"already listed: not a byte changes",
         "[MIME Cache]\naudio/x-wav=K.desktop;\naudio/flac=x;K.desktop\n",
         "[MIME Cache]\naudio/x-wav=K.desktop;\naudio/flac=x;K.desktop\n"},
        {"a last line without its line feed", "[MIME Cache]\naudio/flac=a.desktop;",
         "[MIME Cache]\naudio/flac=a.desktop;K.desktop;\naudio/x-wav=K.desktop;\n"},
        {"a file without the group", "# index\n",
         "# index\n[MIME Cache]\naudio/x-wav=K.desktop;\naudio/flac=K.desktop;\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(mime_cache_with(c.before, "K.desktop", types), c.listed);
        EXPECT_TRUE(mime_cache_lists_anything(c.listed));
    }
    // Taking it out gives back what other programs had listed, byte for byte.
    EXPECT_EQ(
        mime_cache_without(cases[1].listed, "K.desktop"),
        "[MIME Cache]\naudio/flac=a.desktop;b.desktop;\nimage/png=a.desktop;\n\n[Other]\naudio/x-wav=z;\n");
    EXPECT_EQ(mime_cache_without("[MIME Cache]\na=x; K.desktop ;y;\nb=K.desktop;K.desktop;\nc=K.desktop.old;",
                                 "K.desktop"),
              "[MIME Cache]\na=x;y;\nc=K.desktop.old;");
    EXPECT_FALSE(mime_cache_lists_anything(mime_cache_without(cases[0].listed, "K.desktop")));
    EXPECT_FALSE(mime_cache_lists_anything("[MIME Cache]\n\n[Other]\na=b;\n"));
}

TEST(ShellRegistration, TheFoldersIndexIsWrittenAndRestored) {
    Sandbox box;
    const std::string others = box.add_other_handler();
    register_shell_integration_at(box.applications(), box.data(), "/opt/kestrune");
    const std::string listed = file_content(box.cache());
    const std::string ours(kAssociationEntryName);
    EXPECT_NE(listed.find("audio/x-wav=other.desktop;" + ours + ";\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("\nvideo/webm=" + ours + ";\n"), std::string::npos) << listed;
    register_shell_integration_at(box.applications(), box.data(), "/opt/kestrune");
    EXPECT_EQ(file_content(box.cache()), listed) << "a second registration lists nothing twice";
    remove_shell_registration_at(box.applications());
    EXPECT_EQ(file_content(box.cache()), others);

    // An index that lists only this program goes with it; one that cannot be read is never written.
    Sandbox alone;
    register_shell_integration_at(alone.applications(), alone.data(), "/opt/kestrune");
    ASSERT_TRUE(fs::exists(alone.cache()));
    remove_shell_registration_at(alone.applications());
    remove_shell_registration_at(alone.applications());
    EXPECT_FALSE(fs::exists(alone.cache()));
    fs::create_directories(alone.cache());
    register_shell_integration_at(alone.applications(), alone.data(), "/opt/kestrune");
    EXPECT_TRUE(fs::is_directory(alone.cache()));
    EXPECT_TRUE(fs::exists(alone.entry()));
}

// Every file a first start, its registration and an install made is gone after a quiet uninstall;
// only the folders stay (the data folder holds the user's data, the others are the desktop's).
TEST(ShellRegistration, UninstallLeavesNoFileThatInstallingMade) {
    Sandbox box;
    setenv("XDG_RUNTIME_DIR", (box.dir / "run").c_str(), 1);
    fs::create_directories(box.dir / "run");
    box.add_other_handler();
    const auto files = [&] {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(box.dir / "home"))
            if (!e.is_directory()) found.push_back(e.path().lexically_relative(box.dir.path()).string());
        std::sort(found.begin(), found.end());
        return found;
    };
    const auto before = files();
    const std::string index = file_content(box.cache());

    const InstallLocations at = install_locations().value();
    fs::create_directories(at.install_dir);
    std::ofstream(installed_program(at.install_dir)) << "#!/bin/sh\n";
    ASSERT_FALSE(install_or_hand_over_at(at, installed_program(at.install_dir), {}, true, false));
    register_shell_integration(box.data());
    ASSERT_TRUE(fs::exists(box.entry()));
    ASSERT_TRUE(fs::exists(box.data() / "Kestrune.png"));
    ASSERT_TRUE(fs::exists(at.shortcut_path));

    uninstall(/*quiet*/ true);
    EXPECT_EQ(files(), before);
    EXPECT_EQ(file_content(box.cache()), index);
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
    const std::string others = box.add_other_handler();
    const std::string ours(kAssociationEntryName);
    using Names = std::vector<std::string>;
    const auto offered = [&](const std::string& type) {
        const auto names = gio_handlers(type);
        if (!names) ADD_FAILURE() << "gio is not installed (scripts/install-deps.sh)";
        return names.value_or(Names{});
    };
    EXPECT_EQ(offered("audio/x-wav"), Names{"other.desktop"});

    run("--register");
    ASSERT_TRUE(fs::exists(box.entry()));
    EXPECT_NE(file_content(box.entry()).find("Exec=\"" + program.string() + "\" %F\n"), std::string::npos);
    EXPECT_EQ(validate(box.entry()).value_or(""), "");
    EXPECT_TRUE(fs::exists(box.data() / "Kestrune.png"));
    EXPECT_EQ(offered("audio/x-wav"), (Names{"other.desktop", ours}));
    EXPECT_EQ(offered("audio/flac"), Names{ours});
    EXPECT_EQ(offered("video/mp4"), Names{ours});

    run("--unregister");
    EXPECT_FALSE(fs::exists(box.entry()));
    EXPECT_EQ(offered("audio/x-wav"), Names{"other.desktop"});
    EXPECT_EQ(offered("audio/flac"), Names{});
    EXPECT_EQ(file_content(box.cache()), others);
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
