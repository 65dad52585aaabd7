// Writing and recognising the Camelot, key and tempo tag in a file's name.
#include "model/tagger.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "base/natural_order.hpp"
#include "base/numeric.hpp"
#include "engine/key_names.hpp"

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
    return tag_key_name(key.tonic, key.mode == KeyMode::minor);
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
    if (text.size() != lead &&
        !(text.size() == lead + 3 && text[lead] == '.' && count_digits(text, lead + 1) == 2))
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

// The words a run writes for this file's reading at its row's tempo factor: its Camelot code, its
// key's name and its tempo, whole and with two decimals. For a name without a record of what was
// written, only a whole tag of these is an old tag; any other group is the user's.
struct WrittenWords {
    std::string code;  // empty without a key reading
    std::string key;
    std::string tempo;  // empty without a tempo reading
    std::string tempo_decimals;
};

WrittenWords written_words(const ExportRecord& record) {
    WrittenWords words;
    if (const auto& key = record.result.key) {
        words.code = fmt_camelot_code(camelot_code(key->key));
        words.key = ascii_key_name(key->key);
    }
    // The record holds the tempo at the row's factor, as the run writes it.
    if (const auto& tempo = record.result.tempo; tempo && std::isfinite(tempo->bpm)) {
        words.tempo = bpm_word(tempo->bpm, false);
        words.tempo_decimals = bpm_word(tempo->bpm, true);
    }
    return words;
}

// Whether the pieces are a whole tag a run writes for this reading: its code or its key or both, then
// its tempo. A lone code, key or number is never taken: a side letter, a key in a title, a bit rate
// or a catalogue number looks just like one, and losing it would go unnoticed.
bool is_written_group(std::span<const std::string_view> pieces, const WrittenWords& words) {
    if (words.tempo.empty() || pieces.size() < 2) return false;
    std::size_t i = 0;
    if (!words.code.empty() && pieces[i] == words.code) ++i;
    if (!words.key.empty() && i < pieces.size() && pieces[i] == words.key) ++i;
    if (i == 0 || i + 1 != pieces.size()) return false;
    return pieces[i] == words.tempo || pieces[i] == words.tempo_decimals;
}

// Cuts a trailing " [group]" that is a whole tag of this reading; otherwise leaves the title.
std::string_view without_suffix_group(std::string_view title, const WrittenWords& words) {
    if (!title.ends_with(']')) return title;
    const std::size_t open = title.rfind('[');
    if (open == std::string_view::npos || open == 0 || title[open - 1] != ' ') return title;
    const std::string_view inner = title.substr(open + 1, title.size() - open - 2);
    if (inner.empty() || !is_written_group(split_spaces(inner), words)) return title;
    return title.substr(0, open - 1);
}

// Cuts a leading "group - " that is a whole tag of this reading; otherwise leaves the title.
std::string_view without_prefix_group(std::string_view title, const WrittenWords& words) {
    const std::size_t dash = title.find(" - ");
    if (dash == std::string_view::npos || dash == 0) return title;
    if (!is_written_group(split_spaces(title.substr(0, dash)), words)) return title;
    return title.substr(dash + 3);
}

// Cuts every old group at either end: a name tagged twice over ("Song [8A 120] [8A 120]") keeps none
// of them. The prefixes first, so that a title in brackets behind one ("6A 128 - [8A]") is not taken
// for a suffix group.
std::string_view without_groups(std::string_view title, const WrittenWords& words) {
    for (std::string_view cut = without_prefix_group(title, words); cut.size() < title.size();
         cut = without_prefix_group(title, words))
        title = cut;
    for (std::string_view cut = without_suffix_group(title, words); cut.size() < title.size();
         cut = without_suffix_group(title, words))
        title = cut;
    return title;
}

// Where the tag a run wrote stands in a title: what is left of the title on either side once it is
// taken away, whether it stood at its own place (the very end after the title, the very start before
// it), and whether it stood there whole (with its space or its " - ").
struct FoundTag {
    std::string_view left;
    std::string_view right;
    bool at_place = false;
    bool whole = true;
};

