// The dialogs overlay's frame and the content of restart to update, what's new and about.
#include <algorithm>
#include <cmath>

#include "ui/animation.hpp"
#include "ui/buttons.hpp"
#include "ui/scroll_area.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "views/dialog_draw.hpp"
#include "views/dialogs.hpp"

namespace kestrune::views {

using ui::RectF;
using ui::WidgetId;
using ui::WidgetKind;
namespace {

// Marker code point that release_notes_to_text writes after the newline it puts in place of each
// "<li>". After the text is split into lines, a leading U+0001 marks a list item and a leading
// U+0002 (kHeadingMarker, written for "<h3>") marks a heading.
constexpr char32_t kListMarker = U'\u0001';
constexpr char32_t kHeadingMarker = U'\u0002';

// Builds a new string from the text between hits plus `to`, then resumes searching after each
// match, so text produced by `to` is never searched again. For example, "a<br>b<br>" with "<br>"
// to "\n" gives "a\nb\n".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

// Unicode space code points that trim each release-note line at both ends, after its markers. They
// are tab to carriage return, space, next line, no-break space, and the wider spaces and
// separators.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Encodes each code point in 1 to 4 bytes, chosen by its range. For example, U+00B7 (0xB7) is
// below 0x800, so it becomes 0xC0|(0xB7>>6) = 0xC2 and then 0x80|(0xB7&0x3F) = 0xB7.
std::string to_utf8(std::span<const char32_t> cps) {
    std::string out;
    for (const char32_t c : cps) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Headings are drawn at weight 2 and every other line at weight 0, both at 13 DIPs.
// whats_new_content both measures and draws with this style.
ui::TextStyle note_style(const NoteLine& line) { return dialog_draw::style(13, line.heading ? 2 : 0); }

// The sum of (line height + 6) at 13 DIPs regular, wrapped at 412 for list items and 432 else.
float release_notes_height(ui::TextMeasure& measure, std::span<const NoteLine> lines) {
    // dialog_panel_size calls this before any content rect exists. 432 is the 480-wide What's new
    // panel less its two 24-DIP margins, and 412 also takes off the 20-DIP bullet indent, so these
    // widths match the ones whats_new_content wraps at.
    float total = 0;
    for (const NoteLine& line : lines)
        total +=
            measure.measure_text_layout(line.text, dialog_draw::style(13, 0), true, line.list_item ? 412.0f : 432.0f)
                .height +
            6;
    return total;
}

// The message names the ready version, or "the update" when there is none. It gains a sentence
// about files reopening only when rows are open, and that sentence also warns about restarting
// analysis while analysis is pending. The confirm button comes first, so footer_buttons places it
// on the left.
std::vector<DialogButton> restart_content(ui::Ui& ui, const RectF& c, const DialogsView& view) {
    dialog_draw::title(ui, {c.x, c.y, c.w, 28}, "Restart Kestrune to update?");
    std::string text = "Kestrune will close, install " +
                       (view.ready_version ? *view.ready_version : "the update") +
                       " and open again in a few seconds.";
    if (view.has_rows)
        text += view.analysis_pending
                    ? " Your files will reopen, and analysis that\u2019s still running starts over."
                    : " Your files will reopen.";
    ui::draw_paragraph(ui, c.x, c.y + 40, c.w, text, dialog_draw::style(13, 0), ui.palette[ui::Slot::primary_text],
                       ui::TextAlign::start);
    return {
        {.label = "Restart Now",
         .id = WidgetId::of(WidgetKind::DialogConfirm),
         .enabled = true,
         .primary = true},
        {.label = "Later", .id = WidgetId::of(WidgetKind::DialogClose), .enabled = true, .primary = false}};
}

std::vector<DialogButton> whats_new_content(ui::Ui& ui, const RectF& c, const DialogsView& view) {
    // The measuring pass keeps each line's height, 6 DIPs of spacing included, so that the drawing
    // pass below advances by exactly the amounts that were summed into `total`.
    dialog_draw::title(ui, {c.x, c.y, c.w, 28}, "What\u2019s new in " + view.whats_new_version);
    const std::span<const NoteLine> lines = view.whats_new_lines;
    std::vector<float> heights;
    heights.reserve(lines.size());
    float total = 0;
    for (const NoteLine& line : lines) {
        const float width = line.list_item ? c.w - 20 : c.w;
        heights.push_back(
            ui.text_measure->measure_text_layout(line.text, note_style(line), true, width).height + 6);
        total += heights.back();
    }
    // The notes start 40 DIPs below the title's top. The height is clamped so that a panel shorter
    // than 40 DIPs gives an empty viewport rather than a negative one.
    const RectF viewport{c.x, c.y + 40, c.w, std::max(c.h - 40, 0.0f)};
    const auto area = static_cast<std::uint8_t>(ui::ScrollArea::ReleaseNotes);
    // scroll_area is given the full height of the notes and returns how far they are scrolled.
    // Every line is then drawn that far higher.
    const float offset = ui::scroll_area(ui, area, viewport, total);
    float yi = c.y + 40 - offset;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const NoteLine& line = lines[i];
        // A list item gets a 4×4 dot 4 DIPs in from the left and 8 below the line's top, and its
        // text is indented by 20 DIPs. This matches the width it was measured at.
        if (line.list_item) {
            const ui::Rgba& bullet = ui.palette[ui::Slot::secondary_text];
            if (dialog_draw::shows(bullet)) {
                ui::DrawCommand::Ellipse dot;
                dot.x = c.x + 4;
                dot.y = yi + 8;
                dot.w = dot.h = 4;
                dot.fill = bullet;
                ui.draw_list.emplace_back(dot);
            }
            ui::draw_paragraph(ui, c.x + 20, yi, c.w - 20, line.text, note_style(line),
                               ui.palette[ui::Slot::primary_text], ui::TextAlign::start);
        } else {
            ui::draw_paragraph(ui, c.x, yi, c.w, line.text, note_style(line),
                               ui.palette[ui::Slot::primary_text], ui::TextAlign::start);
        }
        // The stored height is used instead of measuring again, so the drawing pass cannot drift
        // from the total that was passed to scroll_area.
        yi += heights[i];
    }
    // The scroll bar is drawn after the lines, so it comes later in the draw list than the notes.
    ui::draw_scroll_bar(ui, area, viewport);
    return {
        {.label = "Close", .id = WidgetId::of(WidgetKind::DialogClose), .enabled = true, .primary = true}};
}

std::vector<DialogButton> about_content(ui::Ui& ui, const RectF& c, const DialogsView& view) {
    // The 56×56 image sits at the content's top left. The title and the version line start 72 DIPs
    // in, leaving 16 DIPs between them and the image.
    ui.draw_list.emplace_back(ui::DrawCommand::Image{.opacity = 1, .x = c.x, .y = c.y, .w = 56, .h = 56});
    dialog_draw::title(ui, {c.x + 72, c.y + 4, c.w - 72, 28}, "Kestrune");
    dialog_draw::text(ui, {c.x + 72, c.y + 32, c.w - 72, 20},
             view.version_text + " (" + view.build_text + ") \u00B7 " + view.channel_display,
             ui.palette[ui::Slot::secondary_text], dialog_draw::style(12, 0, true));
    ui::draw_paragraph(
        ui, c.x, c.y + 76, c.w,
        "Key, tempo and loudness in a moment, analysed entirely on this PC. Your audio is never "
        "uploaded.",
        dialog_draw::style(13, 0), ui.palette[ui::Slot::primary_text], ui::TextAlign::start);
    const ui::TextStyle link = dialog_draw::style(12, 0);
    // text_link returns the width it drew, which places the second link 20 DIPs after the first.
    // The sub-ids 2 and 1 tell the two LinkButton widgets apart.
    const float first = ui::text_link(ui, c.x, c.y + 142, WidgetId::with_sub(WidgetKind::LinkButton, 2),
                                      "Documentation", link);
    ui::text_link(ui, c.x + first + 20, c.y + 142, WidgetId::with_sub(WidgetKind::LinkButton, 1),
                  "Join the Kestrune Discord", link);
    return {
        {.label = "Close", .id = WidgetId::of(WidgetKind::DialogClose), .enabled = true, .primary = true}};
}

void footer_buttons(ui::Ui& ui, const RectF& c, float panel_w, float top,
                    std::span<const DialogButton> buttons) {
    // inner is the content width, the panel less 24 DIPs on each side. With one button it is half
    // that width less 4, aligned to the right edge: for About's 420 panel, inner is 372, bw is 182
    // and x is c.x + 190. With two buttons each is (inner - 8) / 2, with an 8-DIP gap. Restart's
    // 440 panel gives 192-wide buttons, the second at c.x + 200. Any buttons after the second are
    // not drawn.
    const float inner = std::max(panel_w - 48, 0.0f);
    auto draw = [&](const DialogButton& b, const RectF& r) {
        if (b.primary)
            ui::accent_button(ui, r, b.id, b.label, b.enabled);
        else
            ui::neutral_button(ui, r, b.id, b.label, b.enabled);
    };
    if (buttons.size() == 1) {
        const float bw = inner / 2 - 4;
        draw(buttons[0], {c.x + (panel_w - 48) - bw, top, bw, 32});
    } else if (buttons.size() >= 2) {
        const float bw = (inner - 8) / 2;
        draw(buttons[0], {c.x, top, bw, 32});
        draw(buttons[1], {c.x + bw + 8, top, bw, 32});
    }
}

}  // namespace

// For example, "<h3>Fixes</h3><ul><li>Faster &amp; lighter</li></ul>" becomes
// "\n\x02Fixes\n\n\x01Faster &amp; lighter\n" after the tags are replaced and stripped. It then
// splits into five lines, and only two survive: the heading "Fixes" and the list item "Faster &
// lighter".
std::vector<NoteLine> release_notes_to_text(std::string_view notes) {
    std::string s;
    s.reserve(notes.size());
    // Carriage returns are dropped first, so notes with CRLF line ends split exactly like notes
    // with LF.
    for (const char ch : notes)
        if (ch != '\r') s += ch;
    // Every block tag must become a newline, with its marker, before the stripping loop below,
    // which would otherwise delete it. Matching is exact, so a tag written differently, such as
    // "<li class=x>", is simply stripped and adds no line break or marker.
    replace_all(s, "<li>", "\n\x01");
    for (const std::string_view tag : {"</li>", "<p>", "</p>", "<br>"}) replace_all(s, tag, "\n");
    replace_all(s, "<h3>", "\n\x02");
    replace_all(s, "</h3>", "\n");

    std::string untagged;
    untagged.reserve(s.size());
    // Everything from a '<' up to the next '>' is dropped, and so is any '>' outside a tag.
    // Entities are decoded only later, so an escaped "&lt;b&gt;" survives here and appears as
    // literal text.
    bool in_tag = false;
    for (const char ch : s) {
        if (in_tag) {
            if (ch == '>') in_tag = false;
        } else if (ch == '<') {
            in_tag = true;
        } else if (ch != '>') {
            untagged += ch;
        }
    }

    std::vector<NoteLine> out;
    std::size_t start = 0;
    // The condition is `<=`, so the text after the last newline, or the whole string if it has
    // none, is still handled. Empty notes give one empty line, which is dropped, so the result is
    // an empty vector.
    while (start <= untagged.size()) {
        std::size_t end = untagged.find('\n', start);
        if (end == std::string::npos) end = untagged.size();
        const std::vector<char32_t> cps =
            ui::utf8_to_code_points(std::string_view(untagged).substr(start, end - start));
        NoteLine line;
        // Only the first code point sets the kind of line. Any run of markers at the start is
        // skipped before the whitespace is trimmed.
        line.list_item = !cps.empty() && cps.front() == kListMarker;
        line.heading = !cps.empty() && cps.front() == kHeadingMarker;
        std::size_t b = 0, e = cps.size();
        while (b < e && (cps[b] == kListMarker || cps[b] == kHeadingMarker)) ++b;
        while (b < e && is_white_space(cps[b])) ++b;
        while (e > b && is_white_space(cps[e - 1])) --e;
        line.text = to_utf8(std::span(cps).subspan(b, e - b));
        replace_all(line.text, "&amp;", "&");
        replace_all(line.text, "&lt;", "<");
        replace_all(line.text, "&gt;", ">");
        replace_all(line.text, "&quot;", "\"");
        replace_all(line.text, "&#39;", "'");
        // Lines left empty after trimming and decoding are not kept. These include blank lines,
        // lines that held only tags, and lines that held only a marker.
        if (!line.text.empty()) out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

DialogPanelSize dialog_panel_size(const DialogsView& view, ui::TextMeasure& measure) {
    // With no dialog open, the size is the About dialog's size. The returned height covers the
    // content only, and dialogs_overlay adds kDialogFooter to it.
    const float w = view.window_w, h = view.window_h;
    DialogPanelSize size;
    switch (view.dialog.value_or(DialogKind::About)) {
        case DialogKind::TagFilenames:
            // TagFilenames keeps 24 DIPs from each window edge, up to 640 wide, and is between 300
            // and 520 tall within a margin of 160. An 800×600 window gives 640 × min(520, max(300,
            // 440)) = 640 × 440.
            size = {std::min(w - 48, 640.0f), std::min(520.0f, std::max(300.0f, h - 160))};
            break;
        case DialogKind::RestartToUpdate: size = {440, 120}; break;
        case DialogKind::WhatsNew: {
            const float t = release_notes_height(measure, view.whats_new_lines);
            // The notes' height plus 64 covers the 40 DIPs above the viewport and the 24 below it.
            // It is at least 120 and is capped at h - 200, though that cap never falls below 160.
            // With h = 600 and t = 300 the result is min(400, 364) = 364, and longer notes scroll.
            size = {480, std::min(std::max(h - 200, 160.0f), std::max(120.0f, t + 64))};
            break;
        }
        case DialogKind::About: size = {420, 200}; break;
        case DialogKind::Tour: size = {520, 330}; break;
        case DialogKind::KeyboardShortcuts: {
            const float width = std::min(w - 48, 780.0f);
            // Columns are counted for the panel width less its 48 DIPs of margins. The content
            // height is the columns' layout plus 84, capped by the window less 160, though that
            // cap never falls below 200.
            const ShortcutLayout layout = layout_shortcut_columns(shortcut_column_count(width - 48));
            size = {width, std::min(layout.height + 84, std::max(h - 160, 200.0f))};
            break;
        }
    }
    // A window narrower than the margins leaves no panel rather than one of negative width.
    size.width = std::max(size.width, 0.0f);
    return size;
}

void dialogs_overlay(ui::Ui& ui, const DialogsView& view) {
    if (!view.dialog) return;
    const float w = view.window_w, h = view.window_h;

    // t goes from 0 to 1 over 0.25 seconds with an ease-out curve, keyed by "dialog-in". Another
    // frame is requested until t is almost 1, so the opening animation keeps running without
    // input.
    const float t =
        ui::animate_from(*ui.animations, ui::anim_id("dialog-in"), 0, 1, 0.25f, 0, ui::Curve::ease_out);
    if (t < 0.999f) ui.needs_frame = true;

    if (w > 0 && h > 0) {
        const ui::Rgba& scrim = ui.palette[ui::Slot::dialog_backdrop];
        // The backdrop's alpha scales with t and is clamped to 1. For a backdrop alpha of 0.4 at t
        // = 0.5, the fill is drawn at 0.2.
        const float a = std::min(scrim.a * std::max(t, 0.0f), 1.0f);
        dialog_draw::fill_rect(ui, {0, 0, w, h}, 0, dialog_draw::with_alpha(scrim, a));
    }
    // The whole window becomes an inert region with an arrow cursor before the panel and its
    // controls add their own regions.
    ui::add_hit_region(ui, {0, 0, w, h}, WidgetId::of(WidgetKind::Inert), ui::CursorShape::Arrow);
    // Scroll regions that were registered earlier in this frame are dropped, so only those added
    // by the dialog's content are kept.
    ui.scroll_regions.clear();

    const DialogPanelSize size = dialog_panel_size(view, *ui.text_measure);
    const float pw = size.width, ph = size.content_height + kDialogFooter;
    // The panel is centred in the window. The About dialog, for example, is 420 wide and 200 +
    // kDialogFooter tall, and its top left lies half of each of these before the window's centre.
    const float x = w / 2 - pw / 2, y = h / 2 - ph / 2;
    // Content is inset by 24 DIPs and ends 16 DIPs above the footer. The footer starts at y +
    // content_height, and the content ends at y + 24 + (content_height - 40), 16 above it.
    const RectF content{x + 24, y + 24, std::max(pw - 48, 0.0f), std::max(size.content_height - 40, 0.0f)};

    // Once it has opened the panel is drawn as it is, with neither a fade nor a scale: even a scale
    // a hair off 1 (1.05 - 0.05 in floats) sends every pixel of it through filtered drawing.
    // While it opens, its content holds still and only the fade and the scale change: the panel is
    // one kept layer, drawn once and then only copied faded and scaled.
    const bool opened = t >= 1.0f;
    ui::DrawCommand::PushLayer panel;
    panel.opacity = opened ? 1.0f : t;
    panel.keep = true;
    // s eases from 1.05 at t = 0 down to 1. Because dx = (1 - s) × px, the panel's centre px maps
    // to s × px + (1 - s) × px = px, so the panel scales about its centre and does not drift.
    const float s = 1.05f - 0.05f * t;
    const float px = x + pw / 2, py = y + ph / 2;
    if (!opened)
        panel.transform =
            ui::Transform{.m11 = s, .m12 = 0, .m21 = 0, .m22 = s, .dx = (1 - s) * px, .dy = (1 - s) * py};
    ui.draw_list.emplace_back(panel);

    ui::draw_popover_panel(ui, {x, y, pw, ph}, 22);
    ui::add_hit_region(ui, {x, y, pw, ph}, WidgetId::of(WidgetKind::Inert), ui::CursorShape::Arrow);

    // The clip is inset by one DIP on each side, so the footer's shade, a plain rectangle, stays
    // inside the panel's edge.
    ui::push_clip(ui, {x + 1, y + 1, std::max(pw - 2, 0.0f), std::max(ph - 2, 0.0f)}, 21);
    dialog_draw::fill_rect(ui, {x, y + ph - kDialogFooter, pw, kDialogFooter}, 0, ui.palette[ui::Slot::overlay_shade]);
    ui::pop_clip(ui);

    // A one-DIP-inset rule runs along the footer's top edge. It is drawn only when
    // dialog_draw::shows accepts the separator colour.
    if (dialog_draw::shows(ui.palette[ui::Slot::separator]))
        ui.draw_list.emplace_back(ui::DrawCommand::Line{.width = 0,
                                                        .x1 = x + 1,
                                                        .y1 = y + ph - kDialogFooter,
                                                        .x2 = x + pw - 1,
                                                        .y2 = y + ph - kDialogFooter,
                                                        .colour = ui.palette[ui::Slot::separator]});

    std::vector<DialogButton> buttons;
    // Each kind draws its content into `content` and returns its footer buttons. Every DialogKind
    // has a case here.
    switch (*view.dialog) {
        case DialogKind::TagFilenames: buttons = tag_filenames_content(ui, content, view.tag); break;
        case DialogKind::RestartToUpdate: buttons = restart_content(ui, content, view); break;
        case DialogKind::WhatsNew: buttons = whats_new_content(ui, content, view); break;
        case DialogKind::About: buttons = about_content(ui, content, view); break;
        case DialogKind::Tour: buttons = welcome_tour_content(ui, content, view.tour_step); break;
        case DialogKind::KeyboardShortcuts: buttons = keyboard_shortcuts_content(ui, content); break;
    }
    // The buttons sit 24 DIPs below the footer's top edge.
    footer_buttons(ui, content, pw, y + ph - kDialogFooter + 24, buttons);

    // This closes the layer pushed before the panel. The panel, its content and the buttons are
    // therefore faded and scaled together while the dialog opens.
    ui.draw_list.emplace_back(ui::DrawCommand::PopLayer{});
}

}  // namespace kestrune::views
