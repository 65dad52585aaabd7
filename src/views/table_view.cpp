// The whole-list table: toolbar, sortable header and one row per visible file.
#include "views/table_view.hpp"

// Sections:
//   1. Texts
//   2. Toolbar
//   3. Column header
//   4. Rows and their cells
//   5. The view

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"
#include "engine/key_names.hpp"
#include "model/table_export.hpp"
#include "model/tempo_factor.hpp"
#include "ui/animation.hpp"
#include "ui/buttons.hpp"
#include "ui/icons.hpp"
#include "ui/scroll_area.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_draw.hpp"
#include "views/banners.hpp"
#include "views/paint.hpp"

namespace kestrune::views {

using ui::CursorShape;
using ui::Curve;
using ui::Icon;
using ui::RectF;
using ui::Rgba;
using ui::TextAlign;
using ui::TextStyle;
using ui::Ui;
using ui::WidgetId;
using ui::WidgetKind;

namespace {

// ---- 1. Texts --------------------------------------------------------------------------------------

// ---- Layout constants ----

constexpr float kToolbarH = 36;
// The header band sits directly below the 36-high toolbar, so rows begin 63 below the view's top.
constexpr float kHeaderH = 27;
// Widths are laid out in shares of 1020 and turned into pixels by u = r.w / 1020.
constexpr float kShares = 1020;  // the column shares add up to this

// One shown column with its left edge and width in shares.
struct ShownColumn {
    TableColumn column;
    float left, width;  // in shares
};
// Nine columns; each left is the sum of the widths before it, and the last ends at 907 + 113 =
// 1020. Date Added and Range have titles but no column here.
constexpr std::array<ShownColumn, 9> kColumns = {{
    {TableColumn::Name, 0, 206},
    {TableColumn::Camelot, 206, 75},
    {TableColumn::Key, 281, 113},
    {TableColumn::Bpm, 394, 93},
    {TableColumn::Loudness, 487, 111},
    {TableColumn::TruePeak, 598, 111},
    {TableColumn::Length, 709, 79},
    {TableColumn::Format, 788, 119},
    {TableColumn::Delivery, 907, 113},
}};

// Builds a text-family style with no letter spacing; tabular is set for the count and figure
// cells.
TextStyle style(float size, std::uint8_t weight, bool tabular = false) {
    return TextStyle{.size = size,
                     .letter_spacing = 0,
                     .weight = weight,
                     .family = ui::FontFamily::text,
                     .tabular = tabular};
}
const TextStyle kCountStyle = style(11, 2, true);
const TextStyle kCsvStyle = style(13, 1);
const TextStyle kSortStyle = style(13, 0);
const TextStyle kTitleStyle = style(11, 1);
const TextStyle kCellStyle = style(13, 0);
const TextStyle kFigureStyle = style(13, 0, true);
const TextStyle kDeliveryStyle = style(12, 0);
const TextStyle kEmptyTitleStyle = style(17, 2);
const TextStyle kEmptyHintStyle = style(13, 0);

// Fades the hover state of id through ui::hover_fade, for tints and colour mixes.
float hover_value(Ui& ui, const WidgetId& id) { return ui::hover_fade(ui, id, ui::is_hovered(ui, id)); }

// Measures text in the given style with the frame's text measurer.
float text_width(Ui& ui, std::string_view text, const TextStyle& s) {
    return ui.text_measure->text_width(text, s);
}

// ---- 2. Toolbar ------------------------------------------------------------------------------------

void draw_toolbar(const TableViewState& state, Ui& ui, const RectF& r, std::size_t shown) {
    // The count sits at the left. From the right edge inward come the clear button, the CSV button
    // and the sort control, each placed from the one before.
    const auto& p = ui.palette;
    // total is the whole library's count, searched out of view or not.
    const std::size_t total = state.library.rows.size();
    ui::record_label(ui, {r.x + 16, r.y, r.w / 2, kToolbarH},
                     file_count_text(shown, total, !state.search_text.empty()), kCountStyle,
                     p[ui::Slot::secondary_text], TextAlign::start);

    // Clear-list button.
    {
        const WidgetId id = WidgetId::of(WidgetKind::ClearList);
        // Centred 24 from the right edge and 18 down, which is the middle of the 36-high toolbar.
        const float cx = r.x + r.w - 24, cy = r.y + 18;
        const float h = hover_value(ui, id);
        ui::draw_status_mark(
            ui, cx, cy, 14, ui::StatusMark::CrossMark,
            ui::mix_rgba(p[ui::Slot::secondary_text], p[ui::Slot::primary_text], ui::clamp01(h)),
            p[ui::Slot::window_background]);
        ui::add_hit_region(ui, {cx - 12, cy - 12, 24, 24}, id, CursorShape::Arrow,
                           "Clear the list (Ctrl+Shift+Delete). Ctrl+Z brings it back.");
    }

    // CSV button: usable once any file of the whole list has readings, searched out of view or not.
    const bool enabled = any_row_analysed(state.library);
    // The width is the label's plus 50: 12 of padding, the 14-wide icon, the gap to the label at
    // 36, and 14 at the right.
    const float bw = text_width(ui, "CSV", kCsvStyle) + 50;
    // The button's right edge is 39 from the toolbar's right, clear of the clear button's region,
    // which starts 36 from it.
    const float bx = r.x + r.w - 39 - bw;
    {
        const WidgetId id = WidgetId::of(WidgetKind::ExportCsvToDownloads);
        const RectF box{bx, r.y + 8, bw, 20};
        // A disabled button keeps the base fill, gets no press spring and is drawn under a 45%
        // opacity layer.
        float fill_alpha = 0.14f, press = 0;
        if (enabled) {
            fill_alpha += 0.05f * hover_value(ui, id);
            press = ui::animate(*ui.animations, ui::widget_anim_id("press-spring", id),
                                ui::is_pressed(ui, id) ? 1.0f : 0.0f, 0.3f, 0, Curve::spring, 0.4f);
        } else {
            ui::push_opacity(ui, 0.45f);
        }
        // A press shrinks the button by up to 4% around its centre.
        ui::push_scale(ui, 1 - 0.04f * press, bx + bw / 2, r.y + 18);
        ui::fill_rect(ui, box, 6, ui::with_alpha(p[ui::Slot::primary_text], fill_alpha));
        ui::draw_surface_edge(ui, box, 6, 0.8f);
        ui::draw_icon(ui.draw_list, {bx + 12, r.y + 8, 14, 20}, Icon::csv, 14, p[ui::Slot::primary_text],
                      false);
        ui::record_label(ui, {bx + 36, r.y + 8, bw - 36, 20}, "CSV", kCsvStyle, p[ui::Slot::primary_text],
                         TextAlign::start);
        // Pops the scale layer, then the opacity layer if one was pushed. Only an enabled button
        // gets a hit region, so a disabled one takes no clicks.
        ui::pop_layer(ui);
        if (!enabled) ui::pop_layer(ui);
        if (enabled)
            ui::add_hit_region(ui, box, id, CursorShape::Arrow,
                               "Save the table as a CSV in Downloads, as shown (Ctrl+Shift+E)");
    }

    // Sort control.
    {
        const WidgetId id = WidgetId::of(WidgetKind::SortMenu);
        // With no sort set, the label names Date Added.
        const std::string label =
            "Sort: " +
            std::string(table_column_title(state.sort ? state.sort->column : TableColumn::DateAdded));
        // The width is the label's plus 34 for the arrow and chevron, and the control ends 8 left
        // of the CSV button.
        const float sw = text_width(ui, label, kSortStyle) + 34;
        const float sx = bx - 8 - sw;
        const float h = hover_value(ui, id);
        // Hover mixes the colour toward white by up to 40%.
        const Rgba colour = ui::mix_rgba(p[ui::Slot::primary_text], Rgba{1, 1, 1, 1},
                                         std::min(1.0f, std::max(0.0f, 0.4f * h)));
        // The down arrow shows only for a set sort that is descending; no sort shows the up arrow.
        const bool descending = state.sort && !state.sort->ascending;
        ui::draw_icon(ui.draw_list, {sx, r.y + 7, 14, 22}, descending ? Icon::arrow_down : Icon::arrow_up, 15,
                      colour, false);
        ui::record_label(ui, {sx + 19, r.y + 7, sw, 22}, label, kSortStyle, colour, TextAlign::start);
        ui::draw_icon(ui.draw_list, {sx + sw - 10, r.y + 7.5f, 10, 22}, Icon::chevron_down, 10, colour,
                      false);
        ui::add_hit_region(ui, {sx - 4, r.y + 3, std::max(0.0f, sw + 8), 30}, id, CursorShape::Arrow,
                           "Sort the table. Clicking a column title sorts by it too.");
    }
}

// ---- 3. Column header --------------------------------------------------------------------------------

std::string lower_ascii(std::string_view s) {
    // Lowers only A to Z; every other byte is left as it is, so UTF-8 text passes through
    // unchanged.
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// u turns shares into pixels: r.w 2040 gives u = 2, so the Camelot column starts 412 in and is 150
// wide.
void draw_header(const TableViewState& state, Ui& ui, const RectF& r) {
    const auto& p = ui.palette;
    const float u = r.w / kShares;
    const float top = r.y + kToolbarH;
    // The separator at r.y + 62 is the last pixel row of the header band, which spans 36 to 63.
    ui::fill_rect(ui, {r.x, top, r.w, kHeaderH}, 0, p[ui::Slot::pane_surface]);
    ui::fill_rect(ui, {r.x, r.y + 62, r.w, 1}, 0,
                  ui::with_alpha(p[ui::Slot::separator], std::min(1.0f, 1.2f * p[ui::Slot::separator].a)));
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        const ShownColumn& c = kColumns[i];
        const float x = r.x + c.left * u, w = c.width * u;
        // Delivery gets no hover fill and no hit region, so it cannot be clicked to sort.
        const bool sortable = c.column != TableColumn::Delivery;
        // Every column but the first gets a 1-wide divider centred on its left edge.
        if (i > 0)
            ui::fill_rect(ui, {x - 0.5f, r.y + 42.5f, 1, 14}, 0,
                          ui::with_alpha(p[ui::Slot::primary_text], 0.17f));
        const std::string_view title = table_column_title(c.column);
        const float tw = text_width(ui, title, kTitleStyle);
        // Numbers are right-aligned in their cells, so their titles end where the numbers end.
        const bool numeric = c.column == TableColumn::Bpm || c.column == TableColumn::Loudness ||
                             c.column == TableColumn::TruePeak || c.column == TableColumn::Length;
        // At u = 1, BPM's title 30 wide starts at 394 + 93 - 9 - 30 = 448. The other titles start
        // 11 in, or 17.5 in for Name.
        const float start = numeric ? x + w - 9 - tw : x + (i == 0 ? 17.5f : 11.0f);
        // The sub-id is the column's enum value, which tells the controller which column to sort
        // by.
        const WidgetId id = WidgetId::with_sub(WidgetKind::SortColumn, static_cast<std::uint8_t>(c.column));
        if (sortable) {
            const float h = hover_value(ui, id);
            ui::fill_rect(
                ui, {x + 2, r.y + 39, std::max(0.0f, w - 4), 20}, 5,
                ui::with_alpha(p[ui::Slot::icon_hover_fill],
                               std::min(1.0f, std::max(0.0f, 0.7f * h) * p[ui::Slot::icon_hover_fill].a)));
        }
        ui::record_label(ui, {start, top, tw + 2, 26}, title, kTitleStyle, p[ui::Slot::primary_text],
                         TextAlign::start);
        const bool sorted_here = state.sort && state.sort->column == c.column;
        // The chevron goes left of a right-aligned title and right of a left-aligned one.
        if (sorted_here)
            ui::draw_icon(ui.draw_list, {numeric ? start - 15 : start + tw + 4, top, 12, 26},
                          state.sort->ascending ? Icon::chevron_up : Icon::chevron_down, 11,
                          p[ui::Slot::secondary_text], false);
        if (sortable) {
            // The tip names the column in lower case and says whether a click sorts by it or
            // reverses it.
            const std::string tip = sorted_here ? "Sorted by " + lower_ascii(title) + ". Click to reverse."
                                                : "Sort by " + lower_ascii(title);
            ui::add_hit_region(ui, {x, top, w, 26}, id, CursorShape::Arrow, tip);
        }
    }
}

// ---- 4. Rows and their cells -------------------------------------------------------------------------

RectF cell_box(const RectF& r, float u, std::size_t column, float top, float height) {
    // Keeps 9 of padding on each side of the column.
    const ShownColumn& c = kColumns[column];
    return {r.x + c.left * u + 9, top, c.width * u - 18, height};
}

// Called only for Analysed rows, which is why reading() is dereferenced without a check.
void draw_cells(const TableViewState& state, Ui& ui, const RectF& r, const LibraryFile& row, float t,
                float rh) {
    const auto& p = ui.palette;
    const float u = r.w / kShares;
    // Made whole again for the few rows in view, so that a cell reads as the export does.
    const AnalysisResult reading = row.state.reading()->whole();
    const float cy = t + rh / 2;
    // With no key, both the Camelot and Key cells stay blank.
    if (reading.key) {
        // The badge is drawn 7 into the Camelot column, centred vertically on the row.
        ui::draw_badge(ui, r.x + 206 * u + 7, cy, fmt_camelot_code(camelot_code(reading.key->key)),
                       std::nullopt, false);
        ui::draw_text_line(ui, cell_box(r, u, 2, t, rh), long_key_text(reading.key->key), kCellStyle,
                           p[ui::Slot::primary_text], TextAlign::start);
    }
    // No text is drawn when the reading has no tempo.
    if (const auto bpm = table_bpm_text(reading, row.tempo_factor))
        ui::record_label(ui, cell_box(r, u, 3, t, rh), *bpm, kFigureStyle, p[ui::Slot::primary_text],
                         TextAlign::end);
    ui::draw_text_line(ui, cell_box(r, u, 4, t, rh), format_reading(reading.loudness) + " LUFS", kFigureStyle,
                       p[ui::Slot::primary_text], TextAlign::end);
    // -1.0 dBTP itself is the usual ceiling and still passes.
    ui::draw_text_line(
        ui, cell_box(r, u, 5, t, rh), format_signed_reading(reading.truePeak) + " dBTP", kFigureStyle,
        reading.truePeak > -1.0 ? p[ui::Slot::error_text] : p[ui::Slot::primary_text], TextAlign::end);
    ui::draw_text_line(ui, cell_box(r, u, 6, t, rh), time_text(reading.duration), kFigureStyle,
                       p[ui::Slot::secondary_text], TextAlign::end);
    ui::draw_text_line(ui, cell_box(r, u, 7, t, rh), table_format_text(reading), kFigureStyle,
                       p[ui::Slot::secondary_text], TextAlign::start);

    // Counts the failing checks against the delivery settings. Any failure shows a warning and "1
    // issue" or "N issues"; none shows a check mark and "Passes".
    const std::vector<DeliveryCheck> checks = check_delivery(state.delivery, reading);
    const std::size_t failing = collect_failing_checks(checks).size();
    // The mark sits 16 into the Delivery column and its text starts at 29, with 38 taken from the
    // column's width.
    const float mx = r.x + 907 * u + 16;
    std::string text;
    Rgba colour;
    if (failing > 0) {
        ui::draw_status_mark(ui, mx, cy, 14, ui::StatusMark::WarningMark, p[ui::Slot::warning_fill],
                             p[ui::Slot::window_background]);
        text = std::to_string(failing) + (failing == 1 ? " issue" : " issues");
        colour = p[ui::Slot::warning_text];
    } else {
        ui::draw_status_mark(ui, mx, cy, 13, ui::StatusMark::CheckMark, p[ui::Slot::success_fill],
                             p[ui::Slot::window_background]);
        text = "Passes";
        colour = p[ui::Slot::success_text];
    }
    ui::draw_text_line(ui, {r.x + 907 * u + 29, t, 113 * u - 38, rh}, text, kDeliveryStyle, colour,
                       TextAlign::start);
    // A second region over the Delivery cell carries the row's id and the checks' summary as its
    // tooltip.
    ui::add_hit_region(ui, cell_box(r, u, 8, t, rh), WidgetId::with_row(WidgetKind::TableRow, row.id),
                       CursorShape::Arrow, delivery_issue_summary(checks));
}

// Fills in layers: a stripe on every odd index, a hover tint that fades as the selection grows,
// then the selection fill.
void draw_row(const TableViewState& state, Ui& ui, const RectF& r, const LibraryFile& row, std::size_t i,
              float t, float rh) {
    const auto& p = ui.palette;
    const float u = r.w / kShares;
    const WidgetId id = WidgetId::with_row(WidgetKind::TableRow, row.id);
    const bool selected = state.library.selection.contains(row.id);
    const float h = hover_value(ui, id);
    const float s = ui::animate(*ui.animations, ui::anim_id_u64("table-selected", row.id),
                                selected ? 1.0f : 0.0f, 0.18f, 0, Curve::ease_out);
    // Keeps frames coming while the selection fill is mid-fade.
    if (s > 0.001f && s < 0.999f) ui.needs_frame = true;

    const RectF box{r.x + 10, t, r.w - 20, rh};
    // The stripe follows the index in the visible list, so stripes keep alternating after a search
    // or sort.
    if (i % 2 == 1) ui::fill_rect(ui, box, 6, p[ui::Slot::table_surface]);
    ui::fill_rect(
        ui, box, 6,
        ui::with_alpha(p[ui::Slot::primary_text], std::min(1.0f, std::max(0.0f, h * (1 - s)) * 0.04f)));
    ui::fill_rect(ui, box, 6,
                  ui::with_alpha(p[ui::Slot::selected_table_row],
                                 std::min(1.0f, std::max(0.0f, s) * p[ui::Slot::selected_table_row].a)));
    ui::add_hit_region(ui, box, id, CursorShape::Arrow);

    const RectF mark{r.x + 16, t, 14, rh};
    const float mcx = r.x + 23, mcy = t + rh / 2;
    switch (row.state.kind()) {
        case FileStateKind::Queued:
            ui::draw_icon(ui.draw_list, mark, Icon::queued, 12, p[ui::Slot::tertiary_text], false);
            break;
        case FileStateKind::Analysing:
            ui::draw_spinner(ui, mcx, mcy, 5.5f, p[ui::Slot::secondary_text]);
            break;
        case FileStateKind::Analysed: break;
        case FileStateKind::Failed:
            ui::draw_status_mark(ui, mcx, mcy, 12, ui::StatusMark::WarningMark, p[ui::Slot::warning_fill],
                                 p[ui::Slot::window_background]);
            // Failed and Missing marks add a region with the row's id that carries a tooltip. A
            // failure with no kind is explained as unreadable.
            ui::add_hit_region(ui, mark, id, CursorShape::Arrow,
                               failure_tooltip(row.state.failure().value_or(FailureKind::unreadable)));
            break;
        case FileStateKind::Missing:
            ui::draw_icon(ui.draw_list, mark, Icon::help, 12, p[ui::Slot::secondary_text], false);
            ui::add_hit_region(ui, mark, id, CursorShape::Arrow, "Missing. Right-click to locate it.");
            break;
    }

    // Analysed rows draw no mark, so their name starts at 16. Other rows start at 38, leaving the
    // 14-wide mark at 16 clear.
    const bool analysed = row.state.is(FileStateKind::Analysed);
    const RectF name_box =
        analysed ? RectF{r.x + 16, t, 206 * u - 25, rh} : RectF{r.x + 38, t, 206 * u - 47, rh};
    ui::draw_text_fit_middle(
        ui, name_box, row_title_text(state.library, row, state.memos), kCellStyle,
        row.state.is(FileStateKind::Missing) ? p[ui::Slot::secondary_text] : p[ui::Slot::primary_text]);
    if (analysed) draw_cells(state, ui, r, row, t, rh);
}

// The icon and two lines are centred in the rows' viewport.
void draw_empty_search(const TableViewState& state, Ui& ui, const RectF& r, const RectF& viewport) {
    const auto& p = ui.palette;
    const float mid = viewport.y + viewport.h / 2;
    const float vw = viewport.w;
    ui::draw_icon(ui.draw_list, {r.x + vw / 2 - 20, mid - 50, 40, 40}, Icon::search, 33.5f,
                  p[ui::Slot::tertiary_text], false);
    ui::draw_text_line(ui, {r.x, mid, vw, 26},
                       "No Results for \u201C" + std::string(state.search_text) + "\u201D", kEmptyTitleStyle,
                       p[ui::Slot::primary_text], TextAlign::centre);
    ui::draw_text_line(ui, {r.x, mid + 28, vw, 20}, "Check the spelling or try a new search.",
                       kEmptyHintStyle, p[ui::Slot::secondary_text], TextAlign::centre);
}

// A NaN or infinite size counts as 0, so the stripes below the rows always end.
float size_or_zero(float v) { return std::isfinite(v) ? std::max(0.0f, v) : 0.0f; }

}  // namespace

// ---- 1. Texts (public) -------------------------------------------------------------------------------

std::string_view table_column_title(TableColumn column) {
    // Also gives titles for Date Added and Range, which the sort control uses.
    switch (column) {
        case TableColumn::DateAdded: return "Date Added";
        case TableColumn::Name: return "Name";
        case TableColumn::Camelot: return "Camelot";
        case TableColumn::Key: return "Key";
        case TableColumn::Bpm: return "BPM";
        case TableColumn::Loudness: return "Loudness";
        case TableColumn::Range: return "Range";
        case TableColumn::TruePeak: return "True Peak";
        case TableColumn::Length: return "Length";
        case TableColumn::Format: return "Format";
        case TableColumn::Delivery: return "Delivery";
    }
    // The fallback for a value outside the listed enumerators.
    return "Date Added";
}

// "3 of 120" while searching; otherwise "1 file" or "120 files", ignoring shown.
std::string file_count_text(std::size_t shown, std::size_t total, bool searching) {
    if (searching) return std::to_string(shown) + " of " + std::to_string(total);
    return std::to_string(total) + (total == 1 ? " file" : " files");
}

// Finds the lowest and highest section tempos, skipping NaN. A spread of 0.5 or more gives a
// whole-number range joined by an en dash; otherwise the main tempo is shown with 2 decimals. With
// no sections, low stays infinite and high negative infinite, so the single tempo is shown.
std::optional<std::string> table_bpm_text(const AnalysisResult& reading, double tempo_factor) {
    if (!reading.tempo) return std::nullopt;
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (const TempoSection& s : reading.tempoSections) {
        if (std::isnan(s.bpm)) continue;
        low = std::min(low, s.bpm);
        high = std::max(high, s.bpm);
    }
    if (high - low >= 0.5)
        return fixed_text(section_bpm_at_factor(low, tempo_factor), 0) + "\u2013" +
               fixed_text(section_bpm_at_factor(high, tempo_factor), 0);
    return fixed_text(bpm_at_factor(reading.tempo->bpm, tempo_factor), 2);
}

// Gives codec, bit depth when known, then the rate in kHz. A whole kHz prints with no decimals and
// any other value with one, so 48000 gives "48 kHz".
std::string table_format_text(const AnalysisResult& reading) {
    std::string out;
    if (reading.format) {
        out = reading.format->codec + " \u00B7 ";
        if (reading.format->bitDepth) out += std::to_string(*reading.format->bitDepth) + " \u00B7 ";
    }
    const double k = reading.sampleRate / 1000;
    return out + fixed_text(k, std::trunc(k) == k ? 0 : 1) + " kHz";
}

// Unreadable, not-audio and cancelled fall through to the general list of formats at the end.
std::string_view failure_explanation(FailureKind kind) {
    switch (kind) {
        case FailureKind::unreadable:
        case FailureKind::notAudio:
        case FailureKind::cancelled: break;
        case FailureKind::unsupported:
            return "It\u2019s audio, but in a format Kestrune can\u2019t decode. Kestrune reads WAV, AIFF, "
                   "MP3, "
                   "AAC/M4A, ALAC, FLAC, CAF, Ogg, WMA and the sound in video files.";
        case FailureKind::damaged:
            return "It looks like audio, but it couldn\u2019t be decoded. It may be incomplete, or only "
                   "partly "
                   "downloaded.";
        case FailureKind::protected_:
            return "It\u2019s copy-protected, so no app can read its sound. Songs bought from online stores "
                   "before 2009 often are.";
        case FailureKind::noAudioTrack: return "This video has no sound to analyse.";
        case FailureKind::empty: return "The file is there, but it holds no sound.";
        case FailureKind::missing: return "It was moved, renamed or deleted since it was added.";
    }
    return "Kestrune reads WAV, AIFF, MP3, AAC/M4A, ALAC, FLAC, CAF, Ogg, WMA and the sound in video files.";
}

// The tooltip joins the failure's title and its explanation with ". ".
std::string failure_tooltip(FailureKind kind) {
    return std::string(views::failure_title(kind)) + ". " + std::string(failure_explanation(kind));
}

// ---- 5. The view -------------------------------------------------------------------------------------

void table_view(const TableViewState& state, Ui& ui, const RectF& r) {
    // Whole-list rows with the search and the chosen sort applied.
    const VisibleRows rows =
        visible_rows(state.library, state.search_text, state.sort, ViewMode::WholeList, state.memos);
    const std::size_t n = rows.size();
    const float rh = state.compact ? 24.0f : 30.0f;

    draw_toolbar(state, ui, r, n);
    draw_header(state, ui, r);

    const auto& p = ui.palette;
    // Rows start below the toolbar and header.
    const float band = r.y + kToolbarH + kHeaderH;
    // Sizes are cleaned through size_or_zero, so a NaN or negative rect scrolls and stripes as
    // empty.
    const RectF viewport{r.x, band, size_or_zero(r.w), size_or_zero(r.y + r.h - band)};
    const float bottom = viewport.y + viewport.h;
    // The content is every row plus 16.5: the 4.5 top inset and a margin at the foot.
    const float offset = ui::scroll_area(ui, static_cast<std::uint8_t>(ui::ScrollArea::TableArea), viewport,
                                         static_cast<float>(n) * rh + 16.5f);

    // Stripes continue below the last row on a 24-DIP rhythm, whatever the row height.
    {
        // Starts right after the last row, and k carries on from n so the stripes keep the rows'
        // alternation.
        float t = band + 4.5f + static_cast<float>(n) * rh - offset;
        for (std::size_t k = n; t < bottom; ++k, t += 24)
            if (k % 2 == 1 && r.w - 20 > 0 && t + 24 > band)
                ui::fill_rect(ui, {r.x + 10, t, r.w - 20, 24}, 6, p[ui::Slot::table_surface]);
    }

    // e runs from 0 to 1 over 0.6 s. fade_in_row staggers by drawn's count, and a true return
    // means two layers to pop after the row.
    const float e = ui::animate_from(*ui.animations, ui::anim_id("table-in"), 0, 1, 0.6f, 0, Curve::linear);
    std::size_t drawn = 0;
    // Only the rows near the viewport are looked at (a row early, so rounding never leaves one out).
    for (std::size_t i = first_row_near(offset - rh - 4.5f, rh); i < n; ++i) {
        // With rh 30 and offset 90, row 5 sits at band + 4.5 + 150 - 90 = band + 64.5.
        const float t = band + 4.5f + static_cast<float>(i) * rh - offset;
        if (t > bottom) break;
        if (t + rh < band) continue;
        const bool opened = ui::fade_in_row(ui, e, drawn++);
        draw_row(state, ui, r, *rows[i], i, t, rh);
        if (opened) {
            ui::pop_layer(ui);
            ui::pop_layer(ui);
        }
    }
    // Drawn after the rows so the bar lies on top of them.
    ui::draw_scroll_bar(ui, static_cast<std::uint8_t>(ui::ScrollArea::TableArea), viewport);

    // The message appears only when a search hides every row.
    if (n == 0 && !state.search_text.empty()) draw_empty_search(state, ui, r, viewport);
}

}  // namespace kestrune::views
