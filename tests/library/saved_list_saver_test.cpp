// The saved list's writing thread: a removal of the list (remembering switched off) is never
// undone by a write handed over before it, and a snapshot stands on its own once taken.
#include "model/saved_list_saver.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/saved_list.hpp"
#include "support/temp_dir.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A write the test holds after its text is on disk under the temporary name, before its rename:
// the moment a switch of remembering came in the program's reports.
struct HeldWrite {
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    int let_go = 0;
};
HeldWrite* g_held = nullptr;

std::error_code held_write(const fs::path& file, const SavedListSnapshot& snapshot, std::string& text,
                           const RenameGate& gate) {
    HeldWrite& held = *g_held;
    const RenameGate held_gate = [&held, &gate](const std::function<void()>& rename) {
        std::unique_lock wait(held.lock);
        const int mine = ++held.started;
        held.changed.notify_all();
        held.changed.wait(wait, [&] { return held.let_go >= mine; });
        wait.unlock();
        return gate(rename);
    };
    return write_saved_list(file, snapshot, text, held_gate);
}

Library empty_library() {
    auto [job_tx, job_rx] = make_channel<AnalysisJob>();
    auto [result_tx, result_rx] = make_channel<LibraryMessage>();
    return Library(
        LibrarySetup{std::move(job_tx), std::move(result_rx), std::move(result_tx), nullptr, [] {}});
}

SavedListSnapshot one_row(const char* path) {
    Library library = empty_library();
    append_row(library, path, FileState::queued(), 1);
    return take_saved_list_snapshot(library);
}

TEST(SavedListSaver, ARemovalIsNeverUndoneByAWriteHandedOverBeforeIt) {
    struct Case {
        const char* name;
        int held_saves;   // saves handed over before the removal (the first is being written)
        bool save_after;  // one more after the removal (remembering switched on again)
    };
    const Case cases[] = {
        {"the write in flight is called off", 1, false},
        {"... and the one waiting behind it dropped", 2, false},
        {"a save after the removal is written", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir{"kestrune-saver"};
        const fs::path file = dir / "library.json";
        HeldWrite held;
        g_held = &held;
        {
            SavedListSaver saver(nullptr, held_write);
            for (int i = 0; i < c.held_saves; ++i) saver.save(file, one_row("/m/before.wav"));
            {
                std::unique_lock wait(held.lock);
                held.changed.wait(wait, [&] { return held.started == 1; });
            }
            EXPECT_TRUE(fs::exists(file.parent_path()));
            EXPECT_FALSE(saver.remove_list(file));
            if (c.save_after) saver.save(file, one_row("/m/after.wav"));
            {
                const std::lock_guard go(held.lock);
                held.let_go = 100;
            }
            held.changed.notify_all();
            saver.flush();
            const std::optional<SavedListSaver::Result> result = saver.take_result();
            ASSERT_TRUE(result);
            if (c.save_after) {
                EXPECT_FALSE(result->error);
                EXPECT_NE(read_text(file).find("/m/after.wav"), std::string::npos);
            } else {
                EXPECT_EQ(result->error, std::errc::operation_canceled);
                EXPECT_FALSE(fs::exists(file)) << read_text(file);
            }
            EXPECT_EQ(held.started, c.save_after ? 2 : 1) << "a save that waited was written anyway";
        }
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path() != file) ADD_FAILURE() << "left behind: " << entry.path();
        g_held = nullptr;
    }
}

// The snapshot shares the rows' paths rather than copying them; rows removed or renamed afterwards
// (on the UI thread, while the saver writes) leave it as it was taken.
TEST(SavedListSaver, ASnapshotKeepsTheRowsAsTheyWereWhenTaken) {
    testing::TempDir dir{"kestrune-saver"};
    Library library = empty_library();
    append_row(library, "/m/a.wav", FileState::queued(), 1);
    append_row(library, "/m/b.wav", FileState::queued(), 1);
    library.selection = {library.rows[1].id};
    SavedListSnapshot snapshot = take_saved_list_snapshot(library);
    EXPECT_EQ(snapshot.entries[0].path.native().data(), library.rows[0].path.native().data())
        << "the path's bytes were copied";
    library.rows[0].path = "/m/renamed.wav";
    library.rows.pop_back();
    library.selection.clear();
    ASSERT_FALSE(write_saved_list(dir / "library.json", snapshot));
    EXPECT_EQ(read_text(dir / "library.json"),
              saved_library_to_json(
                  {1, {{"/m/a.wav", std::nullopt, 1.0, false}, {"/m/b.wav", std::nullopt, 1.0, true}}}));
}

