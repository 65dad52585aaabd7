#include "model/saved_list.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <span>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "model/cached_lookup.hpp"
#include "model/library_messages.hpp"
#include "platform/start/file_token_search.hpp"
#include "platform/start/platform_hooks_linux.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Ids = std::vector<std::uint64_t>;

constexpr TempoRange kRange{60.0, 200.0};

void write_file(const fs::path& p, const std::string& bytes = "audio") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

AnalysisResult reading_of(double duration) {
    AnalysisResult r;
    r.duration = duration;
    r.sampleRate = 44100.0;
    r.channelCount = 2;
    return r;
}

// A data folder with its readings cache and a file list whose job channel the test holds.
struct Fixture {
    Fixture() : Fixture(make_channel<AnalysisJob>()) {}
    explicit Fixture(std::pair<Sender<AnalysisJob>, Receiver<AnalysisJob>> jobs)
        : jobs_rx(std::move(jobs.second)), library(setup(std::move(jobs.first), dir.path() / "data/Cache")) {}

    static LibrarySetup setup(Sender<AnalysisJob> job_tx, const fs::path& cache) {
        auto [result_tx, result_rx] = make_channel<LibraryMessage>();
        return LibrarySetup{std::move(job_tx),
                            std::move(result_rx),
                            std::move(result_tx),
                            std::make_shared<const fs::path>(cache),
                            [] {},
                            kRange,
                            4};
    }

    SavedListState state() { return {library, prefs, data, loaded, save_at}; }
    fs::path file() const { return library_path(data); }
    void save_json(const std::string& text) { write_file(file(), text); }
    void save_entries(const std::vector<SavedFile>& files) { save_json(saved_library_to_json({1, files})); }
    fs::path music(const std::string& name) const { return dir.path() / "music" / name; }

    // Applies what the file list's other threads send until `done` holds (at most 30 s).
    template <class Done>
    bool poll_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!poll_library_channel(library)) std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // The saved list is read whole and its rows are listed.
    void read_list() { ASSERT_TRUE(poll_until([this] { return !library.list_loading; })); }
    // Every restored row has its answer.
    void finish_restore() {
        ASSERT_TRUE(poll_until([this] { return !library.list_loading && library.restoring.empty(); }));
    }
    // Every token asked for is made.
    void finish_tokens() { ASSERT_TRUE(poll_until([this] { return library.token_requests.empty(); })); }

    Ids sent() {
        Ids ids;
        while (auto job = jobs_rx.try_recv().second) ids.push_back(job->file_id);
        return ids;
    }

    TempDir dir;
    fs::path data = dir.path() / "data";
    Receiver<AnalysisJob> jobs_rx;
    Library library;
    Prefs prefs;
    bool loaded = false;
    std::optional<double> save_at = 12.5;
};

const SavedListEnv kNoHooks{nullptr, nullptr, 1};

}  // namespace

// ---- The document ----

TEST(SavedList, WritingForm) {
    struct Case {
        const char* name;
        std::vector<SavedFile> files;
        std::string want;
    };
    const Case cases[] = {
        {"empty list", {}, R"({"version":1,"files":[]})"},
        {"one file without a token",
         {{"/a.wav", std::nullopt, 1.0, false}},
         R"({"version":1,"files":[{"path":"/a.wav","tempoFactor":1.0,"selected":false}]})"},
        {"token, escapes, shortest number",
         {{"/x\\\"y.wav", "/|00|ab", 0.5, true}},
         R"({"version":1,"files":[{"path":"/x\\\"y.wav","bookmark":"/|00|ab","tempoFactor":0.5,"selected":true}]})"},
        {"invalid UTF-8 written as U+FFFD, its bytes beside",
         {{"/\xff.wav", std::nullopt, 2.0, false}},
         "{\"version\":1,\"files\":[{\"path\":\"/"
         "\xef\xbf\xbd.wav\",\"tempoFactor\":2.0,\"selected\":false,\"pathBytes\":\"2fff2e776176\"}]}"},
        {"the tag a run wrote, after the other keys",
         {{"/a.wav", std::nullopt, 1.0, false, WrittenTag::of("8A 120", TagPlace::after)},
          {"/\xff.wav", std::nullopt, 2.0, false, WrittenTag::of("120", TagPlace::before)}},
         "{\"version\":1,\"files\":[{\"path\":\"/a.wav\",\"tempoFactor\":1.0,\"selected\":false,"
         "\"tag\":{\"after\":\"8A 120\"}},{\"path\":\"/\xef\xbf\xbd.wav\",\"tempoFactor\":2.0,"
         "\"selected\":false,\"pathBytes\":\"2fff2e776176\",\"tag\":{\"before\":\"120\"}}]}"},
        {"a non-finite tempo factor would make the file unreadable",
         {{"/a.wav", std::nullopt, std::numeric_limits<double>::quiet_NaN(), false}},
         R"({"version":1,"files":[{"path":"/a.wav","tempoFactor":1.0,"selected":false}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = saved_library_to_json({1, c.files});
        EXPECT_EQ(text, c.want);
        EXPECT_TRUE(saved_library_from_json(text).has_value());
    }
}

TEST(SavedList, ReadingRules) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<SavedFile> first;  // nothing: the whole file is unusable
    };
    const SavedFile plain{"/a.wav", std::nullopt, 1.0, false};
    const Case cases[] = {
        {"defaults for absent keys", R"({"files":[{"path":"/a.wav"}]})", plain},
        {"version 7 reads like 1", R"({"version":7,"files":[{"path":"/a.wav"}]})", plain},
        {"null token", R"({"files":[{"path":"/a.wav","bookmark":null}]})", plain},
        {"integer tempo, unknown keys, white space",
         " {\"x\":[1],\"files\" : [ {\"selected\":true,\"tempoFactor\":2,\"path\":\"/b\",\"y\":{}} ] }\n",
         SavedFile{"/b", std::nullopt, 2.0, true}},
        {"null tempo factor", R"({"files":[{"path":"/a.wav","tempoFactor":null}]})", std::nullopt},
        {"number as path", R"({"files":[{"path":1}]})", std::nullopt},
        {"missing path", R"({"files":[{"selected":true}]})", std::nullopt},
        {"missing files", R"({"version":1})", std::nullopt},
        {"files not an array", R"({"files":{}})", std::nullopt},
        {"negative version", R"({"version":-1,"files":[]})", std::nullopt},
        {"fractional version", R"({"version":1.5,"files":[]})", std::nullopt},
        {"version beyond 32 bits", R"({"version":4294967296,"files":[]})", std::nullopt},
        {"repeated key at the top", R"({"files":[],"files":[]})", std::nullopt},
        {"repeated key in an entry", R"({"files":[{"path":"/a","path":"/b"}]})", std::nullopt},
        {"token of the wrong type", R"({"files":[{"path":"/a","bookmark":5}]})", std::nullopt},
        {"selected as text", R"({"files":[{"path":"/a","selected":"yes"}]})", std::nullopt},
        {"text after the document", R"({"files":[]} x)", std::nullopt},
        {"a Latin-1 name comes back from its bytes",
         "{\"files\":[{\"pathBytes\":\"2f636166e9\",\"path\":\"/caf\xef\xbf\xbd\"}]}",
         SavedFile{"/caf\xe9", std::nullopt, 1.0, false}},
        {"bytes that no longer match the path are left",
         "{\"files\":[{\"path\":\"/edited\",\"pathBytes\":\"2fe9\"}]}",
         SavedFile{"/edited", std::nullopt, 1.0, false}},
        {"bytes that are no hex are skipped", R"({"files":[{"path":"/a.wav","pathBytes":"zz"}]})", plain},
        {"a written tag", R"({"files":[{"path":"/a.wav","tag":{"before":"8A Am 120.00"}}]})",
         SavedFile{"/a.wav", std::nullopt, 1.0, false, WrittenTag::of("8A Am 120.00", TagPlace::before)}},
        {"a written tag with what followed its title",
         R"({"files":[{"path":"/a.wav","tag":{"after":"8A 120","extension":false}}]})",
         SavedFile{"/a.wav", std::nullopt, 1.0, false,
                   WrittenTag::of("8A 120", TagPlace::after).with_extension_after(false)}},
        // A damaged record is no record; the entry and the list are kept.
        {"an extension as text",
         R"({"files":[{"path":"/a.wav","tag":{"after":"8A 120","extension":"yes"}}]})", plain},
        {"an extension before the words",
         R"({"files":[{"path":"/a.wav","tag":{"extension":true,"after":"8A 120"}}]})", plain},
        {"a tag as text", R"({"files":[{"path":"/a.wav","tag":"8A 120"}]})", plain},
        {"a null tag", R"({"files":[{"path":"/a.wav","tag":null}]})", plain},
        {"a tag of no place", R"({"files":[{"path":"/a.wav","tag":{"middle":"8A 120"}}]})", plain},
        {"a tag of both places", R"({"files":[{"path":"/a.wav","tag":{"after":"8A","before":"120"}}]})",
         plain},
        {"a tag of the wrong type", R"({"files":[{"path":"/a.wav","tag":{"after":120}}]})", plain},
        {"a tag no run writes", R"({"files":[{"path":"/a.wav","tag":{"after":"FLAC"}}]})", plain},
        {"a tag with a bracket", R"({"files":[{"path":"/a.wav","tag":{"after":"[8A 120]"}}]})", plain},
        {"a tag given twice", R"({"files":[{"path":"/a","tag":{"after":"8A"},"tag":{"after":"9A"}}]})",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto doc = saved_library_from_json(c.text);
        ASSERT_EQ(doc.has_value(), c.first.has_value());
        if (doc && c.first) {
            ASSERT_EQ(doc->files.size(), 1u);
            EXPECT_EQ(doc->files[0], *c.first);
        }
    }
    // A list with written tags is this build's own: read whole, not kept aside as a newer build's.
    bool whole = false, newer = true;
    const auto doc = saved_library_from_json_lenient(
        R"({"version":1,"files":[{"path":"/a.wav","tag":{"after":"8A 120"}},{"path":"/b","tag":7}]})", whole,
        &newer);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->files.size(), 2u);
    EXPECT_TRUE(whole);
    EXPECT_FALSE(newer);
}

