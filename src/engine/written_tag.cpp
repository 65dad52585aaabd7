// Packing and unpacking the tag a run wrote.
#include "engine/written_tag.hpp"

#include <array>
#include <charconv>

#include "engine/key_names.hpp"

namespace kestrune {

namespace {

// Bit layout: bits 0 to 4 hold the code and 5 to 9 the key, each 1 to 24 or 0 for none; bits 10 to
// 12 are flags, 13 to 29 the tempo value, and 30 and 31 the extension flags.
constexpr std::uint32_t kCodeBits = 0x1F;
constexpr int kKeyShift = 5;
constexpr std::uint32_t kTempoBit = 1u << 10;
constexpr std::uint32_t kDecimalsBit = 1u << 11;
constexpr std::uint32_t kBeforeBit = 1u << 12;
constexpr int kTempoShift = 13;
// 131071: a whole tempo or 1310.71 in hundredths, above any tempo a run writes.
constexpr std::uint32_t kMaxTempo = (1u << 17) - 1;
constexpr std::uint32_t kExtensionKnownBit = 1u << 30;
constexpr std::uint32_t kExtensionBit = 1u << 31;

// Built once, indexed as tonic * 2 + (1 for minor), so C major comes before C minor.
const std::array<std::string, 24>& key_names() {
    static const std::array<std::string, 24> names = [] {
        std::array<std::string, 24> all;
        for (std::int32_t tonic = 0; tonic < 12; ++tonic)
            for (const bool minor : {false, true})
                all[tonic * 2 + (minor ? 1 : 0)] = tag_key_name(tonic, minor);
        return all;
    }();
    return names;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "1A" to "12B" as (number - 1) * 2 + (1 for "B") + 1; 0 when the word is no such code.
std::uint32_t code_of(std::string_view word) {
    // Rejects a leading zero, so "01A" is not taken for "1A".
    if (word.size() < 2 || word.size() > 3 || word[0] == '0') return 0;
    const char letter = word.back();
    if (letter != 'A' && letter != 'B') return 0;
    unsigned number = 0;
    for (const char c : word.substr(0, word.size() - 1)) {
        if (!is_digit(c)) return 0;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number < 1 || number > 12) return 0;
    // "8B" gives 7 * 2 + 1 + 1 = 16, "1A" gives 1 and "12B" gives 24, all within five bits.
    return (number - 1) * 2 + (letter == 'B' ? 1 : 0) + 1;
}

std::uint32_t key_of(std::string_view word) {
    const auto& names = key_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == word) return static_cast<std::uint32_t>(i) + 1;
    return 0;
}

// A tempo as the run writes it: digits without a leading zero, optionally a point and two digits.
// Its bits (the value, the decimals bit and the tempo bit), or 0.
std::uint32_t tempo_of(std::string_view word) {
    const std::size_t point = word.find('.');
    const std::string_view whole = word.substr(0, point);
    // "0" passes but "07" does not.
    if (whole.empty() || (whole.size() > 1 && whole[0] == '0')) return 0;
    std::uint32_t bits = kTempoBit;
    std::string_view digits = whole;
    std::string joined;
    if (point != std::string_view::npos) {
        const std::string_view hundredths = word.substr(point + 1);
        // Exactly two decimals: "120.50" becomes the value 12050 with the decimals bit, while
        // "124.5" is rejected.
        if (hundredths.size() != 2) return 0;
        joined = std::string(whole) + std::string(hundredths);
        digits = joined;
        bits |= kDecimalsBit;
    }
    // At most seven digits keeps the value below 2^32 while it is accumulated.
    if (digits.size() > 7) return 0;
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (!is_digit(c)) return 0;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // The value must fit the 17 bits above kTempoShift, which end below bit 30.
    if (value > kMaxTempo) return 0;
    return bits | (value << kTempoShift);
}

}  // namespace

std::string tag_key_name(std::int32_t tonic, bool minor) {
    const std::string name = key_name(tonic, minor);
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const std::string_view rest = std::string_view(name).substr(i);
        // The sharp and flat signs are three bytes each in UTF-8, which is why the index advances
        // by 3.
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

WrittenTag WrittenTag::of(std::string_view words, TagPlace place) {
    std::uint32_t bits = 0;
    int stage = 0;  // the next word may be a code (0), a key (1) or a tempo (2); none after a tempo
    std::size_t start = 0;
    // The test is <= so that empty input, doubled spaces or a trailing space yield an empty word,
    // which code_of and tempo_of reject.
    while (start <= words.size()) {
        const std::size_t space = words.find(' ', start);
        const std::string_view word =
            words.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
        std::uint32_t found = 0;
        if (stage <= 0 && (found = code_of(word)) != 0) {
            bits |= found;
            stage = 1;
        } else if (stage <= 1 && (found = key_of(word)) != 0) {
            bits |= found << kKeyShift;
            stage = 2;
        } else if (stage <= 2 && (found = tempo_of(word)) != 0) {
            bits |= found;
            stage = 3;
        } else {
            // A word that is unrecognised or out of order gives a default-constructed tag.
            return {};
        }
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    WrittenTag tag;
    tag.bits_ = bits | (place == TagPlace::before ? kBeforeBit : 0);
    // Read back, the words must be the very ones given.
    if (tag.words() != words) return {};
    return tag;
}

TagPlace WrittenTag::place() const { return (bits_ & kBeforeBit) != 0 ? TagPlace::before : TagPlace::after; }

std::string WrittenTag::words() const {
    std::string out;
    const auto add = [&out](std::string_view word) {
        if (!out.empty()) out += ' ';
        out += word;
    };
    if (const std::uint32_t code = bits_ & kCodeBits; code != 0)
        add(std::to_string((code - 1) / 2 + 1) + ((code - 1) % 2 == 1 ? "B" : "A"));
    // The five-bit field can hold up to 31; values above 24 write nothing.
    if (const std::uint32_t key = (bits_ >> kKeyShift) & kCodeBits; key != 0 && key <= 24)
        add(key_names()[key - 1]);
    if ((bits_ & kTempoBit) != 0) {
        const std::uint32_t value = (bits_ >> kTempoShift) & kMaxTempo;
        if ((bits_ & kDecimalsBit) == 0) {
            add(std::to_string(value));
        } else {
            // 12050 gives "120.50", and 12005 gives "120.05" through the padding zero.
            const std::uint32_t hundredths = value % 100;
            add(std::to_string(value / 100) + "." + (hundredths < 10 ? "0" : "") +
                std::to_string(hundredths));
        }
    }
    return out;
}

std::optional<bool> WrittenTag::extension_after() const {
    // A separate bit tells an unset extension apart from false.
    if ((bits_ & kExtensionKnownBit) == 0) return std::nullopt;
    return (bits_ & kExtensionBit) != 0;
}

WrittenTag WrittenTag::with_extension_after(bool extension) const {
    WrittenTag tag = *this;
    // A tag without a value stays empty rather than gaining extension bits.
    if (!tag.has_value()) return tag;
    tag.bits_ = (tag.bits_ & ~kExtensionBit) | kExtensionKnownBit | (extension ? kExtensionBit : 0);
    return tag;
}

std::string WrittenTag::text() const {
    if (!has_value()) return {};
    // After the name the tag is appended as " [words]"; before it, the tag is prefixed as "words -
    // ".
    return place() == TagPlace::after ? " [" + words() + "]" : words() + " - ";
}

}  // namespace kestrune
