#pragma once
// What the CSV export takes of the file list, and the export file made of it. The rows are taken on
// the UI thread as the list holds them (each row's packed reading, tempo factor and path, no record
// made), so that taking 200,000 of them stays a small step; the records and the table's text
// are made afterwards on the export's own thread, while the list may change.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/delivery.hpp"
#include "model/library.hpp"

namespace kestrune {

struct ExportRows {
    std::vector<RowReading> readings;
    std::vector<TempoFactor> factors;
    // The rows' own path blocks, shared rather than copied: a block never changes once made, so the
    // export's thread reads it safely while the list changes its rows.
    std::vector<RowPath> paths;
    std::optional<DeliverySpec> target;  // the Delivery column's target; none leaves it empty

    // Takes an analysed row as it is now; any other row is passed over.
    void add(const LibraryFile& row);
    std::size_t size() const { return readings.size(); }
    std::string_view path(std::size_t i) const { return paths[i].native(); }
    bool operator==(const ExportRows&) const = default;
};

// The rows taken in one part of the export file: how often its maker says how far it got.
inline constexpr std::size_t kExportPartRows = 4096;

// The export file's bytes: the UTF-8 byte-order mark, then the readings table (comma mode) of the
// rows' records in their order, judged against `target`. After each part of `kExportPartRows`
// rows, `done` is told how many rows are in so far.
std::string export_file_bytes(const ExportRows& rows, const std::function<void(std::size_t done)>& done = {});

}  // namespace kestrune
