#include "model/relink.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "library/held_jobs.hpp"
#include "model/library_messages.hpp"
#include "model/saved_list.hpp"
#include "model/visible_rows.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using kestrune::testing::HeldJobs;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Ids = std::vector<std::uint64_t>;

void write_file(const fs::path& p, std::size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// A file list with rows in given states, its readings cache in an empty folder of the test's own.
struct Fixture {
    TempDir dir;
    HeldJobs held{4, std::make_shared<const fs::path>(dir / "Cache"), {60.0, 200.0}};
    Library& library = held.library;

    std::uint64_t add(const fs::path& path, FileState state, std::optional<std::string> token = "old-token") {
        return append_row(library, path, std::move(state), 7, std::move(token));
    }
    const LibraryFile& row(std::uint64_t id) { return *find_row(library, id); }

    // The ids of the one cached-readings lookup the relink started, in the order asked.
    Ids looked_up() {
        auto [status, message] = library.results.recv_timeout(20s);
        if (status != RecvStatus::ok) return {};
        Ids ids;
        for (const auto& [id, lookup] : std::get<CachedReadings>(*message).lookups) ids.push_back(id);
        return ids;
    }
};

}  // namespace

// One folder holds the picked file and the names of several missing rows; rows that are not
// missing, names only in a subfolder, and names that are not files there stay as they were.
TEST(Relink, FindsTheOtherMissingFilesInThePickedFolder) {
    Fixture f;
    const fs::path found = f.dir / "found";
    write_file(found / "picked-under-new-name.wav", 11);
    write_file(found / "b.wav", 22);
    write_file(found / "c.wav", 33);
    write_file(found / "analysed.wav", 44);
    write_file(found / "sub" / "deep.wav", 55);
    write_file(found / "twin.wav", 66);
    fs::create_directories(found / "folder.wav");
    fs::create_symlink(found / "c.wav", found / "link.wav");
    fs::create_symlink(found / "nowhere.wav", found / "dangling.wav");

    const std::uint64_t a = f.add("/old/a.wav", FileState::missing());
    const std::uint64_t b = f.add("/old/b.wav", FileState::missing());
    const std::uint64_t analysed = f.add("/old/analysed.wav", FileState::failed(FailureKind::damaged));
    const std::uint64_t deep = f.add("/old/deep.wav", FileState::missing());
    const std::uint64_t c = f.add("/elsewhere/c.wav", FileState::missing());
    const std::uint64_t twin1 = f.add("/one/twin.wav", FileState::missing());
    const std::uint64_t twin2 = f.add("/two/twin.wav", FileState::missing());
    const std::uint64_t folder = f.add("/old/folder.wav", FileState::missing());
    const std::uint64_t link = f.add("/old/link.wav", FileState::missing());
    const std::uint64_t dangling = f.add("/old/dangling.wav", FileState::missing());
    const std::uint64_t no_name = f.add("/", FileState::missing());
    const std::uint64_t version = f.library.rows_version;

    EXPECT_EQ(relink_missing_file(f.library, a, found / "picked-under-new-name.wav"), 4u);

    struct Want {
        const char* name;
        std::uint64_t id;
        fs::path path;
        FileStateKind state;
        std::uint64_t size;
        bool token_kept;
    };
    const Want wants[] = {
        {"the picked row, under a name of its own", a, found / "picked-under-new-name.wav",
         FileStateKind::Queued, 11, false},
        {"a missing name in the folder", b, found / "b.wav", FileStateKind::Queued, 22, false},
        {"a row that is not missing is not touched", analysed, "/old/analysed.wav", FileStateKind::Failed, 7,
         true},
        {"a name only in a subfolder stays missing", deep, "/old/deep.wav", FileStateKind::Missing, 7, true},
        {"a missing row from another old folder", c, found / "c.wav", FileStateKind::Queued, 33, false},
        {"of two rows of one name the first takes the file", twin1, found / "twin.wav", FileStateKind::Queued,
         66, false},
        {"... and the second, which would list it twice, stays missing", twin2, "/two/twin.wav",
         FileStateKind::Missing, 7, true},
        {"a folder of that name is no file", folder, "/old/folder.wav", FileStateKind::Missing, 7, true},
        {"a link to a file counts, its size read through it", link, found / "link.wav", FileStateKind::Queued,
         33, false},
        {"a dangling link is no file", dangling, "/old/dangling.wav", FileStateKind::Missing, 7, true},
        {"a path without a name finds nothing", no_name, "/", FileStateKind::Missing, 7, true},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(f.row(w.id).path, w.path);
        EXPECT_EQ(f.row(w.id).state.kind(), w.state);
        EXPECT_EQ(f.row(w.id).size, w.size);
        EXPECT_EQ(f.row(w.id).bookmark.has_value(), w.token_kept);
    }
    EXPECT_GT(f.library.rows_version, version);
    EXPECT_TRUE(f.library.dirty);
    // Looked up in the cache before any job: the picked row first, then the others in list order.
    EXPECT_TRUE(f.library.queue.empty());
    EXPECT_EQ(f.looked_up(), (Ids{a, b, c, twin1, link}));
}

