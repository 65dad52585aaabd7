// The whole update road of a real program on a virtual X display: a build that trusts a test
// publisher's key, installed in a sandbox, checks a local server's appcast at start, downloads the
// newer build, verifies its signature and, after the user's Restart, puts it in place of itself and
// starts it with "--after-update"; the new build takes over and deletes the old file.
// Skipped with a message where Xvfb or xdotool is missing (scripts/install-deps.sh brings them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/version.hpp"
#include "engine/readings_json.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "updates/local_http_server.hpp"

using kestrune::testing::LocalHttpServer;
using kestrune::testing::on_path;
using kestrune::testing::read_all;
using kestrune::testing::Reply;
using kestrune::testing::spawn;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A process this test started, or one that came to it as the reaper of its orphans; ended (and
// reaped) on every way out of the test.
using Process = kestrune::testing::Child;

// The publisher whose public key the test build was made with: its key pair grows from this seed.
struct SeededPublisher {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
    SeededPublisher() {
        if (sodium_init() < 0) std::abort();
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(0x4B + i);
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    }
    std::string sign(const std::string& bytes) const {
        std::array<std::uint8_t, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size(), secret_key.data());
        return kestrune::base64_encode(sig);
    }
};

template <typename F>
bool eventually(F&& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

}  // namespace

TEST(UpdateEndToEnd, ChecksDownloadsVerifiesAndRestartsIntoTheNewBuild) {
    if (!on_path("Xvfb") || !on_path("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are needed: scripts/install-deps.sh";
    // The restarted build is the old one's child; once that ends, it comes to this process, which
    // can then end it whatever happens.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    TempDir dir("kestrune-update-e2e");
    for (const char* sub : {"home", "data/Kestrune", "runtime", "install"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // The saved settings say what a user who lets updates come by themselves would.
    std::ofstream(dir / "data/Kestrune/settings.json")
        << R"({"automaticallyChecks": true, "automaticallyDownloads": true})";

    // The installed program, and the "new build": the same program with bytes of its own at the end.
    const fs::path exe = dir / "install" / "kestrune";
    const std::string old_build = read_all(KESTRUNE_TEST_KEY_PROGRAM);
    ASSERT_FALSE(old_build.empty());
    std::ofstream(exe, std::ios::binary) << old_build;
    fs::permissions(exe, fs::perms::owner_all);
    const std::string new_build = old_build + "\nthe new build\n";

    const SeededPublisher publisher;
    LocalHttpServer server;
    const std::uint64_t build = kestrune::kProgramBuild + 10;
    server.route("/appcast/linux/beta.xml",
                 Reply(200, "<rss><channel><item><title>9.9.9</title><sparkle:version>" + std::to_string(build) +
                                "</sparkle:version><sparkle:shortVersionString>9.9.9</sparkle:shortVersionString>"
                                "<description>notes</description><enclosure url=\"" +
                                server.base() + "/Kestrune-9.9.9\" sparkle:os=\"linux\" sparkle:edSignature=\"" +
                                publisher.sign(new_build) + "\" length=\"1\" /></item></channel></rss>"));
    server.route("/Kestrune-9.9.9", Reply(200, new_build));

    // A virtual display on a number the server picks.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const fs::path xlog = dir / "xvfb.log";
    Process xvfb = spawn({"Xvfb", "-noreset", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                         {"PATH=/usr/bin:/bin"}, xlog, fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 60'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << read_all(xlog);

    const std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                       "HOME=" + (dir / "home").string(),
                                       "XDG_DATA_HOME=" + (dir / "data").string(),
                                       "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                       "KESTRUNE_NO_INSTALL=1",
                                       "KESTRUNE_UPDATE_BASE=" + server.base(),
                                       "SDL_AUDIODRIVER=dummy",
                                       "DISPLAY=:" + number};
    const fs::path tool_log = dir / "xdotool.log";
    const auto xdotool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        std::error_code ec;
        fs::remove(tool_log, ec);
        Process tool = spawn(std::move(args), env, tool_log);
        return tool.wait(20s) == 0;
    };
    const auto window_visible = [&] { return xdotool({"search", "--onlyvisible", "--name", "^Kestrune$"}); };

    const fs::path log = dir / "program.log";
    Process old_program = spawn({exe.string()}, env, log);
    const pid_t old_pid = old_program.pid;
    ASSERT_TRUE(eventually(window_visible, 60s)) << read_all(log);

    // Checked at start, downloaded and verified: the file waits in "Updates".
    const fs::path ready = dir / "data/Kestrune/Updates" / ("Kestrune-9.9.9-" + std::to_string(build) + ".bin");
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }, 60s)) << read_all(log);
    EXPECT_EQ(read_all(ready), new_build);
    // From here the server offers nothing newer, so the new build's own start-up check downloads
    // nothing again.
    server.route("/appcast/linux/beta.xml", Reply(200, "<rss><channel></channel></rss>"));

    // The Restart button of the update panel at the window's bottom left, then the dialog's Enter.
    // The panel appears once the window has heard of the download, so the test tries until the old
    // program ends.
    const bool restarted = eventually(
        [&] {
            if (!xdotool({"search", "--onlyvisible", "--name", "^Kestrune$", "getwindowgeometry", "--shell"}))
                return ::waitpid(old_program.pid, nullptr, WNOHANG) == old_program.pid;
            std::istringstream geometry(read_all(tool_log));
            std::string line, id;
            int height = 0;
            while (std::getline(geometry, line)) {
                if (line.rfind("WINDOW=", 0) == 0) id = line.substr(7);
                if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
            }
            if (id.empty() || height <= 0) return false;
            xdotool({"mousemove", "--window", id, "230", std::to_string(height - 44), "click", "1"});
            std::this_thread::sleep_for(500ms);
            xdotool({"windowfocus", id});
            xdotool({"key", "Return"});
            std::this_thread::sleep_for(500ms);
            int status = 0;
            if (::waitpid(old_program.pid, &status, WNOHANG) != old_program.pid) return false;
            old_program.pid = -1;
            return true;
        },
        90s);
    ASSERT_TRUE(restarted) << read_all(log);

    // The verified bytes are the installed program now, started with "--after-update".
    EXPECT_EQ(read_all(exe), new_build);
    std::optional<pid_t> new_pid;
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator("/proc", ec)) {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                const std::string cmdline = read_all(entry.path() / "cmdline");
                if (cmdline == exe.string() + '\0' + "--after-update" + '\0' + std::to_string(old_pid) + '\0') {
                    new_pid = static_cast<pid_t>(std::stol(name));
                    return true;
                }
            }
            return false;
        },
        30s))
        << read_all(log);
    Process new_program(*new_pid);
    EXPECT_TRUE(eventually(window_visible, 60s)) << read_all(log);
    // The new build deletes the old one, which has ended.
    EXPECT_TRUE(eventually([&] { return !fs::exists(exe.string() + ".old"); }, 30s));
    EXPECT_FALSE(fs::exists(ready)) << "the download is gone once it is in place";

    ::kill(new_program.pid, SIGTERM);  // closes as the close button would
    EXPECT_EQ(new_program.wait(30s), 0) << read_all(log);
}
