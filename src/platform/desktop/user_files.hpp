#pragma once
// Writing files the user asked for: an export saved to the Downloads folder under a name that is
// free, and bytes written to a path the user chose.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace kestrune::platform {

// Saves the bytes in `folder` under the first free name of "Report.csv", "Report 2.csv" …
// "Report 999.csv" (for the name "Report.csv"). Only the name's last component is used. The bytes
// go to a new temporary file, which then takes the first name that is free without replacing
// anything, so a file that appears meanwhile, or a symbolic link, is never written through or
// over, and a failed write leaves nothing behind. The path written, or nothing: no usable name
// ("", ".", ".."), all 999 names taken, or a failure (its error in `error` when given).
std::optional<std::filesystem::path> save_to_downloads(const std::filesystem::path& folder,
                                                       std::string_view file_name, std::string_view bytes,
                                                       std::error_code* error = nullptr);

// The candidate name `n` (1 to 999) for a file name: the name itself for 1, else its stem, a space
// and n, then "." and the extension when it has one (a leading dot starts no extension; "report."
// has an empty one). Nothing for a name without a stem.
std::optional<std::string> numbered_file_name(std::string_view file_name, int n);

// Writes the bytes to the path, creating the file or truncating it. Only a regular file (or a new
// one) is written: a FIFO or device is refused without blocking. False on any failure, which may
// leave a partly written file.
bool write_user_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestrune::platform
