#pragma once
// The settings page: one scrolling column of preference cards in scroll area 3, under the title
// "Settings": Analysis, Files, Display, Delivery, Kestrune Editor, Updates, Privacy and About. Every
// card lies beneath its rows (drawn after them, moved under them), every row has the same anatomy
// (an optional icon tile, a title, a wrapped description, a control at the right) and fades in a
// highlight while the pointer is over it. Switches carry `SettingsToggle` with a `ToggleSetting`,
// dropdowns `SettingsDropdown` with a `DropdownSetting`; the controller flips or offers the values.
//
// Sections: setting ids; labels and choice tables; the page's view struct; the page.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/settings.hpp"
#include "model/stem_splitter_status.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::views {

// ---- Setting ids -----------------------------------------------------------------------------

// The sub byte of `SettingsToggle`: which boolean of the settings a switch or check box flips.
enum class ToggleSetting : std::uint8_t {
    RemembersFiles = 0,
    Compact = 1,
    RequireLossless = 2,  // of the delivery target
    AllowClipping = 3,    // of the delivery target; its switch ("No clipping") shows the negation
    AutomaticallyChecks = 4,
    AutomaticallyDownloads = 5,
    TagCamelot = 6,
    TagKey = 7,
    TagBpm = 8,
    TagDecimals = 9,
};

// The sub byte of `SettingsDropdown`: which setting a popup menu of choices sets.
enum class DropdownSetting : std::uint8_t {
    TempoRange = 0,
    KeyNotation = 1,
    Appearance = 2,
    MinSampleRate = 3,
    BitDepth = 4,  // the bit depths and the float flag together
    MaxTruePeak = 5,
    MaxLeadingSilence = 6,
    MaxTrailingSilence = 7,
    Loudness = 8,  // the minimum and maximum together
};

// ---- Labels and choice tables (the popup menus list the same) --------------------------------

std::string_view tempo_range_label(TempoRangeSetting range);  // "Automatic", "70 – 140 BPM", ...
std::string_view appearance_label(Appearance appearance);     // "Match System", "Light", "Dark"
std::string_view key_notation_label(KeyNotation notation);    // "Camelot and key", ...

struct NumberChoice {
    std::optional<double> value;  // none: the rule is off
    std::string_view label;
};
struct BitDepthChoice {
    std::array<std::uint32_t, 2> depths;
    std::uint8_t depth_count = 0;
    bool float_allowed = false;
    std::string_view label;
    std::span<const std::uint32_t> bit_depths() const { return {depths.data(), depth_count}; }
};
struct LoudnessChoice {
    std::optional<double> min, max;  // LUFS
    std::string_view label;
};

extern const std::array<NumberChoice, 5> SAMPLE_RATE_CHOICES;
extern const std::array<BitDepthChoice, 5> BIT_DEPTH_CHOICES;
extern const std::array<NumberChoice, 6> TRUE_PEAK_CHOICES;
extern const std::array<NumberChoice, 5> LEADING_SILENCE_CHOICES;
extern const std::array<NumberChoice, 5> TRAILING_SILENCE_CHOICES;
extern const std::array<LoudnessChoice, 5> LOUDNESS_CHOICES;

// The label of the first choice whose value equals `value` exactly (none matching none), else
// "Custom".
std::string_view number_choice_label(std::span<const NumberChoice> choices, std::optional<double> value);

// The label of the target's bit-depth rule: its depths sorted, with its float flag; else "Custom".
std::string_view bit_depth_label(const DeliverySpec& spec);

// The label of the target's loudness window: "Not judged" without limits, a listed pair, a lone
// minimum of −10; anything else "Custom".
std::string_view loudness_label(const DeliverySpec& spec);

// ---- The page's view struct --------------------------------------------------------------------

struct CacheFigures {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// What the page reads of the App.
struct SettingsView {
    const Prefs& prefs;
    std::optional<CacheFigures> cache = {};  // none until the first measurement arrives
    bool scroll_to_delivery = false;         // the page scrolls its Delivery heading into view
    bool editor_present = false;
    bool can_build_editor = false;  // a development build that can build the Editor
    bool updates_configured = true;  // false: this build doesn't update itself
    const StemSplitterStatus& stem_splitter;
    std::string_view version_text = {};
    std::string_view build_text = {};
    std::string_view channel = {};                      // the update channel's name, as the App last read it
    std::optional<std::int64_t> last_check_ticks = {};  // the last update check, 100-ns ticks since 1601
    std::int64_t now_ticks = 0;                         // the same clock now
};

// A moment as 100-ns ticks since 1601-01-01 UTC, the form the last-check line measures in.
std::int64_t ticks_of(std::chrono::system_clock::time_point moment);

// How long before `now` the moment was: "just now", "a minute ago", "{} minutes ago", "an hour ago",
// "{} hours ago", "yesterday", "{} days ago"; a moment in the future is "just now".
std::string format_relative_time(std::int64_t moment_ticks, std::int64_t now_ticks);

// The number with "," between groups of three digits: 1,234,567.
std::string grouped_count(std::uint64_t n);

// The animation id of a row's hover: the hash of both texts, each followed by 0xFF.
std::uint64_t hash_two_strings(std::string_view a, std::string_view b);

// ---- The page ----------------------------------------------------------------------------------

// Records the whole page in `page` (scroll area 3).
void settings_view(ui::Ui& ui, const SettingsView& view, const ui::RectF& page);

}  // namespace kestrune::views
