/*
 * Checks check_delivery, which judges an analysed file against a delivery target and returns a row
 * for each rule the target turns on. The loudness row is always present and always last. Each row
 * carries the value as shown, the requirement text, a key, a label and a status of pass, fail or
 * undetermined, the last when the reading lacks the data. Most cases start from a master that
 * passes the built-in target and change one field, so only one row moves. The failing rows are
 * then reduced to borrowed pointers and a one-line summary.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "model/delivery.hpp"

using namespace kestrune;

namespace {

// Non-finite readings and limits are fed in to pin down how they are shown and judged.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr auto kPass = DeliveryStatus::pass;
constexpr auto kFail = DeliveryStatus::fail;
constexpr auto kUndetermined = DeliveryStatus::undetermined;

// A 44.1 kHz 16-bit WAV master that meets the built-in target.
AnalysisResult good_master() {
    AnalysisResult r;
    r.duration = 200.0;
    r.sampleRate = 44100.0;
    r.channelCount = 2;
    r.truePeak = -1.3;
    r.loudness = -9.8;
    // The report gives 0.5 s of silence at the start, 1.0 s at the end and no clipping.
    r.signal = SignalReport{-1.5, 0, 0.5, 1.0, 0.8};
    // Fields read as format name, bit depth, floating-point flag and lossless flag, judging by how
    // the cases below show them.
    r.format = SourceFormat{"WAV", 16, false, true};
    return r;
}

// Returns a pointer into rows, valid only while rows lives. A null result means the target turned
// that rule off.
const DeliveryCheck* find_row(const std::vector<DeliveryCheck>& rows, std::string_view key) {
    for (const auto& row : rows) {
        if (row.key == key) return &row;
    }
    return nullptr;
}

}  // namespace

TEST(Delivery, BuiltInTargetJudgesAGoodMasterRowByRow) {
    // The built-in target sets no loudness window, so the loudness row has no requirement and is
    // undetermined. An undetermined row is not an issue, so the summary still reads Passes.
    const auto rows = check_delivery(default_delivery_spec(), good_master());
    const std::vector<DeliveryCheck> want = {
        {"44.1 kHz", "44.1 kHz or higher", "sampleRate", "Sample rate", kPass},
        {"WAV", "Lossless", "lossless", "Lossless", kPass},
        {"16-bit", "16 or 24-bit", "bitDepth", "Bit depth", kPass},
        {"\u22121.3 dBTP", "\u22121.0 dBTP or lower", "truePeak", "True peak", kPass},
        {"None", "None", "clipping", "Clipping", kPass},
        {"0.5 s", "2.0 s or less", "leadingSilence", "Silence at start", kPass},
        {"1.0 s", "5.0 s or less", "trailingSilence", "Silence at end", kPass},
        {"\u22129.8 LUFS", std::nullopt, "loudness", "Loudness", kUndetermined},
    };
    EXPECT_EQ(rows, want);
    EXPECT_EQ(default_delivery_spec().name, "Streaming master");
    EXPECT_EQ(delivery_issue_summary(rows), "Passes");
}

TEST(Delivery, EachRuleUnderTheBuiltInTarget) {
    using Change = void (*)(AnalysisResult&);
    struct Case {
        const char* why;
        Change change;
        std::string_view key;
        const char* actual;
        DeliveryStatus status;
    };
    const Case cases[] = {
        {"0.4 Hz below the minimum is within the margin", [](AnalysisResult& r) { r.sampleRate = 44099.6; },
         "sampleRate", "44.1 kHz", kPass},
        {"0.6 Hz below fails", [](AnalysisResult& r) { r.sampleRate = 44099.4; }, "sampleRate", "44.1 kHz", kFail},
        {"whole kHz without a decimal", [](AnalysisResult& r) { r.sampleRate = 48000; }, "sampleRate", "48 kHz",
         kPass},
        {"a lower rate", [](AnalysisResult& r) { r.sampleRate = 22050; }, "sampleRate", "22.1 kHz", kFail},
        {"a rate that is not a number fails", [](AnalysisResult& r) { r.sampleRate = kNaN; }, "sampleRate",
         "nan kHz", kFail},

        {"MP3 is lossy", [](AnalysisResult& r) { r.format = SourceFormat{"MP3", {}, false, false}; }, "lossless",
         "MP3, lossy", kFail},
        {"MP3 has no bit depth to judge once the lossless rule fails",
         [](AnalysisResult& r) { r.format = SourceFormat{"MP3", {}, false, false}; }, "bitDepth", "None (lossy)",
         kUndetermined},
        {"no format: lossless unknown", [](AnalysisResult& r) { r.format.reset(); }, "lossless", "Unknown",
         kUndetermined},
        {"no format: bit depth unknown", [](AnalysisResult& r) { r.format.reset(); }, "bitDepth", "Unknown",
         kUndetermined},
        {"lossless without a depth", [](AnalysisResult& r) { r.format = SourceFormat{"ALAC", {}, false, true}; },
         "bitDepth", "Unknown", kUndetermined},
        {"32-bit float is not allowed", [](AnalysisResult& r) { r.format = SourceFormat{"WAV", 32, true, true}; },
         "bitDepth", "32-bit float", kFail},
        {"24-bit is accepted", [](AnalysisResult& r) { r.format = SourceFormat{"FLAC", 24, false, true}; },
         "bitDepth", "24-bit", kPass},
        {"8-bit is not", [](AnalysisResult& r) { r.format = SourceFormat{"WAV", 8, false, true}; }, "bitDepth",
         "8-bit", kFail},

        {"-0.96 rounds to the ceiling", [](AnalysisResult& r) { r.truePeak = -0.96; }, "truePeak",
         "\u22121.0 dBTP", kPass},
        {"-0.94 rounds above it", [](AnalysisResult& r) { r.truePeak = -0.94; }, "truePeak", "\u22120.9 dBTP", kFail},
        {"silence has no peak", [](AnalysisResult& r) { r.truePeak = -kInf; }, "truePeak", "\u2212\u221E dBTP",
         kPass},
        {"a positive peak shows its plus sign", [](AnalysisResult& r) { r.truePeak = 0.3; }, "truePeak",
         "+0.3 dBTP", kFail},
        {"an infinite sample is over every ceiling", [](AnalysisResult& r) { r.truePeak = kInf; }, "truePeak",
         "+\u221E dBTP", kFail},

        {"one clipped run", [](AnalysisResult& r) { r.signal->clippedRuns = 1; }, "clipping", "1 place", kFail},
        {"seven clipped runs", [](AnalysisResult& r) { r.signal->clippedRuns = 7; }, "clipping", "7 places", kFail},
        {"no signal report: clipping", [](AnalysisResult& r) { r.signal.reset(); }, "clipping", "Unknown",
         kUndetermined},

        {"exactly the limit passes", [](AnalysisResult& r) { r.signal->leadingSilence = 2.0; }, "leadingSilence",
         "2.0 s", kPass},
        {"just over the limit fails unrounded", [](AnalysisResult& r) { r.signal->leadingSilence = 2.01; },
         "leadingSilence", "2.0 s", kFail},
        {"9.96 s shows one decimal", [](AnalysisResult& r) { r.signal->leadingSilence = 9.96; }, "leadingSilence",
         "10.0 s", kFail},
        {"12.3 s shows none", [](AnalysisResult& r) { r.signal->leadingSilence = 12.3; }, "leadingSilence", "12 s",
         kFail},
        {"a silence that is not a number fails", [](AnalysisResult& r) { r.signal->trailingSilence = kNaN; },
         "trailingSilence", "nan s", kFail},
        {"no signal report: leading", [](AnalysisResult& r) { r.signal.reset(); }, "leadingSilence", "Unknown",
         kUndetermined},
        {"no signal report: trailing", [](AnalysisResult& r) { r.signal.reset(); }, "trailingSilence", "Unknown",
         kUndetermined},

        {"silent file without a loudness window", [](AnalysisResult& r) { r.loudness.reset(); }, "loudness",
         "Silent", kUndetermined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AnalysisResult reading = good_master();
        c.change(reading);
        const auto rows = check_delivery(default_delivery_spec(), reading);
        // Missing data never drops a row: the row stays and is undetermined, so the count stays at
        // eight.
        ASSERT_EQ(rows.size(), 8u);
        const DeliveryCheck* row = find_row(rows, c.key);
        // Asserted before row is dereferenced below.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->actual, c.actual);
        EXPECT_EQ(row->status, c.status);
    }
}

// The requirement text follows which limits are set: both give a range, a minimum alone gives "or
// louder", a maximum alone gives "or quieter". Loudness is rounded to one decimal before the
// comparison, so -13.04 becomes -13.0 and meets a -13.0 maximum, while -12.94 becomes -12.9 and
// fails. Once any limit exists, a silent file fails rather than staying undetermined. A NaN
// loudness or limit shows as minus infinity and fails.
TEST(Delivery, LoudnessWindow) {
    struct Case {
        const char* why;
        std::optional<double> min, max, loudness;
        const char* required;
        const char* actual;
        DeliveryStatus status;
    };
    const Case cases[] = {
        {"inside a window", -16.0, -13.0, -14.0, "\u221216.0 to \u221213.0 LUFS", "\u221214.0 LUFS", kPass},
        {"rounds up onto the maximum", -16.0, -13.0, -13.04, "\u221216.0 to \u221213.0 LUFS", "\u221213.0 LUFS",
         kPass},
        {"rounds above the maximum", -16.0, -13.0, -12.94, "\u221216.0 to \u221213.0 LUFS", "\u221212.9 LUFS",
         kFail},
        {"too quiet for a minimum", -16.0, std::nullopt, -16.2, "\u221216.0 LUFS or louder", "\u221216.2 LUFS",
         kFail},
        {"quiet enough for a maximum", std::nullopt, -14.0, -14.04, "\u221214.0 LUFS or quieter",
         "\u221214.0 LUFS", kPass},
        {"a silent file fails any window", std::nullopt, -14.0, std::nullopt, "\u221214.0 LUFS or quieter",
         "Silent", kFail},
        {"a loudness that is not a number fails", -16.0, -13.0, kNaN, "\u221216.0 to \u221213.0 LUFS",
         "\u2212\u221E LUFS", kFail},
        {"a limit that is not a number fails", kNaN, std::nullopt, -14.0, "\u2212\u221E LUFS or louder",
         "\u221214.0 LUFS", kFail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        DeliverySpec spec = default_delivery_spec();
        spec.minLoudness = c.min;
        spec.maxLoudness = c.max;
        AnalysisResult reading = good_master();
        reading.loudness = c.loudness;
        const auto rows = check_delivery(spec, reading);
        // The loudness row is always last, so it is read from the back.
        const DeliveryCheck& row = rows.back();
        EXPECT_EQ(row.key, "loudness");
        EXPECT_EQ(row.required, c.required);
        EXPECT_EQ(row.actual, c.actual);
        EXPECT_EQ(row.status, c.status);
    }
}

TEST(Delivery, TargetsDecideWhichRowsAppear) {
    auto keys_of = [](const std::vector<DeliveryCheck>& rows) {
        std::vector<std::string_view> keys;
        for (const auto& r : rows) keys.push_back(r.key);
        return keys;
    };
    AnalysisResult float_wav = good_master();
    float_wav.format = SourceFormat{"WAV", 32, true, true};

    // Every rule off: only the loudness row, undetermined.
    const DeliverySpec open_target;
    EXPECT_EQ(keys_of(check_delivery(open_target, good_master())), std::vector<std::string_view>{"loudness"});

    // Any integer depth but no floats: the rule stays and fails only floating-point sources.
    DeliverySpec no_float;
    no_float.floatAllowed = false;
    const auto int_rows = check_delivery(no_float, good_master());
    ASSERT_EQ(keys_of(int_rows), (std::vector<std::string_view>{"bitDepth", "loudness"}));
    EXPECT_EQ(int_rows[0].required, "Any");
    EXPECT_EQ(int_rows[0].status, kPass);
    EXPECT_EQ(check_delivery(no_float, float_wav)[0].status, kFail);

    // Depths are listed ascending whatever order the target keeps them in.
    DeliverySpec float_ok;
    // Stored as 24, 16 but shown as 16 or 24-bit.
    float_ok.bitDepths = {24, 16};
    const auto float_rows = check_delivery(float_ok, float_wav);
    EXPECT_EQ(float_rows[0].required, "16 or 24-bit, float allowed");
    EXPECT_EQ(float_rows[0].status, kPass);

    // A lossy file is judged by the bit-depth rule only when lossless is not required.
    DeliverySpec lossy_ok = default_delivery_spec();
    lossy_ok.requireLossless = false;
    AnalysisResult mp3 = good_master();
    mp3.format = SourceFormat{"MP3", {}, false, false};
    const auto mp3_rows = check_delivery(lossy_ok, mp3);
    EXPECT_EQ(find_row(mp3_rows, "lossless"), nullptr);
    ASSERT_NE(find_row(mp3_rows, "bitDepth"), nullptr);
    EXPECT_EQ(find_row(mp3_rows, "bitDepth")->status, kPass);
}

TEST(Delivery, IssueSummary) {
    auto row = [](std::string_view label, DeliveryStatus s) { return DeliveryCheck{"", "", "", label, s}; };
    struct Case {
        const char* why;
        std::vector<DeliveryCheck> checks;
        std::vector<std::size_t> want_failing;  // positions in `checks`
        const char* want;
    };
    // Only failing rows count, listed by label in row order, with issue in the singular for one.
    const Case cases[] = {
        {"no rows", {}, {}, "Passes"},
        {"undetermined rows are not issues",
         {row("Clipping", kUndetermined), row("Loudness", kUndetermined)},
         {},
         "Passes"},
        {"one issue", {row("Sample rate", kFail), row("Loudness", kUndetermined)}, {0}, "1 issue: Sample rate"},
        {"two issues in check order",
         {row("True peak", kFail), row("Clipping", kPass), row("Silence at start", kFail)},
         {0, 2},
         "2 issues: True peak, Silence at start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<const DeliveryCheck*> want_rows;
        // Pointers into c.checks, so comparing addresses proves the function hands back the
        // original rows, not copies.
        for (std::size_t i : c.want_failing) want_rows.push_back(&c.checks[i]);
        EXPECT_EQ(collect_failing_checks(c.checks), want_rows) << "the rows themselves, borrowed, in order";
        EXPECT_EQ(delivery_issue_summary(c.checks), c.want);
    }

    // End to end: a hot, clipped MP3 that starts late.
    AnalysisResult r = good_master();
    r.format = SourceFormat{"MP3", {}, false, false};
    r.truePeak = 0.4;
    r.signal->clippedRuns = 3;
    r.signal->leadingSilence = 3.0;
    EXPECT_EQ(delivery_issue_summary(check_delivery(default_delivery_spec(), r)),
              "4 issues: Lossless, True peak, Clipping, Silence at start");
}
