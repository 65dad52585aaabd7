#include "platform/start/file_token_search.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>
#include <optional>
#include <string>

#include "model/file_token.hpp"
#include "model/library.hpp"
#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using kestrune::testing::TempDir;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& bytes = "audio") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

const std::string kId32 = "00112233445566778899aabbccddeeff";

}  // namespace

TEST(FileToken, ParsingFollowsTheFieldRules) {
    struct Case {
        const char* name;
        std::string token;
        std::optional<std::uint64_t> device;  // nothing: the token is rejected
    };
    const Case cases[] = {
        {"plain", "/|00000000000000ff|" + kId32, 0xff},
        {"one plus before 16 digits", "/|+00000000000000ff|" + kId32, 0xff},
        {"upper-case digits", "/|00000000000000FF|" + kId32, 0xff},
        {"leading zeros are not significant", "/|000000000000000000ff|" + kId32, 0xff},
        {"17 significant digits overflow", "/|10000000000000000|" + kId32, std::nullopt},
        {"empty serial", "/||" + kId32, std::nullopt},
        {"lone plus", "/|+|" + kId32, std::nullopt},
        {"two plus signs", "/|++ff|" + kId32, std::nullopt},
        {"other character in the serial", "/|0x1|" + kId32, std::nullopt},
        {"40 digits: the first 32 count", "/|1|" + kId32 + "zzzzzzzz", 1},
        {"31 digits", "/|1|" + kId32.substr(1), std::nullopt},
        {"non-digit among the first 32", "/|1|g" + kId32.substr(1), std::nullopt},
        {"no separator", "/1" + kId32, std::nullopt},
        {"two fields", "/|1", std::nullopt},
        {"a fourth field is ignored", "/|1|" + kId32 + "|anything|else", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fields = parse_file_bookmark(c.token);
        ASSERT_EQ(fields.has_value(), c.device.has_value());
        if (!fields) continue;
        EXPECT_EQ(fields->volume_path, "/");
        EXPECT_EQ(fields->device, *c.device);
        EXPECT_EQ(fields->file_id[0], 0x00);
        EXPECT_EQ(fields->file_id[15], 0xff);
    }
}

TEST(FileToken, TokenNamesMountDeviceAndInode) {
    TempDir dir;
    const fs::path file = dir / "song.wav";
    write_file(file);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);

    const auto token = make_file_bookmark(file);
    ASSERT_TRUE(token.has_value());
    const auto fields = parse_file_bookmark(*token);
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->volume_path.back(), '/');
    EXPECT_TRUE(file.native().starts_with(fields->volume_path));
    EXPECT_EQ(fields->device, static_cast<std::uint64_t>(st.st_dev));
    std::uint64_t inode = 0;
    for (int i = 0; i < 8; ++i) inode = (inode << 8) | fields->file_id[i];
    EXPECT_EQ(inode, static_cast<std::uint64_t>(st.st_ino));
    // Volume path, two separators, 16 + 32 digits, all lower case.
    EXPECT_EQ(token->size(), fields->volume_path.size() + 50);
    EXPECT_EQ(token->find_first_of("ABCDEF", fields->volume_path.size()), std::string::npos);

    EXPECT_FALSE(make_file_bookmark(dir / "absent.wav").has_value());
}

