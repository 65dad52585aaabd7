#pragma once
// The readings table as text: a header row of 26 columns and one row per file, as CSV for the
// export file or tab-separated for the clipboard. Numbers are plain ("-12.5", ASCII minus, no
// exponent); a cell whose reading is absent or not finite is empty. Every row, the last included,
// ends with CR LF. The byte-order mark of the CSV file is the caller's.
#include <optional>
#include <span>
#include <string>

#include "model/delivery.hpp"
#include "model/export_record.hpp"

namespace kestrune {

// Comma mode quotes cells holding a comma, a double quote, CR, LF, a semicolon or a TAB, or a
// formula character ("=", "+", "-", "@") right after a space: every separator a spreadsheet's import
// offers, so such a cell stays whole there, and nothing inside a quoted cell is changed. Tab mode
// turns TAB, CR and LF into spaces and quotes only a cell that opens with a double quote. In both
// modes a cell that a spreadsheet would run as a formula (one starting with "=", "+", "-" or "@",
// also behind leading spaces, TABs, CRs or LFs, or starting with TAB, CR or LF, and not a plain
// number) gets a leading apostrophe. Tab mode, which quotes nothing else, also puts one before such
// a character after a semicolon (behind spaces), where a reader splitting on semicolons would start
// a cell.
// The Delivery column holds the summary of the checks against `target`, or stays empty without one.
std::string build_readings_table(std::span<const ExportRecord> records, bool tab_separated,
                                 const std::optional<DeliverySpec>& target);

// The rows of those records alone, appended: the table after its header, for a table made a part
// at a time. The header and every part's rows one after the other are the whole table's text.
void append_readings_rows(std::string& out, std::span<const ExportRecord> records, bool tab_separated,
                          const std::optional<DeliverySpec>& target);

// "0:45", "59:59", "1:02:03" for a number of seconds, rounded (halves away from zero); negative
// values and NaN give "0:00".
std::string time_text(double seconds);

// "0:00:45.0", "0:59:59.0", "1:02:03.0": the Length column's form, always with hours (where "0:45"
// would read as 45 minutes) and a tenth (where "0:03:45" would read as a time of day), which
// spreadsheets read as a duration. Rounded to whole seconds as time_text.
std::string duration_text(double seconds);

}  // namespace kestrune