// ---- Loading ----

TEST(SavedList, RestoresEveryKindOfEntry) {
    Fixture f;
    const fs::path analysed = f.music("analysed.wav");
    const fs::path failed = f.music("failed.wav");
    const fs::path fresh = f.music("fresh.wav");
    const fs::path folder = f.music("now-a-folder.wav");
    for (const auto& p : {analysed, failed, fresh}) write_file(p);
    fs::create_directories(folder);
    const fs::path cache = f.data / "Cache";
    write_cache_entry(cache, reading_entry(reading_of(42.0)), file_stamp(analysed).value(), kRange);
    write_cache_entry(cache, failure_entry(FailureKind::damaged), file_stamp(failed).value(), kRange);
    // A file that was here before the restore stays after the restored rows.
    const std::uint64_t earlier = append_row(f.library, "/earlier.wav", FileState::queued(), 1);
    f.library.dirty = true;
    const std::uint64_t version = f.library.rows_version;

    f.save_entries({
        {analysed.native(), "tok-a", 2.0, true},
        {failed.native(), std::nullopt, 1.0, false},
        {fresh.native(), std::nullopt, 0.5, false},
        {"/nowhere/gone.wav", "tok-gone", 2.0, true},
        {folder.native(), std::nullopt, 1.0, false},
        {fresh.native(), std::nullopt, 1.0, true},
    });
    load_library(f.state(), kNoHooks);
    f.read_list();
    ASSERT_EQ(f.library.rows.size(), 6u);
    EXPECT_EQ(f.library.rows[0].path, analysed);
    f.finish_restore();

    const auto& rows = f.library.rows;
    ASSERT_EQ(rows.size(), 6u) << "one row per file: the path saved twice comes back once";
    const Ids ids = {rows[0].id, rows[1].id, rows[2].id, rows[3].id, rows[4].id, rows[5].id};
    EXPECT_EQ(ids, (Ids{2, 3, 4, 5, 6, earlier}));
    EXPECT_TRUE(rows[0].state.is(FileStateKind::Analysed));
    EXPECT_EQ(rows[0].state.reading()->duration(), 42.0);
    EXPECT_EQ(rows[0].bookmark, "tok-a");
    EXPECT_EQ(rows[0].tempo_factor, 2.0);
    EXPECT_EQ(rows[0].size, 5u);
    EXPECT_EQ(rows[1].state.failure(), FailureKind::damaged);
    EXPECT_TRUE(rows[2].state.is(FileStateKind::Analysing)) << "queued, then taken by a worker";
    // Missing: keeps its stored path, token, tempo factor and selection; nothing there, so size 0.
    EXPECT_TRUE(rows[3].state.is(FileStateKind::Missing));
    EXPECT_EQ(rows[3].path, "/nowhere/gone.wav");
    EXPECT_EQ(rows[3].bookmark, "tok-gone");
    EXPECT_EQ(rows[3].tempo_factor, 2.0);
    EXPECT_EQ(rows[3].size, 0u);
    EXPECT_TRUE(rows[4].state.is(FileStateKind::Missing)) << "a folder is no file";
    EXPECT_EQ(rows[3].batch, kNeverQueued);

    // The second entry of fresh.wav was selected: its selection is the first one's.
    EXPECT_EQ(f.library.selection, (IdSet{2, 4, 5}));
    EXPECT_EQ(f.sent(), (Ids{4})) << "only the files without readings are analysed";
    EXPECT_GT(f.library.rows_version, version);
    EXPECT_TRUE(f.library.dirty) << "the row added before the list was read is still to be saved";
    EXPECT_TRUE(f.loaded);
}

TEST(SavedList, MovedFileIsFoundThroughItsToken) {
    Fixture f;
    const fs::path before = f.music("song.wav");
    const fs::path folder_then = f.music("old.wav");
    write_file(before);
    write_file(folder_then);
    const std::string token = make_file_bookmark(before).value();
    const std::string folder_token = make_file_bookmark(folder_then).value();
    f.save_entries({{before.native(), token, 1.0, false}, {folder_then.native(), folder_token, 1.0, false}});
    const fs::path after = f.music("sorted/renamed.wav");
    fs::create_directories(after.parent_path());
    fs::rename(before, after);
    // The stored path now names a folder: the token is tried.
    fs::rename(folder_then, f.music("moved-old.wav"));
    fs::create_directories(folder_then);

    Fixture without;  // same document, no resolve hook
    without.save_json(read_text(f.file()));

    load_library(f.state(), {nullptr, resolve_file_bookmark, 1});
    f.finish_restore();
    ASSERT_EQ(f.library.rows.size(), 2u);
    EXPECT_EQ(f.library.rows[0].path, fs::canonical(after));
    EXPECT_EQ(f.library.rows[0].bookmark, token);
    EXPECT_TRUE(f.library.rows[0].state.is(FileStateKind::Analysing));
    EXPECT_EQ(f.library.rows[1].path, fs::canonical(f.music("moved-old.wav")));

    load_library(without.state(), kNoHooks);
    without.finish_restore();
    EXPECT_TRUE(without.library.rows[0].state.is(FileStateKind::Missing));
    EXPECT_TRUE(without.library.rows[1].state.is(FileStateKind::Missing));
}

