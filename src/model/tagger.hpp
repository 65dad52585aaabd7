#pragma once
// Tagged file names: the Camelot code, key and tempo written into a file's name, as a group in
// square brackets after the title or as a prefix before it. A group an earlier run could have
// written for the file's reading (under any setting, at any tempo factor) is recognised and
// replaced, so tagging again does not pile up tags; any other group is the user's and stays.
// Pure: reads nothing from disk.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/export_record.hpp"

namespace kestrune {

// The proposed new file name (the name only, extension kept), or nothing when no enabled word has
// a reading or the path names no file. The bytes of the name that are not UTF-8 are kept as they
// are, so that such a file is tagged as any other.
std::optional<std::string> tag_file_name(const std::filesystem::path& path, const ExportRecord& record,
                                         const TagOptions& options);

// The next available tag word at or after `cursor` in `options.words`, skipping words whose
// reading is absent; advances `cursor` past it. Nothing once the words are used up.
std::optional<std::string> next_tag_word(const TagOptions& options, const ExportRecord& record,
                                         std::size_t& cursor);

// Whether a space-free text is a word an earlier run could have written, in the very form it
// writes it: a Camelot code 1 to 12 ("8A", "12B"), a tempo of 30 to 400 BPM, whole or with two
// decimals and no leading zero ("128", "92.50"), or one of the 24 key names ("F#m", "Bb").
// An old tag is recognised by the whole group and the file's reading (see `tag_file_name`), not by
// its words' forms alone.
bool is_tag_word(std::string_view text);

}  // namespace kestrune