// The written tag in the title: at its own place; else, once and only once anywhere in the title,
// since the user may have written something after it ("Song [8A 120] [FLAC]") or before it
// ("01 - 8A 120 - Intro"). A bracketed tag that begins the title ("[8A 120]", a name whose space was
// trimmed) counts as well. Found twice away from its place, it is not known which one is the tag:
// nothing is taken.
std::optional<FoundTag> find_written(std::string_view title, const WrittenTag& written) {
    const std::string text = written.text();
    const bool after = written.place() == TagPlace::after;
    if (after && title.ends_with(text))
        return FoundTag{title.substr(0, title.size() - text.size()), {}, true};
    if (!after && title.starts_with(text)) return FoundTag{{}, title.substr(text.size()), true};
    std::optional<FoundTag> found;
    std::size_t count = 0;
    for (std::size_t at = title.find(text); at != std::string_view::npos; at = title.find(text, at + 1)) {
        // A prefix tag begins a word: "128A 120 - " does not hold "8A 120 - ".
        if (!after && at > 0 && title[at - 1] != ' ') continue;
        ++count;
        found = FoundTag{title.substr(0, at), title.substr(at + text.size())};
    }
    if (after) {
        // Built by appending: a concatenation here trips a false overlap warning of the compiler.
        std::string bare = "[";
        bare.append(written.words());
        bare += ']';
        if (title == bare ||
            (title.starts_with(bare) && title.size() > bare.size() && title[bare.size()] == ' ')) {
            ++count;
            found = FoundTag{{}, title.substr(std::min(title.size(), bare.size() + 1)), false, false};
        }
    }
    if (count != 1) return std::nullopt;
    return found;
}

std::string joined_tags(const ExportRecord& record, const TagOptions& options) {
    std::string tags;
    std::size_t cursor = 0;
    while (auto word = next_tag_word(options, record, cursor)) {
        if (!tags.empty()) tags += ' ';
        tags += *word;
    }
    return tags;
}

