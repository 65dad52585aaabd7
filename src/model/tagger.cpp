// Writing and recognising the Camelot, key and tempo tag in a file's name.
#include "model/tagger.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/key_names.hpp"
#include "base/natural_order.hpp"
#include "base/numeric.hpp"

namespace kestrune {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t count_digits(std::string_view text, std::size_t from) {
    std::size_t n = 0;
    while (from + n < text.size() && is_digit(text[from + n])) ++n;
    return n;
}

// The pieces between single spaces; two spaces in a row give an empty piece.
std::vector<std::string_view> split_spaces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = text.find(' ', start);
        if (space == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, space - start));
        start = space + 1;
    }
}

// Key names without the music signs, so the word is plain ASCII in every file system and shell.
std::string ascii_key_name(const MusicalKey& key) {
    const std::string name = key_name(key);
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const std::string_view rest = std::string_view(name).substr(i);
        if (rest.starts_with("\u266F")) {
            out += '#';
            i += 3;
        } else if (rest.starts_with("\u266D")) {
            out += 'b';
            i += 3;
        } else {
            out += name[i++];
        }
    }
    return out;
}

std::string bpm_word(double bpm, bool decimals) {
    return fixed_text(decimals ? bpm : round_half_away(bpm), decimals ? 2 : 0);
}

std::optional<std::string> word_text(TagWord word, const ExportRecord& record, bool decimals) {
    const auto& key = record.result.key;
    const auto& tempo = record.result.tempo;
    switch (word) {
        case TagWord::camelot:
            if (!key) return std::nullopt;
            return fmt_camelot_code(camelot_code(key->key));
        case TagWord::key:
            if (!key) return std::nullopt;
            return ascii_key_name(key->key);
        case TagWord::bpm:
            // A tempo that is not a number would only write "nan" or "inf" into the name.
            if (!tempo || !std::isfinite(tempo->bpm)) return std::nullopt;
            return bpm_word(tempo->bpm, decimals);
    }
    return std::nullopt;
}

// A tempo as the tempo word writes it: two or three digits without a leading zero, optionally a
// point and exactly two digits. Its value, or nothing.
std::optional<double> tempo_word_value(std::string_view text) {
    const std::size_t lead = count_digits(text, 0);
    if ((lead != 2 && lead != 3) || text[0] == '0') return std::nullopt;
    if (text.size() != lead && !(text.size() == lead + 3 && text[lead] == '.' && count_digits(text, lead + 1) == 2))
        return std::nullopt;
    double value = 0;
    for (char c : text) {
        if (c != '.') value = value * 10 + (c - '0');
    }
    return text.size() == lead ? value : value / 100;
}

// A Camelot code as the word writes it: 1 to 12 without a leading zero, then "A" or "B".
bool is_camelot_word(std::string_view text) {
    const std::size_t lead = count_digits(text, 0);
    if ((lead != 1 && lead != 2) || text.size() != lead + 1 || text[0] == '0') return false;
    if (text[lead] != 'A' && text[lead] != 'B') return false;
    return lead == 1 || (text[0] == '1' && text[1] <= '2');
}

// The key the key word names, or nothing: only the 24 names the word writes ("Db", never "C#").
std::optional<MusicalKey> key_word_key(std::string_view text) {
    struct Named {
        MusicalKey key;
        std::string name;
    };
    static const std::vector<Named> names = [] {
        std::vector<Named> all;
        for (std::int32_t tonic = 0; tonic < 12; ++tonic)
            for (const KeyMode mode : {KeyMode::major, KeyMode::minor})
                all.push_back({{tonic, mode}, ascii_key_name({tonic, mode})});
        return all;
    }();
    if (text.empty() || text.size() > 3 || text[0] < 'A' || text[0] > 'G') return std::nullopt;
    for (const Named& n : names)
        if (n.name == text) return n.key;
    return std::nullopt;
}

// The analysis finds tempos in 60..200 BPM (every range setting lies within), and a row's tempo
// factor of 0.5 or 2 takes the written word to 30..400.
constexpr double kAnalysedLowBpm = 60.0;
constexpr double kAnalysedHighBpm = 200.0;
constexpr double kFactoredLowBpm = 30.0;
constexpr double kFactoredHighBpm = 400.0;

// Whether the pieces are a group this program writes under some setting: a Camelot code, a key and
// a tempo in that order, each at most once, at least a code or a tempo (a group of a key alone may
// be a title's "[A]"), code and key naming the same key. A tempo alone is taken only within the
// analysis range, so that a track number ("01"), a bit rate ("[320]") or a year stays the user's;
// beside a Camelot code it may be any tempo a tempo factor writes.
bool is_written_group(std::span<const std::string_view> pieces) {
    std::size_t i = 0;
    std::optional<std::string_view> code;
    std::optional<MusicalKey> key;
    std::optional<double> bpm;
    if (i < pieces.size() && is_camelot_word(pieces[i])) code = pieces[i++];
    if (i < pieces.size() && (key = key_word_key(pieces[i]))) ++i;
    if (i < pieces.size() && (bpm = tempo_word_value(pieces[i]))) ++i;
    if (i != pieces.size() || (!code && !bpm)) return false;
    if (code && key && fmt_camelot_code(camelot_code(*key)) != *code) return false;
    if (bpm) {
        const double low = code ? kFactoredLowBpm : kAnalysedLowBpm;
        const double high = code ? kFactoredHighBpm : kAnalysedHighBpm;
        if (*bpm < low || *bpm > high) return false;
    }
    return true;
}

