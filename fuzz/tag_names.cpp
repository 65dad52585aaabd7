// Arbitrary bytes as a file name through the tagger and the readings table: no crash, a proposal has
// no folder separator and is valid UTF-8 where the name was (a name that is not is tagged as the bytes
// it is), tagging it again changes nothing (with the record of what was written too), and the table always
// has its header and one CR LF-ended row.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/natural_order.hpp"
#include "model/table_export.hpp"
#include "model/tagger.hpp"

using namespace kestrune;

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
            const auto recorded =
                tag_file_name(folder + *proposal, record, options, written_tag_of(record, options));
            if (!recorded || *recorded != *proposal) std::abort();
        }
    }

    const std::vector<ExportRecord> records = {record};
    const std::string table = build_readings_table(records, flags & 0x02, default_delivery_spec());
    if (!table.starts_with("File") || !table.ends_with("\r\n")) std::abort();
    return 0;
}
