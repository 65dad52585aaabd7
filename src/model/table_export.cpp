// The readings table as CSV for export or tab-separated text for the clipboard.
#include "model/table_export.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "engine/key_names.hpp"
#include "base/natural_order.hpp"
#include "base/numeric.hpp"

namespace kestrune {
namespace {

constexpr std::array<std::string_view, 26> kHeader = {
    "File",
    "Key",
    "Camelot",
    "BPM",
    "Key confidence",
    "Tempo confidence",
    "Tuning (cents)",
    "Loudness (LUFS)",
    "True peak (dBTP)",
    "Length",
    "Tempo changes",
    "Key changes",
    "Loudness range (LU)",
    "Short-term max (LUFS)",
    "Momentary max (LUFS)",
    "PLR (dB)",
    "Sample peak (dBFS)",
    "Format",
    "Sample rate (Hz)",
    "Channels",
    "Clipping",
    "Silence at start (s)",
    "Silence at end (s)",
    "Stereo correlation",
    "Delivery",
    "Path",
};

constexpr std::string_view kEnDash = "\u2013";

// Plain decimal text rounded to nearest from the stored value (ties to even), ASCII minus, no
// exponent; empty for an absent or non-finite value.
std::string number(std::optional<double> value, int decimals) {
    if (!value || !std::isfinite(*value)) return {};
    return fixed_text(*value, decimals);
}

std::string_view confidence_text(ConfidenceLevel level) {
    switch (level) {
        case ConfidenceLevel::unsure: return "Unsure";
        case ConfidenceLevel::medium: return "Medium";
        case ConfidenceLevel::high: return "High";
    }
    return "Unsure";
}

std::string span_text(double start_s, double end_s) {
    std::string text = time_text(start_s);
    text += kEnDash;
    text += time_text(end_s);
    return text;
}

std::string tempo_changes(const std::vector<TempoSection>& sections) {
    std::string cell;
    for (const auto& s : sections) {
        if (!cell.empty()) cell += "; ";
        cell += number(s.bpm, 2);
        cell += ' ';
        cell += span_text(s.start, s.end);
    }
    return cell;
}

std::string key_changes(const std::vector<KeySection>& sections) {
    std::string cell;
    for (const auto& s : sections) {
        if (!cell.empty()) cell += "; ";
        cell += fmt_camelot_code(camelot_code(s.key));
        cell += ' ';
        cell += span_text(s.start, s.end);
    }
    return cell;
}

std::string format_cell(const SourceFormat& format) {
    const std::string short_text = source_format_text(format);
    // A lossless source without a known depth has the codec as its short text; write it once.
    if (short_text == format.codec) return format.codec;
    return format.codec + " " + short_text;
}

// The final component of the path; a path ending in a separator, "." or ".." names no file.
std::string file_cell(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    if (name == "." || name == "..") return {};
    return utf8_lossy(name);
}

std::array<std::string, 26> record_row(const ExportRecord& record,
                                       const std::optional<DeliverySpec>& target) {
    const AnalysisResult& r = record.result;
    const auto& key = r.key;
    const auto& tempo = r.tempo;
    const auto& profile = r.loudnessProfile;
    const auto& signal = r.signal;
    const bool peak_finite = std::isfinite(r.truePeak);

    std::array<std::string, 26> row;
    row[0] = file_cell(record.path);
    if (key) {
        row[1] = long_key_text(key->key);
        row[2] = fmt_camelot_code(camelot_code(key->key));
        row[4] = confidence_text(key->confidence.level);
        row[11] = key_changes(key->sections);
    }
    if (tempo) {
        row[3] = number(tempo->bpm, 2);
        row[5] = confidence_text(tempo->confidence.level);
    }
    // Tuning is measured against the key's tones; a file without a key has none to report.
    if (key) row[6] = number(r.tuningCents, 0);
    row[7] = number(r.loudness, 1);
    if (peak_finite) row[8] = number(r.truePeak, 1);
    row[9] = duration_text(r.duration);
    row[10] = tempo_changes(r.tempoSections);
    if (profile) {
        if (profile->rangeLow && profile->rangeHigh)
            row[12] = number(*profile->rangeHigh - *profile->rangeLow, 1);
        row[13] = number(profile->shortTermMax, 1);
        row[14] = number(profile->momentaryMax, 1);
    }
    if (peak_finite && r.loudness) row[15] = number(r.truePeak - *r.loudness, 1);
    if (signal) {
        row[16] = number(signal->samplePeak, 1);
        row[20] = std::to_string(signal->clippedRuns);
        row[21] = number(signal->leadingSilence, 2);
        row[22] = number(signal->trailingSilence, 2);
        row[23] = number(signal->correlation, 2);
    }
    if (r.format) row[17] = format_cell(*r.format);
    row[18] = number(r.sampleRate, 0);
    row[19] = std::to_string(r.channelCount);
    if (target) row[24] = delivery_issue_summary(check_delivery(*target, r));
    row[25] = utf8_lossy(record.path.native());
    return row;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Whether the whole text reads as a floating-point number: an optional sign, then digits with an
// optional point (at least one digit) and an optional exponent, or inf, infinity or nan in any case.
bool is_number_text(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::string_view rest = s.substr(i);
    if (iequals_ascii(rest, "inf") || iequals_ascii(rest, "infinity") || iequals_ascii(rest, "nan"))
        return true;
    auto digits = [&] {
        std::size_t n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
        return n;
    };
    std::size_t mantissa = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

bool is_formula_start(char c) { return c == '=' || c == '+' || c == '-' || c == '@'; }

// A spreadsheet runs a cell starting with one of these as a formula, also behind leading spaces
// (some trim them on import), or (TAB, CR, LF) trims its way to one; a plain number is left alone
// so negative readings stay numbers.
bool needs_formula_guard(std::string_view cell) {
    if (cell.empty()) return false;
    const std::size_t first = cell.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return cell[0] != ' ';
    const std::string_view rest = cell.substr(first);
    if (is_formula_start(rest[0])) return !is_number_text(rest);
    return cell[0] == '\t' || cell[0] == '\r' || cell[0] == '\n';
}

// The cell with its formula guards: an apostrophe in front when it starts as a formula. Tab mode
// (the clipboard) quotes nothing, so a reader that splits on semicolons (a spreadsheet's import
// offers them beside TAB) would start a cell after one: there a formula character after a semicolon
// (behind spaces) gets an apostrophe too, unless the piece is a plain number. Comma mode quotes every
// cell that holds a separator a spreadsheet's import offers, and a quoted cell is never split, so
// nothing inside it is touched and a path reads back as it is.
std::string guarded(std::string_view cell, bool tab_separated) {
    std::string text;
    text.reserve(cell.size() + 1);
    if (needs_formula_guard(cell)) text += '\'';
    if (!tab_separated) {
        text += cell;
        return text;
    }
    for (std::size_t i = 0; i < cell.size(); ++i) {
        text += cell[i];
        if (cell[i] != ';') continue;
        std::size_t at = i + 1;
        while (at < cell.size() && cell[at] == ' ') ++at;
        if (at == cell.size() || !is_formula_start(cell[at])) continue;
        const std::size_t end = std::min(cell.find(';', at), cell.size());
        if (is_number_text(cell.substr(at, end - at))) continue;
        text.append(cell.substr(i + 1, at - i - 1));
        text += '\'';
        i = at - 1;
    }
    return text;
}

// Whether a spreadsheet's import could split the cell where a formula character follows: after a
// space, which its import offers as a separator too. Such a cell is quoted and so stays whole.
bool formula_after_space(std::string_view text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == ' ' && is_formula_start(text[i + 1])) return true;
    return false;
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void append_cell(std::string& out, std::string_view cell, bool tab_separated) {
    std::string text = guarded(cell, tab_separated);
    if (tab_separated) {
        // No separator of cells or rows may come from a name: a CR starts a row as surely as a LF.
        for (char& c : text) {
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        }
        // A cell opening with a double quote is read as a quoted one that runs on over the
        // following cells; quoted in full, it reads back as it is.
        if (!text.empty() && text[0] == '"') {
            append_quoted(out, text);
        } else {
            out += text;
        }
        return;
    }
    // Semicolon and TAB are quoted too, and a formula character after a space: a spreadsheet's import
    // may split on them beside the comma, while a quoted cell stays whole for it (no formula starts
    // inside) and reads the same for a reader of commas alone.
    if (text.find_first_of(",\"\r\n;\t") == std::string::npos && !formula_after_space(text)) {
        out += text;
        return;
    }
    append_quoted(out, text);
}

template <class Row>
void append_row(std::string& out, const Row& cells, bool tab_separated) {
    bool first = true;
    for (const auto& cell : cells) {
        if (!first) out += tab_separated ? '\t' : ',';
        first = false;
        append_cell(out, cell, tab_separated);
    }
    out += "\r\n";
}

}  // namespace

std::string time_text(double seconds) {
    // NaN and negative values saturate to 0.
    const std::uint64_t s = saturating_u64(round_half_away(seconds));
    const std::uint64_t sec = s % 60;
    const std::uint64_t min = s / 60;
    std::string text;
    auto two = [&](std::uint64_t v) {
        if (v < 10) text += '0';
        text += std::to_string(v);
    };
    if (s <= 3599) {
        text = std::to_string(min);
        text += ':';
        two(sec);
    } else {
        text = std::to_string(s / 3600);
        text += ':';
        two(min % 60);
        text += ':';
        two(sec);
    }
    return text;
}

std::string duration_text(double seconds) {
    // NaN and negative values saturate to 0.
    const std::uint64_t s = saturating_u64(round_half_away(seconds));
    std::string text = std::to_string(s / 3600);
    for (const std::uint64_t part : {s / 60 % 60, s % 60}) {
        text += part < 10 ? ":0" : ":";
        text += std::to_string(part);
    }
    // The fraction makes a spreadsheet read a duration ([hh]:mm:ss.00) where "0:03:45" reads as a
    // time of day (12:03:45 AM) and a sum over 24 hours wraps.
    text += ".0";
    return text;
}

std::string build_readings_table(std::span<const ExportRecord> records, bool tab_separated,
                                 const std::optional<DeliverySpec>& target) {
    std::string out;
    append_row(out, kHeader, tab_separated);
    append_readings_rows(out, records, tab_separated, target);
    return out;
}

void append_readings_rows(std::string& out, std::span<const ExportRecord> records, bool tab_separated,
                          const std::optional<DeliverySpec>& target) {
    for (const auto& record : records) append_row(out, record_row(record, target), tab_separated);
}

}  // namespace kestrune
