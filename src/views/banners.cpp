// The panels at the foot of the file list, the status lines and the notices of the main frame.
#include "views/banners.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>

#include "base/numeric.hpp"
#include "base/text_case.hpp"
#include "engine/key_names.hpp"
#include "model/visible_rows.hpp"
#include "ui/animation.hpp"
#include "ui/buttons.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_draw.hpp"

// Sections: 1. recording helpers; 2. the panels; 3. row status; 4. the top bar's icon button;
// 5. the channel badge.

namespace kestrune::views {
namespace {

// ---- 1. Recording helpers ------------------------------------------------------------------------

constexpr ui::TextStyle kTitleStyle{.size = 12, .weight = 2};
constexpr ui::TextStyle kSmallStyle{.size = 10, .weight = 0};
// Tabular figures give every digit one width, so a changing count or percentage keeps a steady
// width.
constexpr ui::TextStyle kSmallFigures{.size = 10, .weight = 0, .family = ui::FontFamily::text, .tabular = true};

// An alpha of 0.001 or less counts as invisible, and the helpers below then record no command at
// all.
bool visible(const ui::Rgba& c) { return c.a > 0.001f; }

// Replaces the alpha rather than scaling it: a colour at alpha 0.5 passed with 0.16 comes out at
// 0.16.
ui::Rgba at_alpha(ui::Rgba c, float alpha) {
    c.a = alpha;
    return c;
}

// The rectangle bounds the ellipse, so a 20 by 20 box gives a disc of radius 10; the stroke is
// left empty.
void fill_disc(ui::Ui& ui, const ui::RectF& r, const ui::Rgba& colour) {
    if (!visible(colour)) return;
    ui.draw_list.emplace_back(
        ui::DrawCommand::Ellipse{.x = r.x, .y = r.y, .w = r.w, .h = r.h, .stroke = {}, .fill = colour});
}

// A one-line Text command, neither wrapped nor cut: for short texts that always fit their box.
void record_line(ui::Ui& ui, const ui::RectF& box, std::string text, const ui::Rgba& colour, const ui::TextStyle& style,
                 ui::TextAlign align) {
    if (text.empty() || !visible(colour)) return;
    ui::push_text(ui.draw_list, box, std::move(text), colour, style, align, ui::VerticalAlign::middle);
}

// Fixes the fifth argument of ui::animate at 0 and the bounce at 0 unless one is given; the assert
// makes an App's animation store a precondition for every caller.
float animate_in(ui::Ui& ui, std::uint64_t id, float target, float duration_s, ui::Curve curve, float bounce = 0) {
    assert(ui.animations && "a frame that animates borrows the App's animation store");
    return ui::animate(*ui.animations, id, target, duration_s, 0, curve, bounce);
}

// Without an animation store this answers false, so sweeping_bar still moves with the clock.
bool reduced_motion(const ui::Ui& ui) { return ui.animations && ui.animations->reduce_motion; }

}  // namespace

// ---- 2. The panels -------------------------------------------------------------------------------

void panel_edge(ui::Ui& ui, const ui::RectF& rect) {
    // Alpha 0.06 on a dark palette and 0.04 on a light one; fill and edge receive the same 14, so
    // their outlines agree.
    ui::fill_rect(ui, rect, 14, at_alpha(ui.palette[ui::Slot::primary_text], ui.palette.dark ? 0.06f : 0.04f));
    ui::draw_surface_edge(ui, rect, 14, 0.7f);
}

namespace {

// An end not known yet: a segment a third of the track long sweeps across it every 1.4 s.
void sweeping_bar(ui::Ui& ui, float x, float y, float w) {
    const ui::Palette& p = ui.palette;
    // Asks for another frame on every call, since the segment's place follows ui.now.
    ui.needs_frame = true;
    // The phase runs from 0 up to 1 once every 1.4 s. With reduced motion t stays 0, so start is x
    // minus the segment, width works out to 0 and only the track is drawn.
    const float t = reduced_motion(ui) ? 0.0f : static_cast<float>(std::fmod(ui.now, 1.4) / 1.4);
    ui::fill_rect(ui, {x, y, w, 4}, 2, p[ui::Slot::progress_track]);
    const float segment = 0.3f * w;
    // The segment starts fully left of the track and ends, as t nears 1, fully right of it. With w
    // 100 and t 0.1: segment 30, start x - 17, so left is x and width is 13.
    const float start = x + (w + segment) * t - segment;
    const float left = std::max(x, start);
    const float width = std::min(x + w, start + segment) - left;
    // Skips slivers of half a pixel or less at either end of the sweep.
    if (width > 0.5f) ui::fill_rect(ui, {left, y, width, 4}, 2, p[ui::Slot::accent_fill]);
}

void draw_downloading(ui::Ui& ui, const ui::RectF& rect, std::string_view version, std::optional<float> progress) {
    const ui::Palette& p = ui.palette;
    const float x = rect.x, y = rect.y, w = rect.w, h = rect.h;
    const float cy = y + h / 2;
    // The text begins right of the disc, which spans x + 12 to x + 32; the bar ends 12 short of
    // the right edge.
    const float text_x = x + 42;
    const float bar_w = x + w - text_x - 12;
    fill_disc(ui, {x + 12, cy - 10, 20, 20}, at_alpha(p[ui::Slot::accent_fill], 0.16f));
    ui::draw_icon(ui.draw_list, {x + 10, y, 24, h}, ui::Icon::download, 13, p[ui::Slot::accent_text], false);

    // A NaN from the updater would reach an integer conversion below; it counts as nothing yet.
    if (progress && std::isnan(*progress)) progress = 0.0f;
    std::string pct_text;
    float pct_w = 0;
    if (progress) {
        // Multiplied in single precision, as the fraction came: 0.42f times 100 is 42 there, but
        // 41.99999... once widened to double, which would show one percent too few.
        const int pct = static_cast<int>(std::clamp(std::floor(*progress * 100.0f), 0.0f, 100.0f));
        pct_text = std::to_string(pct) + "%";
        // The extra 8 keeps a gap. The title box below is narrowed by this width so the title
        // never runs under the percentage, and by nothing when there is no progress.
        pct_w = ui.text_measure->text_width(pct_text, kSmallFigures) + 8;
    }
    ui::draw_text_line(ui, {text_x, y + 9, bar_w - pct_w, 18}, "Downloading " + std::string(version), kTitleStyle,
                   p[ui::Slot::primary_text], ui::TextAlign::start);
    if (progress) {
        // Shares the title's line but spans the whole bar width and aligns to the end.
        record_line(ui, {text_x, y + 9, bar_w, 18}, pct_text, p[ui::Slot::secondary_text], kSmallFigures,
                    ui::TextAlign::end);
        // The bar follows the fraction with a spring; while the shown value is more than 0.001
        // away, another frame is requested so the motion finishes.
        const float v = animate_in(ui, ui::anim_id("update-progress"), *progress, 0.3f, ui::Curve::spring);
        if (std::fabs(v - *progress) > 0.001f) ui.needs_frame = true;
        ui::draw_progress_bar(ui, {text_x, y + 34, bar_w, 6}, v);
        // Returning here leaves the sweeping bar only for a download whose size is unknown.
        return;
    }

    sweeping_bar(ui, text_x, y + 35, bar_w);
}

void draw_ready(ui::Ui& ui, const ui::RectF& rect, std::string_view version, bool has_release_notes) {
    const ui::Palette& p = ui.palette;
    const float x = rect.x, y = rect.y, w = rect.w, h = rect.h;
    const float cy = y + h / 2;
    const float text_x = x + 42;
    // A fully opaque accent disc with an on-accent icon, where the downloading stage uses a faint
    // tint and an accent icon.
    fill_disc(ui, {x + 12, cy - 10, 20, 20}, p[ui::Slot::accent_fill]);
    ui::draw_icon(ui.draw_list, {x + 10, y, 24, h}, ui::Icon::download, 13, p[ui::Slot::on_accent], false);
    // The button is 72 wide and sits 10 from the right edge; the title box beside it ends 6 before
    // it.
    ui::accent_button(ui, {x + w - 10 - 72, cy - 14, 72, 28}, ui::WidgetId::of(ui::WidgetKind::OpenRestartDialog),
                  "Restart", true);
    ui::draw_text_line(ui, {text_x, y + 9, x + w - 10 - 72 - text_x - 6, 18}, "Kestrune " + std::string(version),
                   kTitleStyle, p[ui::Slot::primary_text], ui::TextAlign::start);
    if (has_release_notes) {
        // The link carries sub 5, and LinkButton ids compare by kind and sub, so that byte tells
        // this id apart from the other links.
        ui::text_link(ui, text_x, y + 38, ui::WidgetId::with_sub(ui::WidgetKind::LinkButton, 5), "What\u2019s new",
                  kSmallStyle);
    }
}

void draw_installing(ui::Ui& ui, const ui::RectF& rect, std::string_view version) {
    const ui::Palette& p = ui.palette;
    const float x = rect.x, y = rect.y, w = rect.w;
    const float text_x = x + 42;
    const float text_w = x + w - 10 - text_x;
    // Centred at x + 22, the same centre as the disc of the other stages.
    ui::draw_spinner(ui, x + 22, y + rect.h / 2, 8, p[ui::Slot::accent_fill]);
    ui::draw_text_line(ui, {text_x, y + 9, text_w, 18}, "Installing " + std::string(version) + "\u2026",
                   kTitleStyle, p[ui::Slot::primary_text], ui::TextAlign::start);
    record_line(ui, {text_x, y + 29, text_w, 16}, "Kestrune will reopen", p[ui::Slot::secondary_text],
                kSmallStyle, ui::TextAlign::start);
}

}  // namespace

void draw_update_banner(const UpdateBanner& update, ui::Ui& ui, const ui::RectF& rect) {
    assert(ui.text_measure && "the frame context needs its text measurer");
    // The edge is drawn for every stage, so Stage::None leaves an empty panel; the measurer assert
    // covers the percentage measured while downloading.
    panel_edge(ui, rect);
    switch (update.stage) {
        case UpdateBanner::Stage::None: break;
        case UpdateBanner::Stage::Downloading:
            draw_downloading(ui, rect, update.version, update.progress);
            break;
        case UpdateBanner::Stage::Ready:
            draw_ready(ui, rect, update.version, update.has_release_notes);
            break;
        case UpdateBanner::Stage::Installing: draw_installing(ui, rect, update.version); break;
    }
}

void draw_analysis_progress(const BatchProgress& progress, ui::Ui& ui, const ui::RectF& rect) {
    const ui::Palette& p = ui.palette;
    panel_edge(ui, rect);
    const ui::RectF line{rect.x + 14, rect.y + 10, rect.w - 28, 18};
    // Both lines share one box, one aligned to the start and one to the end: "Analysing" on the
    // left and "3 of 10" on the right when 3 of 10 files are done.
    record_line(ui, line, "Analysing", p[ui::Slot::secondary_text], kSmallStyle, ui::TextAlign::start);
    record_line(ui, line, std::to_string(progress.finished) + " of " + std::to_string(progress.files),
                p[ui::Slot::secondary_text], kSmallFigures, ui::TextAlign::end);
    const float v =
        animate_in(ui, ui::anim_id("progress"), static_cast<float>(progress.fraction), 0.4f, ui::Curve::spring);
    ui::draw_progress_bar(ui, {rect.x + 14, rect.y + 36, rect.w - 28, 6}, v);
}

void draw_scan_progress(const ScanFigures& scan, ui::Ui& ui, const ui::RectF& rect) {
    const ui::Palette& p = ui.palette;
    panel_edge(ui, rect);
    const ui::RectF line{rect.x + 14, rect.y + 10, rect.w - 28, 18};
    const ui::RectF bar{rect.x + 14, rect.y + 36, rect.w - 28, 6};
    // A to_check of zero also takes this branch, which keeps the division below from dividing by
    // zero.
    if (scan.walking || scan.to_check == 0) {
        record_line(ui, line, "Looking for audio files", p[ui::Slot::secondary_text], kSmallStyle,
                    ui::TextAlign::start);
        record_line(ui, line, std::to_string(scan.found) + " found", p[ui::Slot::secondary_text], kSmallFigures,
                    ui::TextAlign::end);
        // The sweep is 4 high against the bar's 6, so moving it one pixel down centres it in the
        // same place.
        sweeping_bar(ui, bar.x, bar.y + 1, bar.w);
        return;
    }
    record_line(ui, line, "Checking listed files", p[ui::Slot::secondary_text], kSmallStyle, ui::TextAlign::start);
    record_line(ui, line, std::to_string(scan.checked) + " of " + std::to_string(scan.to_check),
                p[ui::Slot::secondary_text], kSmallFigures, ui::TextAlign::end);
    // Checking 5 of 20 gives 0.25, which the bar springs toward like the analysis bar.
    const float fraction = static_cast<float>(scan.checked) / static_cast<float>(scan.to_check);
    ui::draw_progress_bar(ui, bar, animate_in(ui, ui::anim_id("scan-progress"), fraction, 0.4f, ui::Curve::spring));
}

// ---- 3. Row status -------------------------------------------------------------------------------

std::string_view failure_title(FailureKind kind) {
    switch (kind) {
        case FailureKind::unreadable:
        case FailureKind::notAudio: return "Not an audio file";
        case FailureKind::unsupported: return "Format not supported";
        case FailureKind::damaged: return "Damaged";
        case FailureKind::protected_: return "Protected by DRM";
        case FailureKind::noAudioTrack: return "No audio track";
        case FailureKind::empty: return "No audio in this file";
        case FailureKind::missing: return "File not found";
        case FailureKind::cancelled: break;  // never stored in a row
    }
    // Reached for cancelled and for any value outside the enumerators, both of which fall back to
    // the unreadable title.
    return "Not an audio file";
}

std::string row_status_text(const LibraryFile& row, KeyNotation notation) {
    switch (row.state.kind()) {
        case FileStateKind::Queued: return "Waiting\u2026";
        case FileStateKind::Analysing: return "Analysing\u2026";
        case FileStateKind::Missing: return "Missing";
        case FileStateKind::Failed:
            // A failed state without a failure kind reads as unreadable and shows "Not an audio
            // file".
            return std::string(failure_title(row.state.failure().value_or(FailureKind::unreadable)));
        case FileStateKind::Analysed: break;
    }
    // Relies on every Analysed state having a reading, since the reading is dereferenced without a
    // check.
    const std::optional<MusicalKey> key = row.state.reading()->key();
    std::string text;
    // Camelot notation leaves the key out; any other notation writes its long name.
    if (key && notation != KeyNotation::camelot) text = long_key_text(*key);
    if (const std::optional<double> bpm = scaled_bpm(row)) {
        // The separator goes in only when a key came first, so a tempo alone reads "120.00 BPM".
        if (!text.empty()) text += " \u00B7 ";
        text += fixed_text(*bpm, 2) + " BPM";
    }
    // A reading with neither a key nor a tempo still gets a line.
    if (text.empty()) return "No tonal or rhythmic content";
    return text;
}

// ---- 4. The top bar's icon button ----------------------------------------------------------------

void toolbar_icon_button(ui::Ui& ui, const ui::RectF& rect, const ui::WidgetId& id, ui::Icon icon, bool enabled,
                         std::string_view tooltip) {
    float hover = 0;
    float pressed = 0;
    if (enabled) {
        // Hover eases from 0 to 1 and is then halved, so the fill never passes 0.5.
        hover = 0.5f * animate_in(ui, ui::widget_anim_id("hover", id), ui::is_hovered(ui, id) ? 1.0f : 0.0f, 0.12f,
                                  ui::Curve::ease_out);
        pressed = ui::is_pressed(ui, id) ? 1.0f : 0.0f;
    }
    // Animated even when disabled, where the target is 0, so a button disabled while pressed
    // returns to rest instead of keeping its shrunk size.
    const float press =
        animate_in(ui, ui::widget_anim_id("press-spring", id), pressed, 0.3f, ui::Curve::spring, 0.4f);
    // Fully pressed, the button scales to 0.94 about its centre.
    ui::push_scale(ui, 1 - 0.06f * press, rect.x + rect.w / 2, rect.y + rect.h / 2);
    ui::draw_hover_fill(ui, rect, rect.h / 2, hover);
    ui::draw_icon(ui.draw_list, rect, icon, 19,
              enabled ? ui.palette[ui::Slot::primary_text] : ui.palette[ui::Slot::disabled_text], false);
    // Closes the layer that push_scale opened; it must follow the icon so the scale covers only
    // this button.
    ui.draw_list.emplace_back(ui::DrawCommand::PopLayer{});
    if (enabled) {
        // An empty tooltip would show as an empty box after the hover delay.
        ui::add_hit_region(ui, rect, id, ui::CursorShape::Arrow,
                       tooltip.empty() ? std::nullopt : std::optional<std::string>(tooltip));
    } else {
        // click_route maps kind 59 to none, so a click on a disabled button runs nothing.
        ui::add_hit_region(ui, rect, ui::WidgetId::of(ui::WidgetKind::Inert), ui::CursorShape::Arrow);
    }
}

// ---- 5. The channel badge ------------------------------------------------------------------------

std::optional<std::string> channel_badge_text(std::string_view channel) {
    if (channel == "beta") return "BETA";
    if (channel == "stable" || channel == "release" || channel == "production") return std::nullopt;
    return uppercase_text(channel);
}

}  // namespace kestrune::views
