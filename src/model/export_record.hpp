#pragma once
// The per-file record that the readings table, the clipboard text and the file-name tagger work
// from, and the options of one tagging run.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/records.hpp"
#include "model/tempo_factor.hpp"

namespace kestrune {

// One analysed file: its readings with the row's tempo factor already applied, and its path
// (bytes, as the file list holds it).
struct ExportRecord {
    AnalysisResult result;
    std::filesystem::path path;
    // The factor applied (0.5, 1 or 2): the tagger knows its own old tags at every factor by it.
    double tempo_factor = 1.0;
    bool operator==(const ExportRecord&) const = default;
};

// The tempo as the user reads it at `tempo_factor` (0.5, 1 or 2): at any factor other than exactly
// 1 the bpm becomes bpm x factor rounded to hundredths (halves away from zero), the analysed bpm
// becomes the alternative, and the relation says how the analysed bpm relates to the shown one
// (half time when the factor is above 1, double time otherwise). Confidence and first beat stay.
inline TempoReading tempo_at_factor(const TempoReading& tempo, double tempo_factor) {
    if (tempo_factor == 1.0) return tempo;
    TempoReading scaled = tempo;
    scaled.bpm = bpm_at_factor(tempo.bpm, tempo_factor);
    scaled.alternative = tempo.bpm;
    scaled.alternativeRelation = tempo_factor > 1.0 ? TempoRelation::halfTime : TempoRelation::doubleTime;
    return scaled;
}

// The record of a file with readings. Only the tempo reading is scaled; the tempo sections keep
// their analysed values.
inline ExportRecord make_export_record(const AnalysisResult& reading, const std::filesystem::path& path,
                                       double tempo_factor) {
    ExportRecord record{reading, path, tempo_factor};
    if (record.result.tempo) record.result.tempo = tempo_at_factor(*record.result.tempo, tempo_factor);
    return record;
}

// The words a tagging run may add to a file name; the code is the settings' order.
enum class TagWord : std::uint8_t { camelot = 0, key = 1, bpm = 2 };

struct TagOptions {
    std::vector<TagWord> words;  // the enabled words, in the order camelot, key, bpm
    std::uint8_t suffix = 1;     // 1: "Song [8A 128]"; any other value: "8A 128 - Song"
    bool decimals = false;       // the bpm with two decimals ("128.00") instead of whole
    bool operator==(const TagOptions&) const = default;
};

}  // namespace kestrune