TEST(SavedList, WhenTheListIsRestored) {
    struct Case {
        const char* name;
        bool remembers, once, loaded_before;
        const char* text;
        std::size_t want_rows;
        bool file_stays;
    };
    const char* kOne = R"({"files":[{"path":"/gone.wav"}]})";
    const Case cases[] = {
        {"remembering", true, false, false, kOne, 1, true},
        {"not remembering: deleted", false, false, false, kOne, 0, false},
        {"once while not remembering", false, true, false, kOne, 1, true},
        {"at most once per App", true, false, true, kOne, 0, true},
        {"malformed: left alone", true, false, false, R"({"files":[{"path":1}]})", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.prefs.remembersFiles = c.remembers;
        f.prefs.restoreListOnce = c.once;
        f.loaded = c.loaded_before;
        f.save_json(c.text);
        load_library(f.state(), kNoHooks);
        f.read_list();
        EXPECT_EQ(f.library.rows.size(), c.want_rows);
        f.finish_restore();
        EXPECT_EQ(fs::exists(f.file()), c.file_stays);
        if (c.file_stays) {
            EXPECT_EQ(read_text(f.file()), c.text);
        }
        EXPECT_TRUE(f.loaded);
        EXPECT_FALSE(f.prefs.restoreListOnce);
        // The flag is cleared on disk at once, before the list is read.
        EXPECT_EQ(fs::exists(settings_path(f.data)), c.once);
        if (c.once) {
            EXPECT_FALSE(read_settings(settings_path(f.data)).restoreListOnce);
        }
    }
}

TEST(SavedList, ParallelPassesKeepFileOrder) {
    // 17 entries on eight processors run as six threads; the result must not depend on that.
    std::vector<SavedFile> entries;
    Fixture f;
    for (int i = 0; i < 40; ++i) {
        std::string name = std::to_string(i);
        name += ".wav";
        const fs::path p = f.music(name);
        if (i % 3 != 0) write_file(p, std::string(static_cast<std::size_t>(i), 'x'));
        entries.push_back({p.native(), std::nullopt, 1.0, i % 2 == 0});
    }
    for (const std::size_t n : {15u, 16u, 17u, 40u}) {
        for (const std::uint32_t processors : {1u, 8u, 12u}) {
            SCOPED_TRACE(::testing::Message() << n << " entries, " << processors << " processors");
            Fixture g;
            g.save_entries({entries.begin(), entries.begin() + static_cast<long>(n)});
            load_library(g.state(), {nullptr, nullptr, processors});
            g.finish_restore();
            ASSERT_EQ(g.library.rows.size(), n);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(g.library.rows[i].path.native(), entries[i].path);
                EXPECT_EQ(g.library.rows[i].state.is(FileStateKind::Missing), i % 3 == 0);
                EXPECT_EQ(g.library.rows[i].size, i % 3 == 0 ? 0u : i);
            }
        }
    }
}

// ---- Saving ----

namespace {

std::atomic<int> g_made = 0;  // the tokens are made on a thread of their own
std::optional<std::string> counting_make(const fs::path& path) {
    ++g_made;
    if (path.filename() == "locked.wav") return std::nullopt;
    std::string token = "tok:";
    token += path.filename().string();
    return token;
}

}  // namespace

TEST(SavedList, SaveAsksForMissingTokensAndWritesEachPathOnce) {
    Fixture f;
    const std::uint64_t a = append_row(f.library, "/m/a.wav", FileState::queued(), 1);
    append_row(f.library, "/m/b.wav", FileState::analysing(), 1, std::string("kept"));
    append_row(f.library, "/m/gone.wav", FileState::missing(), 0);
    append_row(f.library, "/m/locked.wav", FileState::failed(FailureKind::damaged), 1);
    append_row(f.library, "/m/b.wav", FileState::queued(), 1);  // a second row of one file
    find_row(f.library, a)->tempo_factor = 2.0;
    f.library.selection = {a, 99};

    g_made = 0;
    save_library(f.state(), SaveWhy::close, {counting_make, nullptr, 1});
    EXPECT_FALSE(f.save_at.has_value());
    // The tokens are made off the UI thread; this write has the ones the rows held.
    EXPECT_EQ(read_text(f.file()),
              R"({"version":1,"files":[)"
              R"({"path":"/m/a.wav","tempoFactor":2.0,"selected":true},)"
              R"({"path":"/m/b.wav","bookmark":"kept","tempoFactor":1.0,"selected":false},)"
              R"({"path":"/m/gone.wav","tempoFactor":1.0,"selected":false},)"
              R"({"path":"/m/locked.wav","tempoFactor":1.0,"selected":false}]})");
    f.library.dirty = false;
    f.finish_tokens();
    EXPECT_EQ(g_made, 3) << "rows with a token and missing rows are not asked";
    EXPECT_TRUE(f.library.dirty) << "the new tokens arm the next save";
    EXPECT_EQ(f.library.rows[3].bookmark, std::nullopt) << "asked again at the next save";

    g_made = 0;
    save_library(f.state(), SaveWhy::close, {counting_make, nullptr, 1});
    EXPECT_EQ(read_text(f.file()),
              R"({"version":1,"files":[)"
              R"({"path":"/m/a.wav","bookmark":"tok:a.wav","tempoFactor":2.0,"selected":true},)"
              R"({"path":"/m/b.wav","bookmark":"kept","tempoFactor":1.0,"selected":false},)"
              R"({"path":"/m/gone.wav","tempoFactor":1.0,"selected":false},)"
              R"({"path":"/m/locked.wav","tempoFactor":1.0,"selected":false}]})");
    f.finish_tokens();
    EXPECT_EQ(g_made, 1);
}

TEST(SavedList, SaveWhileNotRemembering) {
    struct Case {
        const char* name;
        bool force;
        bool writes;
    };
    const Case cases[] = {{"not forced: nothing written", false, false}, {"forced: written", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.prefs.remembersFiles = false;
        append_row(f.library, "/m/a.wav", FileState::queued(), 1);
        save_library(f.state(), c.force ? SaveWhy::update_restart : SaveWhy::close, kNoHooks);
        EXPECT_FALSE(f.save_at.has_value());
        EXPECT_EQ(fs::exists(f.file()), c.writes);
    }
}

TEST(SavedList, SaveThenLoadGivesTheListBack) {
    Fixture f;
    const fs::path odd = f.dir.path() / "music/\xff-odd.wav";  // a name that is not UTF-8
    write_file(odd);
    write_file(f.music("plain.wav"));
    const std::uint64_t odd_id = append_row(f.library, odd, FileState::queued(), 5);
    append_row(f.library, f.music("plain.wav"), FileState::queued(), 5);
    f.library.selection = {odd_id};
    const WrittenTag tag = WrittenTag::of("8A Am 92.50", TagPlace::before);
    f.library.rows[1].tag = tag;
    save_library(f.state(), SaveWhy::close, {make_file_bookmark, nullptr, 1});
    f.finish_tokens();
    save_library(f.state(), SaveWhy::close, {make_file_bookmark, nullptr, 1});

    Fixture g;
    fs::create_directories(g.data);
    fs::copy_file(f.file(), g.file());
    load_library(g.state(), {nullptr, resolve_file_bookmark, 1});
    g.finish_restore();
    ASSERT_EQ(g.library.rows.size(), 2u);
    // The stored name was written with U+FFFD; the token finds the file under its real bytes.
    EXPECT_EQ(g.library.rows[0].path, fs::canonical(odd));
    EXPECT_EQ(g.library.rows[1].path, f.music("plain.wav"));
    EXPECT_EQ(g.library.selection, (IdSet{g.library.rows[0].id}));
    // What a tagging run wrote into a name is known again.
    EXPECT_FALSE(g.library.rows[0].tag);
    EXPECT_EQ(g.library.rows[1].tag, tag);
}

// ---- The restore off the UI thread ----

namespace {

// A share that hangs: the resolve hook blocks until the test lets it go.
std::atomic<bool> g_share_answers = false;
std::atomic<int> g_share_asked = 0;
fs::path g_share_moved_to;
std::optional<fs::path> hanging_resolve(std::string_view, const fs::path&) {
    ++g_share_asked;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!g_share_answers && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return g_share_moved_to;
}

}  // namespace

// A list on a slow disk: the read blocks until the test lets it go.
std::atomic<bool> g_list_readable = false;
std::atomic<int> g_list_reads = 0;
std::optional<std::string> blocked_read(const fs::path& file) {
    ++g_list_reads;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!g_list_readable && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return read_text(file);
}

// Starts reading the saved list, which then blocks on its slow disk until `g_list_readable`.
void load_behind_a_slow_read(Fixture& f) {
    g_list_readable = false;
    g_list_reads = 0;
    SavedListEnv env{};
    env.read_list = blocked_read;
    load_library(f.state(), env);
    ASSERT_TRUE(f.poll_until([] { return g_list_reads > 0; }));
}

// The list is read on another thread: the caller goes on at once, a quit before the list arrived
// leaves it whole (a close adds the files taken meanwhile to it), and a file added meanwhile follows the
// listed rows, which keep their order and selection; the save that had to wait is asked for again.
TEST(SavedList, TheListIsReadOffTheCallingThreadAndNeverSavedOverHalfRead) {
    Fixture f;
    std::vector<SavedFile> entries;
    for (int i = 0; i < 2500; ++i) entries.push_back({"/m/" + std::to_string(i) + ".wav", std::nullopt, 1.0, i == 1300});
    f.save_entries(entries);
    const std::string before = read_text(f.file());
    load_behind_a_slow_read(f);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(f.library.rows.empty());
    EXPECT_TRUE(f.library.list_loading);
    const std::uint64_t added = append_row(f.library, "/m/added.wav", FileState::queued(), 1);
    EXPECT_FALSE(save_library(f.state(), SaveWhy::update_restart, kNoHooks));
    EXPECT_EQ(read_text(f.file()), before) << "a restart before the list was read writes nothing over it";
    EXPECT_FALSE(save_library(f.state(), SaveWhy::close, kNoHooks));
    {
        // A close cannot wait for a long list: it keeps the list and adds the file the window took.
        const auto closed = saved_library_from_json(read_text(f.file()));
        ASSERT_TRUE(closed);
        ASSERT_EQ(closed->files.size(), entries.size() + 1);
        EXPECT_EQ(closed->files[1300], entries[1300]);
        EXPECT_EQ(closed->files.back().path, "/m/added.wav");
        EXPECT_TRUE(f.library.list_loading);
    }

    g_list_readable = true;
    f.read_list();
    ASSERT_EQ(f.library.rows.size(), entries.size() + 1);
    for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(f.library.rows[i].path.native(), entries[i].path);
    EXPECT_EQ(f.library.rows.back().id, added);
    EXPECT_EQ(f.library.selection, (IdSet{f.library.rows[1300].id}));
    EXPECT_TRUE(f.library.dirty) << "the save asked for while the list was read is asked for again";
    f.finish_restore();
    EXPECT_FALSE(save_library(f.state(), SaveWhy::close, kNoHooks));
    const auto saved = saved_library_from_json(read_text(f.file()));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->files.size(), entries.size() + 1);
    EXPECT_EQ(saved->files[1300], entries[1300]);
    EXPECT_EQ(saved->files.back().path, "/m/added.wav");
}

