// Writing and recognising the Camelot, key and tempo tag in a file's name.
#include "model/tagger.hpp"

#include <algorithm>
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
constexpr double kFactoredLowBpm = 30.0;
constexpr double kFactoredHighBpm = 400.0;

// The words a run could have written into this file's name under any setting, from its reading as
// it is now: its Camelot code, its key's name, and its tempo at each tempo factor a row offers,
// whole and with two decimals. Only a group of these is an old tag; any other group is the user's.
struct WrittenWords {
    std::string code;  // empty without a key reading
    std::string key;
    std::vector<std::string> tempos;
    // The one word this run itself writes before the name, if it writes exactly one (see
    // `without_prefix_group`).
    std::string own_prefix;
};

// A word as people number tracks and sides with: led by a digit, without a point ("101", "2A").
bool is_numbering(std::string_view word) {
    return !word.empty() && is_digit(word[0]) && word.find('.') == std::string_view::npos;
}

WrittenWords written_words(const ExportRecord& record, const TagOptions& options, const std::string& tags) {
    WrittenWords words;
    if (const auto& key = record.result.key) {
        words.code = fmt_camelot_code(camelot_code(key->key));
        words.key = ascii_key_name(key->key);
    }
    if (const auto& tempo = record.result.tempo; tempo && std::isfinite(tempo->bpm)) {
        // The record holds the tempo at the row's factor; at another factor the analysed tempo is
        // its alternative.
        const double factor = record.tempo_factor;
        const double analysed =
            factor == 1.0 ? tempo->bpm : tempo->alternative ? *tempo->alternative : tempo->bpm / factor;
        for (const double at : {analysed, bpm_at_factor(analysed, 0.5), bpm_at_factor(analysed, 2.0), tempo->bpm}) {
            if (!std::isfinite(at)) continue;
            for (const bool decimals : {false, true}) {
                std::string word = bpm_word(at, decimals);
                if (std::find(words.tempos.begin(), words.tempos.end(), word) == words.tempos.end())
                    words.tempos.push_back(std::move(word));
            }
        }
    }
    if (options.suffix != 1 && tags.find(' ') == std::string::npos) words.own_prefix = tags;
    return words;
}

// Whether the pieces are a group a run could have written for this reading: its code, its key and
// one of its tempos in that order, each at most once, at least one of them.
bool is_written_group(std::span<const std::string_view> pieces, const WrittenWords& words) {
    std::size_t i = 0;
    if (!words.code.empty() && i < pieces.size() && pieces[i] == words.code) ++i;
    if (!words.key.empty() && i < pieces.size() && pieces[i] == words.key) ++i;
    if (i < pieces.size() && std::find(words.tempos.begin(), words.tempos.end(), pieces[i]) != words.tempos.end())
        ++i;
    return i > 0 && i == pieces.size();
}

// Cuts a trailing " [group]" that a run could have written; otherwise leaves the title.
std::string_view without_suffix_group(std::string_view title, const WrittenWords& words) {
    if (!title.ends_with(']')) return title;
    const std::size_t open = title.rfind('[');
    if (open == std::string_view::npos || open == 0 || title[open - 1] != ' ') return title;
    const std::string_view inner = title.substr(open + 1, title.size() - open - 2);
    if (inner.empty() || !is_written_group(split_spaces(inner), words)) return title;
    return title.substr(0, open - 1);
}

// Cuts a leading "group - " that a run could have written; otherwise leaves the title. A single
// word led by a digit there ("120 - Intro", "2A - Side") is how people number tracks and sides as
// well: it is cut only where this run writes that very word before the name, which puts it back.
// Elsewhere a track number that happens to equal the reading stays; a tag of the tempo or the code
// alone, written before the name under other settings, then stays too.
std::string_view without_prefix_group(std::string_view title, const WrittenWords& words) {
    const std::size_t dash = title.find(" - ");
    if (dash == std::string_view::npos || dash == 0) return title;
    const std::string_view group = title.substr(0, dash);
    if (!is_written_group(split_spaces(group), words)) return title;
    if (group.find(' ') == std::string_view::npos && is_numbering(group) && group != words.own_prefix) return title;
    return title.substr(dash + 3);
}

// Cuts every old group at either end: a name tagged twice over ("Song [8A 120] [8A 120]", or a key
// tag under a code tag) keeps none of them. The prefixes first, so that a title in brackets behind
// one ("6A 128 - [8A]") is not taken for a suffix group.
std::string_view without_groups(std::string_view title, const WrittenWords& words) {
    for (std::string_view cut = without_prefix_group(title, words); cut.size() < title.size();
         cut = without_prefix_group(title, words))
        title = cut;
    for (std::string_view cut = without_suffix_group(title, words); cut.size() < title.size();
         cut = without_suffix_group(title, words))
        title = cut;
    return title;
}

// Whether the dot at `dot` belongs to a tempo word of a tag group spanning the end or the start of
// a name without an extension ("Song [8A 126.25]", "8A 126.25 - Song"). Taken as an extension
// separator it would split the group, which then no longer reads as tags, and every later run
// would add another group.
bool dot_inside_tag_group(std::string_view name, std::size_t dot, const WrittenWords& words) {
    const std::string_view before_suffix = without_suffix_group(name, words);
    if (before_suffix.size() < name.size() && dot >= before_suffix.size()) return true;
    const std::string_view after_prefix = without_prefix_group(name, words);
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

    const WrittenWords words = written_words(record, options, tags);
    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0 && !dot_inside_tag_group(name, dot, words);
    const std::string_view extension =
        has_extension ? std::string_view(name).substr(dot + 1) : std::string_view();
    std::string_view title = has_extension ? std::string_view(name).substr(0, dot) : std::string_view(name);

    // A name that holds the group this run writes, where it writes it, and no other old group stays as
    // it is: tagging twice changes nothing. The suffix group may stand before an extension or, in a
    // name whose last dot lies in its title ("Take 1.5 [8A 128]"), at the very end.
    const auto clean = [&](std::string_view rest) { return without_groups(rest, words).size() == rest.size(); };
    const std::string_view whole(name);
    if (options.suffix == 1) {
        const std::string group = " [" + tags + "]";
        for (const std::string_view base : {whole, title})
            if (base.ends_with(group) && clean(base.substr(0, base.size() - group.size()))) return name;
    } else if (const std::string lead = tags + " - "; title.starts_with(lead) && clean(title.substr(lead.size()))) {
        return name;
    }

    // The groups are looked for in the title as it will be written: a name whose separators become
    // dashes may only then read as tagged ("F 125.00 : Song"), and tagging the result again must
    // find the same groups.
    std::string written_title(title);
    for (char& c : written_title) {
        if (c == '/' || c == ':' || c == '\\') c = '-';
    }
    title = without_groups(written_title, words);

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
    // Characters that separate folders or drives on some systems (the title's are replaced above).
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
