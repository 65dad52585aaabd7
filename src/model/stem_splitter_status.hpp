#pragma once
// The stem splitter's last reported state, as the settings page shows it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kestrune {

struct StemsNotChecked {  // the start value; no report ever gives it
    bool operator==(const StemsNotChecked&) const = default;
};
struct StemsMissing {  // the splitter is there, its download is not installed
    std::optional<std::uint64_t> download_bytes;
    bool operator==(const StemsMissing&) const = default;
};
struct StemsUnavailable {  // no splitter is configured
    bool operator==(const StemsUnavailable&) const = default;
};
struct StemsInstalling {
    std::string step;
    std::optional<float> progress;  // 0 to 1
    bool operator==(const StemsInstalling&) const = default;
};
struct StemsReady {
    std::string label;  // the separation model's name
    bool operator==(const StemsReady&) const = default;
};
struct StemsFailed {
    std::string message;  // shown to the user
    bool operator==(const StemsFailed&) const = default;
};

using StemSplitterStatus =
    std::variant<StemsNotChecked, StemsMissing, StemsUnavailable, StemsInstalling, StemsReady, StemsFailed>;

}  // namespace kestrune
