// The controller's commands on real files: three synthesised songs are added and analysed by the
// real workers, exported, tagged, untagged and tagged again, and one of them removed and restored.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/actions.hpp"
#include "app/dialog_flow.hpp"
#include "app/export_commands.hpp"
#include "app/removal.hpp"
#include "controller/fixture.hpp"
#include "engine/cache.hpp"
#include "engine/key_names.hpp"
#include "engine/test_song.hpp"
#include "model/folder_scan.hpp"
#include "model/library_messages.hpp"

using namespace kestrune;
using namespace kestrune::ui;
using namespace kestrune::app;
using kestrune::testing::AppFixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Binary mode keeps each CR LF as written, which the line and byte counts of the export below rely
// on.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The entries are sorted so that comparisons with the fixed name lists do not depend on the order
// the directory iterator yields.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Names in list order, the order that the export lines and the tag plan are checked against.
std::vector<std::string> row_names(const App& app) {
    std::vector<std::string> names;
    for (const auto& row : app.library.rows) names.push_back(row.path.filename().string());
    return names;
}

// The Camelot code of the row's key reading.
std::string camelot_of(const LibraryFile& row) {
    // Only for analysed rows that have a key reading; value() throws std::bad_optional_access when
    // the key is absent.
    return fmt_camelot_code(camelot_code(row.state.reading()->key().value()));
}