// Cuts a trailing " [group]" that this program could have written; otherwise leaves the title.
std::string_view without_suffix_group(std::string_view title) {
    if (!title.ends_with(']')) return title;
    const std::size_t open = title.rfind('[');
    if (open == std::string_view::npos || open == 0 || title[open - 1] != ' ') return title;
    const std::string_view inner = title.substr(open + 1, title.size() - open - 2);
    if (inner.empty() || !is_written_group(split_spaces(inner))) return title;
    return title.substr(0, open - 1);
}

// Cuts a leading "group - " that this program could have written; otherwise leaves the title.
std::string_view without_prefix_group(std::string_view title) {
    const std::size_t dash = title.find(" - ");
    if (dash == std::string_view::npos || dash == 0) return title;
    if (!is_written_group(split_spaces(title.substr(0, dash)))) return title;
    return title.substr(dash + 3);
}

// Whether the dot at `dot` belongs to a tempo word of a tag group spanning the end or the start of
// a name without an extension ("Song [8A 126.25]", "8A 126.25 - Song"). Taken as an extension
// separator it would split the group, which then no longer reads as tags, and every later run
// would add another group.
bool dot_inside_tag_group(std::string_view name, std::size_t dot) {
    const std::string_view before_suffix = without_suffix_group(name);
    if (before_suffix.size() < name.size() && dot >= before_suffix.size()) return true;
    const std::string_view after_prefix = without_prefix_group(name);
    return after_prefix.size() < name.size() && dot < name.size() - after_prefix.size();
}

}  // namespace

bool is_tag_word(std::string_view text) {
    if (is_camelot_word(text) || key_word_key(text)) return true;
    const std::optional<double> bpm = tempo_word_value(text);
    return bpm && *bpm >= kFactoredLowBpm && *bpm <= kFactoredHighBpm;
}

std::optional<std::string> next_tag_word(const TagOptions& options, const ExportRecord& record,
                                         std::size_t& cursor) {
    while (cursor < options.words.size()) {
        auto word = word_text(options.words[cursor++], record, options.decimals);
        if (word) return word;
    }
    return std::nullopt;
}

std::optional<std::string> tag_file_name(const std::filesystem::path& path, const ExportRecord& record,
                                         const TagOptions& options) {
    std::string tags;
    std::size_t cursor = 0;
    while (auto word = next_tag_word(options, record, cursor)) {
        if (!tags.empty()) tags += ' ';
        tags += *word;
    }
    if (tags.empty()) return std::nullopt;

    const std::string name = path.filename().native();
    // Without a name there is nothing to rename. A name that is not UTF-8 is worked on as the bytes
    // it is: only ASCII bytes are looked for and replaced, so the others come through unchanged.
    if (name.empty() || name == "." || name == "..") return std::nullopt;

    // A name this run would propose already (it holds the same group where this run puts it) stays
    // as it is: tagging twice changes nothing. The suffix group may stand before an extension.
    const std::string_view whole(name);
    if (options.suffix == 1) {
        const std::string group = " [" + tags + "]";
        const std::size_t last_dot = whole.rfind('.');
        if (whole.ends_with(group) ||
            (last_dot != std::string_view::npos && whole.substr(0, last_dot).ends_with(group)))
            return name;
    } else if (whole.starts_with(tags + " - ")) {
        return name;
    }

    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0 && !dot_inside_tag_group(name, dot);
    const std::string_view extension =
        has_extension ? std::string_view(name).substr(dot + 1) : std::string_view();
    std::string_view title = has_extension ? std::string_view(name).substr(0, dot) : std::string_view(name);

    // An old group at each end goes: the prefix first, so that a title in brackets behind it
    // ("6A 128 - [8A]") is not taken for a suffix group.
    title = without_suffix_group(without_prefix_group(title));

    std::string tagged;
    if (options.suffix == 1) {
        tagged.append(title);
        tagged += " [";
        tagged += tags;
        tagged += ']';
    } else {
        tagged = tags;
        tagged += " - ";
        tagged.append(title);
    }
    // Characters that separate folders or drives on some systems.
    for (char& c : tagged) {
        if (c == '/' || c == ':' || c == '\\') c = '-';
    }
    // A name ending in a dot keeps it, so that its last part ("Song.mp3.") is not taken for an
    // extension when tagged again.
    if (has_extension) {
        tagged += '.';
        tagged.append(extension);
    }
    return tagged;
}

}  // namespace kestrune