TEST(SavedList, RestoreNeverWaitsForTheFiles) {
    Fixture f;
    const fs::path moved = f.music("moved.wav");
    const fs::path here = f.music("here.wav");
    write_file(moved);
    write_file(here);
    g_share_moved_to = moved;
    g_share_answers = false;
    g_share_asked = 0;
    f.save_entries({{"/share/gone.wav", "token", 1.0, true}, {here.native(), std::nullopt, 1.0, false}});

    load_library(f.state(), {nullptr, hanging_resolve, 1});
    f.read_list();
    // The rows are listed, by name, while the share has not answered.
    ASSERT_EQ(f.library.rows.size(), 2u);
    EXPECT_EQ(f.library.rows[0].path, "/share/gone.wav");
    EXPECT_EQ(f.library.rows[1].path, here);
    EXPECT_TRUE(f.library.rows[1].state.is(FileStateKind::Queued));
    EXPECT_EQ(f.library.restoring.size(), 2u);
    EXPECT_TRUE(f.poll_until([] { return g_share_asked > 0; })) << "the search runs on another thread";
    poll_library_channel(f.library);
    EXPECT_EQ(f.library.restoring.size(), 2u) << "the hung file holds back the rows after it only";

    g_share_answers = true;
    f.finish_restore();
    EXPECT_EQ(f.library.rows[0].path, moved);
    EXPECT_TRUE(f.library.dirty) << "the new path is written back";
    EXPECT_EQ(f.sent(), (Ids{1, 2}));
}

TEST(SavedList, RestorePrunesTheCacheSparingWhatTheRowsUse) {
    TempDir dir;
    const fs::path cache = dir / "Cache";
    const fs::path listed = dir / "music/listed.wav";
    const fs::path unlisted = dir / "music/unlisted.wav";
    write_file(listed);
    write_file(unlisted);
    write_cache_entry(cache, reading_entry(reading_of(1.0)), file_stamp(listed).value(), kRange);
    write_cache_entry(cache, reading_entry(reading_of(2.0)), file_stamp(unlisted).value(), kRange);
    const fs::path used = cache / cache_entry_name(file_stamp(listed).value(), kRange);
    const fs::path unused = cache / cache_entry_name(file_stamp(unlisted).value(), kRange);
    // 5000 newer entries fill the pruner's limit; both readings are older than those, and younger
    // than a day, so the restore's lookup does not touch them.
    const auto half_a_day_ago = fs::file_time_type::clock::now() - std::chrono::hours(12);
    fs::last_write_time(used, half_a_day_ago);
    fs::last_write_time(unused, half_a_day_ago);
    for (int i = 0; i < 5000; ++i) {
        std::string name = "newer-";
        name += std::to_string(i);
        name += ".json";
        write_file(cache / name, "{}");
    }

    auto [tx, rx] = make_channel<LibraryMessage>();
    SavedFilesRestore restore{{{1, listed, std::nullopt}}, nullptr, std::make_shared<const fs::path>(cache),
                              kRange, tx, [] {}, 1, /*prune=*/true};
    restore_saved_files(std::move(restore));
    EXPECT_TRUE(fs::exists(used));
    EXPECT_FALSE(fs::exists(unused));
    auto [status, message] = rx.try_recv();
    ASSERT_EQ(status, RecvStatus::ok);
    const auto& files = std::get<RestoredFiles>(*message).files;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].found, listed);
    EXPECT_TRUE(std::holds_alternative<CacheReading>(files[0].lookup));
}

// A drive that is away at a start takes nothing with it: the entries its files used when last
// found are spared like those of the files found, and they are readings again when it returns.
TEST(SavedList, AFileThatIsAwayKeepsItsReadingThroughThePruner) {
    TempDir dir;
    const fs::path cache = dir / "Cache";
    const fs::path drive = dir / "drive";
    const fs::path away = drive / "away.wav";
    const fs::path here = dir / "music/here.wav";
    write_file(away, "away");
    write_file(here, "here");
    const fs::path away_entry = cache / cache_entry_name(file_stamp(away).value(), kRange);
    const fs::path here_entry = cache / cache_entry_name(file_stamp(here).value(), kRange);
    write_cache_entry(cache, reading_entry(reading_of(1.0)), file_stamp(away).value(), kRange);
    write_cache_entry(cache, reading_entry(reading_of(2.0)), file_stamp(here).value(), kRange);

    const auto start = [&] {
        auto [tx, rx] = make_channel<LibraryMessage>();
        SavedFilesRestore restore{{{1, away, std::nullopt}, {2, here, std::nullopt}},
                                  nullptr,
                                  std::make_shared<const fs::path>(cache),
                                  kRange,
                                  tx,
                                  [] {},
                                  1,
                                  /*prune=*/true};
        restore_saved_files(std::move(restore));
        std::vector<RecheckedFile> files;
        while (auto message = rx.try_recv().second) {
            for (auto& f : std::get<RestoredFiles>(*message).files) files.push_back(std::move(f));
        }
        return files;
    };
    ASSERT_EQ(start().size(), 2u);  // both found: the record names both entries

    fs::rename(drive, dir / "unplugged");
    const auto half_a_day_ago = fs::file_time_type::clock::now() - std::chrono::hours(12);
    fs::last_write_time(away_entry, half_a_day_ago);
    fs::last_write_time(here_entry, half_a_day_ago);
    for (int i = 0; i < 5000; ++i) write_file(cache / ("newer-" + std::to_string(i) + ".json"), "{}");
    const auto while_away = start();
    ASSERT_EQ(while_away.size(), 2u);
    EXPECT_FALSE(while_away[0].found);
    EXPECT_TRUE(fs::exists(away_entry));
    EXPECT_TRUE(fs::exists(here_entry));

    fs::rename(dir / "unplugged", drive);
    const auto back = start();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].found, away);
    EXPECT_TRUE(std::holds_alternative<CacheReading>(back[0].lookup));
    EXPECT_TRUE(std::holds_alternative<CacheReading>(back[1].lookup));

    // Without the record (lost, or a list from before it was kept) what the file that is away used
    // is not known: nothing is pruned rather than that.
    fs::remove(listed_entries_path(cache));
    fs::rename(drive, dir / "unplugged");
    write_file(cache / "newest.json", "{}");
    start();
    EXPECT_TRUE(fs::exists(away_entry));
}

