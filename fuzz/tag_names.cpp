// Arbitrary bytes as a file name through the tagger and the readings table: no crash, a proposal has
// no folder separator and is valid UTF-8 where the name was (a name that is not is tagged as the bytes
// it is), tagging it again changes nothing (with the record of what was written too), and the table always
// has its header and one CR LF-ended row.
//
// Then the round trip a user makes: the name tagged, tagged again at other settings (or at a tempo
// analysed anew) with the record the first run kept, then back at the first settings with the record
// the second kept. No run given a record takes a byte that is not the program's own: the name without
// the text its record says the program wrote stays the same through every such run. A name begins
// with the space before a tag only where the user's part of it does. The same round trip starts as
// well from a name that is only the first run's tag, with the input's extension. A name without an
// extension (no dot but a leading one, or a space or a bracket after its last dot: "Take [8A 126.25]")
// goes through the round trip as the same name with one after it does.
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

const std::string kFolder = "/music/";

// The name without the text the record says the program wrote into it. A record the tagger makes
// says whether an extension followed the title, and the tag stands at its place in that title: its
// end (or the whole title, bare, when the title was empty) after it, its start before it. Anything
// else is a record that does not say where the run wrote.
std::string users_part(const std::string& name, const WrittenTag& written) {
    if (!written) return name;
    const std::optional<bool> extension = written.extension_after();
    if (!extension) std::abort();
    const std::size_t dot = *extension ? name.rfind('.') : std::string::npos;
    if (*extension && (dot == std::string::npos || dot == 0)) std::abort();
    const std::string title = name.substr(0, dot);
    const std::string rest = dot == std::string::npos ? std::string() : name.substr(dot);
    const std::string text = written.text();
    if (written.place() == TagPlace::before) {
        if (!title.starts_with(text)) std::abort();
        return title.substr(text.size()) + rest;
    }
    if (title.ends_with(text)) return title.substr(0, title.size() - text.size()) + rest;
    if (title == "[" + written.words() + "]") return rest;
    std::abort();
}

// What follows the name's last dot, with the dot, where it could be an extension: no space and no
// bracket in it. Empty for a name without one.
std::string extension_of(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    const std::string rest = name.substr(dot);
    return rest.find_first_of(" [](){}") == std::string::npos ? rest : std::string();
}

TagOptions options_of(std::uint8_t pick) {
    static const std::vector<std::vector<TagWord>> word_sets = {
        {TagWord::camelot}, {TagWord::key}, {TagWord::bpm}, {TagWord::camelot, TagWord::key},
        {TagWord::camelot, TagWord::bpm}, {TagWord::key, TagWord::bpm},
        {TagWord::camelot, TagWord::key, TagWord::bpm}};
    TagOptions options;
    options.words = word_sets[pick % word_sets.size()];
    options.suffix = (pick & 0x08) ? 1 : 0;
    options.decimals = (pick & 0x10) != 0;
    return options;
}

// One run as the program makes it: a name left as it was keeps the row's record; a renamed one
// records what the run wrote. A name begins with a space only where the user's part of it does.
std::optional<TaggedName> run(const std::string& name, const ExportRecord& record, const TagOptions& options,
                              const WrittenTag& kept) {
    std::optional<TaggedName> tagged = tag_file_name_recorded(kFolder + name, record, options, kept);
    if (!tagged) return std::nullopt;
    if (tagged->name == name) tagged->written = kept;
    if (tagged->name.starts_with(' ') && !users_part(tagged->name, tagged->written).starts_with(' '))
        std::abort();
    return tagged;
}

