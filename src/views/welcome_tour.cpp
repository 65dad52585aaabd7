// The pages of the first-run tour: the logo, the fan of dropped files, a reading card and the Camelot
// wheel, each with its title and paragraph, and the dots that say which page shows.
#include <array>
#include <cmath>
#include <string_view>

#include "base/siphash.hpp"
#include "ui/animation.hpp"
#include "ui/icons.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_draw.hpp"
#include "views/camelot_wheel.hpp"
#include "views/dialog_draw.hpp"
#include "views/dialogs.hpp"
#include "views/paint.hpp"

namespace kestrune::views {

using ui::Icon;
using ui::Ui;
using ui::WidgetId;
using ui::WidgetKind;
namespace {

// One page's text: its heading, its paragraph, and the labels of its confirm and back buttons.
struct TourPage {
    std::string_view title;
    std::string_view body;
    std::string_view confirm;
    std::string_view back;
};

// Indexed by step 0 to 3. The clamp in welcome_tour_content and its four dots both assume exactly
// these four pages.
constexpr std::array<TourPage, 4> kPages = {{
    {"Welcome to Kestrune",
     "Key, Camelot, tempo, tuning and loudness for any track, worked out right here on your PC. Here\u2019s "
     "how "
     "it works, in three steps.",
     "Show Me", "Skip"},
    {"Drop your music in",
     "Drag audio files or a whole folder onto the window, or press Ctrl+O. Nothing is uploaded, and files "
     "Kestrune has read before open instantly.",
     "Next", "Back"},
    {"Read it, then hear it",
     "Every reading says how sure it is, and names the runner-up when it was close. Space plays; Click on "
     "beats "
     "and Hear key let you check it by ear.",
     "Next", "Back"},
    {"Mix and tag",
     "Camelot shows what mixes with your track. Ctrl+Tab lines a folder up in a table: type to search it, "
     "and "
     "Export CSV saves it. Press F1 any time for every shortcut.",
     "Get Started", "Back"},
}};

// Scales the colour's own alpha, so an already translucent slot stays lighter; the result is
// capped at 1.
Rgba faded(const Rgba& c, float factor) { return with_alpha(c, std::min(c.a * factor, 1.0f)); }

// The reading card of the second step: a key, its badge and confidence, a tempo and a waveform row.
void reading_picture(Ui& ui, float ox, float oy) {
    // A 300×104 card. The outline is inset half a DIP with radius 11.5, so its 1-DIP stroke lies
    // inside the 12-radius fill.
    ui::record_shadow(ui, true, {ox, oy, 300, 104}, 12, 2, 8, faded(slot(ui, Slot::shadow), 0.35f));
    fill_rect(ui, {ox, oy, 300, 104}, 12, slot(ui, Slot::popover_fill));
    ui::stroke_rect(ui, {ox + 0.5f, oy + 0.5f, 299, 103}, 11.5f, 1, slot(ui, Slot::popover_edge));
    ui::record_label(ui, {ox + 18, oy + 14, 160, 30}, "A minor", text_style(24, 2),
                     slot(ui, Slot::primary_text), TextAlign::start);
    ui::draw_badge(ui, ox + 18, oy + 58, "8A", std::nullopt, true);
    ui::record_label(ui, {ox + 64, oy + 48, 120, 20}, "High \u00B7 9 of 9", text_style(10, 0),
                     slot(ui, Slot::success_text), TextAlign::start);
    ui::record_label(ui, {ox + 182, oy + 14, 100, 30}, "140.00", text_style(24, 2, true),
                     slot(ui, Slot::primary_text), TextAlign::end);
    ui::record_label(ui, {ox + 182, oy + 48, 100, 20}, "BPM", text_style(10, 0),
                     slot(ui, Slot::secondary_text), TextAlign::end);
    const Rgba played = slot(ui, Slot::accent_fill);
    const Rgba rest = with_alpha(slot(ui, Slot::accent_text), 0.35f);
    // 48 bars 5.5 DIP apart from ox + 18, the last ending at 278.5, inside the card. Heights
    // follow a fixed sin/cos pattern, centred on oy + 86. The first 24 take the played colour, so
    // half the track reads as played.
    for (int i = 0; i < 48; ++i) {
        const float fi = static_cast<float>(i);
        const float h = std::min(
            (std::abs(std::sin(1.7f * fi)) * 0.6f + std::abs(std::cos(0.43f * fi)) * 0.4f) * 12 + 3, 16.0f);
        fill_rect(ui, {ox + 18 + fi * 5.5f, oy + 86 - h / 2, 2, h}, 1, i < 24 ? played : rest);
    }
}

// Draws the step's picture centred on (px, py). Step 0 is an 84×84 image with its shadow. Any step
// above 2 takes the wheel.
void picture(Ui& ui, std::uint8_t step, float px, float py) {
    switch (step) {
        case 0:
            ui::record_shadow(ui, false, {px - 34, py - 31, 68, 68}, 18, 0, 10,
                              faded(slot(ui, Slot::shadow), 0.3f));
            ui.draw_list.emplace_back(
                ui::DrawCommand::Image{.opacity = 1, .x = px - 42, .y = py - 42, .w = 84, .h = 84});
            break;
        case 1: {
            // Two cards at mirrored offsets. The middle card is recorded last, so it lies on top
            // of them.
            const ui::FileCardPlacement at{.x = px, .y = py + 4, .scale = 1, .palette = ui.palette};
            ui::draw_file_card(at, ui.draw_list, Icon::music_note, -13.6f, -54.8f, 4, false);
            ui::draw_file_card(at, ui.draw_list, Icon::folder, 13.6f, 54.8f, 4, false);
            ui::draw_file_card(at, ui.draw_list, Icon::waveform, 0, 0, -6, true);
            break;
        }
        // Offsets by half the card's 300×104 size, so the card is centred on the point.
        case 2: reading_picture(ui, px - 150, py - 52); break;
        default: {
            // The wheel here is a picture: its segments' hover regions are dropped.
            const std::size_t regions = ui.hit_regions.size();
            draw_camelot_wheel(ui, {px - 66, py - 66, 132, 132}, 8, false, slot(ui, Slot::popover_fill));
            ui.hit_regions.resize(regions);
            break;
        }
    }
}

}  // namespace

std::vector<DialogButton> welcome_tour_content(Ui& ui, const RectF& c, std::uint8_t step) {
    // Any step above 3 shows the last page, which keeps kPages[step] in range.
    step = std::min<std::uint8_t>(step, 3);
    // The id is hashed from the step, so each page has its own animation from 0 to 1.
    const std::uint64_t id = ui::anim_id_with("tour-step", [&](SipHasher13& h) { h.write_u8(step); });
    const float u = ui::animate_from(*ui.animations, id, 0, 1, 0.45f, 0, ui::Curve::spring, 0.2f);
    // More frames are requested until the animation has all but settled.
    if (u < 0.999f) ui.needs_frame = true;

    // A 150-DIP banner behind the picture, only when the area has width. It uses a stronger tint
    // in the dark palette.
    if (c.w > 0)
        fill_rect(ui, {c.x, c.y, c.w, 150}, 10,
                  with_alpha(slot(ui, Slot::accent_fill), ui.palette.dark ? 0.12f : 0.07f));
    // The picture fades in as it rises: at u = 0.5 it is half opaque and 5 DIP low. The two pops
    // close the layer, then the opacity, matching these two pushes.
    ui::push_opacity(ui, u);
    ui.draw_list.emplace_back(ui::DrawCommand::PushLayer{
        .clip = std::nullopt, .transform = ui::Transform{.dx = 0, .dy = (1 - u) * 10}, .opacity = 1});
    // 75 DIP down is the banner's middle.
    picture(ui, step, c.x + c.w / 2, c.y + 75);
    ui::pop_layer(ui);
    ui::pop_layer(ui);

    const TourPage& page = kPages[step];
    dialog_draw::title(ui, {c.x, c.y + 170, c.w, 28}, page.title);
    ui::draw_paragraph(ui, c.x, c.y + 204, c.w, page.body, text_style(13, 0), slot(ui, Slot::secondary_text),
                       TextAlign::start);

    // One current dot of 18, three of 8 and three gaps of 6 make 60 DIP, so starting 30 left of
    // centre centres the row. The dots sit on the area's bottom edge.
    float x = c.x + c.w / 2 - 30;
    const float y = c.y + c.h - 8;
    for (std::uint8_t i = 0; i < 4; ++i) {
        const float w = i == step ? 18 : 8;
        fill_rect(ui, {x, y, w, 8}, 4,
                  i == step ? slot(ui, Slot::accent_fill) : with_alpha(slot(ui, Slot::primary_text), 0.18f));
        x += w + 6;
    }
    // Confirm first and marked primary, then back; both labels come from the page.
    return {
        {.label = std::string(page.confirm), .id = WidgetId::of(WidgetKind::DialogConfirm), .primary = true},
        {.label = std::string(page.back), .id = WidgetId::of(WidgetKind::DialogBack)}};
}

}  // namespace kestrune::views
