#pragma once
// The tag a tagging run wrote into a file's name, kept beside the file's row and in the saved list,
// so that a later run takes away exactly what was written rather than guessing it back from the
// name's shape. A row keeps one of these for every file: it is packed in four bytes, no block of its
// own, and copies as a number.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Where a run put its words: in square brackets after the title ("Song [8A 120]"), or before it,
// followed by " - " ("8A 120 - Song").
enum class TagPlace : std::uint8_t { after = 0, before = 1 };

class WrittenTag {
   public:
    WrittenTag() = default;  // no tag

    // The tag of these words at this place. The words are what a run writes: a Camelot code ("8A",
    // "12B"), a key's name as the tag spells it ("F#m", "Bb") and a tempo, whole or with two
    // decimals ("120", "92.50"), at least one of them, each at most once, in that order, one space
    // between two. Anything else gives no tag: a record that does not say exactly what a run wrote
    // is no record.
    static WrittenTag of(std::string_view words, TagPlace place);

    bool has_value() const { return bits_ != 0; }
    explicit operator bool() const { return has_value(); }
    TagPlace place() const;
    // "8A 120"; empty without a tag.
    std::string words() const;
    // The words as they stand in the name: " [8A 120]" after the title, "8A 120 - " before it; empty
    // without a tag.
    std::string text() const;

    // Whether the name had an extension after the title the run wrote into ("Song [8A].mp3") or
    // none ("Song [8A]", "Take 1.5 [8A 128]"): a name can read either way ("[8A].x [8A]"), and a
    // later run must look for the tag where this one put it. Unknown for a record kept before this
    // was recorded; then the name's shape decides, as it did.
    std::optional<bool> extension_after() const;
    // This tag, with where the extension stood.
    WrittenTag with_extension_after(bool extension) const;

    bool operator==(const WrittenTag&) const = default;

   private:
    // Bits 0-4: the Camelot code, (number - 1) * 2 + (1 for "B") + 1, 0 for none; bits 5-9: the key,
    // tonic * 2 + (1 for minor) + 1, 0 for none; bit 10: a tempo; bit 11: with two decimals; bit 12:
    // before the title; bits 13-29: the tempo, whole or in hundredths; bit 30: whether the extension
    // is known; bit 31: an extension followed. A tag has a word: no word is no tag.
    std::uint32_t bits_ = 0;
};

// A key's name as the tag spells it: ASCII, "#" and "b" for the music signs ("F#m", "Bb").
std::string tag_key_name(std::int32_t tonic, bool minor);

}  // namespace kestrune
