// Arbitrary bytes as a file name through the tagger and the readings table: no crash, a proposal has
// no folder separator and is valid UTF-8 where the name was (a name that is not is tagged as the bytes
// it is), tagging it again changes nothing (with the record of what was written too), and the table always
// has its header and one CR LF-ended row.
//
// Then the round trip a user makes: the name tagged, tagged again at every other setting (and at a
// tempo analysed anew) with the record the first run kept, then back at the first setting with the
// record the second kept. No run takes a byte of what is not the program's own: the name without
// the text its record says the program wrote stays the same through every run (but for the
// separators a rename writes as "-"). A name may begin
// with the space before a tag only where the user's name did. An undo gives the name before back
// with its record, and tagging that again at its own setting leaves it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/natural_order.hpp"
#include "model/table_export.hpp"
#include "model/tagger.hpp"

using namespace kestrune;

namespace {

// The name without the text the record says the program wrote into it: at its place (the end of the
// title or of the name after it, the start before it), else where it stands once, else bare at the
// start of an empty title. Nothing when that cannot be told.
std::optional<std::string> users_part(const std::string& name, const WrittenTag& written) {
    if (!written) return name;
    const std::string text = written.text();
    const bool after = written.place() == TagPlace::after;
    const auto cut = [&name](std::size_t at, std::size_t length) {
        return name.substr(0, at) + name.substr(at + length);
    };
    if (!after && name.starts_with(text)) return cut(0, text.size());
    if (after) {
        // Before the extension first: a name whose extension happens to end with the tag too.
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot >= text.size() &&
            std::string_view(name).substr(0, dot).ends_with(text))
            return cut(dot - text.size(), text.size());
        if (name.ends_with(text)) return cut(name.size() - text.size(), text.size());
    }
    std::size_t count = 0, found = 0;
    for (std::size_t at = name.find(text); at != std::string::npos; at = name.find(text, at + 1)) {
        if (!after && at > 0 && name[at - 1] != ' ') continue;
        ++count;
        found = at;
    }
    if (count == 1) return cut(found, text.size());
    if (after) {
        const std::string bare = "[" + written.words() + "]";
        if (name.starts_with(bare)) {
            if (name.size() == bare.size() || name[bare.size()] == '.') return cut(0, bare.size());
            if (name[bare.size()] == ' ') return cut(0, bare.size() + 1);
        }
    }
    return std::nullopt;
}

// A name as a rename writes it: the separators of folders and drives become "-".
std::optional<std::string> as_written(std::optional<std::string> name) {
    if (name)
        for (char& c : *name)
            if (c == ':' || c == '\\') c = '-';
    return name;
}

TagOptions options_of(const std::vector<TagWord>& words, bool after, bool decimals) {
    TagOptions options;
    options.words = words;
    options.suffix = after ? 1 : 0;
    options.decimals = decimals;
    return options;
}

void round_trip(const std::string& name, const ExportRecord& record, const TagOptions& first) {
    const std::string folder = "/music/";
    const auto once = tag_file_name_recorded(folder + name, record, first);
    if (!once) return;
    // A name begins with a space only where the user's part of it does.
    const auto check_start = [](const std::string& tagged, const std::optional<std::string>& users) {
        if (tagged.starts_with(' ') && users && !users->starts_with(' ')) std::abort();
    };
    const std::optional<std::string> users = as_written(users_part(once->name, once->written));
    if (once->written && !users) std::abort();  // the record must say where the run wrote
    check_start(once->name, users);

    static const std::vector<std::vector<TagWord>> word_sets = {
        {TagWord::camelot}, {TagWord::key}, {TagWord::bpm}, {TagWord::camelot, TagWord::key},
        {TagWord::camelot, TagWord::bpm}, {TagWord::key, TagWord::bpm},
        {TagWord::camelot, TagWord::key, TagWord::bpm}};
    ExportRecord anew = record;  // analysed again: another tempo
    anew.result.tempo->bpm = record.result.tempo->bpm * 2 + 0.25;
    const ExportRecord* readings[] = {&record, &anew};
    for (const ExportRecord* reading : readings) {
        for (const auto& words : word_sets) {
            for (const bool after : {true, false}) {
                for (const bool decimals : {false, true}) {
                    const TagOptions then = options_of(words, after, decimals);
                    const auto second = tag_file_name_recorded(folder + once->name, *reading, then, once->written);
                    if (!second) continue;
                    // A name left as it was keeps its record; a renamed one records what it holds.
                    const WrittenTag kept = second->name == once->name ? once->written : second->written;
                    const std::optional<std::string> users_then = users_part(second->name, kept);
                    if (kept && !users_then) std::abort();
                    check_start(second->name, users_then);
                    if (users && users_then && *as_written(users_then) != *users) std::abort();
                    // Tagging again at that setting leaves the name: so does an undo of the next
                    // run, which gives the row this name and record back.
                    const auto again = tag_file_name_recorded(folder + second->name, *reading, then, kept);
                    if (!again || again->name != second->name) std::abort();
                    // Back at the first setting, with this run's record.
                    const auto third = tag_file_name_recorded(folder + second->name, record, first, kept);
                    if (!third) std::abort();
                    const WrittenTag last = third->name == second->name ? kept : third->written;
                    const std::optional<std::string> users_last = users_part(third->name, last);
                    if (last && !users_last) std::abort();
                    check_start(third->name, users_last);
                    if (users && users_last && *as_written(users_last) != *users) std::abort();
                }
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the options; the rest is the name.
    const std::uint8_t flags = data[0];
    std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
    for (char& c : name) {
        if (c == '/' || c == '\0') c = '_';  // a file name holds neither
    }

    ExportRecord record;
    record.path = std::string("/music/") + name;
    KeyReading key;
    key.key = {flags % 12, (flags & 0x10) ? KeyMode::minor : KeyMode::major};
    record.result.key = key;
    record.result.tempo = TempoReading{60.0 + flags, {}, {}, {}, {}};

    TagOptions options;
    if (flags & 0x20) options.words.push_back(TagWord::camelot);
    options.words.push_back(TagWord::key);
    if (flags & 0x40) options.words.push_back(TagWord::bpm);
    options.suffix = (flags & 0x80) ? 1 : 0;
    options.decimals = flags & 0x01;

    if (const auto proposal = tag_file_name(record.path, record, options)) {
        if (utf8_lossy(name) == name && utf8_lossy(*proposal) != *proposal) std::abort();
        if (proposal->find('/') != std::string::npos) std::abort();
        // Tagging the proposed name again proposes the same name.
        std::string folder = "/music/";
        const auto again = tag_file_name(folder + *proposal, record, options);
        if (!again || *again != *proposal) std::abort();
        // Likewise with the record of what the first tagging wrote, where it renamed.
        if (*proposal != name) {
            const auto recorded = tag_file_name(folder + *proposal, record, options,
                                                tag_file_name_recorded(record.path, record, options)->written);
            if (!recorded || *recorded != *proposal) std::abort();
        }
    }

    round_trip(name, record, options);

    const std::vector<ExportRecord> records = {record};
    const std::string table = build_readings_table(records, flags & 0x02, default_delivery_spec());
    if (!table.starts_with("File") || !table.ends_with("\r\n")) std::abort();
    return 0;
}
