#pragma once
// The snapshot room: the window's scenes drawn into PNG files, with no window.
//
// Snapshot mode: the program's own window drawn into a PNG file without a window, for named UI
// states ("scenes") set up from the command line. The App is built as the windowed start builds
// it, in a private data folder of its own, with no audio, no update thread and effects that are
// never carried out; the scene is put in place with the controller's own actions and events, the
// frames settle on a simulated clock, and the last frame is drawn off screen.
//
// Sections:
//   1. The command line and the environment
//   2. The benchmark's timings and their lines
//   3. The icon sheet
//   4. The run
//
// Everything runs on the calling thread; no SDL video is touched.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "ui/draw_list.hpp"
#include "ui/icons.hpp"
#include "ui/palette.hpp"

namespace kestrune::platform::snapshot {

// ---- 1. The command line and the environment ----

// The arguments after "--snapshot": output path, scene (with an optional "-compact" suffix), theme,
// size as WxH in DIPs, then files and folders to open.
struct SnapshotArgs {
    std::filesystem::path output;
    std::string scene_arg = "detail";  // as given, suffix included
    std::string scene = "detail";      // without the suffix
    bool compact = false;
    bool dark = true;  // only exactly "light" gives the light palette
    float width = 1100, height = 720;
    std::vector<std::filesystem::path> paths;
};

// None when no output path was given.
std::optional<SnapshotArgs> parse_snapshot_args(std::span<const std::string> args);

// "KESTRUNE_SNAPSHOT_SCALE": 96 times a scale from 0.5 to 4 (trimmed), else 144. Null is unset.
float snapshot_dpi(const char* scale);

struct HoverPoint {
    float x = 0, y = 0;
    bool operator==(const HoverPoint&) const = default;
};
// "KESTRUNE_SNAPSHOT_HOVER": "x,y" in DIPs, each half trimmed; none when either half is no number.
std::optional<HoverPoint> parse_hover(const char* value);

// "KESTRUNE_BENCH": an optional "+" and decimal digits, within 64 bits; none for anything else.
std::optional<std::uint64_t> parse_bench_count(const char* value);

// ---- 2. The benchmark ----

// One timed frame, milliseconds from its start: the frame built, drawn, and its pixels readable.
struct FrameTiming {
    double build = 0, draw = 0, total = 0;
    // The images the frame made: the page's under a dialog, kept layers' made and drawn again in part.
    // Kept-layer images made on the build thread and closed panels shown again are taken in it.
    std::uint64_t pages = 0, layers = 0, redraws = 0, aside = 0, reopened = 0;
    // Of `pages`, those taken from the pixels the back buffer showed already rather than drawn.
    std::uint64_t taken = 0;
    // Dialogs' panels taken from those drawn ahead while the window was at rest.
    std::uint64_t ahead = 0;
    // The same frame by two other clocks: the processor time of the drawing thread and of the
    // renderer's band workers (the frame's own work, without what other threads did meanwhile, such
    // as a dialog's panel being drawn on a thread of its own), and the wall time.
    double own = 0, wall = 0;
};
enum class TimingField : std::uint8_t { build, draw, total, own, wall };

// "{label:>6}: avg {:6.2} ms  median {:6.2}  p95 {:6.2}  max {:6.2}\n" over the samples after the
// first tenth (kept whole below 10 samples, and always with `whole`), median and p95 by index into
// the sorted values.
std::string timing_stats_line(std::span<const FrameTiming> samples, std::string_view label,
                              TimingField field, bool whole = false);

// " worst: {:6.2} ms  frame {} of {}  first {:6.2}\n": the longest frame total (the earliest of
// equals), counted from 1, and the first frame's. An opening's first frame is often its longest.
std::string worst_frame_line(std::span<const FrameTiming> samples);

// " frames:" and every frame's build + draw time in order, each followed by a letter for every
// image it made: p the page's under a dialog, l a kept layer's, r one drawn again in part, a one
// taken from the build thread, o a closed panel shown again.
std::string frames_line(std::span<const FrameTiming> samples);

// "{label:>6}: worst {:6.2} ms  frame {}  median {:6.2}  each:" and every frame's `field` (own or
// wall) to a tenth: an opening's frames by another clock than the lines above.
std::string clock_line(std::span<const FrameTiming> samples, std::string_view label, TimingField field);

// ---- 3. The icon sheet ----

// "KESTRUNE_SNAPSHOT_ICONS": every icon when unset, else the icons named in the comma-separated
// list (trimmed, exact), in the icon table's order.
std::vector<ui::Icon> chosen_icons(const char* value);

struct IconSheet {
    ui::DrawList list;
    float width = 0, height = 0;
};
// Every chosen icon at 14, 16, 20 and 28 DIPs in the text and the accent colour, on the window
// background and on a card, in column groups 538 DIPs apart.
IconSheet build_icon_sheet(const ui::Palette& palette, float width, float height,
                           std::span<const ui::Icon> icons);

// ---- 4. The run ----

// One snapshot run with the process's environment; the error is the text after "snapshot failed: ".
Result<std::filesystem::path, std::string> run_snapshot(std::span<const std::string> args);

// run_snapshot for the program's entry: on failure writes "snapshot failed: {}" and a line feed to
// the standard error stream; returns the exit code (0 or 1).
int snapshot_main(std::span<const std::string> args);

}  // namespace kestrune::platform::snapshot