TEST(FileToken, MovedFileIsFoundAgain) {
    struct Case {
        const char* name;
        const char* to;  // where the file goes, under the folder
    };
    const Case cases[] = {
        {"new name", "music/renamed.wav"},        {"subfolder of its folder", "music/sorted/deep/song.wav"},
        {"sibling folder", "elsewhere/song.wav"}, {"its folder renamed", "music-new/song.wav"},
        {"hidden name", "music/.song.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path from = dir / "music/song.wav";
        write_file(from);
        const auto token = make_file_bookmark(from);
        ASSERT_TRUE(token.has_value());
        const fs::path to = dir / c.to;
        fs::create_directories(to.parent_path());
        if (std::string(c.name) == "its folder renamed") {
            fs::rename(dir / "music", dir / "music-new");
        } else {
            fs::rename(from, to);
        }
        EXPECT_EQ(resolve_file_bookmark(*token, from), fs::canonical(to));
    }
}

TEST(FileToken, ResolvingGivesNothingWithoutTheSameFile) {
    TempDir dir;
    const fs::path file = dir / "song.wav";
    write_file(file);
    const std::string token = make_file_bookmark(file).value();
    const auto fields = parse_file_bookmark(token).value();

    // The same inode with another check value: a reused inode number is not trusted.
    std::string other_check = token;
    other_check.back() = other_check.back() == '0' ? '1' : '0';
    EXPECT_FALSE(resolve_file_bookmark(other_check, file).has_value());

    // Another device at the mount point.
    std::string other_device = "/|" + std::string(16, 'f') + token.substr(token.size() - 32);
    EXPECT_FALSE(resolve_file_bookmark(other_device, file).has_value());

    // A mount point that is gone, and one given as a relative name.
    const std::string tail = token.substr(fields.volume_path.size());
    EXPECT_FALSE(resolve_file_bookmark((dir / "gone/").native() + tail, file).has_value());
    EXPECT_FALSE(resolve_file_bookmark("tmp/" + tail, file).has_value());

    // A folder has a token but is no file.
    const auto folder_token = make_file_bookmark(dir.path());
    ASSERT_TRUE(folder_token.has_value());
    EXPECT_FALSE(resolve_file_bookmark(*folder_token, dir.path() / "x").has_value());

    // Moved into a trash folder.
    const fs::path trashed = dir / "Trash/files/song.wav";
    fs::create_directories(trashed.parent_path());
    fs::rename(file, trashed);
    EXPECT_FALSE(resolve_file_bookmark(token, file).has_value());

    // Deleted, with a new file of the same name in its place (which may well reuse the inode).
    fs::remove(trashed);
    write_file(file);
    EXPECT_FALSE(resolve_file_bookmark(token, file).has_value());
}

// A row keeps its token as fields where the text has this program's form; every text, of that form
// or not, comes back byte for byte, as the saved list and the readings cache write it.
TEST(FileToken, RowTokenGivesBackItsTextByteForByte) {
    static_assert(sizeof(FileToken) <= 32, "a row's token holds no text of its own");
    static_assert(sizeof(LibraryFile) <= kLibraryFileBytes, "a row of 50,000");
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"local disk", "/|0000000000000803|" + kId32},
        {"removable drive", "/media/user/USB STICK/|0000000000000811|" + kId32},
        {"network share", "/mnt/nas/music/|00000000fd0000a1|ffffffffffffffff0000000000000000"},
        {"odd characters in the volume", "/mnt/M\xc3\xbcsik \xe2\x99\xaa \"x\"\\y/|ffffffffffffffff|" + kId32},
        {"empty volume", "|0000000000000000|" + kId32},
        {"upper-case digits", "/|00000000000000FF|" + kId32},
        {"a plus before the device", "/|+00000000000000ff|" + kId32},
        {"short device", "/|ff|" + kId32},
        {"40 digits", "/|0000000000000001|" + kId32 + "00000000"},
        {"a fourth field", "/|0000000000000001|" + kId32 + "|x"},
        {"a separator in the volume", "/a|b/|0000000000000001|" + kId32},
        {"no separators", "tok-a"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileToken token(c.text);
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(token.text(), c.text);
        EXPECT_EQ(std::optional<std::string>(token), c.text);
        EXPECT_EQ(token, c.text);
        FileToken copy = token;
        EXPECT_EQ(copy, token);
        EXPECT_EQ(copy.text(), c.text);
        FileToken moved = std::move(copy);
        EXPECT_EQ(moved.text(), c.text);
        EXPECT_NE(FileToken(c.text + "0"), token);
    }
    // Tokens of one volume differ by their device and file id alone.
    EXPECT_NE(FileToken("/|0000000000000803|" + kId32), FileToken("/|0000000000000804|" + kId32));
    EXPECT_NE(FileToken("/|0000000000000803|" + kId32),
              FileToken("/|0000000000000803|00112233445566778899aabbccddeefe"));
    EXPECT_NE(FileToken("/a/|0000000000000803|" + kId32), FileToken("/b/|0000000000000803|" + kId32));
    EXPECT_FALSE(FileToken().has_value());
    EXPECT_EQ(FileToken(std::optional<std::string>()), std::nullopt);
    EXPECT_EQ(std::optional<std::string>(FileToken()), std::nullopt);
}

