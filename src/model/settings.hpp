#pragma once
// The user's settings record and its file, settings.json in the data folder.
//
// The strict reader: any parse or type error, a repeated key, an unknown enumeration text or text
// after the value gives the defaults for the whole record. The start reads leniently (see
// `settings_from_json_lenient`) and says what it could not read.
// Unknown keys are skipped at every level and vanish at the next write. No value is range-checked.
// The writer always writes every member, pretty-printed, in declaration order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/cache.hpp"
#include "model/delivery.hpp"

namespace kestrune {

// The tempo search range the user picked. (`TempoRange` itself is the bounds pair the analysis
// and the cache take; `tempo_bounds` maps one to the other.)
enum class TempoRangeSetting : std::uint8_t {
    automatic = 0,  // 60..200 BPM
    r70to140 = 1,
    r80to160 = 2,
    r90to180 = 3,
    r100to200 = 4,
};

// Low and high BPM of a range: automatic 60..200, otherwise as the name says.
TempoRange tempo_bounds(TempoRangeSetting range);

// How keys appear in the file list.
enum class KeyNotation : std::uint8_t {
    both = 0,     // musical key and Camelot code
    camelot = 1,  // Camelot code only
    musical = 2,  // musical key only
};

enum class Appearance : std::uint8_t {
    system = 0,  // follow the desktop's setting
    light = 1,
    dark = 2,
};

// Options of the file-name tagging run. The words always come in the order Camelot code, key,
// tempo.
struct TagPrefs {
    bool camelot = true;    // the Camelot code is a tag word
    bool key = false;       // the musical key is a tag word
    bool bpm = true;        // the tempo is a tag word
    bool prefix = false;    // tags before the name's stem rather than after it
    bool decimals = false;  // the tempo with two decimals
    bool operator==(const TagPrefs&) const = default;
};

// The window's restored rectangle in screen pixels and its maximised state, stored at close.
// The reader keeps any values; the window layer decides whether they are usable.
struct WindowPlacement {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool maximised = false;
    bool operator==(const WindowPlacement&) const = default;
};

// The settings record. Field names are the file's keys, in the file's order.
struct Prefs {
    TempoRangeSetting tempoRange = TempoRangeSetting::automatic;
    KeyNotation keyNotation = KeyNotation::both;
    Appearance appearance = Appearance::system;
    bool compact = false;        // denser list rows
    bool toured = false;         // the first-run tour was shown and closed
    bool remembersFiles = true;  // the file list is saved and restored between runs
    TagPrefs tag;
    bool matchLoudness = false;               // the player's loudness matching
    std::optional<std::string> outputDevice;  // audio output device id; none is the system default
    DeliverySpec delivery = default_delivery_spec();
    bool automaticallyChecks = true;     // automatic update checks
    bool automaticallyDownloads = true;  // a found update is downloaded at once
    std::optional<WindowPlacement> window;
    float sidebarWidth = 200.0f;   // device-independent pixels, kept as read (drawn clamped)
    bool restoreListOnce = false;  // load the saved list at the next start even when not remembering
    // Keys this build does not know (a newer build's), each with its value as JSON text, in the
    // order read: written back unchanged after the known ones, so that running an older build
    // keeps a newer one's choices.
    std::vector<std::pair<std::string, std::string>> otherKeys;
    // The same inside the records that have keys of their own, written back after their known
    // members. A delivery target's are kept only while the target keeps its name (see
    // `set_delivery`), since another target's limits would not be the user's.
    std::vector<std::pair<std::string, std::string>> otherTagKeys;
    std::vector<std::pair<std::string, std::string>> otherDeliveryKeys;
    std::vector<std::pair<std::string, std::string>> otherWindowKeys;
    bool operator==(const Prefs&) const = default;
};

// Makes `spec` the delivery target. A newer build's members of the old target are kept only when
// the name stays: they belong to that target.
void set_delivery(Prefs& prefs, DeliverySpec spec);

// The data folder's "settings.json".
std::filesystem::path settings_path(const std::filesystem::path& data_folder);

// The file's text: two-space indentation, one member or array element per line, every member in
// declaration order, no newline after the closing brace. Doubles in their shortest round-trip
// digits ("44100.0"), `sidebarWidth` in the shortest digits of the float; a non-finite optional
// delivery number is written null. A non-finite `sidebarWidth` is written as its default 200.0,
// since null there would make the reader drop the whole file.
std::string settings_to_json(const Prefs& prefs);

// The record a text holds, or nothing when the text is not a valid settings file. Besides the
// writer's form it takes an enumeration as a one-member object {"text": null}, "aurora" as the
// dark appearance, and a record as an array of its values in key order (a short `Prefs` or `tag`
// array leaves the rest at their defaults; `delivery` and `window` arrays need every value).
std::optional<Prefs> settings_from_json(std::string_view text);

// What a settings text or file gave: every value that could be read, the defaults for the rest.
// `whole` is false when something there could not be read (a text that is no JSON, a value of the
// wrong type or an unknown text an older or newer build may write), so that the file is kept
// beside before it is written over.
struct SettingsRead {
    Prefs prefs;
    bool whole = true;
    // When not whole, the first thing that could not be read, as a sentence without its full stop
    // ("Not valid JSON", "\"compact\" is given twice"), for the notice that says so.
    std::string problem;
};

// The settings a text holds, read leniently: a field that breaks the rules keeps its default and the
// others are kept; a `delivery` or `window` that breaks them stays at its default as a whole.
SettingsRead settings_from_json_lenient(std::string_view text);

// The settings in the file at `path`, read leniently; the defaults when it is missing. A file that
// exists but cannot be read (not a regular file, no rights, larger than 4 MiB) is not whole. Never
// blocks on a FIFO.
SettingsRead read_settings_checked(const std::filesystem::path& path);
Prefs read_settings(const std::filesystem::path& path);

// Writes the record to `path` atomically, durably and privately (0600). The previous file stays as
// it was on failure; the error is the caller's to report.
std::error_code write_settings(const Prefs& prefs, const std::filesystem::path& path);

// Field-by-field equality: names byte for byte, bit depths in order, optional numbers absent in
// both or present with equal values (NaN never equals).
bool delivery_spec_eq(const DeliverySpec& a, const DeliverySpec& b);

}  // namespace kestrune