TEST(SavedList, ListedEntriesRecordReadsBackWhatWasWritten) {
    const ListedEntries entries{{"/b/\xe9t\xe9.wav", "b.json"}, {"/a/x.wav", "a.json"}, {"/a/x.wav", "a.json"}};
    const std::string text = listed_entries_to_text(entries);
    const ListedEntries want{{"/a/x.wav", "a.json"}, {"/b/\xe9t\xe9.wav", "b.json"}};
    EXPECT_EQ(listed_entries_from_text(text), want);
    // A record cut short loses its last pair only.
    EXPECT_EQ(listed_entries_from_text(std::string_view(text).substr(0, text.size() - 3)),
              ListedEntries(want.begin(), want.begin() + 1));
    EXPECT_TRUE(listed_entries_from_text("").empty());
}

// A listed file found through its token at a path another row holds gives way to that row: one row
// per file, which keeps the selection and what was recorded for the file under its old name (tempo
// factor, tag record, token) where it holds nothing of its own. That row may be another entry of
// the list (saved by a version without the check) or a file handed over before the restore found
// the listed one; what the user chose on the new row since wins.
TEST(SavedList, AFileFoundThroughItsTokenAtAListedPathGivesOneRow) {
    const WrittenTag listed_tag = WrittenTag::of("8A 120", TagPlace::after).with_extension_after(true);
    const WrittenTag run_tag = WrittenTag::of("F#m", TagPlace::after);
    enum class Holder : std::uint8_t { listed, handed_over, handed_over_and_chosen };
    const struct {
        const char* name;
        Holder holder;
        double tempo_factor;
        WrittenTag tag;
    } cases[] = {
        {"the new name listed too", Holder::listed, 2.0, listed_tag},
        {"the new name handed over before the restore found it", Holder::handed_over, 2.0, listed_tag},
        {"... and the user chose 1 on it, and a run recorded its tag", Holder::handed_over_and_chosen, 1.0, run_tag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const fs::path renamed = f.music("renamed.wav");
        write_file(renamed);
        // The search for the old name's file answers once the test lets it.
        g_share_moved_to = renamed;
        g_share_answers = false;
        std::vector<SavedFile> entries = {{"/m/old-name.wav", "token", 2.0, true, listed_tag}};
        if (c.holder == Holder::listed) entries.push_back({renamed.native(), std::nullopt, 1.0, false});
        f.save_entries(entries);
        load_library(f.state(), {nullptr, hanging_resolve, 1});
        if (c.holder != Holder::listed) {
            // Taken before the list's rows arrive, and changed by the user before the restore answers.
            const std::uint64_t id = append_row(f.library, renamed, FileState::queued(), 5);
            ASSERT_TRUE(f.poll_until([&] { return !f.library.list_loading; }));
            ASSERT_EQ(f.library.rows.size(), 2u);
            if (c.holder == Holder::handed_over_and_chosen) {
                find_row(f.library, id)->tempo_factor = TempoFactor::chosen(1.0);
                find_row(f.library, id)->tag = run_tag;
            }
        }
        g_share_answers = true;
        f.finish_restore();
        ASSERT_EQ(f.library.rows.size(), 1u);
        EXPECT_EQ(f.library.rows[0].path, renamed);
        EXPECT_EQ(f.library.selection, (IdSet{f.library.rows[0].id}))
            << "the selection passes to the row that stays";
        save_library(f.state(), SaveWhy::close, kNoHooks);
        const std::optional<SavedLibrary> written = saved_library_from_json(read_text(f.file()));
        ASSERT_TRUE(written.has_value());
        const std::vector<SavedFile> want = {{renamed.native(), "token", c.tempo_factor, true, c.tag}};
        EXPECT_EQ(written->files, want);
    }
}

// One malformed entry costs that entry, never the rest of the list; the load says the file was
// not read whole, so that a copy is kept before the next save writes over it.
TEST(SavedList, ABadEntryCostsOnlyThatEntry) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> paths;  // the entries kept
        std::vector<double> factors;
        bool whole;
    };
    const Case cases[] = {
        {"number as path",
         R"({"files":[{"path":"/a"},{"path":1},{"path":"/c","tempoFactor":2}]})",
         {"/a", "/c"}, {1.0, 2.0}, false},
        {"null tempo, repeated key, missing path",
         R"({"files":[{"path":"/a","tempoFactor":null},{"path":"/b","path":"/b2"},{"selected":true},{"path":"/d"}]})",
         {"/d"}, {1.0}, false},
        {"bad version is ignored", R"({"version":-1,"files":[{"path":"/a"}]})", {"/a"}, {1.0}, true},
        // Only the factors the list offers; the others made tagging add a group or an endless name.
        {"tempo factors outside 0.5, 1, 2 read as 1",
         R"({"files":[{"path":"/a","tempoFactor":-1},{"path":"/b","tempoFactor":0},{"path":"/c","tempoFactor":1e300},{"path":"/d","tempoFactor":0.5}]})",
         {"/a", "/b", "/c", "/d"}, {1.0, 1.0, 1.0, 0.5}, true},
        // No JSON: the whole entries before the damage are kept, nothing after it.
        {"cut short inside an entry",
         R"({"version":1,"files":[{"path":"/a","tempoFactor":2},{"path":"/b}","selected":true},{"path":"/c","tem)",
         {"/a", "/b}"}, {2.0, 1.0}, false},
        {"cut short after a comma", R"({"version":1,"files":[{"path":"/a"},)", {"/a"}, {1.0}, false},
        {"a comma missing", R"({"files":[{"path":"/a"},{"path":"/b\"{"} {"path":"/c"}]})", {"/a", "/b\"{"},
         {1.0, 1.0}, false},
        {"a bad entry before the damage ends the salvage", R"({"files":[{"path":"/a"},{"path":3},{"path":"/c"})",
         {"/a"}, {1.0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool whole = true;
        const auto doc = saved_library_from_json_lenient(c.text, whole);
        ASSERT_TRUE(doc.has_value());
        std::vector<std::string> paths;
        std::vector<double> factors;
        for (const auto& file : doc->files) {
            paths.push_back(file.path);
            factors.push_back(file.tempoFactor);
        }
        EXPECT_EQ(paths, c.paths);
        EXPECT_EQ(factors, c.factors);
        EXPECT_EQ(whole, c.whole);
    }

    Fixture f;
    write_file(f.music("a.wav"));
    write_file(f.music("c.wav"));
    f.save_json(R"({"files":[{"path":")" + f.music("a.wav").native() + R"("},{"path":7},{"path":")" +
                f.music("c.wav").native() + R"("}]})");
    load_library(f.state(), kNoHooks);
    f.read_list();
    EXPECT_TRUE(f.library.list_damaged);
    EXPECT_EQ(f.library.rows.size(), 2u);

    Fixture absent;
    load_library(absent.state(), kNoHooks);
    absent.read_list();
    EXPECT_FALSE(absent.library.list_damaged) << "no file is nothing lost";
    Fixture garbage;
    garbage.save_json("{\"files\":[");
    load_library(garbage.state(), kNoHooks);
    garbage.read_list();
    EXPECT_TRUE(garbage.library.list_damaged);
}