TEST(Relink, WhatIsFoundWhenLittleIs) {
    struct Case {
        const char* name;
        bool row_exists;
        bool folder_exists;
        std::uint64_t want_more;
    };
    const Case cases[] = {
        {"only the picked file: nothing more", true, true, 0},
        {"the folder is gone: nothing more, the row still takes the path", true, false, 0},
        {"an id without a row still relinks what the folder holds", false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const fs::path folder = f.dir / "found";
        if (c.folder_exists) write_file(folder / "other.wav", 3);
        const std::uint64_t given = f.add("/old/a.wav", FileState::missing());
        const std::uint64_t other =
            f.add(c.row_exists ? "/old/not-there.wav" : "/old/other.wav", FileState::missing());
        const std::uint64_t id = c.row_exists ? given : 999;

        EXPECT_EQ(relink_missing_file(f.library, id, folder / "picked.wav"), c.want_more);
        EXPECT_TRUE(f.library.dirty);
        if (c.row_exists) {
            EXPECT_EQ(f.row(given).path, folder / "picked.wav");
            // The picked file cannot be read: the old size stays.
            EXPECT_EQ(f.row(given).size, 7u);
            EXPECT_EQ(f.looked_up(), (Ids{given}));
        } else {
            EXPECT_EQ(f.row(given).path, "/old/a.wav");
            EXPECT_EQ(f.looked_up(), (Ids{other}));
        }
    }
}

// Linux names are bytes: a missing name that is not UTF-8 is found under its own bytes.
TEST(Relink, MatchesNamesByTheirBytes) {
    Fixture f;
    const fs::path folder = f.dir / "found";
    const std::string latin1 = "caf\xe9.wav";
    write_file(folder / latin1, 5);
    write_file(folder / "caf\xef\xbf\xbd.wav", 9);
    const std::uint64_t given = f.add("/old/picked.wav", FileState::missing());
    const std::uint64_t other = f.add(fs::path("/old") / latin1, FileState::missing());

    EXPECT_EQ(relink_missing_file(f.library, given, folder / "caf\xef\xbf\xbd.wav"), 1u);
    EXPECT_EQ(f.row(other).path, folder / latin1);
    EXPECT_EQ(f.row(other).size, 5u);
}

// A file picked that a row added meanwhile holds: the missing row was that file all along, and its
// row takes the missing row's selection and tempo factor, unless the user chose a factor on it.
// The token and the tag record stay behind as on any relinked row: they name the file that went
// missing, and the pick says nothing of what the program wrote into this one's name.
TEST(Relink, AFilePickedThatIsListedAlreadyKeepsOneRow) {
    const WrittenTag missing_tag = WrittenTag::of("8A 120", TagPlace::after);
    const WrittenTag own_tag = WrittenTag::of("12B", TagPlace::after);
    const struct {
        const char* name;
        std::optional<TempoFactor> chosen;  // on the row that holds the file
        WrittenTag tag;                     // recorded on it
        double want_factor;
    } cases[] = {
        {"nothing chosen on the row", std::nullopt, {}, 2.0},
        {"1 chosen on it", TempoFactor::chosen(1.0), {}, 1.0},
        {"0.5 chosen on it, and its own tag recorded", TempoFactor::chosen(0.5), own_tag, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const fs::path listed = f.dir / "found/song.wav";
        write_file(listed, 5);
        const std::uint64_t missing = f.add("/old/song.wav", FileState::missing());
        find_row(f.library, missing)->tempo_factor = 2.0;
        find_row(f.library, missing)->tag = missing_tag;
        const std::uint64_t row = f.add(listed, FileState::failed(FailureKind::damaged), std::nullopt);
        if (c.chosen) find_row(f.library, row)->tempo_factor = *c.chosen;
        find_row(f.library, row)->tag = c.tag;
        f.library.selection = {missing};
        f.library.current = missing;
        EXPECT_EQ(relink_missing_file(f.library, missing, listed), 0u);
        ASSERT_EQ(f.library.rows.size(), 1u);
        EXPECT_EQ(f.library.rows[0].id, row);
        EXPECT_EQ(f.library.selection, (IdSet{row}));
        EXPECT_EQ(f.library.current, row);
        EXPECT_TRUE(f.library.dirty);
        EXPECT_EQ(static_cast<double>(f.library.rows[0].tempo_factor), c.want_factor);
        EXPECT_EQ(f.library.rows[0].tag, c.tag);
        EXPECT_EQ(f.library.rows[0].bookmark, std::nullopt);
    }
}

TEST(Relink, NextSaveWritesNewPathsWithNewTokens) {
    Fixture f;
    const fs::path data = f.dir / "data";
    const fs::path folder = f.dir / "found";
    write_file(folder / "a.wav", 1);
    write_file(folder / "b.wav", 1);
    const std::uint64_t a = f.add("/old/a.wav", FileState::missing());
    f.add("/old/b.wav", FileState::missing());
    ASSERT_EQ(relink_missing_file(f.library, a, folder / "a.wav"), 1u);

    Prefs prefs;
    bool loaded = true;
    std::optional<double> save_at = 1.0;
    const MakeTokenHook make = [](const fs::path& p) -> std::optional<std::string> {
        return "new:" + p.string();
    };
    save_library({f.library, prefs, data, loaded, save_at}, SaveWhy::close, {make, nullptr, 1});
    // The tokens are made off the UI thread and written by the next save.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!f.library.token_requests.empty() && std::chrono::steady_clock::now() < deadline) {
        if (!poll_library_channel(f.library)) std::this_thread::sleep_for(1ms);
    }
    save_library({f.library, prefs, data, loaded, save_at}, SaveWhy::close, {make, nullptr, 1});

    std::ifstream in(library_path(data));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto saved = saved_library_from_json(text);
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->files.size(), 2u);
    for (const auto& [file, name] :
         {std::pair{saved->files[0], "a.wav"}, std::pair{saved->files[1], "b.wav"}}) {
        EXPECT_EQ(file.path, (folder / name).string());
        EXPECT_EQ(file.bookmark, "new:" + (folder / name).string());
    }
}

