#pragma once
// Tagged file names: the Camelot code, key and tempo written into a file's name, as a group in
// square brackets after the title or as a prefix before it. The tag an earlier run wrote is replaced,
// so tagging again does not pile up tags: the run's own record of what it wrote (kept beside the
// file's row) says exactly what to take away. A name without such a record (tagged before records
// were kept, or by hand) loses only a whole tag as a run writes it for the file's reading; any other
// group, a lone code, key or number among them, is the user's and stays. Where in doubt, the
// user's text stays: a doubled tag shows, a lost side letter or catalogue number would not.
// Pure: reads nothing from disk.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/written_tag.hpp"
#include "model/export_record.hpp"

namespace kestrune {

// The proposed new file name (the name only, extension kept), or nothing when no enabled word has
// a reading or the path names no file. The extension is what follows the last dot but a leading
// one, where that holds no space and no bracket: "Take [8A 126.25]" has none. The bytes of the name
// that are not UTF-8 are kept as they are, so that such a file is tagged as any other.
// `written`: what an earlier run wrote into this file's name, if known. Where the title still holds
// it (at its place, or once elsewhere) exactly that is taken away, at any settings, and nothing else;
// when the new tag goes to the same side of a title the user wrote around it, it takes the old one's
// place. Otherwise, or without a record, only a whole tag of this reading at either end of the title
// is taken: the code or the key or both, then the tempo, whole or with two decimals.
std::optional<std::string> tag_file_name(const std::filesystem::path& path, const ExportRecord& record,
                                         const TagOptions& options, const WrittenTag& written = {});

// A proposed name with the tag the program itself put into it.
struct TaggedName {
    std::string name;
    // What this run wrote into `name`, for the row to record; none where the name keeps text that
    // already stood where the run writes (the user's, however much it reads as a tag), so that no
    // later run takes it away.
    WrittenTag written;
    bool operator==(const TaggedName&) const = default;
};

// `tag_file_name`, with the record of what it wrote.
std::optional<TaggedName> tag_file_name_recorded(const std::filesystem::path& path, const ExportRecord& record,
                                                 const TagOptions& options, const WrittenTag& written = {});

// What a run with these options writes into the name of a file with this record, as its row keeps
// it; no tag when no word is available (or the words are in no order a run writes).
WrittenTag written_tag_of(const ExportRecord& record, const TagOptions& options);

// The next available tag word at or after `cursor` in `options.words`, skipping words whose
// reading is absent; advances `cursor` past it. Nothing once the words are used up.
std::optional<std::string> next_tag_word(const TagOptions& options, const ExportRecord& record,
                                         std::size_t& cursor);

// Whether a space-free text is a word an earlier run could have written, in the very form it
// writes it: a Camelot code 1 to 12 ("8A", "12B"), a tempo of 30 to 400 BPM, whole or with two
// decimals and no leading zero ("128", "92.50"), or one of the 24 key names ("F#m", "Bb").
// An old tag is recognised by the run's record or by the whole group and the file's reading (see
// `tag_file_name`), never by its words' forms alone.
bool is_tag_word(std::string_view text);

}  // namespace kestrune