// A token made of a real file reads back as the same text.
TEST(FileToken, MadeTokenRoundTripsThroughTheRowsForm) {
    TempDir dir;
    write_file(dir.path() / "a.wav");
    const auto made = make_file_bookmark(dir.path() / "a.wav");
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(FileToken(*made).text(), *made);
}

TEST(FileToken, TrashFolders) {
    struct Case {
        const char* path;
        bool in_trash;
    };
    const Case cases[] = {
        {"/home/u/.local/share/Trash/files/a.wav", true},
        {"/mnt/disk/.Trash-1000/files/a.wav", true},
        {"/mnt/disk/.Trash/1000/files/a.wav", true},
        {"/home/u/Trash/a.wav", false},              // a folder of the user's, not the trash layout
        {"/home/u/.trash-1000/files/a.wav", false},  // names compare exactly
        {"/home/u/music/.Trash-1000", false},        // a file's own name
        {"/home/u/Trash/files", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_in_trash(c.path), c.in_trash);
    }
}

// Many files moved at once (a crate's folders renamed): one walk reads each folder once for all of
// them, and each is found where a search of its own finds it; a file gone for good stays unfound.
namespace {
std::map<std::string, int> g_folder_reads;
void count_folder_read(const fs::path& folder) { ++g_folder_reads[folder.native()]; }
}  // namespace

TEST(FileToken, ManyMovedFilesAreFoundInOneWalk) {
    TempDir dir;
    std::vector<fs::path> before;
    std::vector<std::string> tokens;
    for (int crate = 0; crate < 4; ++crate) {
        for (int i = 0; i < 30; ++i) {
            const fs::path p = dir / "music" / ("crate" + std::to_string(crate)) / ("track " + std::to_string(i) + ".wav");
            write_file(p, std::to_string(crate * 100 + i));
            before.push_back(p);
            tokens.push_back(make_file_bookmark(p).value());
        }
        fs::rename(dir / "music" / ("crate" + std::to_string(crate)),
                   dir / "music" / ("renamed" + std::to_string(crate)));
    }
    fs::remove(dir / "music/renamed2/track 7.wav");
    std::vector<TokenQuery> queries;
    for (std::size_t i = 0; i < before.size(); ++i) queries.push_back({tokens[i], before[i]});

    g_folder_reads.clear();
    const auto found = resolve_file_bookmarks(queries, count_folder_read);
    ASSERT_EQ(found.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(before[i].native());
        EXPECT_EQ(found[i], resolve_file_bookmark(tokens[i], before[i]));
        if (before[i].filename() == "track 7.wav" && before[i].parent_path().filename() == "crate2") {
            EXPECT_FALSE(found[i].has_value());
        } else {
            const fs::path moved = dir / "music" / ("renamed" + before[i].parent_path().filename().native().substr(5)) /
                                   before[i].filename();
            EXPECT_EQ(found[i], fs::canonical(moved));
        }
    }
    ASSERT_FALSE(g_folder_reads.empty());
    for (const auto& [folder, reads] : g_folder_reads) EXPECT_EQ(reads, 1) << folder;
}

