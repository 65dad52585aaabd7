// The Key & tempo section of the report.
#include <algorithm>
#include <array>
#include <cassert>
#include <string>

#include "engine/key_names.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_id.hpp"
#include "views/camelot_wheel.hpp"
#include "views/confidence_line.hpp"
#include "views/paint.hpp"
#include "views/report_sections.hpp"

namespace kestrune::views {

namespace {

// The wheel is a 92-DIP square. The Key and Tempo lines start 16 DIPs to its right.
constexpr float kWheelSide = 92;
constexpr float kLinesLeft = kWheelSide + 16;

}  // namespace

// With readings missing, the wheel's place is left to a faint disc and the lines and badges become
// loading pulses. Once readings exist, a missing key or tempo is passed on as a null confidence.
void draw_key_tempo_section(ui::Ui& ui, const RectF& rect, const AnalysisResult* readings) {
    assert(ui.text_measure && "the section measures its lines");
    const float x = rect.x, y = rect.y, w = rect.w;
    const TextStyle small = text_style(10, 0);
    const float lh10 = ui.text_measure->line_height(small);
    const float line_h = confidence_line_height(*ui.text_measure);
    // This is null both while readings are absent and when the readings carry no key.
    const KeyReading* key = readings && readings->key ? &*readings->key : nullptr;

    const RectF wheel{x, y + 28, kWheelSide, kWheelSide};
    if (key) {
        const CamelotCode code = camelot_code(key->key);
        draw_camelot_wheel(ui, wheel, code.number, code.major, slot(ui, Slot::card_fill));
    } else if (const Rgba disc = with_alpha(slot(ui, Slot::primary_text), 0.06f); visible(disc)) {
        ui.draw_list.emplace_back(ui::DrawCommand::Ellipse{
            .x = wheel.x, .y = wheel.y, .w = wheel.w, .h = wheel.h, .stroke = {}, .fill = disc});
    }

    // The two lines and their 8-DIP gap are centred beside the wheel. With line_h = 20 they take
    // 48 DIPs, so y1 = y + 28 + (92 - 48) / 2 = y + 50.
    const float y1 = y + 28 + (kWheelSide - (2 * line_h + 8)) / 2;
    const RectF key_line{x + kLinesLeft, y1, w - kLinesLeft, line_h};
    const RectF tempo_line{x + kLinesLeft, y1 + line_h + 8, w - kLinesLeft, line_h};
    if (readings) {
        draw_confidence_line(ui, key_line, "Key", key ? &key->confidence : nullptr, 0);
        draw_confidence_line(ui, tempo_line, "Tempo",
                             readings->tempo ? &readings->tempo->confidence : nullptr, 1);
    } else {
        ui::draw_loading_pulse(ui, key_line, 6);
        ui::draw_loading_pulse(ui, tempo_line, 6);
    }

    float line = y + 28 + kWheelSide + 8;
    // The alternative key line, with its 8-DIP gap, appears only when the key has an alternative.
    // It pushes "Mixes with" and the badges down.
    if (key && key->alternative) {
        ui::draw_text_line(ui, {x, line, w, lh10},
                           "Could also be " + long_key_text(*key->alternative) + " (" +
                               fmt_camelot_code(camelot_code(*key->alternative)) + ")",
                           small, slot(ui, Slot::warning_text), TextAlign::start);
        line += lh10 + 8;
    }

    put_text(ui, {x, line, w, lh10}, "Mixes with", slot(ui, Slot::chart_marks), small, TextAlign::start,
             VerticalAlign::middle);
    const float yb = line + lh10 + 4;
    // Without readings the badge row is only a pulse, and no hit region or tooltip is added.
    if (!readings) {
        ui::draw_loading_pulse(ui, {x, yb, std::min(w, 160.0f), 18}, 6);
        return;
    }

    // Without a key the row still shows how mixing works, ghosted, on 8A.
    const CamelotCode code = key ? camelot_code(key->key) : CamelotCode{8, false};
    // The ghosted row is a layer at 30% opacity. It is pushed only when there is no key and popped
    // under the same condition after the badges.
    if (!key)
        ui.draw_list.emplace_back(
            ui::DrawCommand::PushLayer{.clip = std::nullopt, .transform = std::nullopt, .opacity = 0.3f});
    // The neighbours wrap around the wheel, so 1 steps down to 12 and 12 steps up to 1. The third
    // badge keeps the number and switches the mode. For 8A this gives 7A, 9A and 8B.
    const std::array<std::pair<CamelotCode, const char*>, 3> badges = {{
        {{code.number == 1 ? 12 : code.number - 1, code.major}, "\u22121"},
        {{code.number == 12 ? 1 : code.number + 1, code.major}, "+1"},
        {{code.number, !code.major}, code.major ? "Minor" : "Major"},
    }};
    float bx = x;
    for (const auto& [badge, caption] : badges)
        bx += ui::draw_badge(ui, bx, yb + 9, fmt_camelot_code(badge), std::string_view(caption), false).w + 4;
    if (!key) ui.draw_list.emplace_back(ui::DrawCommand::PopLayer{});
    ui::add_hit_region(ui, {x, yb, bx - x, 18}, ui::WidgetId::of(ui::WidgetKind::Inert),
                       ui::CursorShape::Arrow,
                       "Keys a DJ can mix into from this one: one step around the wheel, or its relative.");
}

}  // namespace kestrune::views
