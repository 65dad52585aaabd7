// What a row keeps of its reading answers every column, the export, the tagger and the copied
// readings exactly as the whole reading does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/export_commands.hpp"
#include "model/cached_lookup.hpp"
#include "model/delivery.hpp"
#include "model/export_rows.hpp"
#include "model/library.hpp"
#include "model/table_export.hpp"
#include "model/tagger.hpp"
#include "model/visible_rows.hpp"
#include "views/table_view.hpp"

namespace kestrune {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

AnalysisResult every_part() {
    AnalysisResult r;
    r.duration = 215.25;
    r.sampleRate = 44100.0;
    r.channelCount = 2;
    r.tempo = TempoReading{127.96, {ConfidenceLevel::medium, 7, 9}, 63.98, TempoRelation::halfTime, 0.137};
    r.tempoSections = {{0.0, 100.5, 126.0}, {100.5, 215.25, 130.5}};
    r.key = KeyReading{{9, KeyMode::minor},
                       {ConfidenceLevel::high, 8, 9},
                       MusicalKey{0, KeyMode::major},
                       {{0.0, 80.0, {9, KeyMode::minor}}, {80.0, 215.25, {4, KeyMode::minor}}}};
    r.tuningCents = -12.4;
    r.loudness = -9.46;
    r.truePeak = 0.35;
    r.loudnessProfile = LoudnessProfile{-9.46, -14.2, -6.05, -4.44, -6.71, {-10.0f, -9.0f}};
    r.signal = SignalReport{-0.01, 3, 0.25, 1.75, 0.615};
    r.format = SourceFormat{"FLAC", 24, false, true};
    r.waveform = {{0.5f, 0.25f}, {0.2f, 0.1f}};
    r.analysisTime = 1.5;
    return r;
}

// The row keeps all but the parts only the one-file page draws.
AnalysisResult kept_of(AnalysisResult r) {
    r.waveform = {};
    // Keeps only bpm, confidence and firstBeat of the tempo and empties its third and fourth
    // fields, so every_part's 63.98 and halfTime go back to their defaults. The reading is taken
    // by value, so the caller's copy is untouched.
    if (r.tempo) r.tempo = TempoReading{r.tempo->bpm, r.tempo->confidence, {}, {}, r.tempo->firstBeat};
    if (r.loudnessProfile) {
        // The profile's integrated figure is taken from the top-level loudness, so the two agree
        // on the row. In every_part both are -9.46, so this changes nothing there.
        r.loudnessProfile->integrated = r.loudness;
        r.loudnessProfile->shortTerm = {};
    }
    r.analysisTime = 0.0;
    return r;
}

// tempo_factor defaults to 1.0, so a case that leaves it out is shown at the reading's own tempo.
struct Case {
    const char* name;
    AnalysisResult reading;
    double tempo_factor = 1.0;
};

// Six readings: complete, complete at double tempo, all defaults, optional figures missing,
// digital silence, and non-finite figures.
std::vector<Case> cases() {
    std::vector<Case> c;
    c.push_back({"every part", every_part()});
    c.push_back({"every part at double tempo", every_part(), 2.0});
    c.push_back({"nothing but the defaults", AnalysisResult{}});
    AnalysisResult partial = every_part();
    // Each figure reset here sits inside a part that is still present, so the row must keep the
    // absence rather than fill in a default.
    partial.tempo->firstBeat.reset();
    partial.tempoSections = {};
    partial.key->alternative.reset();
    partial.key->sections = {};
    partial.loudnessProfile->rangeHigh.reset();
    partial.loudnessProfile->momentaryMax.reset();
    partial.signal->correlation.reset();
    // With no bit depth, the sort text expected below falls back to value_or(0), giving "MP3 0".
    partial.format = SourceFormat{"MP3", std::nullopt, false, false};
    c.push_back({"optional figures missing", partial, 0.5});
    AnalysisResult silent;
    silent.duration = 3.0;
    // A fractional sample rate checks that the row keeps it unrounded.
    silent.sampleRate = 22050.5;
    silent.channelCount = 1;
    silent.truePeak = -kInf;
    silent.loudnessProfile = LoudnessProfile{};
    silent.signal = SignalReport{-kInf, 0, 3.0, 3.0, std::nullopt};
    silent.format = SourceFormat{"WAV", 32, true, true};
    silent.tempoSections = {{0.0, 3.0, 90.0}};
    c.push_back({"digital silence, tempo sections without a tempo", silent});
    AnalysisResult no_numbers = every_part();
    // NaN never compares equal, so this case is left out of the equality test and is checked only
    // through the texts built from it.
    no_numbers.tempo->bpm = std::numeric_limits<double>::quiet_NaN();
    no_numbers.loudness = kInf;
    no_numbers.loudnessProfile->rangeLow = -kInf;
    c.push_back({"figures that are not finite", no_numbers});
    return c;
}

LibraryFile row_of(const Case& c) {
    LibraryFile row;
    // The semicolon, comma and quotes in the path reach the table and tag-name builders, which
    // must treat them alike for both forms.
    row.path = "/music/Set; one/Track, \"1\".flac";
    row.state = FileState::analysed(c.reading);
    row.tempo_factor = c.tempo_factor;
    return row;
}

TEST(RowReading, KeepsAllButThePageOnlyParts) {
    // Size bounds on the stored forms, checked once before the per-case comparisons.
    EXPECT_LE(sizeof(RowReading), kRowReadingBytes);
    EXPECT_LE(sizeof(PackedReading), kPackedReadingBytes);
    for (const Case& c : cases()) {
        if (std::string(c.name) == "figures that are not finite") continue;  // NaN equals nothing
        const LibraryFile row = row_of(c);
        ASSERT_NE(row.state.reading(), nullptr) << c.name;
        // Both directions: whole() gives back the kept form, and a RowReading built from that form
        // equals the one FileState::analysed stored.
        EXPECT_EQ(row.state.reading()->whole(), kept_of(c.reading)) << c.name;
        EXPECT_EQ(*row.state.reading(), RowReading(kept_of(c.reading))) << c.name;
    }
}

TEST(RowReading, AnswersAsTheWholeReading) {
    const std::vector<TagOptions> tag_options = {
        {{TagWord::camelot, TagWord::key, TagWord::bpm}, 1, false},
        {{TagWord::bpm}, 0, true},
    };
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const LibraryFile row = row_of(c);
        // One record is built from the full reading and one from the row alone. The row is
        // analysed, so export_record_from_row must give a value.
        const ExportRecord whole = make_export_record(c.reading, row.path, c.tempo_factor);
        const std::optional<ExportRecord> kept = app::export_record_from_row(row);
        ASSERT_TRUE(kept.has_value());
        // Every column of the readings table, the Delivery column included, in both forms.
        for (const bool tabs : {false, true}) {
            EXPECT_EQ(build_readings_table({&*kept, 1}, tabs, default_delivery_spec()),
                      build_readings_table({&whole, 1}, tabs, default_delivery_spec()));
        }
        for (const TagOptions& options : tag_options)
            EXPECT_EQ(tag_file_name(row.path, *kept, options), tag_file_name(row.path, whole, options));
        // The table's cells and sorting.
        const AnalysisResult shown = row.state.reading()->whole();
        EXPECT_EQ(views::table_bpm_text(shown, c.tempo_factor), views::table_bpm_text(c.reading, c.tempo_factor));
        EXPECT_EQ(views::table_format_text(shown), views::table_format_text(c.reading));
        EXPECT_EQ(check_delivery(default_delivery_spec(), shown), check_delivery(default_delivery_spec(), c.reading));
        // A row with a format sorts as codec, a space and its bit depth, for example "FLAC 24" for
        // every_part. A row with no format sorts as "~".
        EXPECT_EQ(format_sort_text(row), c.reading.format ? c.reading.format->codec + " " +
                                                                std::to_string(c.reading.format->bitDepth.value_or(0))
                                                          : "~");
    }
}


