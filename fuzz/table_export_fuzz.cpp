// Arbitrary file names in both readings tables: the text has the header and one row per record
// (rows end with CR LF and no name adds one), and no cell starts with a formula character unless
// it is a plain number, also behind leading spaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "model/table_export.hpp"

using namespace kestrune;

namespace {

// The cells of a CSV text's rows: quoted cells with doubled quotes, rows ending in CR LF.
std::vector<std::vector<std::string>> csv_rows(std::string_view text) {
    std::vector<std::vector<std::string>> rows(1);
    std::string cell;
    bool quoted = false, was_quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"' && cell.empty() && !was_quoted) {
            quoted = was_quoted = true;
        } else if (c == ',') {
            rows.back().push_back(std::move(cell));
            cell.clear();
            was_quoted = false;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(std::move(cell));
            cell.clear();
            was_quoted = false;
            rows.emplace_back();
            ++i;
        } else {
            cell += c;
        }
    }
    if (rows.back().empty() && cell.empty()) rows.pop_back();
    return rows;
}

// Rows and cells of the tab-separated text: a cell opening with a double quote is quoted CSV-style.
std::vector<std::vector<std::string>> tab_rows(std::string_view text) {
    std::vector<std::vector<std::string>> rows(1);
    std::string cell;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"' && cell.empty()) {
            quoted = true;
        } else if (c == '\t') {
            rows.back().push_back(std::move(cell));
            cell.clear();
        } else if (c == '\r' || c == '\n') {
            // Only CR LF ends a row; a lone one inside a cell would start a row in a spreadsheet.
            if (c != '\r' || i + 1 >= text.size() || text[i + 1] != '\n') std::abort();
            rows.back().push_back(std::move(cell));
            cell.clear();
            rows.emplace_back();
            ++i;
        } else {
            cell += c;
        }
    }
    if (rows.back().empty() && cell.empty()) rows.pop_back();
    return rows;
}

bool is_number(std::string_view s) {
    if (s.empty()) return false;
    char* end = nullptr;
    const std::string copy(s);
    std::strtod(copy.c_str(), &end);
    return end == copy.c_str() + copy.size();
}

void check_cells(const std::vector<std::vector<std::string>>& rows, std::size_t records) {
    if (rows.size() != records + 1) std::abort();
    for (const auto& row : rows) {
        if (row.size() != rows[0].size()) std::abort();
        for (const std::string& cell : row) {
            const std::size_t first = cell.find_first_not_of(" \t\r\n");
            if (first == std::string::npos) continue;
            const char c = cell[first];
            if ((c == '=' || c == '+' || c == '-' || c == '@') && !is_number(cell.substr(first))) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Names separated by NUL; a file name holds no "/".
    std::vector<ExportRecord> records;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && records.size() < 8) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        std::string name(rest.substr(0, end));
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        ExportRecord record;
        record.path = "/music/" + name;
        records.push_back(std::move(record));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    check_cells(csv_rows(build_readings_table(records, false, default_delivery_spec())), records.size());
    check_cells(tab_rows(build_readings_table(records, true, std::nullopt)), records.size());
    return 0;
}