TEST(Relink, NoticeWording) {
    const std::pair<std::uint64_t, std::optional<std::string>> cases[] = {
        {0, std::nullopt},
        {1, "Found 1 more missing file there too."},
        {2, "Found 2 more missing files there too."},
        {11, "Found 11 more missing files there too."},
    };
    for (const auto& [more, want] : cases) EXPECT_EQ(relink_notice(more), want) << more;
}

// The list's path index follows the paths a relink changes: the next question of who holds a path
// (the next relink, a scan's answer) is answered without indexing every row again, and the rows at
// their new paths are found by it.
TEST(Relink, ThePathIndexFollowsTheRelinkedPaths) {
    Fixture f;
    const fs::path picked = f.dir / "new/a.wav";
    write_file(picked, 3);
    write_file(f.dir / "new/b.wav", 3);
    const std::uint64_t a = f.add(f.dir / "old/a.wav", FileState::missing());
    const std::uint64_t b = f.add(f.dir / "old/b.wav", FileState::missing());
    f.add(f.dir / "old/c.wav", FileState::queued());
    ASSERT_FALSE(listed_path_holder(f.library, path_compare_key(picked)));  // the index made once
    const std::uint64_t made = f.library.path_index.made;

    EXPECT_EQ(relink_missing_file(f.library, a, picked), 1u);

    EXPECT_EQ(listed_path_holder(f.library, path_compare_key(picked)), a);
    EXPECT_EQ(listed_path_holder(f.library, path_compare_key(f.dir / "new/b.wav")), b);
    EXPECT_FALSE(listed_path_holder(f.library, path_compare_key(f.dir / "old/a.wav")));
    EXPECT_EQ(f.library.path_index.made, made) << "the whole list indexed again";
}

