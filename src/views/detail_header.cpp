// The one-file page's title, facts line and copy buttons.
#include "views/detail_header.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "base/natural_order.hpp"
#include "base/numeric.hpp"
#include "base/text_case.hpp"
#include "model/table_export.hpp"
#include "ui/animation.hpp"
#include "ui/buttons.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_draw.hpp"

namespace kestrune::views {

using ui::RectF;
using ui::Rgba;
using ui::TextStyle;
using ui::WidgetId;
using ui::WidgetKind;

namespace {

// Both header buttons are this size; the second sits 38 DIPs right of the first, an 8-DIP gap.
constexpr float kButtonSize = 30;

TextStyle title_style() {
    return TextStyle{
        .size = 22, .letter_spacing = -0.3f, .weight = 2, .family = ui::FontFamily::text, .tabular = false};
}
// Tabular figures keep digits one width, so rates and sizes do not shift as they change.
TextStyle subtitle_style() {
    return TextStyle{
        .size = 12, .letter_spacing = 0, .weight = 0, .family = ui::FontFamily::text, .tabular = true};
}

// The path's file name split at its last ".": a name without one, or whose only "." leads it, is
// all stem. A path without a file name (empty, a root, or ending in "..") has an empty stem.
struct NameParts {
    std::string_view stem;
    std::optional<std::string_view> extension;
};
NameParts split_file_name(const RowPath& path) {
    // Trailing slashes go, but a lone "/" stays, so "/music/a.wav/" still yields "a.wav".
    std::string_view view(path.native());
    while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
    const std::size_t slash = view.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? view : view.substr(slash + 1);
    if (name.empty() || name == "/" || name == "..") return {};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    // E.g. "a.b.flac" splits into "a.b" and "flac"; "name." gives an empty extension, not none.
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string sample_rate_text(double rate) {
    // Whole kilohertz read without decimals: 48 kHz, but 44.1 kHz.
    const bool whole = std::abs(std::fmod(rate, 1000.0)) < 1e-9;
    // Otherwise one decimal, e.g. 88200 shows "88.2 kHz".
    return fixed_text(rate / 1000.0, whole ? 0 : 1) + " kHz";
}

std::string channels_text(std::uint32_t count) {
    if (count == 1) return "Mono";
    if (count == 2) return "Stereo";
    // Any other count, 0 included, shows as e.g. "6 ch".
    return std::to_string(count) + " ch";
}

}  // namespace

// Must match the layout in detail_header: 8 above, the title, a 2-DIP gap, the subtitle.
float detail_header_height(ui::TextMeasure& measure) {
    return 8 + measure.line_height(title_style()) + 2 + measure.line_height(subtitle_style());
}

std::string detail_title(const LibraryFile& row) { return utf8_lossy(split_file_name(row.path).stem); }

std::string detail_subtitle(const LibraryFile& row) {
    if (row.state.is(FileStateKind::Missing)) return "Missing";
    std::vector<std::string> parts;
    const auto extension = split_file_name(row.path).extension;
    // An empty extension from "name." falls back to "Audio" as well; "mix.wav" shows "WAV".
    parts.push_back(extension && !extension->empty() ? uppercase_text(utf8_lossy(*extension)) : "Audio");
    // Only a row with a reading adds rate, channels and length.
    if (const RowReading* reading = row.state.reading()) {
        parts.push_back(sample_rate_text(reading->sample_rate()));
        parts.push_back(channels_text(reading->channel_count()));
        parts.push_back(time_text(reading->duration()));
    }
    // A row still waiting (restored, found again, looked up) may not know its size yet: that shows
    // as nothing rather than "0 bytes". A file that is really empty fails, and says so.
    const bool waiting = row.state.is(FileStateKind::Queued) || row.state.is(FileStateKind::Analysing);
    // A finished or failed row shows its size even when it is 0, as "0 bytes".
    if (row.size != 0 || !waiting) parts.push_back(format_byte_size(row.size));
    std::string text;
    for (const auto& part : parts) {
        // The separator is a middle dot in UTF-8 bytes, with a space each side.
        if (!text.empty()) text += " \xC2\xB7 ";
        text += part;
    }
    return text;
}

std::string format_byte_size(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * 1024;
    constexpr std::uint64_t kGiB = kMiB * 1024;
    const double n = static_cast<double>(bytes);
    if (bytes < kKiB) return std::to_string(bytes) + " bytes";
    // Rounded up, so 1025 bytes reads "2 KB".
    if (bytes < kMiB) return fixed_text(std::ceil(n / kKiB), 0) + " KB";
    if (bytes < kGiB) {
        const double mb = n / kMiB;
        // One decimal below 10 MB: 4.4 MB stays "4.4 MB", 23.4 MB reads "23 MB".
        return fixed_text(mb, mb < 10 ? 1 : 0) + " MB";
    }
    // Every size from 1 GiB up keeps one decimal.
    return fixed_text(n / kGiB, 1) + " GB";
}

void draw_header_buttons(ui::Ui& ui, const ui::RectF& rect, const ui::WidgetId& id, ui::Icon icon,
                         bool enabled, std::string_view tooltip) {
    // A disabled button reads neither hover nor press, so it stays at rest.
    float hover = 0;
    bool pressed = false;
    if (enabled) {
        hover = ui::hover_fade(ui, id, ui::is_hovered(ui, id));
        pressed = ui::is_pressed(ui, id);
    }
    // A disabled button still settles its press toward 0.
    const float press = ui::animate(*ui.animations, ui::widget_anim_id("press-spring", id),
                                    pressed ? 1.0f : 0.0f, 0.3f, 0, ui::Curve::spring, 0.4f);
    // At full press the button scales to 93 % about its centre.
    const float s = 1 - 0.07f * press;
    const float cx = rect.x + rect.w / 2;
    const float cy = rect.y + rect.h / 2;
    ui::push_scale(ui, s, cx, cy);
    if (!enabled) ui::push_opacity(ui, 0.4f);
    // The disc is rect.w on both axes, so it stays round; its alpha goes from 0.05 to 0.10 on full
    // hover.
    ui::fill_ellipse(ui, {cx - rect.w / 2, cy - rect.w / 2, rect.w, rect.w},
                     ui::with_alpha(ui.palette[ui::Slot::primary_text], 0.05f + 0.05f * hover));
    ui::draw_icon(ui.draw_list, rect, icon, 16,
                  ui::mix_rgba(ui.palette[ui::Slot::secondary_text], ui.palette[ui::Slot::primary_text],
                               ui::clamp01(hover)),
                  false);
    // The first pop takes the top layer: the opacity one when disabled, else the scale; the second
    // then takes the scale.
    ui::pop_layer(ui);
    if (!enabled) ui::pop_layer(ui);
    // Only an enabled button records a region, so a disabled one cannot be hovered or pressed and
    // shows no tooltip.
    if (enabled) ui::add_hit_region(ui, rect, id, ui::CursorShape::Arrow, std::string(tooltip));
}

void detail_header(ui::Ui& ui, float x, float y, float width, const LibraryFile& row) {
    ui::TextMeasure& measure = *ui.text_measure;
    const float title_h = measure.line_height(title_style());
    const float subtitle_h = measure.line_height(subtitle_style());
    // The width inside a 16-DIP margin on each side, never below 0.
    const float c = std::max(width - 32, 0.0f);
    // On a page too narrow for the text (c - 84 <= 0) the text boxes are empty and nothing is drawn.
    ui::draw_text_fit_middle(ui, {x + 16, y + 8, c - 84, title_h}, detail_title(row), title_style(),
                             ui.palette[ui::Slot::primary_text]);
    // Both text boxes end at x + c - 68, 16 DIPs left of the copy button.
    ui::draw_text_line(ui, {x + 16, y + 8 + title_h + 2, c - 84, subtitle_h}, detail_subtitle(row),
                       subtitle_style(), ui.palette[ui::Slot::secondary_text], ui::TextAlign::start);

    const float block = title_h + 2 + subtitle_h;
    // The buttons are centred on the title and subtitle block; the folder's right edge lands at x
    // + c + 16, which is x + width - 16 when width is at least 32.
    const RectF copy{x + c - 52, y + 8 + block / 2 - kButtonSize / 2, kButtonSize, kButtonSize};
    const RectF folder{copy.x + 38, copy.y, kButtonSize, kButtonSize};
    // Copy needs an analysed row; Show in Folder works for any row that is not missing.
    draw_header_buttons(ui, copy, WidgetId::of(WidgetKind::CopyReadings), ui::Icon::copy,
                        row.state.is(FileStateKind::Analysed), "Copy readings (Ctrl+Shift+C)");
    draw_header_buttons(ui, folder, WidgetId::of(WidgetKind::ShowInExplorer), ui::Icon::folder,
                        !row.state.is(FileStateKind::Missing), "Show in Folder (Ctrl+Shift+R)");
}

}  // namespace kestrune::views
