// The CSV export's rows as taken from the list, and the export file made of them.
#include "model/export_rows.hpp"

#include <algorithm>
#include <filesystem>

#include "model/export_record.hpp"
#include "model/table_export.hpp"

namespace kestrune {

// The three vectors grow together, so index i in each describes the same row.
void ExportRows::add(const LibraryFile& row) {
    const RowReading* reading = row.state.is(FileStateKind::Analysed) ? row.state.reading() : nullptr;
    if (reading == nullptr) return;
    readings.push_back(*reading);
    factors.push_back(row.tempo_factor);
    paths.push_back(row.path);
}

// The table built from no records comes first. Rows are then appended part by part, reusing one
// records vector.
std::string export_file_bytes(const ExportRows& rows, const std::function<void(std::size_t)>& done) {
    std::string out = "\xEF\xBB\xBF" + build_readings_table({}, false, rows.target);
    std::vector<ExportRecord> records;
    records.reserve(std::min(rows.size(), kExportPartRows));
    // For 10000 rows the parts are 0–4096, 4096–8192 and 8192–10000, and `done` hears 4096, 8192
    // and then 10000. With no rows, `done` is never called.
    for (std::size_t first = 0; first < rows.size(); first += kExportPartRows) {
        const std::size_t end = std::min(rows.size(), first + kExportPartRows);
        records.clear();
        for (std::size_t i = first; i < end; ++i)
            records.push_back(make_export_record(rows.readings[i].whole(), rows.paths[i].fs(),
                                                 static_cast<double>(rows.factors[i])));
        append_readings_rows(out, records, false, rows.target);
        if (done) done(end);
    }
    return out;
}

}  // namespace kestrune
