#pragma once
// The appcast of an update channel: an RSS-style XML text whose items describe builds. It is read
// by scanning for fixed markers, not parsed as XML: no namespaces, no entities beyond five names, no
// attribute order, single-quoted values and spaces around "=" not recognised. Nothing here fails;
// an unusable item is skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.hpp"

namespace kestrune {

// The system an item must name in its enclosure's "sparkle:os" attribute when it names one.
inline constexpr std::string_view kAppcastOs = "linux";

// Release notes beyond this many bytes are cut (at the start of a character).
inline constexpr std::size_t kMaxNotesBytes = 64 * 1024;

struct AppcastItem {
    std::string version;      // "sparkle:shortVersionString" unescaped, else the build in decimal
    std::string notes;        // "description" without CDATA markers, still escaped (HTML), at most kMaxNotesBytes
    std::string url;          // the enclosure's "url", unescaped
    std::string signature;    // the enclosure's "sparkle:edSignature": Base64 of 64 bytes
    std::uint64_t build = 0;  // "sparkle:version"

    bool operator==(const AppcastItem&) const = default;
};

// The usable items in document order. An item is the text from "<item>" to the next "</item>"; an
// "<item>" without a later "</item>" ends the scan. Only the item's first enclosure is read.
std::vector<AppcastItem> read_appcast_items(std::string_view appcast);

// The item with the highest build above `own_build`; among equal builds the later one.
std::optional<AppcastItem> select_newest_item(const std::vector<AppcastItem>& items,
                                              std::uint64_t own_build = kProgramBuild);

// The text between the first "<name>" and the first "</name>" after it, Unicode white space trimmed
// at both ends, entities left as they are. An open tag with attributes, or an empty tag, is not found.
std::optional<std::string> xml_element_text(std::string_view text, std::string_view name);

// The unescaped value after the first `name="` anywhere in the tag text, up to the next double
// quote. A plain search: an attribute whose name ends in `name` also matches.
std::optional<std::string> xml_attribute_value(std::string_view tag, std::string_view name);

// &quot; &lt; &gt; &apos; and last &amp;, each replaced over the whole text in that order; numeric
// references stay. A doubly escaped "&amp;lt;" therefore becomes "&lt;".
std::string xml_unescape(std::string_view text);

}  // namespace kestrune