// The names the round trip went through.
std::vector<std::string> round_trip(const std::string& name, const ExportRecord& record, const TagOptions& first,
                                    std::uint8_t second_pick) {
    std::vector<std::string> names;
    const auto once = run(name, record, first, {});
    if (once) names.push_back(once->name);
    // Without a record a run takes only a whole tag of the reading, as the user's own name may hold
    // one: what is the user's is known only from a run that wrote.
    if (!once || !once->written) return names;
    const std::string users = users_part(once->name, once->written);

    ExportRecord anew = record;  // analysed again: another tempo
    anew.result.tempo->bpm = record.result.tempo->bpm * 2 + 0.25;
    const ExportRecord& reading = (second_pick & 0x20) ? anew : record;
    const TagOptions then = options_of(second_pick);
    const auto second = run(once->name, reading, then, once->written);
    if (!second) std::abort();
    names.push_back(second->name);
    if (users_part(second->name, second->written) != users) std::abort();
    // Where the run found its text in place it made no record, and the next run goes by the name's
    // shape again.
    if (!second->written) return names;
    // Tagging again at that setting leaves the name: so does an undo of the next run, which gives
    // the row this name and record back.
    const auto again = run(second->name, reading, then, second->written);
    if (!again || again->name != second->name) std::abort();
    // Back at the first setting, with this run's record.
    const auto third = run(second->name, record, first, second->written);
    if (!third || users_part(third->name, third->written) != users) std::abort();
    names.push_back(third->name);
    return names;
}

// The round trip from a name that is only the tag the first run writes ("[8A 120].wav",
// "8A 120 - .wav"): that run finds its tag in place and leaves the name unrecorded, as the text may
// be the user's; after a run at other settings, back at the first the name is again as it was, its
// tag once and never beside itself.
void round_trip_from_tag(const std::string& extension, const ExportRecord& record, const TagOptions& first,
                         std::uint8_t second_pick) {
    const WrittenTag own = written_tag_of(record, first);
    if (!own) return;
    const std::string name =
        (own.place() == TagPlace::after ? "[" + own.words() + "]" : own.text()) + extension;
    const auto once = run(name, record, first, {});
    if (!once || once->name != name || once->written) std::abort();

    ExportRecord anew = record;
    anew.result.tempo->bpm = record.result.tempo->bpm * 2 + 0.25;
    const ExportRecord& reading = (second_pick & 0x20) ? anew : record;
    const TagOptions then = options_of(second_pick);
    const auto second = run(name, reading, then, {});
    if (!second) std::abort();
    if (second->written) {
        const auto again = run(second->name, reading, then, second->written);
        if (!again || again->name != second->name) std::abort();
    }
    const auto third = run(second->name, record, first, second->written);
    if (!third || third->name != name) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte picks the options, the second the settings of the round trip's second run;
    // the rest is the name.
    const std::uint8_t flags = data[0];
    const std::uint8_t second_pick = data[1];
    std::string name(reinterpret_cast<const char*>(data + 2), size - 2);
    for (char& c : name) {
        if (c == '/' || c == '\0') c = '_';  // a file name holds neither
    }

    ExportRecord record;
    record.path = kFolder + name;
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

    if (const auto proposal = tag_file_name_recorded(record.path, record, options)) {
        if (utf8_lossy(name) == name && utf8_lossy(proposal->name) != proposal->name) std::abort();
        if (proposal->name.find('/') != std::string::npos) std::abort();
        // Tagging the proposed name again proposes the same name.
        const auto again = tag_file_name(kFolder + proposal->name, record, options);
        if (!again || *again != proposal->name) std::abort();
        // Likewise with the record of what the first tagging wrote, where it renamed.
        if (proposal->name != name) {
            const auto recorded = tag_file_name(kFolder + proposal->name, record, options, proposal->written);
            if (!recorded || *recorded != proposal->name) std::abort();
        }
    }
    const std::vector<std::string> names = round_trip(name, record, options, second_pick);
    const std::string extension = extension_of(name);
    // A name that names no file ("", ".") is not tagged; with an extension after it, it would be.
    if (extension.empty() && !name.empty() && name != ".") {
        std::vector<std::string> with_extension = round_trip(name + ".wav", record, options, second_pick);
        for (std::string& n : with_extension) {
            if (!n.ends_with(".wav")) std::abort();
            n.resize(n.size() - 4);
        }
        if (with_extension != names) std::abort();
    }
    round_trip_from_tag(extension, record, options, second_pick);

    const std::vector<ExportRecord> records = {record};
    const std::string table = build_readings_table(records, flags & 0x02, default_delivery_spec());
    if (!table.starts_with("File") || !table.ends_with("\r\n")) std::abort();
    return 0;
}