TEST(SavedList, FailedSaveIsReportedAndPrivateOtherwise) {
    Fixture f;
    append_row(f.library, "/m/a.wav", FileState::queued(), 1);
    // A folder where the list should be: the write fails and says why.
    fs::create_directories(f.file() / "x");
    EXPECT_EQ(save_library(f.state(), SaveWhy::close, kNoHooks),
              std::make_error_code(std::errc::is_a_directory));
    fs::remove_all(f.file());
    EXPECT_FALSE(save_library(f.state(), SaveWhy::close, kNoHooks));
    EXPECT_EQ(fs::status(f.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

namespace {
// A change of every kind a save writes: a selection, a tempo factor, a row added.
void change_list(Fixture& f) {
    f.library.selection = {f.library.rows[1].id};
    f.library.rows[1].tempo_factor = 2.0;
    append_row(f.library, "/m/c.wav", FileState::queued(), 1);
}
}  // namespace

// The saves handed to the saver's thread: the list on disk is always one whole state, the newest
// one handed over, and it counts as on disk only once its own write is taken as done.
TEST(SavedList, BackgroundSavesKeepTheListWholeAndCurrent) {
    using Entries = std::vector<SavedFile>;
    const Entries first_state{{"/m/a.wav", std::nullopt, 1.0, true}, {"/m/b.wav", std::nullopt, 1.0, false}};
    const Entries changed{{"/m/a.wav", std::nullopt, 1.0, false},
                          {"/m/b.wav", std::nullopt, 2.0, true},
                          {"/m/c.wav", std::nullopt, 1.0, false}};
    struct Case {
        const char* name;
        void (*act)(Fixture& f);
        bool loading;
        std::optional<std::error_code> result;  // what the taking gives at the end
        bool on_disk;
        Entries written;  // none: nothing written
    };
    const Case cases[] = {
        {"a change while a save is in flight: the newer state is written after it",
         [](Fixture& f) {
             save_library(f.state(), SaveWhy::changed, kNoHooks);
             change_list(f);
             save_library(f.state(), SaveWhy::changed, kNoHooks);
         },
         false, std::error_code{}, true, changed},
        {"a close while a save is in flight: its own write comes after it and says how the list stands",
         [](Fixture& f) {
             save_library(f.state(), SaveWhy::changed, kNoHooks);
             change_list(f);
             EXPECT_FALSE(save_library(f.state(), SaveWhy::close, kNoHooks));
         },
         false, std::nullopt, true, changed},
        {"a write that fails gives its error and leaves the list not on disk",
         [](Fixture& f) {
             fs::create_directories(f.file() / "in-the-way");
             save_library(f.state(), SaveWhy::changed, kNoHooks);
         },
         false,
         std::make_error_code(std::errc::is_a_directory),
         false,
         {}},
        {"... and the next save writes it",
         [](Fixture& f) {
             fs::create_directories(f.file() / "in-the-way");
             save_library(f.state(), SaveWhy::changed, kNoHooks);
             wait_for_library_save(f.library);
             EXPECT_EQ(take_library_save_result(f.library), std::make_error_code(std::errc::is_a_directory));
             fs::remove_all(f.file());
             save_library(f.state(), SaveWhy::changed, kNoHooks);
         },
         false, std::error_code{}, true, first_state},
        {"a list still being read: nothing written, the save asked again once it is read",
         [](Fixture& f) { save_library(f.state(), SaveWhy::changed, kNoHooks); },
         true,
         std::nullopt,
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        fs::create_directories(f.data);
        append_row(f.library, "/m/a.wav", FileState::queued(), 1);
        append_row(f.library, "/m/b.wav", FileState::queued(), 1);
        f.library.selection = {f.library.rows[0].id};
        f.library.list_loading = c.loading;
        c.act(f);
        EXPECT_FALSE(f.save_at.has_value());
        wait_for_library_save(f.library);
        EXPECT_EQ(take_library_save_result(f.library), c.result);
        EXPECT_EQ(take_library_save_result(f.library), std::nullopt) << "a result is taken once";
        EXPECT_EQ(f.library.list_on_disk, c.on_disk);
        EXPECT_EQ(f.library.save_after_list, c.loading);
        if (c.written.empty()) {
            EXPECT_FALSE(fs::is_regular_file(f.file()));
        } else {
            EXPECT_EQ(read_text(f.file()), saved_library_to_json({1, c.written}));
        }
    }
}

// A close while the list is still being read writes the entries not read yet as they were, every
// field of each: its token (of the program's form or another), tempo factor, selection, the tag a
// run wrote, a path that is no UTF-8 and a key of a newer build; the file taken meanwhile follows.
TEST(SavedList, ACloseBeforeTheListIsReadKeepsEveryFieldOfItsEntries) {
    Fixture f;
    const std::vector<SavedFile> entries = {
        {"/m/plain.wav", std::nullopt, 1.0, false},
        {"/m/token.wav", "/|00000000000000a1|0123456789abcdef0123456789abcdef", 2.0, true,
         WrittenTag::of("8A 120", TagPlace::after).with_extension_after(true)},
        {"/m/hand edited.wav", "written by hand", 0.5, false, WrittenTag::of("F#m 92.50", TagPlace::before)},
        {"/m/caf\xe9.wav", std::nullopt, 1.0, true, WrittenTag::of("12B", TagPlace::after)},
        {"/m/tagged only.wav", std::nullopt, 1.0, false, WrittenTag::of("128", TagPlace::before)},
    };
    std::string text = saved_library_to_json({1, entries});
    const std::string newer_key = ",\"fromANewerBuild\":[1,{\"x\":\"]}\"}]";
    text.insert(text.find(",\"tempoFactor\""), newer_key);
    f.save_json(text);
    load_behind_a_slow_read(f);
    if (HasFatalFailure()) return;
    append_row(f.library, "/m/added.wav", FileState::queued(), 1);

    EXPECT_FALSE(save_library(f.state(), SaveWhy::close, kNoHooks));
    g_list_readable = true;
    EXPECT_NE(read_text(f.file()).find(newer_key), std::string::npos) << read_text(f.file());
    const auto closed = saved_library_from_json(read_text(f.file()));
    ASSERT_TRUE(closed);
    ASSERT_EQ(closed->files.size(), entries.size() + 1);
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(closed->files[i], entries[i]) << "entry " << i;
    EXPECT_EQ(closed->files.back().path, "/m/added.wav");
    f.read_list();
}

namespace {

// The parts of the list as its reading thread sent them, held back to be handed to the file list
// one at a time, as a long list's parts come in while the user works.
std::deque<LibraryMessage> hold_list_parts(Fixture& f) {
    std::deque<LibraryMessage> held;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto [status, message] = f.library.results.try_recv();
        if (status != RecvStatus::ok || !message) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const auto* part = std::get_if<SavedRows>(&*message);
        const bool last = part != nullptr && part->last;
        if (part != nullptr) held.push_back(std::move(*message));
        if (last) break;
    }
    return held;
}

// Starts reading the saved list behind a slow disk and holds back its parts, as `hold_list_parts`.
std::deque<LibraryMessage> read_in_held_parts(Fixture& f) {
    load_behind_a_slow_read(f);
    if (::testing::Test::HasFatalFailure()) return {};
    g_list_readable = true;
    return hold_list_parts(f);
}

// Hands the next part held back to the file list and applies whatever follows it.
void hand_part(Fixture& f, std::deque<LibraryMessage>& parts) {
    f.library.result_sender.send(std::move(parts.front()));
    parts.pop_front();
    while (poll_library_channel(f.library)) {
    }
}

// What the next start makes of a saved list: its rows, read whole, as a save writes them.
std::string as_the_next_start_reads(const std::string& text) {
    Fixture g;
    g.save_json(text);
    load_library(g.state(), kNoHooks);
    g.read_list();
    EXPECT_FALSE(save_library(g.state(), SaveWhy::close, kNoHooks));
    return read_text(g.file());
}

void remove_listed(Fixture& f, const std::string& path) {
    Library& library = f.library;
    const auto row = std::find_if(library.rows.begin(), library.rows.end(),
                                  [&](const LibraryFile& r) { return r.path.native() == path; });
    ASSERT_NE(row, library.rows.end()) << path;
    library.selection.erase(row->id);
    const auto at = static_cast<std::size_t>(row - library.rows.begin());
    library.rows.erase(row);
    note_row_erased(library, at);
    ++library.rows_version;
    library.dirty = true;
}

std::uint64_t add_file(Fixture& f, const std::string& path, double tempo_factor = 1.0) {
    const std::uint64_t id = append_row(f.library, path, FileState::queued(), 1);
    find_row(f.library, id)->tempo_factor = tempo_factor;
    return id;
}

}  // namespace

// A close before the list is read whole, turned down (the settings could not be saved) so that
// the reading goes on, and then a second close: whatever the user did meanwhile, the list each
// close writes holds, as the next start reads it, what a close after the whole read would (read
// rows removed, files added, an entry giving way to a file added before it was read, paths the
// list gives twice), and a file added meanwhile that the part not read yet also holds is written
// once, as the row the user sees.
TEST(SavedList, EveryCloseDuringTheReadKeepsEveryEntryAWholeReadWould) {
    enum class Step { part, close };
    struct Case {
        const char* name;
        std::vector<SavedFile> entries;  // the list on disk; 256 entries to a part
        std::vector<std::variant<Step, std::function<void(Fixture&)>>> steps;
        // An entry whose "path" is a number, which the reading leaves out: how many of the entries
        // the rows read stand for is then not known.
        std::optional<std::size_t> damaged = std::nullopt;
    };
    const auto numbered = [](std::size_t n, const std::function<void(std::size_t, SavedFile&)>& change = {}) {
        std::vector<SavedFile> entries;
        for (std::size_t i = 0; i < n; ++i) {
            entries.push_back({"/m/" + std::to_string(i) + ".wav", std::nullopt, 1.0, i % 97 == 3});
            if (i % 5 == 0) entries.back().tag = WrittenTag::of("8A 120", TagPlace::after);
            if (change) change(i, entries.back());
        }
        return entries;
    };
    const Step part = Step::part, close = Step::close;
    const Case cases[] = {
        {"a read row removed and six files added",
         numbered(1000),
         {part,
          [](Fixture& f) {
              remove_listed(f, "/m/5.wav");
              for (int i = 0; i < 6; ++i) add_file(f, "/m/new " + std::to_string(i) + ".wav");
          },
          part, close, part, close}},
        {"a list that gives paths twice",
         numbered(1000,
                  [](std::size_t i, SavedFile& e) {
                      // Repeats of read paths, of a removed one, and of paths not read yet.
                      if (i == 300 || i == 301) e.path = "/m/10.wav";
                      if (i == 302) e.path = "/m/7.wav";
                      if (i == 700) e.path = "/m/650.wav";
                      if (i == 900) e = {"/m/20.wav", std::nullopt, 2.0, true};
                      if (i % 50 == 49 && i > 600) e.path = "/m/" + std::to_string(i - 40) + ".wav";
                  }),
         {part, [](Fixture& f) { remove_listed(f, "/m/7.wav"); }, part, close,
          [](Fixture& f) { add_file(f, "/m/new.wav"); }, part, close}},
        {"an entry read after a file added gave way to it",
         numbered(1000),
         {part, [](Fixture& f) { add_file(f, "/m/300.wav", 2.0); }, part, close, part, close}},
        {"a file handed over that the part not read yet holds",
         numbered(1000, [](std::size_t i, SavedFile& e) { e.selected = e.selected || i == 600 || i == 601; }),
         {part,
          [](Fixture& f) {
              add_file(f, "/m/600.wav", 2.0);
              add_file(f, "/m/new.wav");
          },
          close,
          [](Fixture& f) {
              const std::uint64_t id = add_file(f, "/m/900.wav", 0.5);
              f.library.selection.insert(id);
          },
          part, close}},
        {"closed before any part was read", numbered(600),
         {[](Fixture& f) { add_file(f, "/m/500.wav", 2.0); }, close, part, close}},
        {"a damaged entry, closed before any part, then again after one",
         numbered(1000),
         {[](Fixture& f) { add_file(f, "/m/new.wav"); }, close, part, close, part, close},
         700},
        {"a damaged entry among the first part's",
         numbered(1000),
         {[](Fixture& f) { add_file(f, "/m/new.wav"); }, close, part,
          [](Fixture& f) { add_file(f, "/m/800.wav", 2.0); }, close, part, close},
         100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // As the user lives it (closes between the parts), and as a close after the whole read sees it.
        std::string written[2];
        for (const bool closes : {true, false}) {
            Fixture f;
            f.save_entries(c.entries);
            if (c.damaged) {
                const std::string quoted = "\"/m/" + std::to_string(*c.damaged) + ".wav\"";
                std::string text = read_text(f.file());
                text.replace(text.find(quoted), quoted.size(), std::to_string(*c.damaged));
                f.save_json(text);
            }
            std::deque<LibraryMessage> parts = read_in_held_parts(f);
            if (HasFatalFailure()) return;
            ASSERT_GE(parts.size(), 3u);
            for (const auto& step : c.steps) {
                if (const auto* act = std::get_if<std::function<void(Fixture&)>>(&step)) {
                    (*act)(f);
                    if (HasFatalFailure()) return;
                } else if (std::get<Step>(step) == Step::part) {
                    hand_part(f, parts);
                } else if (closes) {
                    ASSERT_TRUE(f.library.list_loading);
                    EXPECT_FALSE(save_library(f.state(), SaveWhy::close, kNoHooks));
                    const std::string text = read_text(f.file());
                    for (const char* path : {"/m/600.wav", "/m/900.wav", "/m/300.wav", "/m/500.wav"}) {
                        const std::string quoted = std::string("\"") + path + "\"";
                        const std::size_t first = text.find(quoted);
                        EXPECT_TRUE(first == std::string::npos || text.find(quoted, first + 1) == std::string::npos)
                            << path << " written twice";
                    }
                }
            }
            if (closes) {
                written[0] = read_text(f.file());
            } else {
                while (!parts.empty()) hand_part(f, parts);
                ASSERT_FALSE(f.library.list_loading);
                EXPECT_FALSE(save_library(f.state(), SaveWhy::close, kNoHooks));
                written[1] = read_text(f.file());
            }
        }
        const std::string got = as_the_next_start_reads(written[0]);
        const std::string want = as_the_next_start_reads(written[1]);
        const auto [at, _] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
        const std::size_t from = static_cast<std::size_t>(at - got.begin()) - std::min<std::size_t>(80, at - got.begin());
        EXPECT_EQ(got, want) << "first difference: ..." << got.substr(from, 200) << "\n  where a whole read gives ..."
                             << want.substr(from, 200);
    }
}

// Files handed over while a long list is read, before the reading reaches their entries: each row
// is the listed file, so it keeps what the list recorded for it (the tempo factor, the record of the
// tag a run wrote, the token), while what this run learnt of it on the row since wins (a factor the
// user chose, a tag recorded, a token made). Once the rest is read the rows hold it, and the list a
// close writes before the end holds the same.
TEST(SavedList, AFileHandedOverBeforeItsEntryIsReadKeepsWhatTheListRecorded) {
    const std::string listed_token = "/|00000000000000a1|0123456789abcdef0123456789abcdef";
    const std::string made_token = "/|00000000000000a1|00000000000000000000000000000777";
    const WrittenTag listed_tag = WrittenTag::of("8A 120", TagPlace::after).with_extension_after(true);
    const WrittenTag other_tag = WrittenTag::of("12B", TagPlace::after);
    const WrittenTag recorded_since = WrittenTag::of("F#m 92.50", TagPlace::before);
    std::vector<SavedFile> entries;
    for (int i = 0; i < 1000; ++i) entries.push_back({"/m/" + std::to_string(i) + ".wav", std::nullopt, 1.0, false});
    entries[600] = {"/m/600.wav", std::nullopt, 2.0, false, listed_tag};
    entries[700] = {"/m/700.wav", listed_token, 1.0, false};
    entries[800] = {"/m/800.wav", std::nullopt, 2.0, false, other_tag};
    entries[900] = {"/m/900.wav", std::nullopt, 0.5, false, listed_tag};
    entries[950] = {"/m/950.wav", listed_token, 2.0, false};
    struct Want {
        const char* why;
        std::string path;
        double tempo_factor;
        WrittenTag tag;
        std::optional<std::string> bookmark;
    };
    const Want wants[] = {
        {"the list's factor and tag record", "/m/600.wav", 2.0, listed_tag, std::nullopt},
        {"the list's token", "/m/700.wav", 1.0, {}, listed_token},
        {"the user chose 1 on the row: the list's tag record still", "/m/800.wav", 1.0, other_tag, std::nullopt},
        {"a tag recorded on the row since: the list's factor still", "/m/900.wav", 0.5, recorded_since, std::nullopt},
        {"a token made for the row since, a factor chosen", "/m/950.wav", 0.5, {}, made_token},
    };
    for (const bool read_whole : {true, false}) {
        SCOPED_TRACE(read_whole ? "the rest read, then closed" : "closed before the end");
        Fixture f;
        f.save_entries(entries);
        std::deque<LibraryMessage> parts = read_in_held_parts(f);
        if (HasFatalFailure()) return;
        ASSERT_EQ(parts.size(), 4u);
        hand_part(f, parts);
        ScanResult handed;
        for (const Want& want : wants) handed.files.push_back({CacheMiss{}, want.path, 1});
        f.library.result_sender.send(std::move(handed));
        while (poll_library_channel(f.library)) {
        }
        const auto row_at = [&](const std::string& path) -> LibraryFile* {
            for (LibraryFile& row : f.library.rows)
                if (row.path.native() == path) return &row;
            return nullptr;
        };
        for (const Want& want : wants) ASSERT_NE(row_at(want.path), nullptr) << want.path << " handed over";
        // What the user and the program did on the new rows since.
        row_at("/m/800.wav")->tempo_factor = TempoFactor::chosen(1.0);
        row_at("/m/900.wav")->tag = recorded_since;
        row_at("/m/950.wav")->bookmark = made_token;
        row_at("/m/950.wav")->tempo_factor = TempoFactor::chosen(0.5);

        const auto rows_hold_their_fields = [&] {
            while (!parts.empty()) hand_part(f, parts);
            ASSERT_FALSE(f.library.list_loading);
            ASSERT_EQ(f.library.rows.size(), entries.size());
            for (const Want& want : wants) {
                SCOPED_TRACE(want.why);
                const LibraryFile* row = row_at(want.path);
                ASSERT_NE(row, nullptr);
                EXPECT_EQ(static_cast<double>(row->tempo_factor), want.tempo_factor);
                EXPECT_EQ(row->tag, want.tag);
                EXPECT_EQ(row->bookmark, want.bookmark);
            }
        };
        if (read_whole) rows_hold_their_fields();
        ASSERT_EQ(f.library.list_loading, !read_whole);
        EXPECT_FALSE(save_library(f.state(), SaveWhy::close, kNoHooks));
        const std::optional<SavedLibrary> written = saved_library_from_json(read_text(f.file()));
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(written->files.size(), entries.size());
        for (const Want& want : wants) {
            SCOPED_TRACE(want.why);
            const auto count = std::count_if(written->files.begin(), written->files.end(),
                                             [&](const SavedFile& file) { return file.path == want.path; });
            EXPECT_EQ(count, 1) << want.path;
            const auto file = std::find_if(written->files.begin(), written->files.end(),
                                           [&](const SavedFile& file) { return file.path == want.path; });
            ASSERT_NE(file, written->files.end());
            EXPECT_EQ(file->tempoFactor, want.tempo_factor);
            EXPECT_EQ(file->tag, want.tag);
            EXPECT_EQ(file->bookmark, want.bookmark);
        }
        if (!read_whole) rows_hold_their_fields();
    }
}

// Files gone from their paths are searched for together, in one call of the many-token search once
// the others have their answers; a found one takes its new path, the rest become missing.
namespace {
std::atomic<int> g_many_calls = 0;
std::vector<std::string> g_many_asked;
fs::path g_many_found;
std::vector<std::optional<fs::path>> resolve_together(std::span<const TokenQuery> queries) {
    ++g_many_calls;
    std::vector<std::optional<fs::path>> found;
    for (const TokenQuery& q : queries) {
        g_many_asked.emplace_back(q.token);
        found.push_back(q.token == "moved" ? std::optional(g_many_found) : std::nullopt);
    }
    return found;
}
}  // namespace

TEST(SavedList, FilesGoneFromTheirPathsAreSearchedForTogether) {
    Fixture f;
    g_many_calls = 0;
    g_many_asked.clear();
    g_many_found = f.music("new/moved.wav");
    write_file(g_many_found);
    std::vector<SavedFile> entries;
    for (int i = 0; i < 40; ++i) {
        const fs::path here = f.music(std::to_string(i) + ".wav");
        if (i % 10 != 3) write_file(here);
        const char* token = i == 13 ? "moved" : i % 10 == 3 ? "gone" : "here";
        entries.push_back({here.native(), std::string(token), 1.0, false});
    }
    f.save_entries(entries);
    SavedListEnv env{nullptr, nullptr, 4};
    env.resolve_many = resolve_together;
    load_library(f.state(), env);
    f.finish_restore();
    EXPECT_EQ(g_many_calls, 1);
    EXPECT_EQ(g_many_asked.size(), 4u) << "only the files not at their paths";
    ASSERT_EQ(f.library.rows.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        const LibraryFile& row = f.library.rows[static_cast<std::size_t>(i)];
        SCOPED_TRACE(row.path.native());
        EXPECT_EQ(row.state.is(FileStateKind::Missing), i % 10 == 3 && i != 13);
    }
    EXPECT_EQ(f.library.rows[13].path, g_many_found);
}

// A restored row holds what the table needs, not the waveform and the loudness series; the one-file
// page asks for the whole reading, fetched from the cache off the calling thread, and gets it.
TEST(SavedList, RowsHoldLightReadingsAndThePageFetchesTheWholeOne) {
    Fixture f;
    const fs::path song = f.music("song.wav");
    write_file(song);
    AnalysisResult whole = reading_of(42.0);
    whole.loudness = -14.0;
    whole.loudnessProfile = LoudnessProfile{-14.0, -20.0, -10.0, -8.0, -9.0, {-15.0f, -14.0f, -13.0f, -14.0f}};
    whole.waveform.peaks.assign(1200, 0.5f);
    whole.waveform.rms.assign(1200, 0.25f);
    write_cache_entry(f.data / "Cache", reading_entry(whole), file_stamp(song).value(), kRange);
    f.save_entries({{song.native(), std::nullopt, 1.0, true}});
    load_library(f.state(), kNoHooks);
    f.finish_restore();
    ASSERT_EQ(f.library.rows.size(), 1u);
    const LibraryFile& row = f.library.rows[0];
    ASSERT_TRUE(row.state.is(FileStateKind::Analysed));
    EXPECT_TRUE(row.state.reading()->whole().waveform.peaks.empty());
    EXPECT_TRUE(row.state.reading()->whole().loudnessProfile->shortTerm.empty());
    EXPECT_EQ(row.state.reading()->loudness(), -14.0) << "the table's columns stay";

    const AnalysisResult* shown = shown_reading(f.library, row);
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(f.poll_until([&] { return shown_reading(f.library, row)->waveform.peaks.size() == 1200; }));
    EXPECT_EQ(shown_reading(f.library, row)->loudnessProfile->shortTerm.size(), 4u);
}

// The restore's threads give way to the UI thread: the list's reading thread lowers its priority
// first, and the threads it starts to look for the files run at the lowered one.
namespace {
std::mutex g_nice_lock;
std::vector<int> g_nice_seen;  // the nice value of each thread a search for a moved file ran on
int nice_of_calling_thread() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }
std::optional<fs::path> note_nice(std::string_view, const fs::path&) {
    const std::lock_guard lock(g_nice_lock);
    g_nice_seen.push_back(nice_of_calling_thread());
    return std::nullopt;
}
}  // namespace

TEST(SavedList, TheRestoresThreadsRunBelowTheCallersPriority) {
    const int own = nice_of_calling_thread();
    if (own >= 19) GTEST_SKIP() << "this thread already runs at the lowest priority";
    Fixture f;
    std::vector<SavedFile> entries;
    for (int i = 0; i < 40; ++i) entries.push_back({f.music(std::to_string(i) + ".wav").native(), "gone", 1.0, false});
    f.save_entries(entries);
    g_nice_seen.clear();
    SavedListEnv env{nullptr, note_nice, 4};
    env.lower_priority = lower_calling_thread_priority;
    load_library(f.state(), env);
    f.finish_restore();
    EXPECT_EQ(nice_of_calling_thread(), own) << "the caller keeps its priority";
    const std::lock_guard lock(g_nice_lock);
    ASSERT_EQ(g_nice_seen.size(), entries.size()) << "every file is searched for, on the restore's threads";
    for (const int nice : g_nice_seen) EXPECT_GT(nice, own);
}