TagPlace place_of(const TagOptions& options) {
    return options.suffix == 1 ? TagPlace::after : TagPlace::before;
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

WrittenTag written_tag_of(const ExportRecord& record, const TagOptions& options) {
    return WrittenTag::of(joined_tags(record, options), place_of(options));
}

std::optional<std::string> tag_file_name(const std::filesystem::path& path, const ExportRecord& record,
                                         const TagOptions& options, const WrittenTag& written) {
    std::optional<TaggedName> tagged = tag_file_name_recorded(path, record, options, written);
    if (!tagged) return std::nullopt;
    return std::move(tagged->name);
}

std::optional<TaggedName> tag_file_name_recorded(const std::filesystem::path& path, const ExportRecord& record,
                                                 const TagOptions& options, const WrittenTag& written) {
    const std::string tags = joined_tags(record, options);
    if (tags.empty()) return std::nullopt;

    const std::string name = path.filename().native();
    // Without a name there is nothing to rename. A name that is not UTF-8 is worked on as the bytes
    // it is: only ASCII bytes are looked for and replaced, so the others come through unchanged.
    if (name.empty() || name == "." || name == "..") return std::nullopt;

    const WrittenWords words = written_words(record);
    const std::size_t dot = name.rfind('.');
    const bool may_have_extension = dot != std::string::npos && dot != 0;
    // What follows the last dot is an extension only where it could be one: a space or a bracket
    // there is the title's ("Take [8A 126.25]", "8A 126.25 - Song", "Mix 1.5 (Edit)"), and taken
    // for an extension it would put the new tag inside the user's group or number, and split an old
    // tag from its title so that it no longer reads as one. Such a name is tagged as the same name
    // with an extension after it.
    bool has_extension = may_have_extension &&
                         std::string_view(name).substr(dot + 1).find_first_of(" [](){}") == std::string_view::npos;
    // The record says whether the run that wrote it left an extension after the title: where the
    // tag stands in the title that gives, that is where it was written, however else the name reads.
    if (const std::optional<bool> known = written.extension_after();
        known && *known != has_extension && (may_have_extension || !*known)) {
        std::string other(*known ? std::string_view(name).substr(0, dot) : std::string_view(name));
        for (char& c : other) {
            if (c == '/' || c == ':' || c == '\\') c = '-';
        }
        if (find_written(other, written)) has_extension = *known;
    }
    const std::string_view extension =
        has_extension ? std::string_view(name).substr(dot + 1) : std::string_view();
    std::string_view title = has_extension ? std::string_view(name).substr(0, dot) : std::string_view(name);

    // The tag is looked for in the title as it will be written: a name whose separators become
    // dashes may only then read as tagged ("F 125.00 : Song"), and tagging the result again must
    // find the same tag.
    std::string written_title(title);
    for (char& c : written_title) {
        if (c == '/' || c == ':' || c == '\\') c = '-';
    }
    const TagPlace place = place_of(options);
    std::string inserted;
    if (place == TagPlace::after) {
        inserted = " [";
        inserted += tags;
        inserted += ']';
    } else {
        inserted = tags;
        inserted += " - ";
    }

    // In a name whose title is empty the group begins the name: never with the space that
    // separates it from a title. A recorded tag is found in that bare form too.
    const auto inserted_after = [&](std::string_view left) {
        return left.empty() && place == TagPlace::after ? std::string_view(inserted).substr(1)
                                                         : std::string_view(inserted);
    };
    std::string tagged;
    std::string bare_title;
    // Whether `tagged` holds the text this run writes because the run put it there; where the name
    // already held it, the text is the user's and no record is made of it.
    bool wrote = false;
    // What the program wrote itself is taken away exactly, wherever the name still holds it, and
    // nothing else is: no guess by shape then.
    const std::optional<FoundTag> found = written ? find_written(written_title, written) : std::nullopt;
    if (found && !found->at_place && found->whole && written.place() == place) {
        // The user wrote around the tag: the new one takes its place, unless the user's text beside
        // it then reads as the new one too, and the next run could not tell which is the program's.
        std::string around(found->left);
        around += inserted_after(found->left);
        around.append(found->right);
        std::size_t count = 0;
        for (std::size_t at = around.find(inserted); at != std::string::npos; at = around.find(inserted, at + 1))
            ++count;
        if (count <= 1) {
            tagged = std::move(around);
            wrote = true;
        }
    }
    if (wrote) {
        // Written in the old one's place.
    } else if (found) {
        bare_title.append(found->left);
        bare_title.append(found->right);
        // A title that holds the very tag this run writes, where it writes it, has it once already;
        // so has one that is only that tag, bare ("[8A 120]" once " [Am]" is gone), just as a run
        // without a record leaves such a name. But where the record is that very tag at that very
        // place, what is left beside it is the user's, even when it reads the same ("8A - 8A - Song"
        // after a run over "8A : Song"), and the name stays as it is.
        const bool as_written = found->at_place && written.text() == inserted;
        if (!as_written &&
            (bare_title == inserted_after({}) ||
             (place == TagPlace::after ? bare_title.ends_with(inserted) : bare_title.starts_with(inserted))))
            tagged = bare_title;
    } else {
        // A name that holds the group this run writes, where it writes it, and no other old group
        // stays as it is: tagging twice changes nothing.
        const auto clean = [&](std::string_view rest) {
            return without_groups(rest, words).size() == rest.size();
        };
        // No record is made of it: the group was there before this run, and may be the user's.
        if (place == TagPlace::after) {
            if ((title.ends_with(inserted) && clean(title.substr(0, title.size() - inserted.size()))) ||
                title == inserted_after({}))
                return TaggedName{name, {}};
        } else if (title.starts_with(inserted) && clean(title.substr(inserted.size()))) {
            return TaggedName{name, {}};
        }
        bare_title = without_groups(written_title, words);
    }

    if (tagged.empty()) {
        tagged = place == TagPlace::after ? bare_title : inserted;
        tagged += place == TagPlace::after ? inserted_after(bare_title) : bare_title;
        wrote = true;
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
    return TaggedName{std::move(tagged),
                      wrote ? WrittenTag::of(tags, place).with_extension_after(has_extension) : WrittenTag{}};
}

}  // namespace kestrune