// The relink reads the picked folder once and looks every missing row's name up in what it read:
// what counts as a file there is what a look at the joined path would have said.
TEST(Relink, TheFolderIsReadOnceForItsFiles) {
    TempDir dir;
    const fs::path folder = dir / "found";
    write_file(folder / "a.wav", 1);
    write_file(folder / "sub" / "deep.wav", 1);
    fs::create_directories(folder / "folder.wav");
    fs::create_symlink(folder / "a.wav", folder / "link.wav");
    fs::create_symlink(folder / "sub", folder / "link to folder");
    fs::create_symlink(folder / "nowhere.wav", folder / "dangling.wav");
    const std::string latin1 = "caf\xe9.wav";
    write_file(folder / latin1, 1);
    ::mkfifo((folder / "pipe").c_str(), 0600);

    const std::unordered_set<std::string> want{"a.wav", "link.wav", latin1, "pipe"};
    EXPECT_EQ(existing_file_names(folder), want);
    EXPECT_TRUE(existing_file_names(dir / "gone").empty());
    EXPECT_TRUE(existing_file_names(folder / "a.wav").empty()) << "a file is no folder to read";
    // What the joined paths would have said, name by name.
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(want.contains(entry.path().filename().native()), is_existing_file(entry.path()))
            << entry.path();
}

// A relink changes paths in place: the titles that tell repeated names apart are those of the list
// counted afresh, and where the changed rows alone can say so, the other stems are not all counted
// again (at 200,000 rows that held the frame after the relink).
TEST(Relink, TheRepeatedNamesFollowTheRelinkedRows) {
    struct Case {
        const char* why;
        std::vector<std::pair<const char*, bool>> rows;  // path below the test's folder, missing
        const char* picked;                              // below "found", for the first row
        std::vector<const char*> also_there;             // other files in "found"
        std::vector<std::string> titles;
        bool counted_anew;
    };
    const std::string dash = " \u2014 ";
    const Case cases[] = {
        {"found under its own name: a title of its own still",
         {{"old/a.wav", true}, {"old/b.wav", false}},
         "a.wav",
         {},
         {"a", "b"},
         false},
        {"picked under a stem another row has: both show their extension",
         {{"old/a.wav", true}, {"x/Song.flac", false}},
         "Song.wav",
         {},
         {"Song.wav", "Song.flac"},
         false},
        {"picked under a new stem beside a pair that stays a pair",
         {{"old/a.wav", true}, {"p/Pair.wav", false}, {"q/Pair.flac", false}},
         "z.wav",
         {},
         {"z", "Pair.wav", "Pair.flac"},
         false},
        {"a stem that was repeated becomes its own, and so does its twin's",
         {{"old/Song.wav", true}, {"x/Song.flac", false}},
         "Other.wav",
         {},
         {"Other", "Song"},
         true},
        {"one name in two folders: the folder shown follows the row",
         {{"old/Live/a.wav", true}, {"m/Studio/a.wav", false}},
         "a.wav",
         {},
         {"a.wav" + dash + "found", "a.wav" + dash + "Studio"},
         false},
        {"rows found besides keep telling their names apart",
         {{"old/c.wav", true}, {"old/x/t.wav", true}, {"old/y/t.wav", true}, {"m/t.wav", false}},
         "c.wav",
         {"t.wav"},
         {"c", "t.wav" + dash + "found", "t.wav" + dash + "y", "t.wav" + dash + "m"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Fixture f;
        const fs::path found = f.dir / "found";
        write_file(found / c.picked, 1);
        for (const char* name : c.also_there) write_file(found / name, 1);
        Ids ids;
        for (const auto& [path, missing] : c.rows)
            ids.push_back(f.add(f.dir / path, missing ? FileState::missing() : FileState::queued()));
        VisibleRowsMemos memos;
        const auto titles = [&f](VisibleRowsMemos& with) {
            std::vector<std::string> out;
            for (const LibraryFile& row : f.library.rows) out.push_back(row_title_text(f.library, row, with));
            return out;
        };
        titles(memos);
        const std::uint64_t made = memos.repeated_names_made;

        relink_missing_file(f.library, ids.front(), found / c.picked);

        EXPECT_EQ(titles(memos), c.titles);
        VisibleRowsMemos fresh;
        EXPECT_EQ(titles(fresh), c.titles);
        EXPECT_EQ(memos.repeated_names_made - made, c.counted_anew ? 1u : 0u) << "every stem counted again";
    }
}