// A snapshot is taken into storage the saver made ready or kept from its last write, so that a
// save of a long list never waits on fresh pages; the storage holds nothing of the rows it held.
TEST(SavedListSaver, TheNextSnapshotIsTakenIntoStorageMadeReadyBeforehand) {
    testing::TempDir dir{"kestrune-saver"};
    Library library = empty_library();
    append_row(library, "/m/a.wav", FileState::queued(), 1);
    append_row(library, "/m/b.wav", FileState::queued(), 1);
    SavedListSaver saver(nullptr);
    saver.make_room(500);
    saver.flush();
    SavedListSnapshot room;
    for (int i = 0; i < 1000 && room.entries.capacity() < 500; ++i) {
        room = saver.take_room();
        if (room.entries.capacity() < 500) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(room.entries.capacity(), 500U) << "no storage made ready";
    const auto* storage = room.entries.data();
    SavedListSnapshot snapshot = take_saved_list_snapshot(library, std::move(room));
    EXPECT_EQ(snapshot.entries.data(), storage) << "the snapshot took fresh storage";
    ASSERT_EQ(snapshot.entries.size(), 2U);
    saver.save(dir / "library.json", std::move(snapshot));
    saver.flush();
    SavedListSnapshot kept = saver.take_room();
    EXPECT_EQ(kept.entries.data(), storage) << "the written snapshot's storage was not kept";
    EXPECT_TRUE(kept.entries.empty());
    EXPECT_EQ(read_text(dir / "library.json"),
              saved_library_to_json(
                  {1, {{"/m/a.wav", std::nullopt, 1.0, false}, {"/m/b.wav", std::nullopt, 1.0, false}}}));
}

// The pages wholly inside a snapshot's storage, and how many of them are in memory.
std::pair<std::size_t, std::size_t> storage_pages(const SavedListSnapshot& snapshot) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(snapshot.entries.data());
    const std::uintptr_t begin = (from + page - 1) & ~(page - 1);
    const std::uintptr_t end = (from + snapshot.entries.capacity() * sizeof(SavedListSnapshot::Entry)) & ~(page - 1);
    if (end <= begin) return {0, 0};
    std::vector<unsigned char> in((end - begin) / page);
    if (::mincore(reinterpret_cast<void*>(begin), end - begin, in.data()) != 0) return {in.size(), in.size()};
    return {in.size(), static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) {
                           return (c & 1U) != 0;
                       }))};
}

