// The compact gauge of how sure the analysis is of one reading.
#include "views/confidence_line.hpp"

#include <algorithm>
#include <cassert>
#include <string>

#include "ui/animation.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_id.hpp"
#include "views/paint.hpp"

namespace kestrune::views {

namespace {

// The word, text and bar colours for one level; target_without_windows is the bar's share when no
// time windows were counted (total 0).
struct LevelLook {
    const char* word;
    Slot word_slot, bar_slot;
    float target_without_windows;
};

// A level that matches none of the cases also reaches the final return and looks Unsure.
LevelLook look_of(ConfidenceLevel level) {
    switch (level) {
        case ConfidenceLevel::high: return {"High", Slot::success_text, Slot::success_fill, 1.0f};
        case ConfidenceLevel::medium: return {"Medium", Slot::warning_text, Slot::warning_fill, 0.6f};
        case ConfidenceLevel::unsure: break;
    }
    return {"Unsure", Slot::secondary_text, Slot::secondary_text, 0.3f};
}

// The id hashes the line's index with agreeing shifted above total, e.g. 5 of 8 writes 0x508, so a
// change to either count gives a new id and the store starts the bar from 0 again.
std::uint64_t fill_id(std::uint8_t index, const Confidence& c) {
    return ui::anim_id_with("confidence", [&](SipHasher13& h) {
        h.write_u8(index);
        h.write_u64((static_cast<std::uint64_t>(c.agreeing) << 8) | c.total);
    });
}

}  // namespace

// Must match the layout in draw_confidence_line: the bar sits 3 below the row, and the caption 3
// below the 4-DIP bar (by + 7).
float confidence_line_height(ui::TextMeasure& measure) {
    return measure.line_height(text_style(12, 0)) + 3 + 4 + 3 + measure.line_height(text_style(10, 0));
}

void draw_confidence_line(ui::Ui& ui, const RectF& rect, std::string_view label, const Confidence* confidence,
                          std::uint8_t index) {
    assert(ui.text_measure && ui.animations && "the line measures and animates");
    const TextStyle name_style = text_style(12, 0), word_style = text_style(12, 2);
    const TextStyle caption_style = text_style(10, 0, true);
    const float lh12 = ui.text_measure->line_height(name_style);
    const float lh10 = ui.text_measure->line_height(text_style(10, 0));
    const RectF row{rect.x, rect.y, rect.w, lh12};

    put_text(ui, row, std::string(label), slot(ui, Slot::primary_text), name_style, TextAlign::start,
             VerticalAlign::middle);
    // With no confidence, a dash fills the word column in secondary text and the fallback share is
    // 0.
    const LevelLook look = confidence ? look_of(confidence->level)
                                      : LevelLook{"\u2014", Slot::secondary_text, Slot::secondary_text, 0};
    put_text(ui, row, look.word, slot(ui, look.word_slot), word_style, TextAlign::end, VerticalAlign::middle);

    const float by = rect.y + lh12 + 3;
    // The track comes before the early return, so an empty gauge still shows its groove; a
    // zero-width rect records nothing.
    if (rect.w > 0) fill_rect(ui, {rect.x, by, rect.w, 4}, 2, slot(ui, Slot::progress_track));
    if (!confidence) return;

    // The share of agreeing windows, e.g. 3 of 4 gives 0.75; with no windows the level's fixed
    // share (1.0, 0.6 or 0.3) is used, which also avoids dividing by zero.
    const float target =
        confidence->total > 0
            ? static_cast<float>(static_cast<double>(confidence->agreeing) / confidence->total)
            : look.target_without_windows;
    const float v = ui::animate_from(*ui.animations, fill_id(index, *confidence), 0, target, 0.7f, 0.15f,
                                     ui::Curve::spring, 0);
    // The fill is never narrower than 4 DIPs, its own height, so a share near 0 still shows a
    // round dot.
    fill_rect(ui, {rect.x, by, std::max(v * rect.w, 4.0f), 4}, 2, slot(ui, look.bar_slot));

    const std::string counts =
        std::to_string(confidence->agreeing) + " of " + std::to_string(confidence->total);
    ui::draw_text_line(ui, {rect.x, by + 7, rect.w, lh10},
                       confidence->total > 0 ? counts + " agree" : "Too short to cross-check", caption_style,
                       slot(ui, Slot::tertiary_text), TextAlign::start);
    // One inert region over the whole rect, e.g. "Key confidence: High. 7 of 8 sections agreed.";
    // with no windows it still reads "0 of 0".
    ui::add_hit_region(
        ui, rect, ui::WidgetId::of(ui::WidgetKind::Inert), ui::CursorShape::Arrow,
        std::string(label) + " confidence: " + look.word + ". " + counts + " sections agreed.");
}

}  // namespace kestrune::views
