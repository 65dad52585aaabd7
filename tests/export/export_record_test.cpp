/*
 * Checks that make_export_record copies the path and scales only the tempo's bpm by the factor.
 * When the factor is not 1, the analysed bpm becomes the alternative, marked as half time or
 * double time. Confidence, first beat and tempo sections pass through as they are. A result
 * without a tempo comes back unchanged.
 */
#include <gtest/gtest.h>

#include "model/export_record.hpp"

using namespace kestrune;

TEST(ExportRecord, TempoFactorScalesTheTempoOnly) {
    AnalysisResult reading;
    // The base reading has an analysed alternative of 60 at half time. Only the factor-1 case
    // expects it to survive.
    reading.tempo = TempoReading{120.0, {ConfidenceLevel::high, 7, 8}, 60.0, TempoRelation::halfTime, 0.25};
    // The sections are compared unscaled in every case, so a factor must never reach them.
    reading.tempoSections = {{0, 60, 120.0}, {60, 120, 121.5}};
    struct Case {
        const char* why;
        double bpm, factor;
        double want_bpm;
        std::optional<double> want_alt;
        std::optional<TempoRelation> want_rel;
    };
    const Case cases[] = {
        {"double time shows the analysed bpm as half time", 120.0, 2.0, 240.0, 120.0, TempoRelation::halfTime},
        {"half time shows it as double time", 120.0, 0.5, 60.0, 120.0, TempoRelation::doubleTime},
        {"the product is rounded to hundredths", 123.456, 2.0, 246.91, 123.456, TempoRelation::halfTime},
        {"factor 1 keeps the analysed alternative", 120.0, 1.0, 120.0, 60.0, TempoRelation::halfTime},
    };
    // Each case copies the base reading, so the bpm set for one case does not carry into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AnalysisResult r = reading;
        r.tempo->bpm = c.bpm;
        // Worked example: 123.456 × 2 = 246.912, rounded to 246.91. The alternative keeps the
        // unrounded 123.456.
        const ExportRecord rec = make_export_record(r, "/music/a.wav", c.factor);
        ASSERT_TRUE(rec.result.tempo);
        EXPECT_EQ(rec.result.tempo->bpm, c.want_bpm);
        EXPECT_EQ(rec.result.tempo->alternative, c.want_alt);
        EXPECT_EQ(rec.result.tempo->alternativeRelation, c.want_rel);
        EXPECT_EQ(rec.result.tempo->confidence, reading.tempo->confidence);
        EXPECT_EQ(rec.result.tempo->firstBeat, reading.tempo->firstBeat);
        EXPECT_EQ(rec.result.tempoSections, reading.tempoSections);
        EXPECT_EQ(rec.path, "/music/a.wav");
    }

    // With no tempo the factor has nothing to scale, and the whole result must compare equal to
    // the input.
    AnalysisResult no_tempo;
    EXPECT_EQ(make_export_record(no_tempo, "/x", 2.0).result, no_tempo);
}