// Splits on CR LF only, and text after the last CR LF is dropped: "h\r\nx\r\n" gives {"h", "x"},
// while "h\r\nx" gives {"h"}. The byte count in the test catches a missing final terminator.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each search starts past the previous two-byte separator.
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Pumps the file list's messages, as the UI thread does on every wake-up, until every row is done.
bool analyse_all(App& app, std::size_t rows, std::chrono::seconds limit) {
    // The deadline uses the steady clock, so changes to the wall clock neither cut the wait short
    // nor stretch it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        poll_library_channel(app.library);
        // The row count is checked as well, because std::all_of is true on an empty or partly
        // filled list while the scan may still be adding rows.
        const bool done =
            app.library.rows.size() == rows &&
            std::all_of(app.library.rows.begin(), app.library.rows.end(), [](const LibraryFile& r) {
                // Failed also ends the wait, so a failing worker does not use up the whole limit.
                // The caller then asserts that every row is Analysed.
                return r.state.is(FileStateKind::Analysed) || r.state.is(FileStateKind::Failed);
            });
        if (done) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

// One fixture carries the whole sequence, and each block relies on the files, rows and undo stack
// left by the one before, so the blocks cannot be reordered.
TEST(EndToEnd, ExportTagUndoRedoRemove) {
    AppFixture f;
    App& app = f.app;

    // Three 12-second cuts of the test song (120 BPM) at three levels.
    auto [left, right] = render_test_song();
    // Twelve seconds of frames at kTestSongRate. Each cut takes the first twelve seconds of both
    // channels.
    const std::size_t frames = 12 * kTestSongRate;
    const char* stems[] = {"one", "two", "three"};
    const float gains[] = {1.0f, 0.5f, 0.25f};
    for (int i = 0; i < 3; ++i) {
        std::vector<float> l(left.begin(), left.begin() + frames), r(right.begin(), right.begin() + frames);
        for (auto& s : l) s *= gains[i];
        for (auto& s : r) s *= gains[i];
        const auto wav = encode_wav_pcm16(l, r);
        // The temporary stream is closed at the end of the statement, so each WAV is complete on
        // disk before the scan starts.
        std::ofstream(f.music / (std::string(stems[i]) + ".wav"), std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    }
    ASSERT_TRUE(start_folder_scan(app.library, {f.music}));
    ASSERT_TRUE(analyse_all(app, 3, 300s));
    for (const auto& row : app.library.rows) ASSERT_TRUE(row.state.is(FileStateKind::Analysed)) << row.path;
    // The three names sorted, which is also the list order the scan produced, as the row names
    // after the undo show.
    const std::vector<std::string> original = {"one.wav", "three.wav", "two.wav"};
    ASSERT_EQ(files_in(f.music), original);

    // Export to a chosen path.
    const fs::path csv_path = f.dir / "exports" / "set.csv";
    fs::create_directories(csv_path.parent_path());
    // The save only finishes in complete_export_work, so the notice is read after it.
    save_export_to_path(app, csv_path);
    complete_export_work(app);
    EXPECT_EQ(app.notice, "Exported set.csv.");
    const std::string csv = read_file(csv_path);
    // The UTF-8 byte-order mark takes three bytes and is stripped before splitting.
    ASSERT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
    const auto lines = lines_of(csv.substr(3));
    ASSERT_EQ(lines.size(), 4u) << "a header and one line per file";
    // Worked out as 3 bytes for the mark, plus the four lines, plus 4 × 2 = 8 bytes of CR LF. Any
    // trailing text that lines_of dropped would make the file longer than this sum.
    EXPECT_EQ(csv.size(), 3 + lines[0].size() + lines[1].size() + lines[2].size() + lines[3].size() + 8)
        << "every line ends in CR LF, nothing after the last";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // rfind(s, 0) == 0 is a starts-with test. Data line i belongs to row i − 1.
        EXPECT_EQ(lines[i].rfind(row_names(app)[i - 1] + ",", 0), 0u) << "list order, the file name first";
        // The Camelot code is followed by the tempo with two decimals. The 120 BPM song is written
        // as "120.00".
        EXPECT_NE(lines[i].find("," + camelot_of(app.library.rows[i - 1]) + ",120.00,"), std::string::npos);
        EXPECT_NE(lines[i].find("," + (f.music / row_names(app)[i - 1]).string()), std::string::npos);
    }
    EXPECT_NE(lines[1], lines[3]) << "the levels differ, so do the readings";

    // Tag the file names.
    perform_action(app, action::TagFilenames{});
    complete_tag_work(app);
    ASSERT_TRUE(app.dialog.has_value());
    const auto plan = std::get<TagFilenamesDialog>(*app.dialog).plan;
    ASSERT_EQ(plan.size(), 3u);
    std::vector<std::string> tagged;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const TagPlanRow& row = plan[i];
        ASSERT_EQ(row.status, TagPlanStatus::Rename) << row.current;
        const std::string name = row.renamed.filename().string();
        // With the test song, "one.wav" becomes "one [<code> 120].wav": the stem, then the row's
        // Camelot code and the whole tempo in brackets.
        EXPECT_EQ(name, row.current.stem().string() + " [" + camelot_of(app.library.rows[i]) + " 120].wav");
        tagged.push_back(name);
    }
    // Sorted to compare with files_in, which sorts too.
    std::sort(tagged.begin(), tagged.end());
    // Confirming starts the renames, and the second complete_tag_work takes their answer, closing
    // the dialog when none failed.
    confirm_dialog(app);
    complete_tag_work(app);
    EXPECT_FALSE(app.dialog.has_value()) << "no rename failed";
    EXPECT_EQ(app.notice, "Renamed 3 files. Ctrl+Z undoes it.");
    EXPECT_EQ(files_in(f.music), tagged);
    for (const auto& row : app.library.rows) {
        SCOPED_TRACE(row.path);
        EXPECT_TRUE(fs::exists(row.path)) << "the rows follow their files";
        // The cache entry is looked up by the stamp of the new path.
        const auto stamp = file_stamp(row.path);
        ASSERT_TRUE(stamp.has_value());
        EXPECT_TRUE(std::holds_alternative<CacheReading>(
            read_cache_entry(*app.library.cache_folder, *stamp, app.library.tempo_range())))
            << "the cached readings moved along";
    }

    perform_action(app, action::Undo{});
    complete_tag_work(app);
    EXPECT_EQ(files_in(f.music), original);
    EXPECT_EQ(row_names(app), (std::vector<std::string>{"one.wav", "three.wav", "two.wav"}));
    // A notice starting with "Skipped" would mean that some rename back was left out.
    EXPECT_FALSE(app.notice.has_value() && app.notice->rfind("Skipped", 0) == 0);
    perform_action(app, action::Redo{});
    complete_tag_work(app);
    EXPECT_EQ(files_in(f.music), tagged);

    // Remove one file, take it back, remove it again.
    const auto before = row_names(app);
    // rows[1] is the tagged "three" row, in list order.
    perform_action(app, action::RemoveFromList{{app.library.rows[1].id}});
    EXPECT_EQ(app.library.rows.size(), 2u);
    perform_action(app, action::Undo{});
    EXPECT_EQ(row_names(app), before);
    EXPECT_TRUE(app.library.rows[1].state.is(FileStateKind::Analysed)) << "back with its readings";
    perform_action(app, action::Redo{});
    EXPECT_EQ(row_names(app), (std::vector<std::string>{before[0], before[2]}));
    EXPECT_EQ(files_in(f.music), tagged) << "removal never touches the files";
    // Removal schedules the saved list to be written one second after app.now.
    EXPECT_EQ(app.library_save_at, app.now + 1.0);
}
