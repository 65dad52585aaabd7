// Reading an update channel's appcast by its fixed markers.
#include "model/appcast.hpp"

#include <limits>

#include "base/natural_order.hpp"

namespace kestrune {
namespace {

// Finds each "<item>" to "</item>" span in an appcast and reads one AppcastItem from it.
// `read_appcast_items` hands each span to `read_item`, which pulls elements with
// `xml_element_text` and the enclosure's attributes with `xml_attribute_value`; values pass
// through `xml_unescape`, which is built on `replace_all`. `select_newest_item` then picks from
// the results. No state is kept between calls.
constexpr std::string_view kItemOpen = "<item>";
constexpr std::string_view kItemClose = "</item>";
constexpr std::string_view kEnclosure = "<enclosure";
constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

// Builds the result in one pass and resumes the search after each match in the source, so replaced
// text is never searched again: with "&amp;" to "&", "&amp;amp;" becomes "&amp;", not "&".
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out.append(to);
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

// An optional "+", then one or more decimal digits, below 2^64.
std::optional<std::uint64_t> parse_build(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects before multiplying, so value * 10 + digit never passes the maximum and never
        // wraps.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Takes off every leading "<![CDATA[" and every trailing "]]>", so "<![CDATA[x]]>" gives "x";
// markers in the middle stay.
std::string strip_cdata(std::string_view notes) {
    while (notes.substr(0, kCdataOpen.size()) == kCdataOpen) notes.remove_prefix(kCdataOpen.size());
    while (notes.size() >= kCdataClose.size() &&
           notes.substr(notes.size() - kCdataClose.size()) == kCdataClose)
        notes.remove_suffix(kCdataClose.size());
    return std::string(notes);
}

std::optional<AppcastItem> read_item(std::string_view item) {
    const std::size_t enclosure = item.find(kEnclosure);
    if (enclosure == std::string_view::npos) return std::nullopt;
    // Without a closing ">", the tag text is empty, every attribute lookup fails, and the item is
    // dropped for want of a url.
    const std::size_t tag_end = item.find('>', enclosure);
    const std::string_view tag =
        tag_end == std::string_view::npos ? std::string_view{} : item.substr(enclosure, tag_end - enclosure);

    // An enclosure that names no system passes; only a named system other than kAppcastOs drops
    // the item.
    if (const auto os = xml_attribute_value(tag, "sparkle:os"); os && *os != kAppcastOs) return std::nullopt;
    auto notes = xml_element_text(item, "description");
    const auto build_text = xml_element_text(item, "sparkle:version");
    const auto build = build_text ? parse_build(*build_text) : std::nullopt;
    auto url = xml_attribute_value(tag, "url");
    auto signature = xml_attribute_value(tag, "sparkle:edSignature");
    // A build that is absent or does not parse counts as absent, so such an item is dropped like
    // one without a url or signature.
    if (!signature || !build || !url) return std::nullopt;

    AppcastItem out;
    out.build = build.value();
    const auto version = xml_element_text(item, "sparkle:shortVersionString");
    out.version = version ? xml_unescape(*version) : std::to_string(out.build);
    out.notes = notes ? strip_cdata(*notes) : std::string{};
    // The notes stand outside the signature and are laid out while the dialog is open: far more
    // than any real notes is cut, at the start of a character.
    if (out.notes.size() > kMaxNotesBytes) {
        std::size_t cut = kMaxNotesBytes;
        while (cut > 0 && (static_cast<unsigned char>(out.notes[cut]) & 0xC0) == 0x80) --cut;
        out.notes.resize(cut);
    }
    out.url = std::move(*url);
    out.signature = std::move(*signature);
    return out;
}

}  // namespace

std::vector<AppcastItem> read_appcast_items(std::string_view appcast) {
    std::vector<AppcastItem> items;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = appcast.find(kItemOpen, pos);
        if (open == std::string_view::npos) break;
        const std::size_t close = appcast.find(kItemClose, open);
        if (close == std::string_view::npos) break;
        // The next search starts after this item's "</item>", so items never overlap, even when an
        // item is skipped.
        pos = close + kItemClose.size();
        if (auto item = read_item(appcast.substr(open, close - open))) items.push_back(std::move(*item));
    }
    return items;
}

std::optional<AppcastItem> select_newest_item(const std::vector<AppcastItem>& items,
                                              std::uint64_t own_build) {
    const AppcastItem* best = nullptr;
    for (const auto& item : items) {
        if (item.build > own_build && (best == nullptr || item.build >= best->build)) best = &item;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

std::optional<std::string> xml_element_text(std::string_view text, std::string_view name) {
    std::string open = "<";
    open.append(name).push_back('>');
    std::string close = "</";
    close.append(name).push_back('>');
    const std::size_t start = text.find(open);
    // Only the first "<name>" in the text is tried; a later one is never looked at.
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t body = start + open.size();
    const std::size_t end = text.find(close, body);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(trim_white_space(text.substr(body, end - body)));
}

std::optional<std::string> xml_attribute_value(std::string_view tag, std::string_view name) {
    std::string marker(name);
    marker.append("=\"");
    const std::size_t start = tag.find(marker);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t value = start + marker.size();
    // The value ends at the first raw double quote; a quote written as &quot; is unescaped only
    // after the cut, so it stays in the value.
    const std::size_t end = tag.find('"', value);
    if (end == std::string_view::npos) return std::nullopt;
    return xml_unescape(tag.substr(value, end - value));
}

std::string xml_unescape(std::string_view text) {
    std::string out(text);
    replace_all(out, "&quot;", "\"");
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    replace_all(out, "&apos;", "'");
    replace_all(out, "&amp;", "&");
    return out;
}

}  // namespace kestrune
