// Snapshot mode: its command line and environment, the benchmark's lines, the icon sheet's layout,
// and whole runs drawn into PNG files compared with committed golden images
// (KESTRUNE_UPDATE_GOLDEN=1 rewrites them; each was looked at before it was committed).
#include "platform/snapshot/snapshot.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "render/render_fixture.hpp"
#include "support/app_builder.hpp"

namespace kestrune::platform::snapshot {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Sets an environment variable for one scope, or unsets it.
class ScopedEnv {
   public:
    // Saves any current value before changing it, so the destructor can put it back. A null value
    // removes the variable for the scope.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Restores the state found at construction: the old value if there was one, otherwise the
    // variable is removed again even if the scope had set it.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

   private:
    // Kept as a pointer, not a copy, so the name passed in must outlive this object; the string
    // literals used here do.
    const char* name_;
    // Empty when the variable was unset on entry, which is not the same as being set to an empty
    // string.
    std::optional<std::string> old_;
};

// Pins how parse_snapshot_args reads its positions: the output path first, then scene, theme and
// size, and every further argument as a path to load.
TEST(SnapshotArgs, PositionsAndTheirFallbacks) {
    struct Case {
        const char* name;
        Args args;
        std::string scene;
        bool compact, dark;
        float w, h;
        std::size_t paths;
    };
    // The cases show the fallbacks. Only the exact word "light" selects the light theme.
    // "-compact" is stripped only as a trailing suffix. A size must be two numbers joined by a
    // lowercase x with no spaces, otherwise 1100x720 is kept; for example "1280x800x2" falls back
    // because it has three parts.
    const Case cases[] = {
        {"an output path alone", {"out.png"}, "detail", false, true, 1100, 720, 0},
        {"compact suffix", {"o.png", "detail-compact"}, "detail", true, true, 1100, 720, 0},
        {"the suffix alone leaves an empty scene", {"o.png", "-compact"}, "", true, true, 1100, 720, 0},
        {"suffix only at the end", {"o.png", "compact-table"}, "compact-table", false, true, 1100, 720, 0},
        {"exactly light", {"o.png", "table", "light"}, "table", false, false, 1100, 720, 0},
        {"Light is dark", {"o.png", "table", "Light"}, "table", false, true, 1100, 720, 0},
        {"a size", {"o.png", "detail", "dark", "1280x800"}, "detail", false, true, 1280, 800, 0},
        {"spaces fall back", {"o.png", "detail", "dark", "1280 x 800"}, "detail", false, true, 1100, 720, 0},
        {"capital X falls back",
         {"o.png", "detail", "dark", "1280X800"},
         "detail",
         false,
         true,
         1100,
         720,
         0},
        {"three parts fall back",
         {"o.png", "detail", "dark", "1280x800x2"},
         "detail",
         false,
         true,
         1100,
         720,
         0},
        {"paths from the fifth on",
         {"o.png", "detail", "dark", "1x1", "a.wav", "b"},
         "detail",
         false,
         true,
         1,
         1,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = parse_snapshot_args(c.args);
        ASSERT_TRUE(a.has_value());
        // The output path is always the first argument, as given.
        EXPECT_EQ(a->output, fs::path(c.args[0]));
        EXPECT_EQ(a->scene, c.scene);
        EXPECT_EQ(a->compact, c.compact);
        EXPECT_EQ(a->dark, c.dark);
        EXPECT_EQ(a->width, c.w);
        EXPECT_EQ(a->height, c.h);
        EXPECT_EQ(a->paths.size(), c.paths);
    }
    // With no arguments there is no output path, so parsing yields no value rather than defaults.
    EXPECT_FALSE(parse_snapshot_args(Args{}).has_value());
}

// snapshot_dpi maps a scale to 96 per unit: "2" gives 192 and "0.5" gives 48, and surrounding
// spaces are accepted. Values outside 0.5 to 4 (such as 0.4 or 5), NaN, text and an unset variable
// all give 144.
TEST(SnapshotArgs, EnvironmentValues) {
    struct Dpi {
        const char* scale;
        float dpi;
    };
    for (const Dpi& d : std::initializer_list<Dpi>{{nullptr, 144},
                                                   {"1", 96},
                                                   {" 2 ", 192},
                                                   {"0.5", 48},
                                                   {"4", 384},
                                                   {"0.4", 144},
                                                   {"5", 144},
                                                   {"nan", 144},
                                                   {"x", 144}}) {
        SCOPED_TRACE(d.scale ? d.scale : "unset");
        EXPECT_EQ(snapshot_dpi(d.scale), d.dpi);
    }
    struct Count {
        const char* value;
        std::optional<std::uint64_t> n;
    };
    // parse_bench_count accepts an unsigned 64-bit count with an optional leading plus. The
    // largest uint64 parses and one more overflows to no value. A leading space, a minus, a bare
    // plus, an empty text or an unset variable give no value either.
    for (const Count& c : std::initializer_list<Count>{{"0", 0},
                                                       {"+5", 5},
                                                       {"18446744073709551615", 18446744073709551615ull},
                                                       {"18446744073709551616", std::nullopt},
                                                       {" 5", std::nullopt},
                                                       {"-5", std::nullopt},
                                                       {"", std::nullopt},
                                                       {"+", std::nullopt},
                                                       {nullptr, std::nullopt}}) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        EXPECT_EQ(parse_bench_count(c.value), c.n);
    }
    // parse_hover reads two numbers separated by a comma and tolerates spaces around each; a
    // missing second number gives no value.
    EXPECT_EQ(parse_hover(" 120 , 40.5"), (HoverPoint{120, 40.5f}));
    EXPECT_FALSE(parse_hover("120").has_value());
    EXPECT_FALSE(parse_hover("120,").has_value());
}

// timing_stats_line formats the average, median, 95th percentile and maximum of one field. In the
// cases, 9 samples drop none, 10 drop the first and 25 drop the first two. Of the m sorted values
// that remain, the median is at index m/2 and the p95 at index 8 of 9 and 21 of 23.
TEST(SnapshotBenchmark, StatisticsLines) {
    // Build is set to a quarter and draw to half of each total, so one list of totals checks all
    // three fields. For 24.6912, draw is 12.3456 and prints as 12.35.
    const auto samples = [](std::initializer_list<double> totals) {
        std::vector<FrameTiming> v;
        for (double t : totals) v.push_back({t / 4, t / 2, t});
        return v;
    };
    struct Case {
        const char* name;
        std::vector<FrameTiming> samples;
        TimingField field;
        const char* label;
        std::string want;
    };
    const Case cases[] = {
        {"9 samples: none dropped, median index 4, p95 index 8", samples({9, 1, 8, 2, 7, 3, 6, 4, 5}),
         TimingField::total, "total", " total: avg   5.00 ms  median   5.00  p95   9.00  max   9.00\n"},
        {"10 samples: the first is dropped", samples({100, 1, 2, 3, 4, 5, 6, 7, 8, 9}), TimingField::total,
         "total", " total: avg   5.00 ms  median   5.00  p95   9.00  max   9.00\n"},
        {"one sample is every statistic; draw gets two spaces", samples({24.6912}), TimingField::draw, "draw",
         "  draw: avg  12.35 ms  median  12.35  p95  12.35  max  12.35\n"},
        {"a wide number pushes its field", samples({4938}), TimingField::build, "build",
         " build: avg 1234.50 ms  median 1234.50  p95 1234.50  max 1234.50\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timing_stats_line(c.samples, c.label, c.field), c.want);
    }
    // 25 samples: two dropped, m = 23, median index 11 and p95 index 21 of the sorted rest.
    std::vector<FrameTiming> many;
    // The first two totals are 1000 so that, were they kept, the average and maximum would jump.
    // The remaining 23 totals are 0 to 22, giving an average of 11 and a maximum of 22.
    for (int i = 0; i < 25; ++i) many.push_back({0, 0, i < 2 ? 1000.0 : static_cast<double>(i - 2)});
    EXPECT_EQ(timing_stats_line(many, "total", TimingField::total),
              " total: avg  11.00 ms  median  11.00  p95  21.00  max  22.00\n");
    // An opening counts every frame, its long first one too, and names its worst.
    const auto opening = samples({90, 8, 9, 30, 7, 6, 5, 6, 7, 8});
    // The trailing true keeps the opening's first frame. The ten totals sum to 176, giving 17.60;
    // sorted, the median at index 5 is 8 and the p95 at index 9 is 90.
    EXPECT_EQ(timing_stats_line(opening, "total", TimingField::total, true),
              " total: avg  17.60 ms  median   8.00  p95  90.00  max  90.00\n");
    // worst_frame_line reports the largest total, its 1-based position and the first frame's
    // total. With ties, as in 5, 40, 40, the earlier frame (2) is named.
    EXPECT_EQ(worst_frame_line(opening), " worst:  90.00 ms  frame 1 of 10  first  90.00\n");
    EXPECT_EQ(worst_frame_line(samples({5, 40, 40})), " worst:  40.00 ms  frame 2 of 3  first   5.00\n");
    // The same opening by the drawing thread's own clock and the wall clock: every frame, in order.
    std::vector<FrameTiming> clocks = samples({30, 20, 10});
    // Only the own and wall fields are overridden, so the two clock lines are checked apart from
    // the build, draw and total values the helper set.
    clocks[0].own = 4, clocks[1].own = 12.34, clocks[2].own = 5;
    clocks[0].wall = 6, clocks[1].wall = 6, clocks[2].wall = 3;
    // clock_line gives the worst value and its 1-based frame, and the median of every frame
    // (sorted 4, 5, 12.34, so 5.00). It then lists each value with one decimal, so 12.34 is
    // printed as 12.3.
    EXPECT_EQ(clock_line(clocks, "own", TimingField::own),
              "   own: worst  12.34 ms  frame 2  median   5.00  each: 4.0 12.3 5.0\n");
    // Ties go to the first frame: both 6s tie and frame 1 is named. Sorted, 3, 6, 6 has a median
    // of 6.
    EXPECT_EQ(clock_line(clocks, "wall", TimingField::wall),
              "  wall: worst   6.00 ms  frame 1  median   6.00  each: 6.0 6.0 3.0\n");
    // With every frame kept, the own average is 21.34 / 3 = 7.113, printed as 7.11.
    EXPECT_EQ(timing_stats_line(clocks, "own", TimingField::own, true),
              "   own: avg   7.11 ms  median   5.00  p95  12.34  max  12.34\n");
}

// chosen_icons with no list gives every icon. Otherwise it keeps only exact name matches, so "
// PLAY" and empty items are skipped. The result follows the icon table's order, not the listed
// order.
TEST(SnapshotIconSheet, ChosenIconsAndSheetSize) {
    EXPECT_EQ(chosen_icons(nullptr).size(), ui::kIconCount);
    EXPECT_EQ(chosen_icons("play,,pause, PLAY"), (std::vector<ui::Icon>{ui::Icon::pause, ui::Icon::play}))
        << "table order; names are exact";
    EXPECT_TRUE(chosen_icons(" , ,").empty());

    const ui::Palette p = ui::build_palette(false);
    // Counts group headings by their "On the base" text, one per group of icons on the sheet.
    const auto groups = [](const IconSheet& s) {
        std::size_t n = 0;
        for (const auto& c : s.list)
            if (const auto* t = std::get_if<ui::DrawCommand::Text>(&c.value); t && t->text == "On the base")
                ++n;
        return n;
    };
    struct Case {
        const char* name;
        std::size_t icons;
        float w, h;
        float want_w, want_h;
        std::size_t want_groups;
    };
    // The heights fit 38 per row plus 112, with icons split evenly over groups: 48 icons in 2
    // groups is 24 rows, and 38 * 24 + 112 = 1024; 3 groups of 16 give 720. A width too narrow for
    // one group grows to 562. With no icons, the height of 100 asked for becomes 150.
    const Case cases[] = {
        {"defaults: 2 groups of 24", 48, 1100, 720, 1100, 1024, 2},
        {"no icon: no group", 0, 1100, 100, 1100, 150, 0},
        {"narrow: one group, 562 wide", 48, 500, 720, 562, 38 * 48 + 112, 1},
        {"wider: three groups", 48, 1638, 720, 1638, 720, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case takes a prefix of the full table order, so a count of 0 passes an empty span.
        const std::vector<ui::Icon> all = chosen_icons(nullptr);
        const IconSheet s = build_icon_sheet(p, c.w, c.h, std::span(all).first(c.icons));
        EXPECT_EQ(s.width, c.want_w);
        EXPECT_EQ(s.height, c.want_h);
        EXPECT_EQ(groups(s), c.want_groups);
        ASSERT_FALSE(s.list.empty());
        // The sheet always begins with a caption counting the icons drawn, even when there are
        // none.
        EXPECT_EQ(std::get<ui::DrawCommand::Text>(s.list[0].value).text,
                  std::to_string(c.icons) + " symbols from icons/");
    }
}

// Without arguments, snapshot_main writes one error line to stderr and returns exit status 1.
TEST(SnapshotRun, MissingOutputPathFails) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(snapshot_main(Args{}), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "snapshot failed: --snapshot needs an output path\n");
}

// A scene drawn at scale 1 into a temporary PNG, compared with its golden image.
void expect_scene_matches_golden(const std::string& golden_name, Args args) {
    SCOPED_TRACE(golden_name);
    // The process id in the name keeps concurrent test processes from sharing one temporary file.
    const fs::path out = fs::temp_directory_path() /
                         ("kestrune-snap-" + std::to_string(::getpid()) + "-" + golden_name + ".png");
    // Prepended because the output path is always the first position.
    args.insert(args.begin(), out.string());
    // Scale 1 gives 96 dpi. Removing KESTRUNE_BENCH makes the run draw without timing lines. Both
    // variables are restored when the function returns.
    const ScopedEnv scale("KESTRUNE_SNAPSHOT_SCALE", "1");
    const ScopedEnv no_bench("KESTRUNE_BENCH", nullptr);
    const auto result = run_snapshot(args);
    ASSERT_TRUE(result.ok()) << result.error();
    const fs::path golden = fs::path(KESTRUNE_SOURCE_DIR) / "tests/snapshot/golden" / (golden_name + ".png");
    // When updating, the fresh image is copied over the golden one first, so the comparison below
    // checks it against itself. The golden folder is created if absent.
    if (std::getenv("KESTRUNE_UPDATE_GOLDEN")) {
        fs::create_directories(golden.parent_path());
        fs::copy_file(out, golden, fs::copy_options::overwrite_existing);
    }
    // The PNG is decoded before the file is removed; the comparison works on the decoded surface.
    render::SurfacePtr image = render::testing::read_png(out);
    fs::remove(out);
    render::testing::expect_same_as_golden(image.get(), golden);
}

TEST(SnapshotRun, ScenesMatchTheirGoldenImages) {
    // song and short_song are generated audio files, shared by the scenes that load tracks.
    const auto& f = testing::synthesised_files();
    const std::string song = f.song.string(), loop = f.short_song.string();
    expect_scene_matches_golden("empty-dark", {"empty"});
    expect_scene_matches_golden("icons-light", {"icons", "light"});
    expect_scene_matches_golden("detail-light", {"detail", "light", "1100x720", song});
    expect_scene_matches_golden("table-dark-compact", {"table-compact", "dark", "1100x720", song, loop});
    expect_scene_matches_golden("tag-light", {"tag", "light", "1100x720", song, loop});
    // Two presses of the right arrow after the tour opens: its third page.
    expect_scene_matches_golden("tour2-light", {"tour2", "light", "900x600", loop});
}

// KESTRUNE_BENCH is "+12", which parse_bench_count accepts, so the run times 12 frames. It writes
// its summary to stderr and must still write the PNG.
TEST(SnapshotRun, BenchmarkWritesItsLinesAndStillThePicture) {
    const fs::path out =
        fs::temp_directory_path() / ("kestrune-bench-" + std::to_string(::getpid()) + ".png");
    const ScopedEnv scale("KESTRUNE_SNAPSHOT_SCALE", "1");
    const ScopedEnv bench("KESTRUNE_BENCH", "+12");
    ::testing::internal::CaptureStderr();
    const auto result = run_snapshot(Args{out.string(), "empty-compact"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(fs::exists(out));
    fs::remove(out);
    // The first line, then one line per figure whose numbers, written back in the line's own format,
    // give the line again: two decimals, fields of at least 6, "ms" after the average only.
    std::vector<std::string> lines;
    // Each line keeps its line feed so it can be compared whole with the snprintf result below.
    for (std::size_t at = 0; at < err.size();) {
        const std::size_t end = err.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
        lines.push_back(err.substr(at, end - at + 1));
        at = end + 1;
    }
    // One heading line plus one line per label.
    ASSERT_EQ(lines.size(), 6u) << err;
    const std::string head = " commands, 12 frames of empty-compact\n";
    ASSERT_TRUE(lines[0].ends_with(head)) << lines[0];
    // Whatever precedes the heading must be the command count, in plain digits.
    const std::string count = lines[0].substr(0, lines[0].size() - head.size());
    EXPECT_TRUE(!count.empty() && count.find_first_not_of("0123456789") == std::string::npos) << lines[0];
    // Labels are right-aligned to six characters, so the colon and numbers start at offset 6 of
    // each line.
    const char* labels[] = {" build", "  draw", " total", "   own", "  wall"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(labels[i]);
        double avg = -1, median = -1, p95 = -1, max = -1;
        const std::string& line = lines[static_cast<std::size_t>(i) + 1];
        // sscanf ignores field widths, so only reprinting with %6.2f and comparing shows that the
        // line uses exactly that format.
        ASSERT_EQ(std::sscanf(line.c_str() + 6, ": avg %lf ms  median %lf  p95 %lf  max %lf", &avg, &median,
                              &p95, &max),
                  4)
            << line;
        char again[160];
        std::snprintf(again, sizeof again, "%s: avg %6.2f ms  median %6.2f  p95 %6.2f  max %6.2f\n",
                      labels[i], avg, median, p95, max);
        EXPECT_EQ(line, again);
        // Only ordering is checked, since the timings vary from run to run.
        EXPECT_LE(median, max);
        EXPECT_LE(p95, max);
    }
}

}  // namespace
}  // namespace kestrune::platform::snapshot