// The one-file page shows what a row keeps, made whole again, until the whole reading arrives: its
// frames take the one made for that row and reading, and a row or reading that changed is made anew.
TEST(RowReading, IsMadeWholeOnceWhileTheRowAndItsReadingStayTheSame) {
    // Differs from every_part only in bpm, so a reading changed for the same row id must still be
    // noticed.
    AnalysisResult other = every_part();
    other.tempo->bpm = 90.0;
    struct Step {
        const char* name;
        std::uint64_t id;
        std::optional<AnalysisResult> reading;  // nothing: the row waits for its analysis
        bool made_anew;
    };
    const Step steps[] = {
        {"the first frame", 1, every_part(), true},
        {"the next frame", 1, every_part(), false},
        {"the row analysed again", 1, other, true},
        {"another row with the same reading", 2, other, true},
        {"that row's next frame", 2, other, false},
        {"a row still waiting", 3, std::nullopt, false},
        {"back to the row shown", 2, other, false},
    };
    // row_made_whole keeps what it made inside the library, so a library is built from fresh
    // channel ends.
    auto [job_tx, job_rx] = make_channel<AnalysisJob>();
    auto [result_tx, result_rx] = make_channel<LibraryMessage>();
    Library library(LibrarySetup{std::move(job_tx), std::move(result_rx), std::move(result_tx), nullptr, {}});
    // The address of the last result made whole. If it stays the same, the kept copy was handed
    // out again instead of being rebuilt.
    const AnalysisResult* last = nullptr;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        LibraryFile row;
        row.id = step.id;
        if (step.reading) row.state = FileState::analysed(*step.reading);
        const AnalysisResult* made = row_made_whole(library, row);
        if (!step.reading) {
            // A waiting row gets null and leaves last alone. So the following step, back on row 2,
            // expects the very same pointer: the waiting row did not displace what was kept.
            EXPECT_EQ(made, nullptr);
            continue;
        }
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(*made, row.state.reading()->whole());
        // Pointer identity decides whether the copy was rebuilt. Equal contents alone would not
        // tell.
        EXPECT_EQ(made != last, step.made_anew);
        last = made;
    }
}

