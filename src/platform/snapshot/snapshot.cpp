// Snapshot mode: parsing, the scenes, the settling frames, the benchmark and the icon sheet.
#include "platform/snapshot/snapshot.hpp"

#include <cairo.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "app/dialog_flow.hpp"
#include "app/actions.hpp"
#include "app/app.hpp"
#include "app/frame.hpp"
#include "app/handle_event.hpp"
#include "app/export_commands.hpp"
#include "app/ui_event.hpp"
#include "base/natural_order.hpp"
#include "base/version.hpp"
#include "engine/platform_hooks.hpp"
#include "model/audio_output.hpp"
#include "model/player_shared.hpp"
#include "model/tag_run.hpp"
#include "platform/audio/fallback_decoder.hpp"
#include "render/offscreen.hpp"
#include "render/renderer.hpp"
#include "render/text_layout.hpp"
#include "render/text_measurer.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_draw.hpp"

namespace kestrune::platform::snapshot {

namespace fs = std::filesystem;
using app::App;

namespace {

// ---- Parsing helpers ----

std::optional<float> parse_f32(std::string_view text) {
    // One leading plus is dropped, and a second one fails. The whole text must be read: "12px" and
    // " 12" fail, while "1e2" gives 100. from_chars also reads "inf" and "nan".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    float value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An environment value that is not valid UTF-8 counts as unset.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte sets the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
        // 11110xxx is 4. A stray continuation byte, or 0xF8 and above, gives 0 and fails. For
        // example, 0xC3 >> 5 is 6, so it starts a 2-byte sequence.
        const std::size_t len = b < 0x80         ? 1
                                : (b >> 5) == 6  ? 2
                                : (b >> 4) == 14 ? 3
                                : (b >> 3) == 30 ? 4
                                                 : 0;
        // A sequence cut off by the end of the text fails as well.
        if (len == 0 || i + len > text.size()) return false;
        // The mask keeps only the lead byte's payload bits: 0x1F for length 2, 0x0F for 3, 0x07
        // for 4.
        char32_t c = len == 1 ? b : b & (0x3F >> (len - 1));
        for (std::size_t k = 1; k < len; ++k) {
            const auto n = static_cast<unsigned char>(text[i + k]);
            if ((n & 0xC0) != 0x80) return false;
            c = (c << 6) | (n & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms through the table of the smallest value each length may carry.
        // For example, C0 80 decodes to 0, which is below 0x80. Values above U+10FFFF and UTF-16
        // surrogates are rejected too.
        if (c < least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Returns the environment's own pointer, or null when the variable is unset or not valid UTF-8. A
// variable set to the empty text is returned non-null.
const char* env_text(const char* name) {
    const char* value = std::getenv(name);
    return value && valid_utf8(value) ? value : nullptr;
}

// A scene name ending in this suffix selects the compact layout for the same scene.
constexpr std::string_view kCompactSuffix = "-compact";

}  // namespace

// ---- 1. The command line and the environment ----

std::optional<SnapshotArgs> parse_snapshot_args(std::span<const std::string> args) {
    // These are the arguments after "--snapshot": the output path, the scene, the theme, the size
    // "WxH", and from the fifth on the paths to open. Only a missing output path fails.
    if (args.empty()) return std::nullopt;
    SnapshotArgs a;
    a.output = args[0];
    if (args.size() > 1) {
        a.scene_arg = args[1];
        a.scene = args[1];
        // "table-compact" gives the scene "table" with compact set. scene_arg keeps the full text
        // for the printed lines. "-compact" alone leaves an empty scene.
        if (a.scene.size() >= kCompactSuffix.size() && a.scene.ends_with(kCompactSuffix)) {
            a.scene.resize(a.scene.size() - kCompactSuffix.size());
            a.compact = true;
        }
    }
    // Any third word other than exactly "light" gives the dark palette, so "Light" is dark.
    if (args.size() > 2) a.dark = args[2] != "light";
    if (args.size() > 3) {
        const std::string_view size = args[3];
        const std::size_t x = size.find('x');
        // "1280x800" gives 1280 and 800. If either half fails, both keep their defaults. Only the
        // first 'x' splits, so "12x3x4" fails on "3x4".
        if (x != std::string_view::npos) {
            const auto w = parse_f32(size.substr(0, x));
            const auto h = parse_f32(size.substr(x + 1));
            if (w && h) {
                a.width = *w;
                a.height = *h;
            }
        }
    }
    // Paths are taken only from the fifth argument on, so opening files needs all four earlier
    // arguments.
    for (std::size_t i = 4; i < args.size(); ++i) a.paths.emplace_back(args[i]);
    return a;
}

float snapshot_dpi(const char* scale) {
    if (!scale) return 144;
    const auto s = parse_f32(trim_white_space(scale));
    return s && *s >= 0.5f && *s <= 4.0f ? 96 * *s : 144;
}

// Reads "x,y" with white space trimmed around each half. Only the first comma splits, so "1,2,3"
// fails on "2,3".
std::optional<HoverPoint> parse_hover(const char* value) {
    if (!value) return std::nullopt;
    const std::string_view text = value;
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto x = parse_f32(trim_white_space(text.substr(0, comma)));
    const auto y = parse_f32(trim_white_space(text.substr(comma + 1)));
    if (!x || !y) return std::nullopt;
    return HoverPoint{*x, *y};
}

// Only digits after one optional plus are accepted, so "-1", " 5" and "" fail. from_chars still
// rejects digits past the 64-bit range. "0" gives 0.
std::optional<std::uint64_t> parse_bench_count(const char* value) {
    if (!value) return std::nullopt;
    std::string_view text = value;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// ---- 2. The benchmark ----

namespace {
// The return after the switch covers a value outside the named fields.
double field_of(const FrameTiming& s, TimingField field) {
    switch (field) {
        case TimingField::build: return s.build;
        case TimingField::draw: return s.draw;
        case TimingField::total: return s.total;
        case TimingField::own: return s.own;
        case TimingField::wall: return s.wall;
    }
    return s.total;
}
}  // namespace

std::string timing_stats_line(std::span<const FrameTiming> samples, std::string_view label,
                              TimingField field, bool whole) {
    // Unless whole is set, the first tenth of the samples is dropped as warm-up, but only from 10
    // samples on. 25 samples skip 2; 9 samples skip none.
    const std::size_t skip = !whole && samples.size() >= 10 ? samples.size() / 10 : 0;
    std::vector<double> v;
    for (std::size_t i = skip; i < samples.size(); ++i)
        v.push_back(field_of(samples[i], field));
    // An empty list gets a single zero, so every statistic prints 0 and the indexing below always
    // has an element.
    if (v.empty()) v.push_back(0);
    // strong_order gives a total order even with NaN, so the sort stays well defined.
    std::sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    double sum = 0;
    for (double d : v) sum += d;
    const std::size_t m = v.size();
    char line[160];
    // "%6.*s" prints at most label.size() characters, right-aligned in six columns.
    std::snprintf(line, sizeof line, "%6.*s: avg %6.2f ms  median %6.2f  p95 %6.2f  max %6.2f\n",
                  static_cast<int>(label.size()), label.data(), sum / static_cast<double>(m), v[m / 2],
                  v[m * 95 / 100], v.back());
    return line;
}

// The strict comparison keeps the earliest of equal worst frames. The frame number is 1-based, and
// 0 when there are no samples.
std::string worst_frame_line(std::span<const FrameTiming> samples) {
    std::size_t worst = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (samples[i].total > samples[worst].total) worst = i;
    const double worst_ms = samples.empty() ? 0 : samples[worst].total;
    const double first_ms = samples.empty() ? 0 : samples.front().total;
    char line[160];
    std::snprintf(line, sizeof line, " worst: %6.2f ms  frame %zu of %zu  first %6.2f\n", worst_ms,
                  samples.empty() ? std::size_t{0} : worst + 1, samples.size(), first_ms);
    return line;
}

std::string frames_line(std::span<const FrameTiming> samples) {
    char line[64];
    std::string out = " frames:";
    for (const FrameTiming& s : samples) {
        // Each frame prints as build plus the rest of its total, for example " 3.2+5.1".
        std::snprintf(line, sizeof line, " %.1f+%.1f", s.build, s.total - s.build);
        out += line;
        // Page images built but not taken. The clamp makes more taken than built give 0 rather
        // than wrap around.
        const std::uint64_t drawn = s.pages - std::min(s.taken, s.pages);
        // One letter per counted event of each kind, at most 9, so a count of 12 redraws shows as
        // nine 'r'.
        for (const auto& [count, mark] : {std::pair{drawn, 'p'}, {s.taken, 't'}, {s.layers, 'l'}, {s.redraws, 'r'},
                                          {s.aside, 'a'}, {s.reopened, 'o'}, {s.ahead, 'h'}})
            for (std::uint64_t i = 0; i < count && i < 9; ++i) out += mark;
    }
    out += "\n";
    return out;
}

// Unlike timing_stats_line, this drops no warm-up. It lists every value in frame order after the
// worst (1-based) and the upper-middle median.
std::string clock_line(std::span<const FrameTiming> samples, std::string_view label, TimingField field) {
    std::vector<double> v;
    for (const FrameTiming& s : samples) v.push_back(field_of(s, field));
    std::size_t worst = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[worst]) worst = i;
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    char line[160];
    std::snprintf(line, sizeof line, "%6.*s: worst %6.2f ms  frame %zu  median %6.2f  each:",
                  static_cast<int>(label.size()), label.data(), v.empty() ? 0.0 : v[worst],
                  v.empty() ? std::size_t{0} : worst + 1, sorted.empty() ? 0.0 : sorted[sorted.size() / 2]);
    std::string out = line;
    for (double d : v) {
        std::snprintf(line, sizeof line, " %.1f", d);
        out += line;
    }
    return out + "\n";
}

// ---- 3. The icon sheet ----

std::vector<ui::Icon> chosen_icons(const char* value) {
    // The value is a comma-separated list of icon names; each name is trimmed and empty pieces are
    // dropped. A null value selects every icon, and a value naming no known icon selects none.
    std::vector<ui::Icon> icons;
    std::vector<std::string_view> names;
    if (value) {
        std::string_view rest = value;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view piece = trim_white_space(rest.substr(0, comma));
            if (!piece.empty()) names.push_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // The sheet follows the icons' own order, not the listed order, and a name listed twice still
    // adds its icon once.
    for (std::size_t i = 0; i < ui::kIconCount; ++i)
        if (!value || std::find(names.begin(), names.end(), ui::ICON_NAMES[i]) != names.end())
            icons.push_back(static_cast<ui::Icon>(i));
    return icons;
}

// Lays out columns 538 DIPs wide: c = floor((width - 24) / 538), at least 1, and r = ceil(n / c)
// rows per column. For width 1100 and 30 icons: 1076 / 538 gives 2 columns of 15 rows, and a
// minimum height of 38 * 15 + 112 = 682.
IconSheet build_icon_sheet(const ui::Palette& p, float width, float height, std::span<const ui::Icon> icons) {
    using ui::Slot;
    const std::size_t n = icons.size();
    const float groups_f = std::floor((width - 24) / 538);
    // A width below 562 makes groups_f zero or negative, which gives one column. That is why the
    // sheet is never narrower than 562 = 24 + 538.
    const std::size_t c = std::max<std::size_t>(1, groups_f > 0 ? static_cast<std::size_t>(groups_f) : 0);
    // With no icons, (c - 1) / c is 0, so r is raised to 1.
    const std::size_t r = std::max<std::size_t>(1, (n + c - 1) / c);
    IconSheet sheet;
    sheet.width = std::max(width, 562.0f);
    const float min_h = 38 * static_cast<float>(r) + 112;
    // A NaN height takes the minimum; any other height is raised to at least the minimum.
    sheet.height = std::isnan(height) ? min_h : std::max(height, min_h);
    ui::DrawList& list = sheet.list;

    const auto text = [&](const ui::RectF& box, std::string s, const ui::TextStyle& style,
                          const ui::Rgba& colour) {
        // Empty texts and invisible colours add no command.
        if (s.empty() || !ui::visible_colour(colour)) return;
        ui::push_text(list, box, std::move(s), colour, style, ui::TextAlign::start,
                      ui::VerticalAlign::middle);
    };
    text({20, 20, sheet.width - 40, 22}, std::to_string(n) + " symbols from icons/",
         ui::TextStyle{.size = 15, .weight = 2}, p[Slot::primary_text]);
    text({20, 46, sheet.width - 40, 18},
         "At 14, 16, 20 and 28 DIPs, in text1 and in the accent, on the base and on a card. A 2/24 stroke is "
         "drawn 1.50, 1.50, 1.50, 2.10 DIPs.",
         ui::TextStyle{.size = 12}, p[Slot::secondary_text]);

    const ui::TextStyle label{.size = 11, .weight = 2};
    const float sizes[] = {14, 16, 20, 28};
    for (std::size_t g = 0; g < c; ++g) {
        // Column g holds icons [g*r, min((g+1)*r, n)). With n = 5 and c = 3, r is 2 and the
        // columns hold 2, 2 and 1 icons. A column that would start past the end stops the loop.
        const std::size_t first = g * r, last = std::min((g + 1) * r, n);
        if (first >= last) break;
        const float x0 = 20 + 538 * static_cast<float>(g);
        const float k = static_cast<float>(last - first);
        text({x0 + 110, 72, 206, 16}, "On the base", label, p[Slot::tertiary_text]);
        text({x0 + 322, 72, 206, 16}, "On a card", label, p[Slot::tertiary_text]);
        // The card is as tall as this column's k rows, so a shorter last column gets a shorter
        // card.
        if (ui::visible_colour(p[Slot::card_fill]))
            list.emplace_back(ui::DrawCommand::Rect{.x = x0 + 316,
                                                    .y = 92,
                                                    .w = 206,
                                                    .h = 38 * k,
                                                    .radius = 10,
                                                    .stroke = ui::Stroke{},
                                                    .fill = p[Slot::card_fill]});
        // The edge is inset half a DIP and made one DIP smaller. The 1-wide stroke, centred on the
        // path, then covers exactly the card's 316 to 522 span.
        if (ui::visible_colour(p[Slot::surface_edge]))
            list.emplace_back(ui::DrawCommand::Rect{
                .x = x0 + 316.5f,
                .y = 92.5f,
                .w = 205,
                .h = std::max(38 * k - 1, 0.0f),
                .radius = 9.5f,
                .stroke =
                    ui::Stroke{.kind = ui::StrokeKind::solid, .colour = p[Slot::surface_edge], .width = 1},
                .fill = std::nullopt});
        for (std::size_t i = first; i < last; ++i) {
            const float y = 92 + 38 * static_cast<float>(i - first);
            const ui::Icon icon = icons[i];
            const std::string name(ui::ICON_NAMES[static_cast<std::size_t>(icon)]);
            if (ui::visible_colour(p[Slot::secondary_text]))
                ui::push_text(list, {x0, y, 96, 38}, name, p[Slot::secondary_text], ui::TextStyle{.size = 12},
                              ui::TextAlign::start, ui::VerticalAlign::middle);
            // Each icon is drawn once over the base area and once over the card area. In each area
            // both colours take a 6-DIP gap, then the four sizes each s + 4 wide: 2 * (6 + 94) =
            // 200 DIPs, inside the 206-wide area.
            for (const float area : {x0 + 104, x0 + 316}) {
                float x = area;
                for (const Slot colour : {Slot::primary_text, Slot::accent_text}) {
                    x += 6;
                    for (const float s : sizes) {
                        ui::draw_icon(list, {x, y, s + 4, 38}, icon, s, p[colour], false);
                        x += s + 4;
                    }
                }
            }
        }
    }
    return sheet;
}

// ---- 4. The run ----

namespace {

using Clock = std::chrono::steady_clock;

// Wall milliseconds on the steady clock, which system clock changes do not move.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The frame timings count wall time, or with "KESTRUNE_BENCH_CLOCK=cpu" the processor time of the
// whole program, which other programs on a busy machine do not inflate: the drawing thread's and
// that of the renderer's band workers, which share its biggest copies (the other threads are idle
// once the files are read).
double program_cpu_ms() {
    // The return code is not checked; on failure t stays zero and the reading is 0.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The renderer the timed frames use: "KESTRUNE_DRAW_THREADS=N" draws on N threads (1: every band on
// the drawing thread), for comparing the two.
Result<render::Renderer, std::string> bench_renderer(float dpi) {
    // N is clamped to 1..16 and one less becomes the worker count, since the drawing thread draws
    // bands too. N = 1 gives no workers; N = 4 gives 3. An unset or unreadable value keeps the
    // renderer's own bands.
    auto renderer = render::create_renderer(dpi);
    if (!renderer.ok()) return Err(renderer.error().message);
    if (const auto threads = parse_bench_count(env_text("KESTRUNE_DRAW_THREADS")))
        renderer.value().bands = std::make_unique<render::BandPool>(
            static_cast<unsigned>(std::clamp<std::uint64_t>(*threads, 1, 16) - 1));
    return std::move(renderer).value();
}

// The processor time of the calling thread and of the renderer's band workers: the work of a frame
// drawn here, without that of other threads (a dialog's panel drawn on a thread of its own).
double own_cpu_ms(render::Renderer& renderer) {
    // Adds the workers' total processor time to this thread's. The difference between two readings
    // gives one frame's share.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6 +
           (renderer.bands ? renderer.bands->workers_cpu_ms() : 0.0);
}

// Members initialise in declaration order, and own_start reads renderer, so renderer must stay
// declared above it. The clocks start when the object is built: with a designated initialiser
// setting cpu and renderer, that is the moment timing begins.
struct Stopwatch {
    bool cpu = false;
    render::Renderer* renderer = nullptr;
    Clock::time_point wall_start = Clock::now();
    double cpu_start = program_cpu_ms();
    double own_start = renderer ? own_cpu_ms(*renderer) : 0.0;
    // With cpu set, elapsed time is the whole program's processor time; wall_ms always stays wall
    // time.
    double elapsed_ms() const { return cpu ? program_cpu_ms() - cpu_start : ms_since(wall_start); }
    double wall_ms() const { return ms_since(wall_start); }
    double own_ms() const { return renderer ? own_cpu_ms(*renderer) - own_start : 0.0; }
};

// The snapshot's own data folder: a fresh private folder under the user's temporary folder, made
// by mkdtemp so that no one can have prepared it.
std::optional<fs::path> make_data_folder() {
    // Falls back to /tmp when the temporary folder can't be found. mkdtemp fills in the XXXXXX of
    // the pattern in place, which is why the string's own buffer is passed.
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "kestrune-snapshot-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return fs::path(pattern);
}

// An empty list never counts as settled, so the wait for opened files keeps going until rows
// appear and all of them leave Queued and Analysing.
bool settled(const Library& library) {
    if (library.rows.empty()) return false;
    return std::all_of(library.rows.begin(), library.rows.end(), [](const LibraryFile& r) {
        return !r.state.is(FileStateKind::Queued) && !r.state.is(FileStateKind::Analysing);
    });
}

// Used for the "analysing" scene, where the wait stops as soon as any file is still waiting, so
// the snapshot shows the work under way.
bool any_waiting(const Library& library) {
    return std::any_of(library.rows.begin(), library.rows.end(), [](const LibraryFile& r) {
        return r.state.is(FileStateKind::Queued) || r.state.is(FileStateKind::Analysing);
    });
}

// Scene names not listed here, such as "empty" or "analysing", change nothing and show the page as
// the opened files left it.
void set_up_scene(App& app, std::string_view scene, double now) {
    using app::UiEvent;
    namespace event = app::event;
    if (scene == "table") {
        app::perform_action(app, app::action::ShowWholeList{});
        app.view_mode = ViewMode::WholeList;
    } else if (scene == "tag") {
        app::perform_action(app, app::action::TagFilenames{});
        app::complete_tag_work(app);
    } else if (scene == "tour" || scene == "tour2") {
        app::perform_action(app, app::action::TakeTheTour{});
        if (scene == "tour2") {
            // "tour2" starts the tour like "tour", then sends two Right key presses.
            const event::KeyDown right{.key = app::KeyClass::of(app::KeyClass::Kind::Right)};
            app::handle_event(app, UiEvent{right}, now);
            app::handle_event(app, UiEvent{right}, now);
        }
    } else if (scene == "shortcuts") {
        app::perform_action(app, app::action::ShowShortcuts{});
    } else if (scene == "settings") {
        app::perform_action(app, app::action::OpenSettings{});
        // The settings scene gets a fixed cache measurement, so its numbers are the same on every
        // run.
        app::handle_event(app, UiEvent{event::CacheMeasured{1234, 18400000}}, now);
    } else if (scene == "downloading") {
        app::handle_event(app, UiEvent{event::UpdateInfo{UpdateInfo::downloading("3.2.3", 0.42f)}}, now);
    }
}

using RunResult = Result<fs::path, std::string>;


// How often the page under a dialog came from its image, when a dialog was open.
std::string page_cache_line(const render::Renderer& renderer) {
    // Gives an empty string when no dialog's page was ever copied or made, so the line is left out
    // of the output.
    const render::BackdropCache& c = renderer.backdrop_cache;
    if (c.hits == 0 && c.builds == 0) return {};
    return "page under the dialog: " + std::to_string(c.hits) + " frames copied it, " + std::to_string(c.builds) +
           " images made\n";
}

// The dialogs' panels drawn ahead at rest before the opening: processor time, every thread's.
struct PanelsAheadWork {
    // Accumulated by each draw_ahead call: processor time and the number of rests.
    double cpu_ms = 0;
    int rests = 0;
};

// The kept images' size is each one's stride times its height, summed and shown in MB.
std::string panels_ahead_line(const render::Renderer& renderer, const PanelsAheadWork& work) {
    const render::LayerCache& c = renderer.layer_cache;
    std::size_t bytes = 0;
    for (const render::LayerCacheEntry& e : c.ahead)
        if (e.image)
            bytes += static_cast<std::size_t>(cairo_image_surface_get_stride(e.image.get())) *
                     static_cast<std::size_t>(cairo_image_surface_get_height(e.image.get()));
    char line[224];
    std::snprintf(line, sizeof line,
                  "drawn ahead at rest (not in the frames): %llu panels in %d rests, %.1f ms processor time; "
                  "%llu taken by openings; %zu kept now, %.1f MB\n",
                  static_cast<unsigned long long>(c.drawn_ahead), work.rests, work.cpu_ms,
                  static_cast<unsigned long long>(c.taken_ahead), c.ahead.size(),
                  static_cast<double>(bytes) / (1024.0 * 1024.0));
    return line;
}

// The window's back buffer: one image of the window's size that every frame draws into, and the
// list it shows, which the renderer is told as a window's is (a window keeps its last list to find
// what changed).
struct BenchTarget {
    // The image every timed frame draws into, sized to the window in pixels.
    render::SurfacePtr image;
    // Empty until the first timed frame; after that, the previous frame's list, for the renderer
    // to compare against.
    std::optional<ui::DrawList> shows;
    ui::Rgba shows_clear;
};

Result<BenchTarget, std::string> bench_target(const render::Renderer& renderer, const app::WindowMetrics& metrics) {
    // The pixel size comes from the window's DIP size at the renderer's dpi.
    auto target = render::create_target(renderer, render::pixel_size_for(renderer, metrics.width, metrics.height));
    if (!target.ok()) return Err(target.error().message);
    return BenchTarget{std::move(target).value(), std::nullopt, {}};
}

Result<std::vector<FrameTiming>, std::string> time_frames(render::Renderer& renderer, App& app,
                                                          const app::WindowMetrics& metrics, double t0,
                                                          ui::Rgba clear, std::uint64_t frames,
                                                          Result<BenchTarget, std::string>& target,
                                                          bool paced = false) {
    // A failed target passes its error to every call that uses it.
    if (!target.ok()) return Err(target.error());
    const Clock::time_point begun = Clock::now();
    std::vector<FrameTiming> samples;
    // Zero frames still times one. The reserve is capped at 2^20, so a huge requested count
    // doesn't reserve that much memory at once.
    const std::uint64_t count = std::max<std::uint64_t>(frames, 1);
    samples.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 20)));
    const char* clock = env_text("KESTRUNE_BENCH_CLOCK");
    // Only the exact value "cpu" switches to processor time; anything else times wall time.
    const bool cpu = clock != nullptr && std::string_view(clock) == "cpu";
    for (std::uint64_t t = 0; t < count; ++t) {
        // Paced frames start 1/60 s apart, as a window's do: what a frame leaves to other threads
        // (a dialog panel's image) goes on between them.
        if (paced) std::this_thread::sleep_until(begun + std::chrono::microseconds(16667 * t));
        // The renderer's running counters are read before the stopwatch starts, so reading them
        // stays out of the frame's time. Their differences afterwards give this frame's counts.
        const std::uint64_t pages = renderer.backdrop_cache.builds, layers = renderer.layer_cache.builds,
                            redraws = renderer.layer_cache.redraws, aside = renderer.layer_cache.built_aside,
                            reopened = renderer.layer_cache.reopened, taken = renderer.pages_taken,
                            ahead = renderer.layer_cache.taken_ahead;
        const Stopwatch start{.cpu = cpu, .renderer = &renderer};
        // Each timed frame's app time moves 1/60 s on from t0.
        app::FrameOutput out = app::run_frame(app, metrics, t0 + static_cast<double>(t) / 60);
        FrameTiming s;
        s.build = start.elapsed_ms();
        BenchTarget& back = target.value();
        std::optional<render::TargetShows> shows;
        // From the second frame on, the previous list and clear colour are passed, as a window's
        // last shown frame would be.
        if (back.shows) shows = render::TargetShows{*back.shows, back.shows_clear};
        auto drawn = render::draw_frame(renderer, back.image.get(), out.draw_list, clear, shows);
        if (!drawn.ok()) return Err(drawn.error().message);
        s.draw = start.elapsed_ms() - s.build;
        // Reading a pixel back makes the whole frame's work count.
        cairo_surface_flush(back.image.get());
        // The volatile read after the flush can't be optimised away, so the frame's drawing must
        // be complete before total is read.
        volatile unsigned char first = *cairo_image_surface_get_data(back.image.get());
        (void)first;
        s.total = start.elapsed_ms();
        s.wall = start.wall_ms();
        s.own = start.own_ms();
        s.pages = renderer.backdrop_cache.builds - pages;
        s.layers = renderer.layer_cache.builds - layers;
        s.redraws = renderer.layer_cache.redraws - redraws;
        s.aside = renderer.layer_cache.built_aside - aside;
        s.reopened = renderer.layer_cache.reopened - reopened;
        s.taken = renderer.pages_taken - taken;
        s.ahead = renderer.layer_cache.taken_ahead - ahead;
        samples.push_back(s);
        // Moving this list in destroys the one before it. That happens after all of this frame's
        // readings.
        back.shows = std::move(out.draw_list);  // the last list is freed here, out of the frame's time
        back.shows_clear = clear;
    }
    return samples;
}

RunResult run_icon_sheet(const SnapshotArgs& args, float dpi, const ui::Palette& palette) {
    // With the variable unset, every icon is on the sheet.
    const std::vector<ui::Icon> icons = chosen_icons(env_text("KESTRUNE_SNAPSHOT_ICONS"));
    const IconSheet sheet = build_icon_sheet(palette, args.width, args.height, icons);
    auto renderer = render::create_renderer(dpi);
    if (!renderer.ok()) return Err(renderer.error().message);
    // Drawn at the sheet's own size, which can be larger than the requested width and height.
    auto written = render::render_to_png(renderer.value(), sheet.list, palette[ui::Slot::window_background],
                                         sheet.width, sheet.height, args.output);
    if (!written.ok()) return Err(written.error().message);
    return args.output;
}

}  // namespace

namespace {

// Only the calling thread's processor time, without the band workers that own_cpu_ms adds.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// "KESTRUNE_BENCH_TAG_ROWS=N" with the scene "tag": the list grown to N analysed rows, all of them
// selected, then Tag Filenames as the key gives it. Prints the UI thread's own processor time for
// the page's frame before it (the base), the key's step with the dialog's first frame, the plan
// made on this thread as a build that planned on the UI thread did, and the step that shows the
// plan once it comes back from its thread (the plan's own work, off the UI thread, on its own line).
RunResult bench_tag_key(App& app, const app::WindowMetrics& metrics, render::Renderer& renderer, ui::Rgba clear,
                        double now, std::uint64_t rows) {
    // Copies analysed rows in turn until the list holds `rows` rows; asking for no more than it
    // already has adds nothing. With 3 rows, 2 of them analysed, and rows = 6, rows 3, 4 and 5
    // copy analysed[1], [0] and [1]. Each copy is named "Copy i - name" beside its original.
    std::vector<const LibraryFile*> analysed;
    for (const LibraryFile& row : app.library.rows)
        if (row.state.is(FileStateKind::Analysed)) analysed.push_back(&row);
    if (analysed.empty()) return Err(std::string("the tag bench needs an analysed file"));
    std::vector<std::pair<fs::path, FileState>> copies;
    for (std::uint64_t i = app.library.rows.size(); i < rows; ++i) {
        const LibraryFile& from = *analysed[i % analysed.size()];
        copies.emplace_back(from.path.parent_path() / ("Copy " + std::to_string(i) + " - " + from.path.filename().string()),
                            from.state);
    }
    for (auto& [path, state] : copies) append_row(app.library, std::move(path), std::move(state), 1000);
    // Bumped once, after all the appends.
    ++app.library.rows_version;
    // Every row is selected, the originals included.
    for (const LibraryFile& row : app.library.rows) app.library.selection.insert(row.id);
    auto target = bench_target(renderer, metrics);
    // Three frames are drawn untimed first, so the base frame measures a page that has already
    // been drawn.
    for (int i = 0; i < 3; ++i)
        if (auto page = time_frames(renderer, app, metrics, now += 0.1, clear, 1, target); !page.ok())
            return Err(page.error());

    // One frame's processor time on this thread, building and drawing included. now moves on 0.1 s
    // with each call.
    const auto frame = [&]() -> Result<double, std::string> {
        const double before = thread_cpu_ms();
        if (auto f = time_frames(renderer, app, metrics, now += 0.1, clear, 1, target); !f.ok()) return Err(f.error());
        return thread_cpu_ms() - before;
    };
    auto base = frame();
    if (!base.ok()) return Err(base.error());

    // The key's own step is timed apart from the dialog's first frame that follows it.
    double before = thread_cpu_ms();
    app::perform_action(app, app::action::TagFilenames{});
    const double key_ms = thread_cpu_ms() - before;
    auto first = frame();
    if (!first.ok()) return Err(first.error());

    before = thread_cpu_ms();
    // The plan made here is only timed and counted; its result is not used.
    const std::size_t planned_here = app::tag_plan(app).size();
    const double as_before_ms = thread_cpu_ms() - before;

    // The targets a long list still has to give, taken at once: the window takes them a step
    // at each frame.
    app::take_all_tag_targets(app);
    // The last plan request among the effects is kept. All effects are then cleared, so none of
    // them is carried out.
    std::optional<app::PlanTagRenames> work;
    for (app::Effect& e : app.effects)
        if (auto* plan = std::get_if<app::PlanTagRenames>(&e)) work = std::move(*plan);
    app.effects.clear();
    if (!work) return Err(std::string("Tag Filenames asked for no plan"));
    const Clock::time_point plan_start = Clock::now();
    std::vector<TagPlanRow> plan;
    // The plan runs on a thread of its own and is joined at once, so its work stays out of this
    // thread's processor clock; only its wall time is measured.
    std::thread planner([&] { plan = plan_tag_renames(work->targets, work->options); });
    planner.join();
    const double plan_wall_ms = ms_since(plan_start);
    std::vector<std::optional<FileStamp>> made_of = take_made_of(work->targets);  // on the plan's thread
    before = thread_cpu_ms();
    // The answer carries the request's ticket, as an answer coming back from the plan's thread
    // does.
    app::tag_plan_made(app, {work->ticket, std::move(plan), std::move(made_of)});
    const double answer_ms = thread_cpu_ms() - before;
    auto shown = frame();
    if (!shown.ok()) return Err(shown.error());

    char out[512];
    std::snprintf(out, sizeof out,
                  "tag filenames, %zu rows selected (UI thread's processor time, ms):\n"
                  "    base: the page's frame %.1f\n"
                  "    the key's step %.1f + the dialog's first frame %.1f = %.1f\n"
                  "    as a build that planned on the UI thread: + %.1f (the plan of %zu rows)\n"
                  "    the plan's answer %.1f + its frame %.1f = %.1f; the plan took %.1f ms on its own thread\n",
                  app.library.rows.size(), base.value(), key_ms, first.value(), key_ms + first.value(), as_before_ms,
                  planned_here, answer_ms, shown.value(), answer_ms + shown.value(), plan_wall_ms);
    std::fputs(out, stderr);
    // An empty path: this bench writes no image.
    return fs::path();
}

}  // namespace

RunResult run_snapshot(std::span<const std::string> arguments) {
    const std::optional<SnapshotArgs> parsed = parse_snapshot_args(arguments);
    if (!parsed) return Err(std::string("--snapshot needs an output path"));
    const SnapshotArgs& args = *parsed;
    // The fallback decoder is set before any file is opened.
    set_platform_hooks(PlatformHooks{.decoder = decode_with_fallback});
    const float dpi = snapshot_dpi(env_text("KESTRUNE_SNAPSHOT_SCALE"));
    const ui::Palette palette = ui::build_palette(args.dark);
    // The icon sheet needs no app, data folder or text measurer.
    if (args.scene == "icons") return run_icon_sheet(args, dpi, palette);

    const std::optional<fs::path> data = make_data_folder();
    if (!data) return Err(std::string("couldn't make the snapshot's data folder"));
    auto measurer = render::create_text_measurer();
    if (!measurer.ok()) return Err(measurer.error().message);

    app::AppConfig config;
    config.data_folder = *data;
    config.app_version = kProgramVersion;
    config.build_number = kProgramBuildText;
    config.ui_waker = [] {};
    config.player_shared = make_player_shared();
    config.audio_output = std::make_unique<NullAudioOutput>();
    config.text_measure = std::make_shared<render::TextMeasurer>(std::move(measurer.value()));
    // Fixed machine figures, so the scenes look the same on every machine.
    config.cpu_count = 8;
    config.memory_gib = 16;
    config.start_time = 0;
    config.window_size = {args.width, args.height};
    config.caption_buttons = true;
    config.palette = palette;
    // "KESTRUNE_BENCH_OPENING" times the frames while the scene's dialog opens, so motion stays on.
    const bool opening = env_text("KESTRUNE_BENCH_OPENING") && *env_text("KESTRUNE_BENCH_OPENING") != '\0';
    config.reduce_motion = !opening;
    // Held in an optional so reset() can destroy the app before its data folder is removed.
    std::optional<App> app(std::in_place, app::create_app_state(std::move(config)));
    app->effects.clear();  // never carried out: no update check, no device listing
    app->prefs.compact = args.compact;
    app->editor_present = false;

    double now = 0;
    // Opens the paths, then polls with a Wake event every 30 ms wall time, moving app time on 0.05
    // s each round. It stops after 120 s even if the files haven't got there, and goes on with
    // whatever state they reached.
    if (!args.paths.empty() && args.scene != "empty") {
        app::handle_event(*app, app::UiEvent{app::event::OpenPaths{args.paths}}, now);
        const Clock::time_point start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(120)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            now += 0.05;
            app::handle_event(*app, app::UiEvent{app::event::Wake{}}, now);
            if (args.scene == "analysing" ? any_waiting(app->library) : settled(app->library)) break;
        }
    }
    const app::WindowMetrics metrics{args.width, args.height, false, true};
    if (opening) {
        // The page settles and is drawn a few times, as a window shows it before a dialog opens over
        // it; the timed frames then start with the dialog's first.
        auto renderer = bench_renderer(dpi);
        if (!renderer.ok()) return Err(renderer.error());
        // Forty untimed frames, 0.1 s apart, let the page settle.
        for (int i = 0; i < 40; ++i) app::run_frame(*app, metrics, now += 0.1);
        auto target = bench_target(renderer.value(), metrics);
        // Three timed frames leave the page's list in target.shows, so the opening's first frame
        // is compared against a shown page.
        if (auto page = time_frames(renderer.value(), *app, metrics, now += 0.1, palette[ui::Slot::window_background], 3,
                                    target);
            !page.ok())
            return Err(page.error());
        // A window that has shown its page for a second has the memory of the page's image under a
        // dialog ready, as the real window makes it ready once it has kept its size that long.
        render::prepare_page_image(renderer.value(), render::pixel_size_for(renderer.value(), metrics.width, metrics.height),
                                   true);
        // As a window does once it has shown a still frame: the dialogs' texts measured ahead.
        app::measure_dialogs_ahead(*app, metrics);
        // And as it does once it has also kept its size a second: the fixed dialogs' panels drawn
        // ahead on the build thread. That work is counted apart, never in an opening's frames.
        PanelsAheadWork ahead_work;
        const auto draw_ahead = [&] {
            const double before = program_cpu_ms();
            const render::PanelsAheadFor ahead{render::pixel_size_for(renderer.value(), metrics.width, metrics.height),
                                               renderer.value().dpi, app::dialog_panels_key(*app)};
            render::draw_panels_ahead(renderer.value(), app::dialog_panels_ahead(*app, metrics), ahead, true);
            ahead_work.cpu_ms += program_cpu_ms() - before;
            ++ahead_work.rests;
        };
        draw_ahead();
        now += 0.1;
        // "KESTRUNE_BENCH_OPENING=again" times the dialog's second opening: it opens, closes and
        // the page is drawn a while before it opens again.
        if (std::string_view(env_text("KESTRUNE_BENCH_OPENING")) == "again") {
            set_up_scene(*app, args.scene, now);
            // The first opening is 30 paced frames. Its numbers are not printed; it only makes the
            // images the second opening finds.
            if (auto first = time_frames(renderer.value(), *app, metrics, now, palette[ui::Slot::window_background], 30,
                                         target, true);
                !first.ok())
                return Err(first.error());
            now += 1;
            app::close_dialog(*app);
            // Thirty unpaced frames draw the page again after the dialog closes.
            if (auto closed = time_frames(renderer.value(), *app, metrics, now, palette[ui::Slot::window_background], 30,
                                          target);
                !closed.ok())
                return Err(closed.error());
            draw_ahead();  // at rest again: what the first opening took is drawn ahead again
            now += 1;
        }
        set_up_scene(*app, args.scene, now);
        // Defaults to 15 frames and is capped at 15, so a larger KESTRUNE_BENCH still times 15.
        const std::uint64_t frames = std::min<std::uint64_t>(parse_bench_count(env_text("KESTRUNE_BENCH")).value_or(15), 15);
        // Program processor time around the whole timed opening, so work between the paced frames
        // counts too.
        const double cpu_before = program_cpu_ms();
        auto timings =
            time_frames(renderer.value(), *app, metrics, now, palette[ui::Slot::window_background], frames, target, true);
        if (!timings.ok()) return Err(timings.error());
        const double cpu_opening = program_cpu_ms() - cpu_before;
        std::string out = std::to_string(frames) + " opening frames of " + args.scene_arg + "\n";
        // The processor time of the whole opening, every thread's, between the frames too.
        char all[96];
        std::snprintf(all, sizeof all, "    in all: %6.1f ms processor time\n", cpu_opening);
        out += all;
        // Every frame of an opening counts, its first (the one that makes the dialog's images) too.
        out += timing_stats_line(timings.value(), "total", TimingField::total, true);
        out += worst_frame_line(timings.value());
        out += frames_line(timings.value());
        out += clock_line(timings.value(), "own", TimingField::own);
        out += clock_line(timings.value(), "wall", TimingField::wall);
        out += page_cache_line(renderer.value());
        out += panels_ahead_line(renderer.value(), ahead_work);
        std::fputs(out.c_str(), stderr);
        // The output is the window once the dialog has opened, drawn as the frames before it were
        // (its panel from the image the opening made): to compare with the scene drawn at rest.
        if (auto settled = time_frames(renderer.value(), *app, metrics, now + 1, palette[ui::Slot::window_background], 1,
                                       target);
            !settled.ok())
            return Err(settled.error());
        // Written as every snapshot is: whole under its name, or not at all.
        cairo_surface_t* image = target.value().image.get();
        cairo_surface_flush(image);
        // The buffer handed over is stride times rows bytes, taken straight from the cairo image.
        const auto rows = static_cast<std::uint32_t>(cairo_image_surface_get_height(image));
        const auto stride = static_cast<std::uint32_t>(cairo_image_surface_get_stride(image));
        if (auto written = render::write_png_file(
                args.output, static_cast<std::uint32_t>(cairo_image_surface_get_width(image)), rows, stride,
                {cairo_image_surface_get_data(image), static_cast<std::size_t>(stride) * rows});
            !written.ok())
            return Err(written.error().message);
        // The app is destroyed before its data folder is removed. A failed removal is ignored.
        app.reset();
        std::error_code ignored;
        fs::remove_all(*data, ignored);
        return args.output;
    }
    // Runs only for the "tag" scene with a readable row count. No image is written, yet the output
    // path is returned.
    if (const auto rows = parse_bench_count(env_text("KESTRUNE_BENCH_TAG_ROWS")); rows && args.scene == "tag") {
        auto renderer = bench_renderer(dpi);
        if (!renderer.ok()) return Err(renderer.error());
        for (int i = 0; i < 40; ++i) app::run_frame(*app, metrics, now += 0.1);
        if (auto ran = bench_tag_key(*app, metrics, renderer.value(), palette[ui::Slot::window_background], now, *rows);
            !ran.ok())
            return Err(ran.error());
        app.reset();
        std::error_code ignored;
        fs::remove_all(*data, ignored);
        return args.output;
    }
    // The plain snapshot: the scene is set after the files have settled, drawn 40 times, then
    // optionally hovered and drawn 10 more times.
    set_up_scene(*app, args.scene, now);
    for (int i = 0; i < 40; ++i) app::run_frame(*app, metrics, now += 0.1);
    if (const auto hover = parse_hover(env_text("KESTRUNE_SNAPSHOT_HOVER"))) {
        app::handle_event(*app, app::UiEvent{app::event::PointerMoved{hover->x, hover->y}}, now);
        for (int i = 0; i < 10; ++i) app::run_frame(*app, metrics, now += 0.1);
    }
    // The final frame is five seconds later in app time, so motion started by the scene or the
    // hover has time to end.
    const double t0 = now + 5.0;
    const app::FrameOutput final_frame = app::run_frame(*app, metrics, t0);

    auto renderer = bench_renderer(dpi);
    if (!renderer.ok()) return Err(renderer.error());
    const ui::Rgba clear = palette[ui::Slot::window_background];
    // The bench frames start from the same t0 as the final frame and go into a target of their
    // own. The PNG below is drawn from final_frame's list, not from that target.
    if (const auto frames = parse_bench_count(env_text("KESTRUNE_BENCH"))) {
        auto target = bench_target(renderer.value(), metrics);
        auto timings = time_frames(renderer.value(), *app, metrics, t0, clear, *frames, target);
        if (!timings.ok()) return Err(timings.error());
        std::string out = std::to_string(final_frame.draw_list.size()) + " commands, " +
                          std::to_string(*frames) + " frames of " + args.scene_arg + "\n";
        out += timing_stats_line(timings.value(), "build", TimingField::build);
        out += timing_stats_line(timings.value(), "draw", TimingField::draw);
        out += timing_stats_line(timings.value(), "total", TimingField::total);
        out += timing_stats_line(timings.value(), "own", TimingField::own);
        out += timing_stats_line(timings.value(), "wall", TimingField::wall);
        out += page_cache_line(renderer.value());
        std::fputs(out.c_str(), stderr);
    }
    // Written at the requested size from the final frame's list with the window background as the
    // clear colour.
    auto written = render::render_to_png(renderer.value(), final_frame.draw_list, clear, args.width,
                                         args.height, args.output);
    if (!written.ok()) return Err(written.error().message);

    // The app is destroyed before its data folder is removed. A failed removal is ignored.
    app.reset();
    std::error_code ignored;
    fs::remove_all(*data, ignored);
    return args.output;
}

// Exit code 0 on success. On failure it prints the reason to stderr and returns 1.
int snapshot_main(std::span<const std::string> args) {
    const RunResult result = run_snapshot(args);
    if (result.ok()) return 0;
    std::fprintf(stderr, "snapshot failed: %s\n", result.error().c_str());
    return 1;
}

}  // namespace kestrune::platform::snapshot
