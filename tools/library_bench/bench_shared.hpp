#pragma once
// What the mode files of library_bench share with its main file: the readings every made file is
// given and the application state's configuration as the window makes it.
#include <filesystem>
#include <optional>

#include "app/app.hpp"
#include "engine/records.hpp"

namespace library_bench {

// The cached reading of the n-th made file: key, tempo, loudness, signal and format, told apart by n.
kestrune::AnalysisResult made_reading(int n);

// The configuration over a data folder of the bench's own; none when no text measurer can be made.
std::optional<kestrune::app::AppConfig> made_config(const std::filesystem::path& data);

// --export-tag N: the export and Tag Filenames of a list of N rows (export_tag.cpp).
int export_tag_bench(long files, long runs);

// --owed N: the looks at the renames a recovered run still owes their records (owed_records.cpp).
int owed_records_bench(long files, long runs);

}  // namespace library_bench