SavedListSnapshot room_of_at_least(SavedListSaver& saver, std::size_t entries) {
    SavedListSnapshot room;
    for (int i = 0; i < 1000 && room.entries.capacity() < entries; ++i) {
        room = saver.take_room();
        if (room.entries.capacity() < entries) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return room;
}

// Between saves the storage kept for the next snapshot holds no memory: a long list would keep a
// snapshot's worth of it for nothing. The storage a change readies has its pages in place, so that
// taking the snapshot on the UI thread does not fault them in.
TEST(SavedListSaver, StorageKeptBetweenSavesGivesItsPagesBack) {
    testing::TempDir dir{"kestrune-saver"};
    Library library = empty_library();
    append_row(library, "/m/a.wav", FileState::queued(), 1);
    constexpr std::size_t kEntries = 40000;  // a couple of megabytes
    SavedListSaver saver(nullptr);
    saver.make_room(kEntries);
    SavedListSnapshot room = room_of_at_least(saver, kEntries);
    ASSERT_GE(room.entries.capacity(), kEntries) << "no storage made ready";
    const auto [pages, ready] = storage_pages(room);
    ASSERT_GT(pages, 100U);
    EXPECT_EQ(ready, pages) << "storage made ready without its pages";
    const auto* storage = room.entries.data();
    saver.save(dir / "library.json", take_saved_list_snapshot(library, std::move(room)));
    saver.flush();
    SavedListSnapshot kept = saver.take_room();
    ASSERT_EQ(kept.entries.data(), storage) << "the written snapshot's storage was not kept";
    EXPECT_EQ(storage_pages(kept).second, 0U) << "the kept storage holds its pages between saves";
    // Back to the saver, whose next readying puts its pages in place again.
    saver.save(dir / "library.json", take_saved_list_snapshot(library, std::move(kept)));
    saver.flush();
    saver.make_room(kEntries);
    SavedListSnapshot again;
    for (int i = 0; i < 100; ++i) {
        // The saver readies room a moment after it is asked for.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        again = saver.take_room();
        if (again.entries.capacity() >= kEntries && storage_pages(again).second == storage_pages(again).first) break;
        // Taken before the saver readied it: handed back through a write, as a save does.
        if (again.entries.capacity() >= kEntries) {
            saver.save(dir / "library.json", take_saved_list_snapshot(library, std::move(again)));
            saver.flush();
            saver.make_room(kEntries);
        }
    }
    ASSERT_GE(again.entries.capacity(), kEntries);
    EXPECT_EQ(storage_pages(again).second, storage_pages(again).first) << "readied without its pages";
}

// The document a snapshot stood for, as a save built it before writing its text: each path once,
// at its first row, every field copied out of the rows.
SavedLibrary document_of(const SavedListSnapshot& snapshot) {
    SavedLibrary saved;
    std::vector<std::string> seen;
    for (const SavedListSnapshot::Entry& entry : snapshot.entries) {
        const std::string path(entry.path.native());
        if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
        seen.push_back(path);
        saved.files.push_back({path, std::optional<std::string>(entry.bookmark), entry.tempo_factor,
                               entry.selected, entry.tag});
    }
    return saved;
}

// The text is made straight from the snapshot, without a copy of its rows in between: it stays
// byte for byte what the document's writer makes, for every kind of row the list can hold.
TEST(SavedListSaver, TheTextMadeFromTheSnapshotIsTheDocumentsByteForByte) {
    using Entry = SavedListSnapshot::Entry;
    const WrittenTag after = WrittenTag::of("8A 120", TagPlace::after);
    const WrittenTag before = WrittenTag::of("F#m 92.50", TagPlace::before);
    ASSERT_TRUE(after && before);
    const char* own_token = "/|0000000000000803|00000000000003e80000000000001eef";
    SavedListSnapshot snapshot;
    snapshot.entries = {
        Entry{RowPath("/m/plain.wav"), FileToken(own_token), 1.0, true, {}},
        Entry{RowPath("/m/quote \"and\" back\\slash\ttab\x01.wav"), FileToken(std::nullopt), 0.5, false,
              after},
        Entry{RowPath("/m/plain.wav"), FileToken(std::nullopt), 2.0, false, {}},  // the same path again
        Entry{RowPath("/m/caf\xe9 latin-1.wav"), FileToken("hand written | token \"x\""), 2.0, true, before},
        Entry{RowPath("/m/\xef\xbf\xbd written replacement.wav"), FileToken(std::nullopt), 1.0, false, {}},
        Entry{RowPath("/m/overlong \xc0\xaf and surrogate \xed\xa0\x80.wav"),
              FileToken(std::nullopt),
              1.0,
              false,
              {}},
        Entry{RowPath("/m/cut short \xe2\x82"), FileToken(std::nullopt), 1.0, false, {}},
        Entry{RowPath("/m/\xf0\x9f\x8e\xb5 \xe6\x9b\xb2.flac"), FileToken(own_token), 1.0, true, {}},
        Entry{RowPath("/m/no factor.wav"), FileToken(std::nullopt), std::nan(""), false, {}},
    };
    EXPECT_EQ(saved_list_json(snapshot), saved_library_to_json(document_of(snapshot)));
    EXPECT_EQ(saved_list_json({}), "{\"version\":1,\"files\":[]}");

    // A list as a long one is, written through the saver.
    Library library = empty_library();
    for (int i = 0; i < 3000; ++i) {
        const std::string path = "/music/crate " + std::to_string(i / 100) + "/track " +
                                 std::to_string(i % 700) + (i % 7 == 0 ? " \xe9" : "") + ".wav";
        append_row(library, path, i % 5 == 0 ? FileState::missing() : FileState::queued(), 1,
                   i % 3 == 0 ? std::optional<std::string>(own_token) : std::nullopt);
    }
    for (int i = 0; i < 3000; i += 11) library.selection.insert(library.rows[static_cast<std::size_t>(i)].id);
    const SavedListSnapshot rows = take_saved_list_snapshot(library);
    testing::TempDir dir{"kestrune-saver"};
    ASSERT_FALSE(write_saved_list(dir / "library.json", rows));
    EXPECT_EQ(read_text(dir / "library.json"), saved_library_to_json(document_of(rows)));
}

}  // namespace
}  // namespace kestrune
