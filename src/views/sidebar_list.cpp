// The sidebar file list panel and its rows.
#include "views/sidebar_list.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/numeric.hpp"
#include "engine/key_names.hpp"
#include "model/analysis_queue.hpp"
#include "ui/animation.hpp"
#include "ui/buttons.hpp"
#include "ui/icons.hpp"
#include "ui/scroll_area.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_draw.hpp"
#include "views/paint.hpp"
#include "views/table_view.hpp"

namespace kestrune::views {

using ui::CursorShape;
using ui::Curve;
using ui::Icon;
using ui::RectF;
using ui::TextAlign;
using ui::TextStyle;
using ui::Ui;
using ui::WidgetId;
using ui::WidgetKind;

namespace {

// The y where the row viewport starts, just under the file-count label that is recorded at y 52
// with a height of 19.
constexpr float kListTop = 71.5f;

// Builds a text-family style with no letter spacing; callers pass tabular = true for the count and
// status lines.
TextStyle style(float size, std::uint8_t weight, bool tabular = false) {
    return TextStyle{.size = size,
                     .letter_spacing = 0,
                     .weight = weight,
                     .family = ui::FontFamily::text,
                     .tabular = tabular};
}

// Fades the hover state of id through ui::hover_fade; the result weights the hover tint and the
// clear button's colour mix.
float hover_value(Ui& ui, const WidgetId& id) { return ui::hover_fade(ui, id, ui::is_hovered(ui, id)); }

// Draws one row with its top at y and height pitch: the selection, hover and press fills, the
// row's hit region, a left cell chosen by the file's state, then the title and status text. The
// panel's left edge x0 = sw - tw moves left while the animated width sw is below the settled width
// tw, so the panel slides out at full width. For example, sw 150 and tw 240 put x0 at -90.
void draw_row(const SidebarState& state, Ui& ui, const LibraryFile& row, float y, float pitch) {
    const auto& p = ui.palette;
    const float x0 = state.sw - state.tw;
    const RectF box{x0 + 10, y, state.tw - 20, pitch};
    const float right = x0 + state.tw - 18;
    const WidgetId id = WidgetId::with_row(WidgetKind::SidebarRow, row.id);

    // s eases toward 1 over 0.18 s while the row is selected and toward 0 otherwise. It scales the
    // selection fill and damps the hover tint through (1 - s), so a fully selected row shows no
    // hover tint.
    const float s =
        ui::animate(*ui.animations, ui::anim_id_u64("row-selected", row.id),
                    state.library.selection.contains(row.id) ? 1.0f : 0.0f, 0.18f, 0, Curve::ease_out);
    // The alpha is the slot's own alpha scaled by s and clamped to 1, so a settled selection shows
    // the slot colour as defined.
    ui::fill_rect(ui, box, 7,
                  ui::with_alpha(p[ui::Slot::list_row_hover],
                                 std::min(std::max(s, 0.0f) * p[ui::Slot::list_row_hover].a, 1.0f)));
    const float h = hover_value(ui, id);
    // A press replaces the hover tint. The tint is at most 5% of the primary text colour and drops
    // to zero as the selection fills in.
    if (ui::is_pressed(ui, id))
        ui::fill_rect(ui, box, 7, p[ui::Slot::icon_pressed_fill]);
    else
        ui::fill_rect(
            ui, box, 7,
            ui::with_alpha(p[ui::Slot::primary_text], std::min(std::max(h * (1 - s), 0.0f) * 0.05f, 1.0f)));
    // The row's region is added before the Failed and Missing controls below. Regions added later
    // take the click, as start_page relies on, so those controls win over the row.
    ui::add_hit_region(ui, box, id, CursorShape::Arrow);

    // cell is the 38-wide icon cell at the row's left; (ccx, ccy) is its centre, used by the
    // spinner, the badge and the warning mark.
    const RectF cell{box.x + 6, y, 38, pitch};
    const float ccx = box.x + 25, ccy = y + pitch / 2;
    // Shrinks to the left when a Failed or Missing control takes room at the row's right end.
    float text_end = right;
    const std::uint64_t badge_id = ui::anim_id_u64("badge-in", row.id);
    const bool analysed = row.state.is(FileStateKind::Analysed);
    // A row still waiting for its reading holds its badge small, so it grows in when the reading comes.
    if (!analysed) {
        // The 0.6 constant is inserted on every frame the row is not yet analysed. When the
        // reading arrives, the spring at the badge starts from 0.6 and grows to 1 instead of
        // starting at rest.
        ui::anim_store_insert(*ui.animations, badge_id, ui::Animation::Constant{0.6f});
        ui::mark_anim_used(*ui.animations, badge_id);
    }
    switch (row.state.kind()) {
        case FileStateKind::Queued:
            ui::draw_icon(ui.draw_list, cell, Icon::queued, 16, p[ui::Slot::tertiary_text], false);
            break;
        case FileStateKind::Analysing: ui::draw_spinner(ui, ccx, ccy, 7, p[ui::Slot::secondary_text]); break;
        case FileStateKind::Analysed: {
            // In the Analysed state reading() is dereferenced without a check, so this state must
            // carry a reading.
            const std::optional<MusicalKey> key = row.state.reading()->key();
            // With no key, or with musical-only notation, the waveform icon is drawn instead of a
            // Camelot badge.
            if (!key || state.notation == KeyNotation::musical) {
                ui::draw_icon(ui.draw_list, cell, Icon::waveform, 17, p[ui::Slot::secondary_text], false);
                break;
            }
            const std::string code = fmt_camelot_code(camelot_code(*key));
            // The badge width is the code's width plus 14. Its left edge is ccx - w / 2, so it is
            // centred on the cell: a 20-wide code gives w 34 and a left edge at ccx - 17.
            const float w = ui.text_measure->text_width(code, style(11, 3, true)) + 14;
            const float b = ui::animate(*ui.animations, badge_id, 1, 0.4f, 0, Curve::spring, 0.3f);
            // While the spring is below 0.999, a scale layer around the cell centre is pushed and
            // another frame is requested, so the growth keeps animating. Once it has settled, no
            // layer is pushed.
            const bool scaled = b < 0.999f;
            if (scaled) {
                ui.needs_frame = true;
                ui::push_scale(ui, b, ccx, ccy);
            }
            ui::draw_badge(ui, ccx - w / 2, ccy, code, std::nullopt, false);
            if (scaled) ui::pop_layer(ui);
            break;
        }
        case FileStateKind::Failed: {
            ui::draw_status_mark(ui, ccx, ccy, 15, ui::StatusMark::WarningMark, p[ui::Slot::warning_fill],
                                 p[ui::Slot::pane_background]);
            const WidgetId show = WidgetId::with_row(WidgetKind::ShowFileInExplorer, row.id);
            // A 24 by 24 button, right-aligned at right and centred vertically. text_end = right -
            // 28 leaves a 4 gap before the text.
            ui::icon_button(ui, {right - 24, y + pitch / 2 - 12, 24, 24}, show, Icon::folder, 11,
                            "Show in Folder");
            text_end = right - 28;
            break;
        }
        case FileStateKind::Missing: {
            ui::draw_icon(ui.draw_list, cell, Icon::help, 16, p[ui::Slot::secondary_text], false);
            const TextStyle link = style(10, 0);
            // The link is right-aligned so that it ends at right, and the title text stops 8
            // before it.
            const float lw = ui.text_measure->text_width("Locate\u2026", link);
            ui::text_link(ui, right - lw, ccy, WidgetId::with_row(WidgetKind::LocateFile, row.id),
                          "Locate\u2026", link);
            text_end = right - lw - 8;
            break;
        }
    }

    // Text starts 54 into the box. avail never drops below 10, even when a trailing control leaves
    // less room.
    const float x = box.x + 54;
    const float avail = std::max(text_end - x, 10.0f);
    const std::string title = row_title_text(state.library, row, state.memos);
    const TextStyle title_style = style(13, 1);
    const TextStyle status_style = style(10, 0, true);
    const auto title_colour =
        row.state.is(FileStateKind::Missing) ? p[ui::Slot::secondary_text] : p[ui::Slot::primary_text];
    // Compact rows use one line: the title on the left and the status on the right, with the
    // status capped at 40% of avail. For example, avail 200 and a status 120 wide give w2 = 80 and
    // a title box 112 wide.
    if (state.compact) {
        // An analysed compact row shows only its scaled tempo (empty without one); every other
        // state shows the usual status text.
        const std::string status =
            analysed ? compact_tempo_text(row) : views::row_status_text(row, state.notation);
        const float w2 = std::min(ui.text_measure->text_width(status, status_style), 0.4f * avail);
        ui::draw_text_fit_middle(ui, {x, y, std::max(avail - w2 - 8, 10.0f), pitch}, title, title_style,
                                 title_colour);
        ui::draw_text_line(ui, {x + avail - w2, y, w2, pitch}, status, status_style,
                           p[ui::Slot::secondary_text], TextAlign::end);
    } else {
        // Two-line rows centre the title 7.5 above the row's middle and the status 9 below it,
        // each box one line high in its own style.
        const float h1 = ui.text_measure->line_height(title_style);
        const float h2 = ui.text_measure->line_height(status_style);
        ui::draw_text_fit_middle(ui, {x, y + pitch / 2 - 7.5f - h1 / 2, avail, h1}, title, title_style,
                                 title_colour);
        ui::draw_text_line(ui, {x, y + pitch / 2 + 9 - h2 / 2, avail, h2},
                           views::row_status_text(row, state.notation), status_style,
                           p[ui::Slot::secondary_text], TextAlign::start);
    }
}

}  // namespace

// Returns an empty string when scaled_bpm yields no tempo, otherwise the value through fixed_text
// with 2 decimals.
std::string compact_tempo_text(const LibraryFile& row) {
    const std::optional<double> bpm = scaled_bpm(row);
    if (!bpm) return {};
    return fixed_text(*bpm, 2);
}

// Draws in this order: background, splitter highlight, then inside a clip the count label, clear
// button, scrolled rows, no-match message, scroll bar and foot panels. After the clip it adds the
// splitter's hit region.
void sidebar_file_list(const SidebarState& state, Ui& ui) {
    const auto& p = ui.palette;
    const float sw = state.sw, tw = state.tw, wh = state.window_h;
    const float x0 = sw - tw;

    ui::fill_rect(ui, {x0, 0, tw, wh}, 0, p[ui::Slot::pane_background]);

    const WidgetId splitter = WidgetId::of(WidgetKind::SidebarSplitter);
    const bool lit = ui::is_engaged(ui, splitter);
    // Fades in over 0.15 s while the splitter is engaged. It draws a 2-wide accent line centred on
    // the edge at sw from y 76, skipped when wh - 100 leaves no height.
    const float l = ui::animate(*ui.animations, ui::anim_id("splitter-lit"), lit ? 1.0f : 0.0f, 0.15f, 0,
                                Curve::ease_out);
    if (l > 0.001f && wh - 100 > 0)
        ui::fill_rect(ui, {sw - 1, 76, 2, wh - 100}, 1,
                      ui::with_alpha(p[ui::Slot::accent_fill],
                                     std::min(std::max(l, 0.0f) * p[ui::Slot::accent_fill].a, 1.0f)));

    // Clips from y 52 to the window's bottom and to the animated width sw, so nothing drawn below
    // spills past the panel's current right edge.
    ui::push_clip(ui, {0, 52, sw, wh - 52}, 0);

    // Rows for the one-file view with the search applied and no sort.
    const VisibleRows rows =
        visible_rows(state.library, state.search_text, std::nullopt, ViewMode::OneFile, state.memos);
    // While searching, the label reads "shown of total"; otherwise it gives the whole list's
    // count.
    ui::record_label(ui, {x0 + 14.5f, 52, tw - 24.5f, 19},
                     file_count_text(rows.size(), state.library.rows.size(), !state.search_text.empty()),
                     style(11, 2, true), p[ui::Slot::tertiary_text], TextAlign::start);

    {
        const WidgetId id = WidgetId::of(WidgetKind::ClearList);
        const float h = hover_value(ui, id);
        ui::draw_status_mark(
            ui, sw - 16.5f, 61.5f, 13, ui::StatusMark::CrossMark,
            ui::mix_rgba(p[ui::Slot::secondary_text], p[ui::Slot::primary_text], ui::clamp01(h)),
            p[ui::Slot::pane_background]);
        ui::add_hit_region(ui, {sw - 27.5f, 50.5f, 22, 22}, id, CursorShape::Arrow,
                           "Clear the list (Ctrl+Shift+Delete). Ctrl+Z brings it back.");
    }

    // Each foot panel present reserves 60, plus an 8 margin when there is any. An update banner
    // together with running analysis reserves 128, and vh is wh - 4 - 128 - 71.5, never below 0.
    const bool analysing = !state.library.queue.empty() || !state.library.running.empty();
    const std::optional<ScanFigures> scanning = scan_figures(state.library);
    const float reserve_sum =
        (state.update ? 60.0f : 0.0f) + (analysing ? 60.0f : 0.0f) + (scanning ? 60.0f : 0.0f);
    const float reserve = reserve_sum > 0 ? reserve_sum + 8 : 0;
    const float pitch = state.compact ? 30.0f : 46.0f;
    const float stride = pitch + 1;
    const float vh = std::max(0.0f, wh - 4 - reserve - kListTop);
    const RectF viewport{x0, kListTop, tw, vh};
    const auto area = static_cast<std::uint8_t>(ui::ScrollArea::SidebarList);
    // The content height is every row's stride plus 8 at the foot; scroll_area returns the current
    // scroll offset.
    const float offset = ui::scroll_area(ui, area, viewport, static_cast<float>(rows.size()) * stride + 8);

    // e runs from 0 to 1 over 0.6 s. fade_in_row staggers by drawn's count, and when it returns
    // true it has pushed two layers, which are popped after the row.
    const float e = ui::animate_from(*ui.animations, ui::anim_id("sidebar-in"), 0, 1, 0.6f, 0, Curve::linear);
    std::size_t drawn = 0;
    // Only the rows near the viewport are looked at: a list of 100,000 rows would otherwise be
    // walked at every frame. The first is a row early, so rounding never leaves one out.
    for (std::size_t i = first_row_near(offset - pitch, stride); i < rows.size(); ++i) {
        // With pitch 46, stride is 47: at offset 100, row 3 sits at 3 * 47 + 71.5 - 100 = 112.5.
        const float y = static_cast<float>(i) * stride + kListTop - offset;
        if (y > kListTop + vh) break;
        if (y + pitch < kListTop) continue;
        const bool opened = ui::fade_in_row(ui, e, drawn++);
        draw_row(state, ui, *rows[i], y, pitch);
        if (opened) {
            ui::pop_layer(ui);
            ui::pop_layer(ui);
        }
    }

    // Shown only when a search hides every row; an empty list without a search draws nothing here.
    if (rows.empty() && !state.search_text.empty())
        ui::draw_paragraph(ui, x0 + 16, 91.5f, tw - 32,
                           "No files match \u201C" + std::string(state.search_text) + "\u201D.", style(12, 0),
                           p[ui::Slot::secondary_text], TextAlign::centre);
    ui::draw_scroll_bar(ui, area, viewport);

    // The foot panels stack upward from the bottom. The update banner sits at wh - 68, analysis
    // progress sits 56 above y, and scan progress sits above that.
    if (state.update) views::draw_update_banner(*state.update, ui, {x0 + 12, wh - 68, tw - 24, 56});
    float y = state.update ? wh - 76 : wh - 12;
    if (analysing) {
        views::draw_analysis_progress(batch_progress(state.library), ui, {x0 + 12, y - 56, tw - 24, 56});
        y -= 64;
    }
    if (scanning) views::draw_scan_progress(*scanning, ui, {x0 + 12, y - 56, tw - 24, 56});

    ui::pop_clip(ui);

    // An 8-wide resize edge centred on sw from y 52, added outside the clip. It is left out while
    // sw is 100 or less.
    if (sw > 100) ui::add_hit_region(ui, {sw - 4, 52, 8, wh - 52}, splitter, CursorShape::ResizeHorizontal);
}

}  // namespace kestrune::views
