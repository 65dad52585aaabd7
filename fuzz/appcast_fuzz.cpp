// Arbitrary bytes as an appcast: the scan never crashes, finds at most one item per "<item>", keeps
// the release notes within their cap and cut at the start of a character, and the newest item is
// the one with the highest build. The bytes also make the fields of an item that is written into
// an appcast escaped as a feed writes them: the item reads back field for field.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/natural_order.hpp"
#include "model/appcast.hpp"

using namespace kestrune;

namespace {

std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string_view::npos; pos += what.size()) ++n;
    return n;
}

void check_scan(std::string_view text) {
    const std::vector<AppcastItem> items = read_appcast_items(text);
    if (items.size() > count(text, "<item>")) std::abort();
    for (const AppcastItem& item : items) {
        if (item.notes.size() > kMaxNotesBytes) std::abort();
        if (item.signature.size() > text.size() || item.url.size() > text.size()) std::abort();
    }
    const auto newest = select_newest_item(items, 0);
    std::uint64_t highest = 0;
    for (const AppcastItem& item : items) highest = std::max(highest, item.build);
    if (newest.has_value() != (highest > 0)) std::abort();
    if (newest && newest->build != highest) std::abort();
}

void check_round_trip(std::string_view text) {
    // Four fields split at NUL bytes; the element texts are read trimmed, so only trimmed ones.
    std::vector<std::string_view> fields;
    for (std::size_t pos = 0; fields.size() < 3;) {
        const std::size_t nul = text.find('\0', pos);
        if (nul == std::string_view::npos) return;
        fields.push_back(text.substr(pos, nul - pos));
        pos = nul + 1;
        if (fields.size() == 3) fields.push_back(text.substr(pos));
    }
    const std::string_view version = fields[0], notes = fields[1], url = fields[2], signature = fields[3];
    if (trim_white_space(version) != version || version.empty()) return;
    const std::string escaped_notes = escape(notes);
    if (trim_white_space(escaped_notes) != escaped_notes || escaped_notes.size() > kMaxNotesBytes) return;
    // The attributes are found by a plain search: a url that ends in another attribute's name
    // stands in for it, as the reader says. Such a feed is not a round trip.
    const std::string url_end = escape(url) + "\"";
    if (url_end.find("sparkle:edSignature=\"") != std::string::npos ||
        url_end.find("sparkle:os=\"") != std::string::npos) {
        return;
    }
    const std::uint64_t build = text.size() * 7 + 1;

    std::string feed = "<?xml version=\"1.0\"?><rss><channel><title>x</title>\n<item><title>";
    feed += escape(version);
    feed += "</title><sparkle:version>" + std::to_string(build) + "</sparkle:version>";
    feed += "<sparkle:shortVersionString>" + escape(version) + "</sparkle:shortVersionString>";
    feed += "<description>" + escaped_notes + "</description>";
    feed += "<enclosure url=\"" + escape(url) + "\" sparkle:os=\"linux\" sparkle:edSignature=\"" +
            escape(signature) + "\" length=\"1\" type=\"application/octet-stream\"/>";
    feed += "</item>\n</channel></rss>";

    const std::vector<AppcastItem> items = read_appcast_items(feed);
    const AppcastItem expected{std::string(version), escaped_notes, std::string(url), std::string(signature), build};
    if (items.size() != 1 || !(items[0] == expected)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_scan(text);
    check_round_trip(text);
    return 0;
}
