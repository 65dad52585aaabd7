// The card of headline readings on the one-file page.
#include "views/readings_panel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/numeric.hpp"
#include "base/text_case.hpp"
#include "engine/key_names.hpp"
#include "model/table_export.hpp"
#include "model/tempo_factor.hpp"
#include "ui/animation.hpp"
#include "ui/buttons.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_draw.hpp"
#include "views/loudness_scale.hpp"
#include "views/paint.hpp"
#include "views/value_with_unit.hpp"

// Sections: 1. styles and helpers; 2. the Key and Tempo cards with the tempo-factor control;
// 3. the Loudness, True peak and Length cards; 4. the panel.

namespace kestrune::views {

using ui::WidgetId;
using ui::WidgetKind;

namespace {

// ---- 1. Styles and helpers -------------------------------------------------------------------

constexpr const char* kDash = "\xE2\x80\x94";  // U+2014, a missing reading
// From this panel width the five cards share one row; narrower panels use two rows.
constexpr float kWideFrom = 660;

// Card labels: size 10, weight step 2, letter spacing 1.
const TextStyle kLabelStyle = text_style(10, 2, false, 1.0f);
const TextStyle kSubStyle = text_style(10, 0, true);
const TextStyle kDashStyle = text_style(28, 2, true);
const TextStyle kConfidenceStyle = text_style(10, 2);
// The two badge styles differ only in size: 9 DIP sets the room kept, 9.5 the pill drawn.
const TextStyle kBadgeMeasureStyle = text_style(9, 3, false, 0.6f);
const TextStyle kBadgeDrawStyle = text_style(9.5f, 3, false, 0.6f);
// Used only to measure the Camelot badge's width for centring; draw_badge draws it with its own
// style.
const TextStyle kCamelotMeasureStyle = text_style(11, 3, true);

// The selected chip's text is heavier; the chip widths are always measured with the unselected
// style.
TextStyle chip_style(bool selected) { return text_style(10, selected ? 2 : 0); }

// What every card shares: its boxes, the readings, the row and the arrival fade.
struct CardFrame {
    RectF label, value, sub;
    const LibraryFile& row;
    const AnalysisResult& readings;
    // Multiplies the alpha of value texts while readings fade in.
    float arrival = 1;
};

// The colour with its alpha multiplied by the arrival value, capped at 1.
Rgba arriving(const Rgba& c, float arrival) { return with_alpha(c, std::min(c.a * arrival, 1.0f)); }

void hover_region(ui::Ui& ui, const RectF& box, std::string tooltip) {
    // An inert widget id: the region only carries a tooltip.
    ui::add_hit_region(ui, box, WidgetId::of(WidgetKind::Inert), ui::CursorShape::Arrow, std::move(tooltip));
}

// "—" in the value box and the reason under it, for a reading the file does not have.
void draw_missing(ui::Ui& ui, const CardFrame& card, std::string_view reason) {
    // The dash uses the tertiary colour; the reason under it is drawn in the primary colour.
    put_text(ui, card.value, kDash, slot(ui, Slot::tertiary_text), kDashStyle, TextAlign::centre,
             VerticalAlign::middle);
    ui::draw_text_line(ui, card.sub, reason, kSubStyle, slot(ui, Slot::primary_text), TextAlign::centre);
}

// A sub-line cut to the card's width, centred.
void draw_sub_text(ui::Ui& ui, const RectF& box, std::string_view text) {
    // The text is cut at its end to fit the box width before being centred.
    const std::string fitted = ui::fit_text_end(*ui.text_measure, text, kSubStyle, box.w);
    put_text(ui, box, fitted, slot(ui, Slot::primary_text), kSubStyle, TextAlign::centre,
             VerticalAlign::middle);
}

// ---- 2. Key and Tempo ------------------------------------------------------------------------

struct ConfidenceWord {
    // The confidence word and the palette slot of its colour.
    const char* word;
    Slot slot;
};
// Any level other than high or medium reads "Unsure".
ConfidenceWord confidence_word(ConfidenceLevel level) {
    switch (level) {
        case ConfidenceLevel::high: return {"High", Slot::success_text};
        case ConfidenceLevel::medium: return {"Medium", Slot::warning_text};
        default: return {"Unsure", Slot::secondary_text};
    }
}

void draw_key_card(ui::Ui& ui, const CardFrame& card) {
    if (!card.readings.key) {
        draw_missing(ui, card, "No tonal centre");
        return;
    }
    const KeyReading& key = *card.readings.key;
    // A tonic outside 0..11 (only a damaged cache entry holds one) is read modulo 12.
    draw_value_with_unit(ui, card.value, long_key_text(key.key), std::nullopt,
                         arriving(slot(ui, Slot::primary_text), card.arrival), 0.6f);

    // The sub-line centres a Camelot badge, a 6-DIP gap and the confidence word as one group.
    const std::string code = fmt_camelot_code(camelot_code(key.key));
    const ConfidenceWord word = confidence_word(key.confidence.level);
    ui::TextMeasure& measure = *ui.text_measure;
    // The badge's room is its code width plus 14 DIP of pill padding.
    const float bw = measure.text_width(code, kCamelotMeasureStyle) + 14;
    const float tw = measure.text_width(word.word, kConfidenceStyle);
    const float gx = card.sub.x + card.sub.w / 2 - (bw + 6 + tw) / 2;
    // The badge is placed at the middle of the 20-DIP sub box.
    ui::draw_badge(ui, gx, card.sub.y + 10, code, std::nullopt, false);
    put_text(ui, {gx + bw + 6, card.sub.y, tw + 6, 20}, word.word, slot(ui, word.slot), kConfidenceStyle,
             TextAlign::start, VerticalAlign::middle);
    // For example: "Key confidence: High, 5 of 6 sections agreed".
    hover_region(ui, card.sub,
                 std::string("Key confidence: ") + word.word + ", " +
                     std::to_string(key.confidence.agreeing) + " of " + std::to_string(key.confidence.total) +
                     " sections agreed");
}

// Indices 0, 1 and 2 are half, as detected and double, the same order selected_factor returns.
constexpr std::array<const char*, 3> kFactorLabels = {"Half", "1\xC3\x97", "Double"};
constexpr std::array<const char*, 3> kFactorTooltips = {"Half time", "As detected", "Double time"};

// 0.5 selects 0 and 2 selects 2; exactly 1 or NaN (both comparisons false) selects 1.
std::uint8_t selected_factor(double tempo_factor) {
    if (tempo_factor < 1.0) return 0;
    if (tempo_factor > 1.0) return 2;
    return 1;  // exactly 1, or not a number
}

// The hover fade of one widget, clamped to 0..1.
float hover_amount(ui::Ui& ui, const WidgetId& id) {
    const float hover = ui::hover_fade(ui, id, ui::is_hovered(ui, id));
    return std::clamp(hover, 0.0f, 1.0f);
}

// A segmented control of three chips in an 18-DIP track centred in the sub box, with an animated
// highlight behind the selected chip.
void draw_factor_control(ui::Ui& ui, const CardFrame& card) {
    ui::TextMeasure& measure = *ui.text_measure;
    std::array<float, 3> widths{};
    for (std::size_t i = 0; i < 3; ++i)
        widths[i] = measure.text_width(kFactorLabels[i], chip_style(false)) + 16;
    // The 8 DIP are the 2-DIP insets at both ends and the two 2-DIP gaps between chips.
    const float tw = widths[0] + widths[1] + widths[2] + 8;
    const float tx = card.sub.x + card.sub.w / 2 - tw / 2;
    // The track's top is 9 DIP above the sub box's middle (sub.y + 10), so it centres there.
    const float ty = card.sub.y + 10 - 9;
    const std::uint8_t s = selected_factor(card.row.tempo_factor);

    // The track's region is recorded before the chips' regions.
    hover_region(
        ui, {tx, ty, tw, 18},
        "Half time, as detected (1\xC3\x97) or double time: pick how you count this track. The table, "
        "exports and filename tags use it.");
    // A faint track: the primary text colour at 6 % alpha.
    if (tw > 0) fill_rect(ui, {tx, ty, tw, 18}, 9, with_alpha(slot(ui, Slot::primary_text), 0.06f));

    std::array<RectF, 3> chips{};
    float left = tx + 2;
    for (std::size_t i = 0; i < 3; ++i) {
        // Chips sit 2 DIP inside the track, 14 DIP high.
        chips[i] = {left, ty + 2, widths[i], 14};
        left += widths[i] + 2;
    }
    auto chip_id = [](std::size_t i) {
        return WidgetId::with_sub(WidgetKind::SetTempoFactor, static_cast<std::uint8_t>(i));
    };
    // The highlight slides between the chips, measured from the control's left edge: a window
    // being resized moves the control, and the highlight must move with it rather than spring after.
    const float hx = tx + ui::animate(*ui.animations, ui::anim_id_u64("factor-x", card.row.id),
                                      chips[s].x - tx, 0.3f, 0, ui::Curve::spring, 0.15f);
    // The width springs too, so the highlight reshapes to the new chip's width as it slides.
    const float hw = ui::animate(*ui.animations, ui::anim_id_u64("factor-w", card.row.id), chips[s].w, 0.3f,
                                 0, ui::Curve::spring, 0.15f);
    // The highlight's hover comes from the selected chip's hover.
    const float hover_selected = hover_amount(ui, chip_id(s));
    if (hw > 0)
        fill_rect(ui, {hx, ty + 2, hw, 14}, 7,
                  mix(slot(ui, Slot::accent_fill), slot(ui, Slot::accent_fill_hovered), hover_selected));

    for (std::size_t i = 0; i < 3; ++i) {
        const bool selected = i == s;
        // The choices not taken are read as text, so they get the secondary text's contrast.
        const Rgba colour = selected ? slot(ui, Slot::on_accent)
                                     : mix(slot(ui, Slot::secondary_text), slot(ui, Slot::primary_text),
                                           hover_amount(ui, chip_id(i)));
        put_text(ui, chips[i], kFactorLabels[i], colour, chip_style(selected), TextAlign::centre,
                 VerticalAlign::middle);
        // After the control's region, so the chips win hover over it.
        ui::add_hit_region(ui, chips[i], chip_id(i), ui::CursorShape::Arrow, std::string(kFactorTooltips[i]));
    }
}

void draw_tempo_card(ui::Ui& ui, const CardFrame& card) {
    if (!card.readings.tempo) {
        draw_missing(ui, card, "No steady pulse");
        return;
    }
    // The detected BPM scaled by the row's tempo factor.
    const double shown = bpm_at_factor(card.readings.tempo->bpm, card.row.tempo_factor);
    const float target = static_cast<float>(shown);
    // Changing the factor animates the number from the old value over 0.35 s, under an id keyed on
    // the row.
    const float v = ui::animate(*ui.animations, ui::anim_id_u64("bpm", card.row.id), target, 0.35f, 0,
                                ui::Curve::ease_out);
    // Frames continue while the animated number is still short of its target.
    if (std::abs(v - target) > 0.001f) ui.needs_frame = true;
    // The settled number is the exact BPM, not its single-precision copy.
    const double number = std::abs(v - target) < 0.005f ? shown : static_cast<double>(v);
    const Rgba colour = arriving(slot(ui, Slot::primary_text), card.arrival);
    // The BPM is shown to two decimals.
    draw_value_with_unit(ui, card.value, fixed_decimals(number, 2), UnitText{"BPM", colour}, colour, 0.7f);
    draw_factor_control(ui, card);
}

// ---- 3. Loudness, True peak and Length -------------------------------------------------------

void draw_loudness_card(ui::Ui& ui, const CardFrame& card) {
    const AnalysisResult& r = card.readings;
    const Rgba colour = arriving(slot(ui, Slot::primary_text), card.arrival);
    draw_value_with_unit(ui, card.value, format_reading(r.loudness), UnitText{"LUFS", colour}, colour, 0.7f);
    // The range is shown only when the profile holds both ends.
    const bool has_range = r.loudnessProfile && r.loudnessProfile->rangeLow && r.loudnessProfile->rangeHigh;
    draw_sub_text(ui, card.sub,
                  has_range
                      ? "Range " +
                            fixed_decimals(*r.loudnessProfile->rangeHigh - *r.loudnessProfile->rangeLow, 1) +
                            " LU"
                      : std::string("Range ") + kDash);
    hover_region(ui, card.value,
                 "Integrated loudness, ITU-R BS.1770-4: what streaming services normalise to.");
    hover_region(
        ui, card.sub,
        "Loudness range, EBU Tech 3342: how far apart the loud and quiet passages are. Under 5 LU is "
        "dense; over 10 LU is dynamic.");
}

void draw_true_peak_card(ui::Ui& ui, const CardFrame& card) {
    const AnalysisResult& r = card.readings;
    const double p = r.truePeak;
    const Rgba primary = arriving(slot(ui, Slot::primary_text), card.arrival);
    // The value turns to the error colour above −1 dBTP; the unit keeps the primary colour.
    const Rgba value_colour = p > -1.0 ? arriving(slot(ui, Slot::error_text), card.arrival) : primary;
    draw_value_with_unit(ui, card.value, format_signed_reading(p), UnitText{"dBTP", primary}, value_colour,
                         0.7f);

    std::optional<std::string> badge;
    Rgba badge_colour;
    // Above 0 the badge reads clips and above −1 hot; −1 or below, or NaN, shows no badge.
    if (p > 0.0) {
        badge = uppercase_text("Clips");
        badge_colour = slot(ui, Slot::error_text);
    } else if (p > -1.0) {
        badge = uppercase_text("Hot");
        badge_colour = slot(ui, Slot::warning_text);
    }
    // PLR is true peak minus integrated loudness: −0.5 and −9.2 give "PLR 8.7 dB". It needs a
    // finite peak and a loudness reading.
    const std::string sub = std::isfinite(p) && r.loudness
                                ? "PLR " + fixed_decimals(p - *r.loudness, 1) + " dB"
                                : std::string("PLR ") + kDash;
    ui::TextMeasure& measure = *ui.text_measure;
    const float tw = measure.text_width(sub, kSubStyle);
    // The room kept for the badge is measured at 9 DIP; the pill is drawn from the 9.5-DIP measure.
    const float bw = badge ? measure.text_width(*badge, kBadgeMeasureStyle) + 12 + 6 : 0;
    // Centres the badge's room and the PLR text together in the sub box.
    const float gx = card.sub.x + card.sub.w / 2 - (tw + bw) / 2;
    const float middle = card.sub.y + 10;
    if (badge) {
        const float pw = measure.text_width(*badge, kBadgeDrawStyle) + 12;
        const RectF pill{gx, middle - 8, pw, 16};
        // A faint tint: a denser one takes the small text below 4.5:1 in the dark palette.
        if (pw > 0) fill_rect(ui, pill, 8, with_alpha(badge_colour, ui.palette.dark ? 0.1f : 0.12f));
        put_text(ui, pill, *badge, badge_colour, kBadgeDrawStyle, TextAlign::centre, VerticalAlign::middle);
    }
    // The PLR text starts right after the room kept for the badge, or at gx when there is none.
    put_text(ui, {gx + bw, card.sub.y, tw + 2, 20}, sub, slot(ui, Slot::primary_text), kSubStyle,
             TextAlign::start, VerticalAlign::middle);

    // The value tooltip follows the same thresholds as the badge.
    const char* level_tooltip = p > 0.0 ? "Clips between samples: lossy encoding will distort this."
                                : p > -1.0
                                    ? "Above the \xE2\x88\x92"
                                      "1 dBTP ceiling streaming services recommend."
                                    : "Inter-sample peak from 4\xC3\x97 oversampling (ITU-R BS.1770-4).";
    hover_region(ui, card.value, level_tooltip);
    hover_region(
        ui, card.sub,
        "Peak-to-loudness ratio: true peak minus integrated loudness. Low values mean heavy limiting.");
}

std::string tuning_text(double cents) {
    // Offsets under 1 cent, and NaN (the comparison fails), show the plain reference pitch.
    if (!(std::abs(cents) >= 1.0)) return "A = 440 Hz";
    // Cents are rounded half away from zero and saturated into 64 bits.
    const std::int64_t n = saturating_i64(round_half_away(cents));
    std::string offset;
    if (n > 0) offset.append("+");
    if (n < 0) offset.append("\xE2\x88\x92");
    // The magnitude is negated in unsigned arithmetic, so the most negative 64-bit value does not
    // overflow.
    const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    offset.append(std::to_string(magnitude));
    offset.append("\xC2\xA2");
    // The frequency uses the unrounded cents: +12.4 cents gives 440 × 2^(12.4/1200) ≈ 443.2.
    return offset + " \xC2\xB7 A = " + fixed_decimals(440.0 * std::pow(2.0, cents / 1200.0), 1);
}

void draw_length_card(ui::Ui& ui, const CardFrame& card) {
    draw_value_with_unit(ui, card.value, time_text(card.readings.duration), std::nullopt,
                         arriving(slot(ui, Slot::primary_text), card.arrival), 0.7f);
    draw_sub_text(ui, card.sub, tuning_text(card.readings.tuningCents));
    hover_region(
        ui, card.sub,
        "Tuning, measured from the audio, so pitch-shifted material still resolves to the right key.");
}

// ---- 4. The panel ----------------------------------------------------------------------------

struct Placeholder {
    // Widths of the loading pulses shown in place of a card's value and sub-line.
    float value, sub;
};
// Loudness and true peak take the default widths; draw_card_content caps them to the boxes.
Placeholder placeholder_widths(ReadingCard card) {
    switch (card) {
        case ReadingCard::Key: return {112, 88};
        case ReadingCard::Tempo: return {120, 120};
        case ReadingCard::Length: return {72, 72};
        default: return {112, 80};
    }
}

// Any value not matched above reads "Length".
const char* card_label(ReadingCard card) {
    switch (card) {
        case ReadingCard::Key: return "Key";
        case ReadingCard::Tempo: return "Tempo";
        case ReadingCard::Loudness: return "Loudness";
        case ReadingCard::TruePeak: return "True peak";
        default: return "Length";
    }
}

// The label is always drawn; without readings the value and sub boxes show loading pulses instead
// of the card's content.
void draw_card_content(ui::Ui& ui, ReadingCard kind, const RectF& label, const RectF& value, const RectF& sub,
                       const LibraryFile& row, const AnalysisResult* readings, float arrival) {
    put_text(ui, label, uppercase_text(card_label(kind)), slot(ui, Slot::primary_text), kLabelStyle,
             TextAlign::centre, VerticalAlign::middle);
    if (readings == nullptr) {
        const Placeholder p = placeholder_widths(kind);
        const float vw = std::min(value.w, p.value);
        const float sw = std::min(sub.w, p.sub);
        // Pulses are 32 DIP high inside the 36-DIP value box and 16 inside the 20-DIP sub box,
        // both 2 DIP below the box top.
        ui::draw_loading_pulse(ui, {value.x + value.w / 2 - vw / 2, value.y + 2, vw, 32}, 6);
        ui::draw_loading_pulse(ui, {sub.x + sub.w / 2 - sw / 2, sub.y + 2, sw, 16}, 6);
        return;
    }
    const CardFrame card{label, value, sub, row, *readings, arrival};
    switch (kind) {
        case ReadingCard::Key: draw_key_card(ui, card); break;
        case ReadingCard::Tempo: draw_tempo_card(ui, card); break;
        case ReadingCard::Loudness: draw_loudness_card(ui, card); break;
        case ReadingCard::TruePeak: draw_true_peak_card(ui, card); break;
        case ReadingCard::Length: draw_length_card(ui, card); break;
    }
}

// The order of the cards in one row; two rows put key, tempo and length above loudness and true
// peak.
constexpr std::array<ReadingCard, 5> kOneRow = {ReadingCard::Key, ReadingCard::Tempo, ReadingCard::Loudness,
                                                ReadingCard::TruePeak, ReadingCard::Length};
constexpr std::array<ReadingCard, 3> kFirstOfTwo = {ReadingCard::Key, ReadingCard::Tempo,
                                                    ReadingCard::Length};
constexpr std::array<ReadingCard, 2> kSecondOfTwo = {ReadingCard::Loudness, ReadingCard::TruePeak};

// A line of any direction in the separator colour, skipped when that colour does not show.
void hairline(ui::Ui& ui, float x1, float y1, float x2, float y2) {
    const Rgba& colour = slot(ui, Slot::separator);
    if (!visible(colour)) return;
    ui.draw_list.emplace_back(
        ui::DrawCommand::Line{.width = 0, .x1 = x1, .y1 = y1, .x2 = x2, .y2 = y2, .colour = colour});
}

}  // namespace

// Below 660 DIP the panel uses two rows.
int reading_card_rows(float width) { return width >= kWideFrom ? 1 : 2; }

// Each row takes the label line height plus 64, with 17 DIP between rows, plus 72. Two rows with a
// 14-DIP label line give 2 × 78 + 17 + 72 = 245.
float readings_panel_height(ui::TextMeasure& measure, float width) {
    const float rows = static_cast<float>(reading_card_rows(width));
    return rows * (measure.line_height(kLabelStyle) + 64) + (rows - 1) * 17 + 72;
}

void readings_panel(ui::Ui& ui, const ui::RectF& rect, const LibraryFile& row,
                    const AnalysisResult* readings) {
    // The whole panel is recorded in one kept layer, closed at the end.
    ui::push_kept(ui);
    ui::draw_card(ui, rect, 20);
    // j is the label line height that sizes every row's boxes.
    const float j = ui.text_measure->line_height(kLabelStyle);
    // Only readings that arrive while the panel shows fade in: a new id starts at its target.
    const float arrived = ui::animate(*ui.animations, ui::anim_id_u64("arrived", row.id),
                                      readings ? 1.0f : 0.0f, 0.5f, 0, ui::Curve::spring, 0);
    // Frames continue only while the spring is mid-way.
    if (arrived > 0.001f && arrived < 0.999f) ui.needs_frame = true;
    // Negative values are clamped to 0; values above 1 are capped per colour by arriving.
    const float arrival = std::max(arrived, 0.0f);

    std::array<std::span<const ReadingCard>, 2> rows{};
    std::size_t row_count = 0;
    if (reading_card_rows(rect.w) == 1) {
        rows[row_count++] = kOneRow;
    } else {
        rows[row_count++] = kFirstOfTwo;
        rows[row_count++] = kSecondOfTwo;
    }

    // Rows start 16 DIP below the panel's top.
    float cursor = rect.y + 16;
    for (std::size_t r = 0; r < row_count; ++r) {
        if (r > 0) {
            // The separator between rows lies 8 DIP into the 17-DIP gap.
            hairline(ui, rect.x + 16, cursor + 8, rect.x + rect.w - 16, cursor + 8);
            cursor += 17;
        }
        const float n = static_cast<float>(rows[r].size());
        // Columns share the width minus one DIP per separator: (700 − 4) / 5 = 139.2 for five
        // cards in a 700-DIP panel.
        const float c = (rect.w - (n - 1)) / n;
        for (std::size_t i = 0; i < rows[r].size(); ++i) {
            // The separator line runs through the middle of the 1-DIP gap left of each column
            // after the first.
            const float cx = rect.x + static_cast<float>(i) * (c + 1);
            if (i > 0) hairline(ui, cx - 0.5f, cursor, cx - 0.5f, cursor + 56);
            const float x = cx + 8;
            // Each card's boxes are inset 8 DIP on both sides and never narrower than 0.
            const float inner = std::max(c - 16, 0.0f);
            // Value 4 DIP below the label and sub 44 below it, filling the row's j + 64.
            draw_card_content(ui, rows[r][i], {x, cursor, inner, j}, {x, cursor + j + 4, inner, 36},
                              {x, cursor + j + 44, inner, 20}, row, readings, arrival);
        }
        cursor += j + 64;
    }
    // The loudness scale sits 8 DIP below the last row, inset 24 DIP on each side.
    draw_loudness_scale(ui, rect.x + 24, cursor + 8, rect.w - 48, readings);
    // Closes the kept layer opened at the top of the panel.
    ui::pop_layer(ui);
}

}  // namespace kestrune::views
