#include "platform/updates/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/atomic_write.hpp"
#include "support/temp_dir.hpp"
#include "updates/local_http_server.hpp"
#include "updates/signing.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using namespace kestrune::testing;
namespace fs = std::filesystem;

namespace {

// Every report of a check, as a short text: "status failed", "info downloading 3.7 50%".
class Recorder {
   public:
    // The returned sink captures this, so the Recorder must outlive every holder of the sink; the
    // lock lets reports be added while events() copies the list.
    UpdateSink sink() {
        return [this](UpdateEvent e) {
            std::lock_guard lock(mutex_);
            events_.push_back(describe(e));
        };
    }
    // Hands back a copy taken under the lock, so callers compare it without holding the mutex.
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

   private:
    // Maps each event to the strings the tables expect, for example an UpdateInfo of kind Ready
    // with version 3.7 and notes "notes" to "info ready 3.7 notes".
    static std::string describe(const UpdateEvent& e) {
        if (const auto* info = std::get_if<UpdateInfo>(&e)) {
            switch (info->kind) {
                case UpdateInfo::Kind::None: return "info none";
                case UpdateInfo::Kind::Downloading:
                    // Progress is rounded to whole percent by adding 0.5 before truncation: 0.995
                    // gives 99.5 + 0.5 = 100, printed "100%"; an empty progress prints "-".
                    return "info downloading " + info->version + " " +
                           (info->progress
                                ? std::to_string(static_cast<int>(*info->progress * 100.0f + 0.5f)) + "%"
                                : std::string("-"));
                case UpdateInfo::Kind::Ready: return "info ready " + info->version + " " + info->notes;
                case UpdateInfo::Kind::Installing: return "info installing";
            }
        }
        // Any event that is not an UpdateInfo is read as an UpdateStatus.
        const auto& status = std::get<UpdateStatus>(e);
        switch (status.kind) {
            case UpdateStatus::Kind::AppcastFetched: return "status fetched";
            case UpdateStatus::Kind::UpToDate: return "status up to date";
            case UpdateStatus::Kind::Downloading: return "status downloading " + status.version;
            case UpdateStatus::Kind::Available: return "status available " + status.version;
            case UpdateStatus::Kind::CheckFailed: return "status failed";
        }
        // Reached only for a kind value outside the listed ones.
        return "?";
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// Builds an appcast with one Linux item: the build number goes in sparkle:version, the display
// version in shortVersionString, and the description "notes" reappears in "info ready" events; URL
// and signature are pasted into attributes unescaped.
std::string appcast_with(const std::string& version, std::uint64_t build, const std::string& url,
                         const std::string& signature) {
    return "<rss><channel><item><title>x</title><sparkle:version>" + std::to_string(build) +
           "</sparkle:version><sparkle:shortVersionString>" + version +
           "</sparkle:shortVersionString><description>notes</description><enclosure url=\"" + url +
           "\" sparkle:os=\"linux\" sparkle:edSignature=\"" + signature +
           "\" length=\"1\" /></item></channel></rss>";
}

// Sorted so results don't depend on directory order; with the error_code overload a missing
// folder, such as an Updates folder never created, gives an empty list instead of throwing.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Ten builds past the running program, so an item with it counts as newer; kProgramBuild itself
// serves as the not-newer case.
const std::uint64_t kNewer = kProgramBuild + 10;
const HttpLimits kQuick{5000, 10000};
// The bytes every served download holds; the good signatures are made over exactly these bytes.
const std::string kFile = "#!/bin/sh\necho new build\n";

// One test's world: a fresh key pair, server and temporary folder, plus the shared updater state
// and recorder that a check writes to.
struct Fixture {
    TestPublisher publisher;
    LocalHttpServer server;
    TempDir data;
    // Declared after data, so data is built first; the Updates folder itself is not created here.
    fs::path updates = data.path() / "Updates";
    UpdaterShared shared;
    Recorder recorder;
    UpdateSource source;

    // Points the source at this server and trusts this publisher's key; channel and limits keep
    // their defaults.
    Fixture() {
        source.base_url = server.base();
        source.public_key = publisher.key_b64();
    }
    // The tests read events and shared state right after this call, so each check has run to its
    // end when it returns.
    void check(bool user_initiated) {
        check_for_update(source, shared, recorder.sink(), updates, user_initiated);
    }
    // Counts logged requests whose target matches exactly, each comparison adding 0 or 1.
    std::size_t requests_for(const std::string& target) {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.target == target;
        return n;
    }
};

}  // namespace

TEST(UpdateCheck, Outcomes) {
    struct Case {
        const char* why;
        int appcast_status;
        std::uint64_t build;  // of the one item offered
        bool good_signature;
        int file_status;
        bool content_length;  // of the file's reply
        bool user;
        bool automatically_downloads;
        std::vector<std::string> events;
        std::vector<std::string> left_in_updates;
    };
    // The name expected for a download, Kestrune-<version>-<build>.bin, here with version 3.7 and
    // build kNewer.
    const std::string file_name = "Kestrune-3.7-" + std::to_string(kNewer) + ".bin";
    // In these cases only a user check reports a failure, "status up to date" or "status
    // downloading", and only a reply with a Content-Length yields a percentage.
    const Case cases[] = {
        {"appcast missing, user check", 404, kNewer, true, 200, true, true, true, {"status failed"}, {}},
        {"appcast missing, automatic check tells nobody", 404, kNewer, true, 200, true, false, true, {}, {}},
        {"nothing newer, user check",
         200,
         kProgramBuild,
         true,
         200,
         true,
         true,
         true,
         {"status fetched", "status up to date"},
         {}},
        {"nothing newer, automatic check",
         200,
         kProgramBuild,
         true,
         200,
         true,
         false,
         true,
         {"status fetched"},
         {}},
        {"automatic check, automatic downloads off: announced only",
         200,
         kNewer,
         true,
         200,
         true,
         false,
         false,
         {"status fetched", "status available 3.7"},
         {}},
        {"user check downloads whatever the setting",
         200,
         kNewer,
         true,
         200,
         true,
         true,
         false,
         {"status fetched", "info downloading 3.7 -", "status downloading 3.7", "info downloading 3.7 100%",
          "info ready 3.7 notes"},
         {file_name}},
        {"automatic download",
         200,
         kNewer,
         true,
         200,
         true,
         false,
         true,
         {"status fetched", "info downloading 3.7 -", "info downloading 3.7 100%", "info ready 3.7 notes"},
         {file_name}},
        {"no Content-Length: no progress, then ready",
         200,
         kNewer,
         true,
         200,
         false,
         false,
         true,
         {"status fetched", "info downloading 3.7 -", "info ready 3.7 notes"},
         {file_name}},
        {"signature of another file: deleted, never ready",
         200,
         kNewer,
         false,
         200,
         true,
         true,
         true,
         {"status fetched", "info downloading 3.7 -", "status downloading 3.7", "info downloading 3.7 100%",
          "info none", "status failed"},
         {}},
        {"download answers 404: nothing left behind",
         200,
         kNewer,
         true,
         404,
         true,
         true,
         true,
         {"status fetched", "info downloading 3.7 -", "status downloading 3.7", "info downloading 3.7 100%",
          "info none", "status failed"},
         {}},
    };
    // A new Fixture per case, so no route, file, recorder event or shared state carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Fixture f;
        // A bad signature is still made with the trusted key, but over other bytes, so only
        // comparing it with the downloaded bytes can reject it.
        const std::string signature = f.publisher.sign(c.good_signature ? kFile : kFile + "tampered");
        f.server.route(
            "/appcast/linux/beta.xml",
            {c.appcast_status, appcast_with("3.7", c.build, f.server.base() + "/files/k.bin", signature)});
        // A failing file route serves the body "gone"; without a Content-Length the download
        // reports no percentages.
        f.server.route("/files/k.bin",
                       {c.file_status, c.file_status == 200 ? kFile : "gone", c.content_length});
        // Automatic checks are on in every case; c.user alone decides whether the check counts as
        // the user's.
        f.shared.automatically_checks = true;
        f.shared.automatically_downloads = c.automatically_downloads;

        // Taken before the check, so a last_check stamped during it must be at or after this
        // instant.
        const auto before = std::chrono::steady_clock::now();
        f.check(c.user);
        EXPECT_EQ(f.recorder.events(), c.events);
        EXPECT_EQ(folder_names(f.updates), c.left_in_updates);
        EXPECT_FALSE(f.shared.checking);
        ASSERT_TRUE(f.shared.last_check) << "every check that ran counts for the 12-hour rule";
        EXPECT_GE(*f.shared.last_check, before);
        // A waiting update exists exactly when a file was left in Updates.
        EXPECT_EQ(f.shared.ready_update.has_value(), !c.left_in_updates.empty());
        if (f.shared.ready_update) {
            EXPECT_EQ(f.shared.ready_update->path, f.updates / file_name);
            EXPECT_EQ(f.shared.ready_update->item.build, kNewer);
            EXPECT_EQ(read_verified_update(*f.shared.ready_update, 1 << 20), kFile);
            EXPECT_EQ(fs::status(f.shared.ready_update->path).permissions() & fs::perms::owner_exec,
                      fs::perms::none)
                << "a download is never made executable";
        }
    }
}

TEST(UpdateCheck, GuardsAndChannel) {
    Fixture f;
    const std::string appcast =
        appcast_with("3.7", kNewer, f.server.base() + "/k.bin", f.publisher.sign(kFile));
    f.server.route("/appcast/linux/beta.xml", {200, appcast});
    f.server.route("/appcast/linux/dev.xml", {200, appcast});

    // A check while another runs returns silently, even when the user asked.
    f.shared.checking = true;
    f.check(true);
    EXPECT_TRUE(f.recorder.events().empty());
    // last_check stays empty, so a refused check doesn't count toward the 12-hour rule.
    EXPECT_FALSE(f.shared.last_check);
    f.shared.checking = false;

    // With no channel stored the appcast of "beta" is read.
    f.check(false);
    EXPECT_EQ(f.requests_for("/appcast/linux/beta.xml"), 1u);

    // A waiting update: a user check names its version and fetches nothing; an automatic one is silent.
    f.shared.ready_update = ReadyUpdate{AppcastItem{"3.9", "", "u", "s", kNewer}, f.updates / "x.bin", {}};
    // The time and request count are kept to show that neither of the next two checks stamps a
    // time or fetches anything.
    const auto last = f.shared.last_check;
    const auto requests = f.server.requests().size();
    f.check(true);
    f.check(false);
    // The first two events come from the automatic check above, which only announced 3.7; the user
    // check then names the waiting 3.9 as downloading, and the automatic one adds nothing.
    EXPECT_EQ(f.recorder.events(),
              (std::vector<std::string>{"status fetched", "status available 3.7", "status downloading 3.9"}));
    EXPECT_EQ(f.server.requests().size(), requests);
    EXPECT_EQ(f.shared.last_check, last);

    // Options: the first channel is never a change; a different one drops the waiting update.
    Fixture g;
    g.shared.ready_update = f.shared.ready_update;
    // After the sink come channel, automatic checks and automatic downloads, as the expectations
    // below read them; the two "beta" calls change only the two switches.
    set_update_options(g.shared, g.recorder.sink(), "beta", true, false);
    set_update_options(g.shared, g.recorder.sink(), "beta", false, true);
    EXPECT_TRUE(g.shared.ready_update);
    EXPECT_TRUE(g.recorder.events().empty());
    EXPECT_FALSE(g.shared.automatically_checks);
    EXPECT_TRUE(g.shared.automatically_downloads);
    // Moving to "dev" drops the waiting update and reports "info none" once.
    set_update_options(g.shared, g.recorder.sink(), "dev", true, true);
    EXPECT_FALSE(g.shared.ready_update);
    EXPECT_EQ(g.recorder.events(), std::vector<std::string>{"info none"});
    // g's server has no dev route; only the request's target is counted, whatever the reply.
    g.check(false);
    EXPECT_EQ(g.requests_for("/appcast/linux/dev.xml"), 1u);
}

TEST(UpdateCheck, ABuildWithoutAServiceAsksNothing) {
    // What makes a service: an address and a key that can verify something.
    TestPublisher publisher;
    // Each case gives a base address and a key as Base64 text; only a present address with a key
    // decoding to 32 bytes not of small order counts as configured.
    const struct {
        const char* what;
        std::string base, key;
        bool configured;
    } cases[] = {
        {"address and key", "http://127.0.0.1:1", publisher.key_b64(), true},
        {"no address", "", publisher.key_b64(), false},
        {"no key", "http://127.0.0.1:1", "", false},
        {"32 zero bytes, of small order", "http://127.0.0.1:1", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
         false},
        {"not 32 bytes", "http://127.0.0.1:1", "AAAA", false},
        {"not Base64", "http://127.0.0.1:1", "not a key at all, not a key at all, not a k", false},
    };
    for (const auto& c : cases) {
        UpdateSource source;
        source.base_url = c.base;
        source.public_key = c.key;
        EXPECT_EQ(update_service_configured(source), c.configured) << c.what;
    }
    // A build made without an address and key names no service.
    if (kBuiltInUpdatePublicKey.empty()) {
        EXPECT_FALSE(update_service_configured(default_update_source()));
    }

    // Without a key, neither a user's check nor an automatic one reaches the server or reports.
    Fixture f;
    // The signature "s" is never checked, since nothing is fetched without a key.
    f.server.route("/appcast/linux/beta.xml", {200, appcast_with("3.7", kNewer, f.server.base() + "/k.bin", "s")});
    // Cleared after the Fixture set it, leaving an address but no key.
    f.source.public_key.clear();
    f.check(true);
    f.check(false);
    EXPECT_TRUE(f.server.requests().empty());
    EXPECT_TRUE(f.recorder.events().empty());
    // checking stays false, so a check refused for want of a key leaves later checks free to run.
    EXPECT_FALSE(f.shared.checking);
}

TEST(UpdateCheck, DueRule) {
    using namespace std::chrono;
    // One instant for every case, so the distances below are exact.
    const auto now = steady_clock::now();
    struct Case {
        const char* why;
        bool checks;
        std::optional<steady_clock::duration> since;  // how long ago the last check began
        bool due;
    };
    // 43,200 seconds is exactly 12 hours and the rule needs strictly more, so 43,201 is due and
    // 43,200 is not; a last check stamped after now is not due.
    const Case cases[] = {
        {"automatic checks off", false, std::nullopt, false},
        {"never checked", true, std::nullopt, true},
        {"just over 12 hours", true, seconds(43'201), true},
        {"exactly 12 hours", true, seconds(43'200), false},
        {"an hour ago", true, hours(1), false},
        {"a start later than now", true, -seconds(5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        UpdaterShared shared;
        shared.automatically_checks = c.checks;
        // With no since value last_check stays empty, the never-checked state.
        if (c.since) shared.last_check = now - *c.since;
        EXPECT_EQ(update_check_due(shared, now), c.due);
    }
}

TEST(UpdateCheck, BaseAddressAndFileNames) {
    struct Case {
        const char* env;
        std::string want;
    };
    const std::string builtin(kBuiltInUpdateBase);
    // As the cases expect, a value is kept when it starts with lowercase "http", even when it is
    // no usable address; unset, empty, another scheme, upper case or a byte outside ASCII falls
    // back to the built-in base.
    const Case cases[] = {
        {nullptr, builtin},
        {"", builtin},
        {"ftp://mirror", builtin},
        {"HTTP://upper", builtin},
        {"httpx://odd", "httpx://odd"},
        {"http", "http"},
        {"https://mirror/ ", "https://mirror/ "},
        {"http://bad\xff", builtin},
    };
    // A null env can't be streamed, hence the "(unset)" label.
    for (const auto& c : cases) EXPECT_EQ(update_base_url_from(c.env), c.want) << (c.env ? c.env : "(unset)");
    // Base, then "/appcast/linux/", then the channel and ".xml", the same targets the local server
    // routes elsewhere.
    EXPECT_EQ(appcast_url("https://h/", "dev"), "https://h//appcast/linux/dev.xml")
        << "the base is used unchanged";
    EXPECT_TRUE(builtin.empty() || builtin.substr(0, 8) == "https://") << "none, or a secure address";

    // Only the version and the build, 42, take part in the name.
    const auto name = [](const char* version) {
        return update_file_name(AppcastItem{version, "", "", "", 42});
    };
    EXPECT_EQ(name("3.7.0"), "Kestrune-3.7.0-42.bin");
    EXPECT_EQ(name(".."), "Kestrune-..-42.bin") << "one name component, harmless";
    EXPECT_FALSE(name("../../bin/x")) << "a version with a slash would leave the folder";
    EXPECT_FALSE(name("a\nb"));
    EXPECT_FALSE(name(std::string(250, 'v').c_str()));
}

TEST(UpdateCheck, UnusableVersionFailsLikeABrokenDownload) {
    Fixture f;
    f.server.route(
        "/appcast/linux/beta.xml",
        {200, appcast_with("../../x", kNewer, f.server.base() + "/k.bin", f.publisher.sign(kFile))});
    f.server.route("/k.bin", {200, kFile});
    f.check(true);
    // The check reports downloading before the version is refused as a file name, then "info none"
    // and a failure; the file is never requested and nothing lands outside the data folder.
    EXPECT_EQ(f.recorder.events(),
              (std::vector<std::string>{"status fetched", "info downloading ../../x -",
                                        "status downloading ../../x", "info none", "status failed"}));
    EXPECT_EQ(f.requests_for("/k.bin"), 0u);
    EXPECT_FALSE(fs::exists(f.data.path() / "x"));
}

TEST(UpdateDownload, Progress) {
    // Reports at the first chunk, at each step of at least 1 %, and once on reaching the whole length.
    struct Case {
        const char* why;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
        std::vector<std::string> events;
    };
    // Worked numbers: from 100 of 1000 (10 %), 105 adds only 0.5 % and is skipped, and one of 110
    // and 111 reports 11 %; 995 prints "100%" by rounding 99.5, the whole length reports once
    // more, and the repeated 1000 reports nothing.
    const Case cases[] = {
        {"first chunk always reports", {{1, 1000}}, {"info downloading v 0%"}},
        {"steps under 1 % are skipped",
         {{100, 1000}, {105, 1000}, {110, 1000}, {111, 1000}},
         {"info downloading v 10%", "info downloading v 11%"}},
        {"the end reports once more",
         {{995, 1000}, {1000, 1000}, {1000, 1000}},
         {"info downloading v 100%", "info downloading v 100%"}},
        {"more than announced is not clamped", {{2000, 1000}}, {"info downloading v 200%"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Recorder recorder;
        // -1.0 lies more than 1 % below 0 %, which matches the first chunk always reporting, even
        // 1 of 1000, printed "0%".
        DownloadProgress progress{-1.0, recorder.sink(), "v"};
        // Each pair is bytes done and whole length.
        for (const auto& [done, length] : c.calls) progress(done, length);
        EXPECT_EQ(recorder.events(), c.events);
    }
}

TEST(UpdateDownload, PartialFileRules) {
    TempDir dir;
    LocalHttpServer server;
    // 300,000 bytes: under the 1 << 20 cap of the successful calls, over the 1000 of the too-large
    // case.
    const std::string big(300'000, 'k');
    server.route("/big", {200, big});
    // The last field of this reply makes the server drop the connection before the body is
    // complete.
    server.route("/dropped", {200, big, true, "", true});
    const fs::path target = dir / "Kestrune-1-2.bin";
    // The partial name swaps ".bin" for ".partial" beside the target.
    const fs::path partial = dir / "Kestrune-1-2.partial";
    Recorder recorder;
    DownloadProgress progress{-1.0, recorder.sink(), "v"};

    // A leftover of the same version and build is replaced.
    std::ofstream(target) << "old leftover";
    // The stale file at the target name doesn't block the download; the target ends with all
    // 300,000 bytes.
    ASSERT_TRUE(download_to_file(server.base() + "/big", target, {}, progress, 1 << 20, kQuick));
    EXPECT_EQ(read_verified_update(ReadyUpdate{{}, target, {}}, 1 << 20), std::nullopt) << "digest differs";
    EXPECT_EQ(fs::file_size(target), big.size());
    EXPECT_FALSE(fs::exists(partial));
    // The last report is the whole length, 100 %.
    EXPECT_EQ(recorder.events().back(), "info downloading v 100%");

    struct Case {
        const char* why;
        std::string path;
        std::uint64_t max_bytes;
        std::string error_starts;
    };
    // /missing has no route, so the server answers 404.
    const Case cases[] = {
        {"status other than 200", "/missing", 1 << 20, "the server said 404"},
        {"connection closed in the middle", "/dropped", 1 << 20, "the connection dropped"},
        {"larger than allowed", "/big", 1000, "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The target is removed first, so an empty folder afterwards shows that a failure leaves
        // neither target nor partial file.
        fs::remove(target);
        const auto result =
            download_to_file(server.base() + c.path, target, {}, progress, c.max_bytes, kQuick);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().substr(0, c.error_starts.size()), c.error_starts);
        EXPECT_TRUE(folder_names(dir.path()).empty());
    }

    // A symbolic link planted at the partial name is replaced, never written through.
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, partial);
    ASSERT_TRUE(download_to_file(server.base() + "/big", target, {}, progress, 1 << 20, kQuick));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    EXPECT_EQ(fs::file_size(target), big.size());
}

TEST(UpdateDownload, VerifiedBytesOnly) {
    Fixture f;
    f.server.route("/appcast/linux/beta.xml",
                   {200, appcast_with("3.7", kNewer, f.server.base() + "/k.bin", f.publisher.sign(kFile))});
    f.server.route("/k.bin", {200, kFile});
    f.check(true);
    ASSERT_TRUE(f.shared.ready_update);
    const ReadyUpdate ready = *f.shared.ready_update;
    EXPECT_EQ(read_verified_update(ready, 1 << 20), kFile);
    // The file changed after it was verified: nothing is handed out for installing.
    std::ofstream(ready.path, std::ios::app) << "appended";
    EXPECT_EQ(read_verified_update(ready, 1 << 20), std::nullopt);
}

TEST(HttpClient, Requests) {
    LocalHttpServer server;
    // Routes match on the whole target, query included.
    server.route("/q?a=1&b=%20x", {200, "query"});
    // A 302 whose extra header line points back at the query route.
    server.route("/moved", {302, "", true, "Location: /q?a=1&b=%20x\r\n"});

    // A custom header is sent to check it arrives beside the client's own User-Agent.
    const auto query = send_http_request("GET", server.base() + "/q?a=1&b=%20x", {{"X-Test", "yes"}},
                                         std::nullopt, kQuick, nullptr);
    ASSERT_TRUE(query) << query.error();
    EXPECT_EQ(query->status, 200u);
    EXPECT_EQ(query->body, "query");
    // back() is the request just sent.
    const auto request = server.requests().back();
    EXPECT_EQ(request.target, "/q?a=1&b=%20x") << "the query reaches the server unchanged";
    EXPECT_NE(request.headers.find("User-Agent: " + http_user_agent()), std::string::npos);
    EXPECT_NE(request.headers.find("X-Test: yes"), std::string::npos);

    const auto missing =
        send_http_request("GET", server.base() + "/nothing", {}, std::nullopt, kQuick, nullptr);
    ASSERT_TRUE(missing) << "a 404 is a successful exchange";
    EXPECT_EQ(missing->status, 404u);
    EXPECT_EQ(missing->body, "not here");

    const auto moved = send_http_request("GET", server.base() + "/moved", {}, std::nullopt, kQuick, nullptr);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->body, "query") << "redirects are followed";

    struct Failure {
        std::string url;
        std::string error_starts;
    };
    const Failure failures[] = {
        {"ftp://127.0.0.1/x", "bad url"},
        {"file:///etc/passwd", "bad url"},
        {"not a url", "bad url"},
        {"http://127.0.0.1:1/", "could not connect"},
        // A plain server spoken to over TLS: the handshake fails, nothing is read.
        {"https" + server.base().substr(4) + "/q", "send failed"},
    };
    // Each failure must be an error whose text begins with the expected words.
    for (const auto& c : failures) {
        const auto result = send_http_request("GET", c.url, {}, std::nullopt, kQuick, nullptr);
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error().substr(0, c.error_starts.size()), c.error_starts)
            << c.url << ": " << result.error();
    }
}

TEST(HttpClient, AServerThatDribblesIsCutOffByTheWholeLimit) {
    // A byte every 50 ms never stalls for a second, yet the 40-byte body would take two.
    LocalHttpServer server;
    Reply dribble{200, std::string(40, 'x')};
    dribble.trickle_ms = 50;
    server.route("/slow", dribble);
    const auto slow =
        send_http_request("GET", server.base() + "/slow", {}, std::nullopt, {1000, 400}, nullptr);
    // The message is built only when the assertion fails, that is when slow holds a reply, so
    // slow->body is read only then.
    ASSERT_FALSE(slow) << "took the whole body: " << slow->body.size() << " bytes";
    // 12 characters, the length of "read failed:".
    EXPECT_EQ(slow.error().substr(0, 12), "read failed:") << slow.error();

    // The checker's own limits: a check against such a server ends, and the next check runs.
    Fixture f;
    // The fixture's own server goes unused: the source is pointed at the dribbling one.
    server.route("/appcast/linux/beta.xml", dribble);
    f.source.base_url = server.base();
    f.source.appcast_limits = {1000, 400};
    f.check(true);
    f.check(true);
    // The second check reports too, so the first cut-off left checking false.
    EXPECT_EQ(f.recorder.events(), (std::vector<std::string>{"status failed", "status failed"}));
    EXPECT_FALSE(f.shared.checking);
}

TEST(HttpClient, ConnectionsAreClosedOnExec) {
    // While a request is under way, its connection must close when a program starts. (curl's own
    // wake-up socket pair is beyond reach; the program's child processes close every descriptor
    // past the standard three.)
    LocalHttpServer server;
    Reply dribble{200, std::string(10, 'x')};
    dribble.trickle_ms = 50;
    server.route("/slow", dribble);
    // The request runs on its own thread so its connection stays open while this thread inspects
    // descriptors; 10 bytes 50 ms apart keep it open about half a second.
    std::thread request(
        [&] { send_http_request("GET", server.base() + "/slow", {}, std::nullopt, kQuick, nullptr); });
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The port is the text after the last ':' of the base address.
    const auto port =
        static_cast<std::uint16_t>(std::stoi(server.base().substr(server.base().rfind(':') + 1)));
    std::vector<int> connections;
    std::vector<int> inherited;
    // Walks this process's own descriptors; getpeername fails on anything not a connected socket,
    // and only IPv4 peers on the server's port are kept.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().native());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port)
            continue;
        connections.push_back(fd);
        // A descriptor without FD_CLOEXEC would pass to any program started now.
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) inherited.push_back(fd);
    }
    // Joined before the checks, so the thread doesn't outlive server.
    request.join();
    EXPECT_EQ(connections.size(), 1u) << "the request's connection was found";
    EXPECT_EQ(inherited, std::vector<int>{});
}

// The update thread is never joined: when the window closes mid-check the process exits while it
// still speaks TLS. An exit handler registered before the first request runs after every handler
// the TLS library registered while the client started, so a request made there must still reach
// the handshake.
namespace {

// Whether an https request through the client sends a TLS handshake (a first byte of 0x16) to a
// listener on 127.0.0.1 that takes the first bytes and hangs up.
bool request_sends_a_handshake() {
    // Bound to port 0 on loopback, so the kernel picks a free port that getsockname then reads
    // back.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::fputs("cannot listen on 127.0.0.1\n", stderr);
        // std::_Exit ends the process without running exit handlers, which matters because this
        // may run inside one.
        std::_Exit(2);
    }
    std::string received;
    std::thread peer([&] {
        // Blocks until the client connects; a failed accept ends the peer with nothing received.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        char first[16];
        // Up to 16 first bytes are kept; only the first is tested.
        const ssize_t n = ::recv(fd, first, sizeof first, 0);
        if (n > 0) received.assign(first, static_cast<std::size_t>(n));
        ::close(fd);  // no answer: the request ends at once
    });
    const auto result =
        send_http_request("GET", "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x", {},
                          std::nullopt, kQuick, nullptr);
    ::shutdown(listener, SHUT_RDWR);  // frees the peer when the request never connected
    // The shutdown above wakes a peer still blocked in accept, so this join can't hang.
    peer.join();
    ::close(listener);
    // True only when the request failed, since the peer hung up without answering, and its first
    // byte began a handshake.
    return !result && !received.empty() && received[0] == '\x16';
}

// Runs as an exit handler; code 3, not 2, shows the failure came during exit.
void request_after_exit() {
    if (!request_sends_a_handshake()) {
        std::fputs("no TLS handshake after exit\n", stderr);
        std::_Exit(3);
    }
}

[[noreturn]] void request_then_exit() {
    // Registered before the client's first request: exit handlers run in reverse order of
    // registration, so this one runs after any the TLS library adds during that request.
    std::atexit(request_after_exit);
    if (!request_sends_a_handshake()) {
        std::fputs("no TLS handshake before exit\n", stderr);
        std::_Exit(2);
    }
    // Runs request_after_exit; the process ends with 0 only if that returns.
    std::exit(0);
}

}  // namespace

TEST(HttpClientDeathTest, TlsStillWorksWhileTheProcessExits) {
    // A fresh process, so that the TLS library starts only after the exit handler is in place.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the output, code 2 or 3 names which of the two requests failed.
    EXPECT_EXIT(request_then_exit(), ::testing::ExitedWithCode(0), "");
}

TEST(UpdateSwap, PutsTheVerifiedBytesInPlaceOrRollsBack) {
    const std::string verified = "#!/bin/sh\nexit 0\n";
    struct Case {
        const char* why;
        bool tamper;  // the download changes after it was verified
        bool start_works;
        std::string error_starts;       // empty: success
        // Defaults to false, so three cases leave it out.
        bool new_file_blocked = false;  // "kestrune.new" cannot be written
    };
    const Case cases[] = {
        {"success", false, true, ""},
        {"download changed after verification", true, true, "couldn’t put the new build in place"},
        {"new build does not start", false, false, "couldn’t start the new build"},
        {"new build cannot be written beside the program", false, true, "couldn’t put the new build in place",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const fs::path exe = dir / "kestrune";
        std::ofstream(exe) << "running build";
        // A leftover at the old-build name, to see that a failure leaves it as it was.
        std::ofstream(dir / "kestrune.old") << "leftover";
        fs::create_directories(dir / "Updates");
        const fs::path download = dir / "Updates" / "Kestrune-3.7-9.bin";
        std::ofstream(download) << verified;
        // Item, download path and the SHA-256 of the verified bytes, computed next over the
        // untouched content.
        ReadyUpdate ready{AppcastItem{"3.7", "", "u", "s", 9}, download, {}};
        crypto_hash_sha256(ready.sha256.data(), reinterpret_cast<const unsigned char*>(verified.data()),
                           verified.size());
        // Tampering comes after the digest, so the file no longer matches what was verified.
        if (c.tamper) std::ofstream(download, std::ios::app) << "evil";
        // A folder with an entry inside at the new build's name makes writing it fail and keeps it
        // from being removed as a file, so it still exists afterwards.
        if (c.new_file_blocked) fs::create_directories(dir / "kestrune.new" / "in-use");

        std::vector<std::string> started;
        // Records the started program's content and arguments instead of running it and returns
        // the case's verdict; by then no kestrune.new may remain.
        const auto start = [&](const fs::path& program, const std::vector<std::string>& args) {
            EXPECT_FALSE(fs::exists(dir / "kestrune.new")) << "nothing half-done is left beside it";
            std::ifstream in(program);
            started.push_back(std::string(std::istreambuf_iterator<char>(in), {}));
            for (const auto& a : args) started.push_back(a);
            return c.start_works;
        };
        // 4321 comes back as the argument after "--after-update".
        const auto result = swap_in_update(ready, exe, 4321, start, 1 << 20);
        const auto content = [](const fs::path& p) {
            std::ifstream in(p);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        if (c.error_starts.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(content(exe), verified);
            EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
            // The running build was moved to kestrune.old, replacing the leftover.
            EXPECT_EQ(content(dir / "kestrune.old"), "running build");
            EXPECT_EQ(started, (std::vector<std::string>{verified, "--after-update", "4321"}));
            EXPECT_FALSE(fs::exists(download));
            EXPECT_EQ(folder_names(dir.path()),
                      (std::vector<std::string>{"Updates", "kestrune", "kestrune.old"}));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().substr(0, c.error_starts.size()), c.error_starts);
            EXPECT_EQ(content(exe), "running build") << "rolled back";
            // When kestrune.old is there after a failure, it must still be the leftover, not the
            // running build.
            if (fs::exists(dir / "kestrune.old")) {
                EXPECT_EQ(content(dir / "kestrune.old"), "leftover") << "untouched when nothing moved";
            }
            EXPECT_EQ(fs::exists(dir / "kestrune.new"), c.new_file_blocked)
                << "only what we wrote is removed";
            EXPECT_TRUE(fs::exists(download)) << "the ready update stays";
        }
    }
}

TEST(UpdateSwap, ACrashWhileWritingLeavesAWholeProgram) {
    // The write of the new build is cut off by the file-size limit, whose signal ends the process
    // there: what a crash or a power loss in the middle of the write leaves behind.
    const std::string verified = "#!/bin/sh\n" + std::string(256 * 1024, '#') + "\nexit 0\n";
    TempDir dir;
    const fs::path exe = dir / "kestrune";
    std::ofstream(exe) << "running build";
    const fs::path download = dir / "download.bin";
    std::ofstream(download) << verified;
    ReadyUpdate ready{AppcastItem{"3.7", "", "u", "s", 9}, download, {}};
    crypto_hash_sha256(ready.sha256.data(), reinterpret_cast<const unsigned char*>(verified.data()),
                       verified.size());

    // The swap runs in a child, so the signal ends only the child and the parent inspects the
    // folder afterwards.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No core dump is written when the signal kills the child.
        const rlimit no_core{0, 0};
        // Any write past 4096 bytes raises SIGXFSZ, reset just below to its default action, which
        // ends the process.
        const rlimit small{4096, 4096};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(SIGXFSZ, SIG_DFL);
        ::setrlimit(RLIMIT_FSIZE, &small);
        (void)swap_in_update(
            ready, exe, 1, [](const fs::path&, const std::vector<std::string>&) { return true; }, 1 << 20);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the write was cut off";

    // read_own_file yields no value for a missing file, shown as "<missing>".
    const auto content = [](const fs::path& p) { return read_own_file(p, 1 << 20).value_or("<missing>"); };
    EXPECT_TRUE(content(exe) == "running build")
        << "the program is whole where it was, not " << content(exe).size() << " bytes";
    // kestrune.old must not exist: the running program stays where it was while the new build is
    // still being written.
    EXPECT_FALSE(fs::exists(dir / "kestrune.old"));
}