// Files gone from many folders: the walks from each folder go on several threads, and still each
// folder is read once and each file found where a search of its own finds it.
TEST(FileToken, WalksFromManyFoldersShareTheirReadsAcrossThreads) {
    TempDir dir;
    std::vector<TokenQuery> queries;
    std::vector<std::string> tokens;
    tokens.reserve(80);
    for (int folder = 0; folder < 40; ++folder) {
        const fs::path at = dir / "music" / ("crate" + std::to_string(folder / 10)) / ("set" + std::to_string(folder));
        for (int i = 0; i < 5; ++i) write_file(at / ("kept " + std::to_string(i) + ".wav"), std::to_string(i));
        for (const char* name : {"moved", "gone"}) {
            const fs::path p = at / (std::string(name) + ".wav");
            write_file(p, std::to_string(folder) + name);
            tokens.push_back(make_file_bookmark(p).value());
            queries.push_back({tokens.back(), p});
        }
        fs::rename(at / "moved.wav", at / "renamed.wav");
        fs::remove(at / "gone.wav");
    }
    g_folder_reads.clear();
    std::size_t walkers = 0;
    const auto found = resolve_file_bookmarks(queries, count_folder_read, nullptr, nullptr, &walkers);
    ASSERT_EQ(found.size(), queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE(queries[i].near.native());
        EXPECT_EQ(found[i], resolve_file_bookmark(queries[i].token, queries[i].near));
        if (i % 2 == 0) {
            EXPECT_EQ(found[i], fs::canonical(queries[i].near.parent_path() / "renamed.wav"));
        } else {
            EXPECT_FALSE(found[i].has_value());
        }
    }
    for (const auto& [folder, reads] : g_folder_reads) EXPECT_EQ(reads, 1) << folder;
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(walkers, 1u);
    }
}

// A long list with many files gone for good: the searches that start in one folder walk its
// surroundings together, so the entries passed grow with the folders, not with files times entries.
TEST(FileToken, SearchesFromOneFolderWalkItOnce) {
    TempDir dir;
    std::vector<TokenQuery> queries;
    std::vector<std::string> tokens;  // the queries' texts
    tokens.reserve(120);
    std::vector<fs::path> moved;
    for (int crate = 0; crate < 2; ++crate) {
        // Deep enough that a search's walk up stays in this folder: what other tests make and
        // delete beside it meanwhile would change the entries passed.
        const fs::path folder = dir / "library" / "music" / ("crate" + std::to_string(crate));
        for (int i = 0; i < 150; ++i) write_file(folder / ("kept " + std::to_string(i) + ".wav"), std::to_string(i));
        for (int i = 0; i < 60; ++i) {
            const fs::path p = folder / ("gone " + std::to_string(i) + ".wav");
            write_file(p, "gone" + std::to_string(crate * 100 + i));
            tokens.push_back(make_file_bookmark(p).value());
            queries.push_back({tokens.back(), p});
            if (i % 20 == 0) {
                moved.push_back(folder / ("moved " + std::to_string(i) + ".wav"));
                fs::rename(p, moved.back());
            } else {
                fs::remove(p);
            }
        }
    }
    std::size_t walked = 0, looked = 0;
    const auto found = resolve_file_bookmarks(queries, nullptr, &walked, &looked);
    ASSERT_EQ(found.size(), queries.size());
    std::size_t at_moved = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE(queries[i].near.native());
        EXPECT_EQ(found[i], resolve_file_bookmark(queries[i].token, queries[i].near));
        if (found[i]) {
            ASSERT_LT(at_moved, moved.size());
            EXPECT_EQ(*found[i], fs::canonical(moved[at_moved++]));
        }
    }
    EXPECT_EQ(at_moved, moved.size());
    // Two starts, each walked once as far as one search goes: a walk per file would pass 60 times
    // as many entries.
    std::size_t one = 0;
    (void)resolve_file_bookmarks(std::span(queries).subspan(1, 1), nullptr, &one);
    EXPECT_GT(one, 300u);
    EXPECT_LE(walked, 3 * one);
    // Where they start is found once for the volume and once for each folder, not for each file.
    EXPECT_EQ(looked, 3u);
}