// A copy of a row's reading shares the row's figures rather than copying them, and outlives the
// row: the export takes its rows' readings on the UI thread and reads them on a thread of its own
// while the list drops them (a row analysed again, removed, the list cleared).
TEST(RowReading, ACopyIsSharedAndOutlivesTheRowOnAnotherThread) {
    std::vector<LibraryFile> rows;
    for (const Case& c : cases()) rows.push_back(row_of(c));
    ExportRows taken;
    // add takes each row's reading, so taken holds one reading per case, in order.
    for (const LibraryFile& row : rows) taken.add(row);
    ASSERT_EQ(taken.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Sharing is by storage, not by value. A RowReading freshly built from the same figures
        // compares equal yet shares nothing.
        EXPECT_TRUE(taken.readings[i].shares_with(*rows[i].state.reading())) << i;
        EXPECT_FALSE(taken.readings[i].shares_with(RowReading(cases()[i].reading))) << i;
    }
    // The expected bytes are made while every row still holds its reading.
    const std::string want = export_file_bytes(taken);

    std::string made;
    // The export thread reads only taken. Meanwhile the main thread drops every row's reading and
    // then the rows themselves.
    std::thread exporting([&taken, &made] { made = export_file_bytes(taken); });
    for (LibraryFile& row : rows) row.state = FileState::queued();  // each releases its reading
    rows.clear();
    // made is written only by the export thread, so it is compared after the join.
    exporting.join();
    EXPECT_EQ(made, want);
    EXPECT_EQ(RowReading(), RowReading()) << "empty readings hold no figures and answer alike";
    // An empty reading answers its figures as absent instead of failing.
    EXPECT_EQ(RowReading().bpm(), std::nullopt);
}

}  // namespace
}  // namespace kestrune
