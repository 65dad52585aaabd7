#pragma once
// The update channel: which appcast the checker reads. It lives in the data folder's "access.json",
// an object whose member "values" maps string keys to string values; the program reads "channel"
// and writes the file only through channel_file_set. A missing file, value or usable name means
// "beta".
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrune {

// Keys in ascending byte order.
using ChannelValues = std::map<std::string, std::string>;

// The "values" map; empty when the file cannot be read, is not one JSON object, gives "values"
// twice or holds a value that is not a string. Other members are skipped whatever their type; a key
// given twice inside "values" keeps its last value.
ChannelValues channel_file_read(const std::filesystem::path& file);

// The key's value, read afresh.
std::optional<std::string> channel_file_get(const std::filesystem::path& file, std::string_view key);

// Sets the key (or removes it without a value) and rewrites the file atomically as compact JSON,
// {"values":{...}} with keys in byte order, readable by the user only. An unusable file counts as
// empty. The write's error, for the caller to report; the old file stays whole on failure.
std::error_code channel_file_set(const std::filesystem::path& file, std::string_view key,
                      const std::optional<std::string>& value);

// normalise_channel_name of the stored "channel", or "beta".
std::string update_channel(const std::filesystem::path& file);

// Unicode white space trimmed, A-Z lower-cased; "beta" unless 1 to 24 bytes of a-z, 0-9 and "-".
std::string normalise_channel_name(std::string_view text);

// "" -> "", "dev" -> "Dev Beta", "beta" -> "Open Beta", "alpha" -> "Alpha", "stable", "release"
// and "production" -> "Release" (exact, case-sensitive); any other name with its first letter
// upper-cased.
std::string channel_display_name(std::string_view channel);

// The first character by the full Unicode upper-case mapping (one to three characters), the rest
// unchanged.
std::string capitalize_first_letter(std::string_view text);

}  // namespace kestrune
