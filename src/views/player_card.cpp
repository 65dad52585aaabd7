// The player card. Sections:
//   1. Texts and sizes
//   2. The play button and the time column
//   3. The chips row and the output-device control
//   4. The missing-file and failure blocks
//   5. The card
#include "views/player_card.hpp"

#include <algorithm>
#include <cmath>

#include "base/natural_order.hpp"
#include "base/numeric.hpp"
#include "engine/key_names.hpp"
#include "model/table_export.hpp"
#include "ui/animation.hpp"
#include "ui/buttons.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_draw.hpp"
#include "views/banners.hpp"
#include "views/paint.hpp"
#include "views/table_view.hpp"
#include "views/waveform_strips.hpp"

namespace kestrune::views {

using ui::Curve;
using ui::Icon;
using ui::Ui;
using ui::WidgetId;
using ui::WidgetKind;

namespace {

// ---- 1. Texts and sizes ----------------------------------------------------------------------

const TextStyle kElapsedStyle = text_style(12, 2, true);
// The time and chip-value styles pass tabular true, so their digits keep one width while the
// numbers change; the label styles do not.
const TextStyle kTotalStyle = text_style(10, 0, true);
const TextStyle kChipLabelStyle = text_style(12, 0);
const TextStyle kChipValueStyle = text_style(12, 0, true);
const TextStyle kDeviceStyle = text_style(12, 0);
const TextStyle kBlockTitleStyle = text_style(13, 2);
const TextStyle kParagraphStyle = text_style(12, 0);
const TextStyle kHintStyle = text_style(10, 0);

// The hint and its link are measured separately and centred together as one line in failure_block,
// the link recorded right after the hint's measured width.
constexpr std::string_view kHintText = "Plays fine elsewhere? ";
constexpr std::string_view kHintLink = "Tell us on the Kestrune Discord";

constexpr std::string_view kClickTooltip =
    "Plays a click on every detected beat while the track plays, so you can hear whether the tempo is right.";

// False for a null reading, a reading without a key, or a key whose sections list is empty.
bool has_key_sections(const AnalysisResult* reading) {
    return reading && reading->key && !reading->key->sections.empty();
}

// The same value sizes the card (player_card_height) and places its rows (draw_player_card), so
// the two always agree. For example, a reading with key sections and tempo sections gives 68 + 20
// = 88; a null reading gives 48.
float top_section_height(const AnalysisResult* reading) {
    float s = has_key_sections(reading) ? 68 : 48;
    if (reading && !reading->tempoSections.empty()) s += 20;
    return s;
}

// Colour c moved toward opaque white by `amount`, all four channels.
Rgba toward_white(const Rgba& c, float amount) {
    // An amount of 0 keeps c and 1 gives opaque white; amount 0.5 on alpha 0.6 gives alpha 0.8.
    return {c.r + (1 - c.r) * amount, c.g + (1 - c.g) * amount, c.b + (1 - c.b) * amount,
            c.a + (1 - c.a) * amount};
}

// A horizontal line from x1 to x2 at y, recorded with width 0; an invisible colour records
// nothing.
void hairline(Ui& ui, float x1, float x2, float y, const Rgba& colour) {
    if (!visible(colour)) return;
    ui.draw_list.emplace_back(
        ui::DrawCommand::Line{.width = 0, .x1 = x1, .y1 = y, .x2 = x2, .y2 = y, .colour = colour});
}

// ---- 2. The play button and the time column --------------------------------------------------

void play_button(Ui& ui, const PlayerCardView& v, float bx, float m) {
    // Keyed on the row's file id, so each file's button keeps its own hover, press and animation
    // state.
    const WidgetId id = WidgetId::with_row(WidgetKind::RowPlay, v.file.id);
    // Without a reading, hover stays 0 and pressed false, so the button neither lights up nor
    // shrinks, and no hit region is recorded for it below.
    const bool with_reading = v.reading != nullptr;
    float hover = 0;
    bool pressed = false;
    if (with_reading) {
        hover = ui::hover_fade(ui, id, ui::is_hovered(ui, id));
        pressed = ui::is_pressed(ui, id);
    }
    // The press scale springs to 0.93 while pressed and back to 1, under an animation id keyed on
    // the file id.
    const float s = ui::animate(*ui.animations, ui::anim_id_u64("play-press", v.file.id),
                                pressed ? 0.93f : 1.0f, 0.25f, 0, Curve::spring, 0.4f);
    const float cx = bx + 20, cy = m;
    // Everything up to the pop_layer after the icon is scaled about the button's centre (cx, cy),
    // so the shadow, disc, ring and icon shrink together.
    ui::push_scale(ui, s, cx, cy);
    // Without a reading the whole button is drawn at 0.45 of its alpha.
    const float a = with_reading ? 1.0f : 0.45f;
    const RectF square{bx, m - 20, 40, 40};

    const Rgba shadow{0, 0, 0, 0.18f * a};
    // The shadow spreads 10 while playing and 6 otherwise, its alpha scaled by the same dimming
    // factor.
    ui::record_shadow(ui, true, square, 20, 1.5f, v.playing ? 10.0f : 6.0f, shadow);
    // Pressed takes the pressed slot outright; otherwise the fill blends from the plain accent to
    // the hovered accent by the clamped hover fade.
    Rgba disc =
        pressed ? slot(ui, Slot::accent_fill_pressed)
                : mix(slot(ui, Slot::accent_fill), slot(ui, Slot::accent_fill_hovered), ui::clamp01(hover));
    // The dimming multiplies the disc's alpha and is capped at 1.
    disc.a = std::min(disc.a * a, 1.0f);
    ui::fill_ellipse(ui, square, disc);
    // A 39.5-DIP circle about the centre with a 0.5-DIP stroke, so the ring's outer edge meets the
    // 40-DIP disc: 19.75 + 0.25 = 20.
    ui::stroke_ellipse(ui, {cx - 19.75f, cy - 19.75f, 39.5f, 39.5f}, 0.5f, {1, 1, 1, 0.18f * a});

    // While this file's load is pending, a spinner replaces the play/pause icon.
    if (v.decode_pending) {
        ui::draw_spinner(ui, cx, cy, 9, slot(ui, Slot::on_accent));
    } else {
        const Rgba icon =
            with_alpha(slot(ui, Slot::on_accent), std::min(slot(ui, Slot::on_accent).a * a, 1.0f));
        // Pause is centred in the square; the play icon's box is shifted 1 DIP to the right.
        if (v.playing)
            ui::draw_icon(ui.draw_list, square, Icon::pause, 17, icon, true);
        else
            ui::draw_icon(ui.draw_list, {square.x + 1, square.y, 40, 40}, Icon::play, 17, icon, true);
    }
    // Closes the scale layer opened by push_scale above.
    ui::pop_layer(ui);
    // The region exists only with a reading; its tooltip names the action a click takes now.
    if (with_reading)
        ui::add_hit_region(ui, square, id, ui::CursorShape::Arrow,
                           v.playing ? "Pause (Space)" : "Play (Space)");
}

// Stacks the elapsed time over the total, right-aligned in a 48-DIP column ending at `right`, the
// pair centred vertically on m.
void time_column(Ui& ui, const PlayerCardView& v, float right, float m) {
    ui::TextMeasure& measure = *ui.text_measure;
    const float la = measure.line_height(kElapsedStyle), lb = measure.line_height(kTotalStyle);
    // The top of the two lines plus their 2-DIP gap, centred on m: with line heights 16 and 13, t
    // = m − 15.5.
    const float t = m - (la + lb + 2) / 2;
    // Elapsed reads 0 and uses the secondary colour unless this file is the player's current
    // track.
    ui::record_label(ui, {right - 48, t, 48, la}, time_text(v.current ? v.position_s : 0), kElapsedStyle,
                     slot(ui, v.current ? Slot::primary_text : Slot::secondary_text), TextAlign::end);
    // The total reads 0 until a reading gives the duration.
    ui::record_label(ui, {right - 48, t + la + 2, 48, lb}, time_text(v.reading ? v.reading->duration : 0),
                     kTotalStyle, slot(ui, Slot::tertiary_text), TextAlign::end);
}

// ---- 3. The chips row and the output-device control ------------------------------------------

struct Chip {
    // One chip as gathered before layout: its widget, icon and label, an optional value drawn
    // after the label, its toggled state and tooltip.
    WidgetId id;
    Icon icon;
    std::string label;
    std::optional<std::string> value;
    bool on = false;
    std::string tooltip;
};

// Builds the chip list first, then measures it against the device control at the row's right end
// to choose labelled or icon-only chips, then draws them left to right.
void chips_row(Ui& ui, const PlayerCardView& v, float x, float r, float content_w, float right) {
    const AnalysisResult* reading = v.reading;
    const bool enabled = reading != nullptr;

    std::vector<Chip> chips;
    // Without a reading the chip is still listed, drawn disabled; with one, only when the tempo
    // reading has a first beat.
    if (!reading || (reading->tempo && reading->tempo->firstBeat)) {
        chips.push_back({WidgetId::of(WidgetKind::ToggleClickOnBeats), Icon::metronome, "Click on beats",
                         std::nullopt, enabled && v.click_on_beats, std::string(kClickTooltip)});
    }
    // A reading without a key leaves out the Hear key chip; without a reading it shows disabled
    // under the generic label.
    if (!reading || reading->key) {
        Chip hear{WidgetId::of(WidgetKind::HearKey), v.chord_playing ? Icon::volume : Icon::volume_low,
                  "Hear key", std::nullopt, false, {}};
        if (reading) {
            // The key names are read only when a reading exists, and this branch is reached only
            // if that reading has a key.
            hear.label = "Hear " + key_name(reading->key->key);
            hear.tooltip = "Plays a " + long_key_text(reading->key->key) +
                           " chord at this track\u2019s tuning. Play it over the track to check the key by ear.";
        }
        chips.push_back(std::move(hear));
    }
    // A gain value is shown only while matching is on and this file is the current track.
    std::optional<std::string> gain;
    if (v.match_loudness && v.current) gain = loudness_gain_text(v.gain_db);
    chips.push_back({WidgetId::of(WidgetKind::ToggleMatchLoudness), Icon::dial, "Match loudness", gain,
                     v.match_loudness,
                     "Plays every file at the same loudness (" + format_reading(-16.0) +
                         " LUFS), so you compare the music, not the level. Never pushes peaks over \u22121 dBTP."});

    // The output device, at the right end of the row.
    const std::string_view name = v.device_name;
    // The device name's width is capped at 30 % of the content width.
    const float n = std::min(ui.text_measure->text_width(name, kDeviceStyle), 0.3f * content_w);
    // 35 = 21 from the control's left edge to the name (speaker icon and gap), plus 4 of gap and
    // the 10-DIP chevron after the name.
    const float g = n + 35;
    // dx is the control's left edge, so the control ends exactly at `right`.
    const float dx = right - g;

    // The chips give way to the device control: where their labels do not fit beside it, they show
    // their icons alone (the tooltip still names them), so the two never overlap.
    float wide = 0;
    // Estimates the labelled row with the same arithmetic draw_player_chips uses: label + 44, plus
    // value + 5 where there is a value, plus the 8-DIP gap after each chip.
    for (const Chip& c : chips) {
        wide += ui.text_measure->text_width(c.label, kChipLabelStyle) + 44 + 8;
        if (c.value) wide += ui.text_measure->text_width(*c.value, kChipValueStyle) + 5;
    }
    // Icons only when the labelled chips, starting 16 DIP in, would reach within 4 DIP of the
    // device control.
    const bool icons_only = x + 16 + wide > dx - 4;
    float cx = x + 16;
    for (const Chip& c : chips) {
        std::string tooltip = c.tooltip;
        // With labels hidden, an enabled chip's tooltip starts with its label so it is still
        // named; disabled chips record no region, so theirs is left alone.
        if (icons_only && enabled) tooltip = tooltip.empty() ? c.label : c.label + ". " + tooltip;
        // Each chip returns its width, and the next starts 8 DIP after it.
        cx += draw_player_chips(ui, cx, r, c.id, c.icon, icons_only ? std::string_view() : std::string_view(c.label),
                                c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, c.on, enabled,
                                tooltip) +
              8;
    }

    const WidgetId id = WidgetId::of(WidgetKind::PlayThroughMenu);
    const float hover = ui::hover_fade(ui, id, ui::is_hovered(ui, id));
    // Hover lightens the text colour toward white by at most half.
    const Rgba colour = toward_white(slot(ui, Slot::primary_text), std::clamp(hover * 0.5f, 0.0f, 1.0f));
    ui::draw_icon(ui.draw_list, {dx, r, 16, 24}, Icon::speaker, 16, colour, false);
    ui::draw_text_line(ui, {dx + 21, r, n + 2, 24}, name, kDeviceStyle, colour, TextAlign::start);
    ui::draw_icon(ui.draw_list, {dx + g - 10, r + 0.5f, 10, 24}, Icon::chevron_down, 10, colour, false);
    // The region pads the control by 4 DIP on every side; the max keeps its width from going
    // negative.
    ui::add_hit_region(ui, {dx - 4, r - 4, std::max(g + 8, 0.0f), 32}, id, ui::CursorShape::Arrow,
                       "Play through: " + std::string(name));
}

// ---- 4. The missing-file and failure blocks --------------------------------------------------

std::string parent_folder_text(const std::filesystem::path& path) {
    // A path with no parent gives an empty folder text.
    if (!path.has_parent_path()) return {};
    return utf8_lossy(path.parent_path().native());
}

// Lays out a separator at r, a centred title row 22 DIP below it, a paragraph 52 DIP below, and
// two buttons 14 DIP under the paragraph's returned height.
void missing_block(Ui& ui, const PlayerCardView& v, float x, float r, float width, float right) {
    const float cx = x + width / 2;
    // The paragraph is 32 DIP narrower than the card on each side, at most 480 wide, and centred
    // on cx.
    const float p = std::min(width - 64, 480.0f);
    hairline(ui, x + 16, right, r, slot(ui, Slot::separator));
    const float r1 = r + 1;
    const float t = ui.text_measure->text_width("Missing", kBlockTitleStyle);
    // Centres the 18-DIP icon, an 8-DIP gap and the title as one group of width t + 26.
    const float gx = cx - (t + 26) / 2;
    ui::draw_icon(ui.draw_list, {gx, r1 + 22, 18, 22}, Icon::help, 18, slot(ui, Slot::secondary_text), false);
    ui::record_label(ui, {gx + 26, r1 + 22, t + 26, 22}, "Missing", kBlockTitleStyle,
                     slot(ui, Slot::primary_text), TextAlign::start);
    const float h =
        ui::draw_paragraph(ui, cx - p / 2, r1 + 52, p,
                           "It was in " + parent_folder_text(v.file.path) +
                               ". It may have been moved or deleted, or it\u2019s on a drive that "
                               "isn\u2019t connected.",
                           kParagraphStyle, slot(ui, Slot::secondary_text), TextAlign::centre);
    const float b = r1 + 52 + h + 14;
    // Locate spans cx−125 to cx−25 and Remove cx−15 to cx+125: a 10-DIP gap, the pair centred on
    // cx.
    ui::accent_button(ui, {cx - 125, b, 100, 28}, WidgetId::with_row(WidgetKind::LocateFile, v.file.id),
                      "Locate\u2026", true);
    ui::neutral_button(ui, {cx - 15, b, 140, 28}, WidgetId::with_row(WidgetKind::RemoveFile, v.file.id),
                       "Remove from List", true);
}

// Every failure kind shows the hint except protected, no-audio-track and empty files.
bool shows_community_hint(FailureKind kind) {
    return kind != FailureKind::protected_ && kind != FailureKind::noAudioTrack && kind != FailureKind::empty;
}

void failure_block(Ui& ui, const PlayerCardView& v, float x, float r, float width, float right) {
    // A state that reports no failure kind is treated as unreadable.
    const FailureKind kind = v.file.state.failure().value_or(FailureKind::unreadable);
    const float cx = x + width / 2;
    const float p = std::min(width - 64, 480.0f);
    hairline(ui, x + 16, right, r, slot(ui, Slot::separator));
    const float r1 = r + 1;
    const std::string_view title = views::failure_title(kind);
    const float t = ui.text_measure->text_width(title, kBlockTitleStyle);
    // Centres the 16-DIP mark, an 8-DIP gap and the title as one group of width t + 24.
    const float gx = cx - (t + 24) / 2;
    // The mark's centre is at gx + 8, r1 + 33: the middle of the 22-DIP title row that starts at
    // r1 + 22.
    ui::draw_status_mark(ui, gx + 8, r1 + 33, 16, ui::StatusMark::WarningMark, slot(ui, Slot::warning_fill),
                         slot(ui, Slot::card_fill));
    ui::record_label(ui, {gx + 24, r1 + 22, t + 24, 22}, title, kBlockTitleStyle,
                     slot(ui, Slot::primary_text), TextAlign::start);
    const float h = ui::draw_paragraph(ui, cx - p / 2, r1 + 52, p, failure_explanation(kind), kParagraphStyle,
                                       slot(ui, Slot::secondary_text), TextAlign::centre);
    const float b = r1 + 52 + h + 14;
    // Show in Folder spans cx−135 to cx+5 and Analyse Again cx+15 to cx+135, so the pair is
    // centred on cx with a 10-DIP gap.
    ui::neutral_button(ui, {cx - 135, b, 140, 28},
                       WidgetId::with_row(WidgetKind::ShowFileInExplorer, v.file.id), "Show in Folder", true);
    ui::neutral_button(ui, {cx + 15, b, 120, 28}, WidgetId::with_row(WidgetKind::AnalyseFileAgain, v.file.id),
                       "Analyse Again", true);
    // Kinds without the hint end the block at the buttons; player_card_height keeps 193 for every
    // failed file either way.
    if (!shows_community_hint(kind)) return;
    // The hint row starts 40 DIP below the buttons' top: their 28-DIP height plus 12.
    const float hy = b + 40;
    const float a = ui.text_measure->text_width(kHintText, kHintStyle);
    const float k = ui.text_measure->text_width(kHintLink, kHintStyle);
    const float hx = cx - (a + k) / 2;
    ui::record_label(ui, {hx, hy, a + 2, 18}, kHintText, kHintStyle, slot(ui, Slot::secondary_text),
                     TextAlign::start);
    // The link is placed at the middle of the 18-DIP hint row and uses sub id 1 of the link widget
    // kind.
    ui::text_link(ui, hx + a, hy + 9, WidgetId::with_sub(WidgetKind::LinkButton, 1), kHintLink, kHintStyle);
}

}  // namespace

// ---- 5. The card -------------------------------------------------------------------------------

float player_card_height(const LibraryFile& file, const AnalysisResult* reading) {
    // These sums must match what the blocks draw below the top section. A failed file with tempo
    // sections and no key gets 48 + 20 + 193 = 261.
    const float s = top_section_height(reading);
    if (file.state.is(FileStateKind::Failed)) return s + 193;
    if (file.state.is(FileStateKind::Missing)) return s + 177;
    return s + 64;
}

std::string output_device_name(std::span<const OutputDevice> devices,
                               const std::optional<std::string>& chosen) {
    // With no choice, or a chosen id the list does not hold, the name falls back to the system
    // output.
    if (chosen)
        for (const OutputDevice& d : devices)
            if (d.id == *chosen) return d.name;
    return "System output";
}

std::string loudness_gain_text(double gain_db) {
    // The sign appears only from ±0.05 dB; between, and for NaN (both comparisons fail), the
    // neutral sign is used. For example 0.04 gives "±0.0 dB".
    const char* sign = gain_db >= 0.05 ? "+" : gain_db <= -0.05 ? "\u2212" : "\u00B1";
    // NaN is shown as magnitude 0; any other value shows its absolute value to one decimal.
    const double magnitude = std::isnan(gain_db) ? 0.0 : std::abs(gain_db);
    return sign + fixed_text(magnitude, 1) + " dB";
}

// Draws a 24-DIP pill: the icon at x + 11, the label from x + 33, then the value 5 DIP after the
// label, or at x + 33 when bare. Callers estimating the row width must keep this arithmetic.
float draw_player_chips(Ui& ui, float x, float y, const WidgetId& id, Icon icon, std::string_view label,
                        std::optional<std::string_view> value, bool on, bool enabled,
                        std::string_view tooltip) {
    ui::TextMeasure& measure = *ui.text_measure;
    const float l = measure.text_width(label, kChipLabelStyle);
    const float vw = value ? measure.text_width(*value, kChipValueStyle) + 5 : 0;
    // Without a label (a narrow card) the chip is the icon alone, and the value where there is one.
    const bool bare = label.empty();
    // Labelled: 33 before the label plus 11 after it gives l + vw + 44; bare: 38 + vw.
    const float w = bare ? 38 + vw : l + vw + 44;
    const RectF rect{x, y, w, 24};

    float hover = 0;
    bool pressed = false;
    // A disabled chip ignores hover and press, so it neither lights up nor shrinks.
    if (enabled) {
        hover = ui::hover_fade(ui, id, ui::is_hovered(ui, id));
        pressed = ui::is_pressed(ui, id);
    }
    // The on state fades over 0.2 s under an id derived from the widget, so the accent overlay and
    // content colour ease between off and on.
    const float on_v = ui::animate(*ui.animations, ui::widget_anim_id("chip-on", id), on ? 1.0f : 0.0f, 0.2f,
                                   0, Curve::ease_out);
    const float press = ui::animate(*ui.animations, ui::widget_anim_id("press-spring", id),
                                    pressed ? 1.0f : 0.0f, 0.3f, 0, Curve::spring, 0.4f);
    // A full press shrinks the chip by 4 % about its centre (y + 12 is half of its 24 DIP).
    ui::push_scale(ui, 1 - 0.04f * press, x + w / 2, y + 12);
    // Two layers are open when disabled (scale, then opacity) and one otherwise; the two pops
    // below close them in the same count.
    if (!enabled) ui::push_opacity(ui, 0.45f);

    const float t = ui::clamp01(hover);
    // The rounded fills are skipped for a chip without width.
    if (w > 0) {
        ui::fill_rect(ui, rect, 12,
                      pressed ? slot(ui, Slot::control_fill_pressed)
                              : mix(slot(ui, Slot::control_fill), slot(ui, Slot::control_fill_hovered), t));
        // The accent overlay is laid over the control fill with alpha on_v × accent alpha, skipped
        // while on_v is about 0.
        if (on_v > 0.001f) {
            const Rgba accent = mix(slot(ui, Slot::accent_fill), slot(ui, Slot::accent_fill_hovered), t);
            ui::fill_rect(ui, rect, 12, with_alpha(accent, std::min(on_v * accent.a, 1.0f)));
        }
    }
    // Icon and text blend from the primary text colour to the on-accent colour as the chip turns
    // on.
    const Rgba content = mix(slot(ui, Slot::primary_text), slot(ui, Slot::on_accent), ui::clamp01(on_v));
    ui::draw_icon(ui.draw_list, {x + 11, y, 16, 24}, icon, 16, content, false);
    if (!bare) ui::record_label(ui, {x + 33, y, l + 2, 24}, label, kChipLabelStyle, content, TextAlign::start);
    // The value sits at 80 % of the content alpha.
    if (value)
        ui::record_label(ui, {bare ? x + 33 : x + 33 + l + 5, y, vw, 24}, *value, kChipValueStyle,
                         with_alpha(content, content.a * 0.8f), TextAlign::start);
    ui::pop_layer(ui);
    if (!enabled) ui::pop_layer(ui);
    if (enabled) ui::add_hit_region(ui, rect, id, ui::CursorShape::Arrow, std::string(tooltip));
    // The caller adds the gap between chips.
    return w;
}

double seconds_to_next_playing_change(float wave_width, double duration, double position) {
    // A non-finite position waits the longest, 0.25 s.
    if (!std::isfinite(position)) return kLongestPlayingWait;
    // The elapsed time is shown rounded to whole seconds: it changes at each half second.
    double next = std::floor(position + 0.5) + 0.5 - position;
    if (duration > 0 && wave_width > 0 && std::isfinite(duration)) {
        // step is the seconds the playhead takes to move kPlayheadStep DIPs. For a 500-DIP wave
        // and 180 s: 0.5 / 500 × 180 = 0.18 s; at 3.2 s the next step is at 18 × 0.18 = 3.24, so
        // 0.04 s.
        const double step = static_cast<double>(kPlayheadStep) / wave_width * duration;
        // The earlier of the two changes wins.
        next = std::min(next, (std::floor(position / step) + 1) * step - position);
        // The position moves as the device takes the sound, in its periods: a frame asked for at
        // the very moment may find it not moved yet. One frame per step of the playhead is enough.
        next = std::max(next, std::min(step, kShortestPlayingWait));
    }
    // A little past the change, so the frame shows it.
    return std::clamp(next, 0.0, kLongestPlayingWait) + 0.002;
}

// Draws the card in two kept layers with the playhead between them, then the block the file's
// state calls for, and schedules the next frame while a chord or the track plays.
void draw_player_card(Ui& ui, const PlayerCardView& v) {
    const RectF& card = v.rect;
    const float x = card.x, y = card.y, width = card.w;
    // Content is inset 16 DIP on each side and never narrower than 0.
    const float content_w = std::max(width - 32, 0.0f);
    const float right = x + 16 + content_w;
    const float s = top_section_height(v.reading);
    // m is the vertical middle of the top section; the play button and the time column centre on
    // it.
    const float m = y + 16 + s / 2;

    // The first kept layer holds the card surface, the play button and the waveform bars.
    ui::push_kept(ui);
    ui::draw_card(ui, card, 20);
    play_button(ui, v, x + 16, m);

    const double duration = v.reading ? v.reading->duration : 0.0;
    float progress = 0;
    // Progress is the current track's position over its duration, clamped to 0..1; it stays 0 for
    // any other file or a zero duration.
    if (v.current && duration > 0)
        progress = static_cast<float>(std::clamp(v.position_s / duration, 0.0, 1.0));
    const RectF wave = waveform_rect(card);
    draw_waveform_bars(ui, wave, progress, v.file, v.reading);
    ui::pop_layer(ui);
    // The playhead moves every few frames while the rest of the card holds still: drawn between
    // the card's two kept layers, a step of it leaves both images as they are, and the frame draws
    // the playhead over them rather than the card's content afresh. The order of what is drawn is
    // the card's own, so the pixels are those of one layer.
    draw_playhead(ui, wave, progress, v.reading);
    ui::push_kept(ui);
    draw_waveform_hover(ui, wave, v.file, v.reading);
    time_column(ui, v, right, m);
    draw_section_strips(ui, wave, v.file, v.reading);

    // A playing chord asks for every frame; otherwise a playing track asks for a wake at its next
    // visible change. Neither requests anything.
    if (v.chord_playing)
        ui.needs_frame = true;
    else if (v.playing)
        ui::request_wake(ui, ui.now + seconds_to_next_playing_change(wave.w, duration, v.position_s));

    // The lower block starts 8 DIP below the top section.
    const float r = y + 16 + s + 8;
    switch (v.file.state.kind()) {
        case FileStateKind::Failed: failure_block(ui, v, x, r, width, right); break;
        case FileStateKind::Missing: missing_block(ui, v, x, r, width, right); break;
        case FileStateKind::Queued:
        case FileStateKind::Analysing:
        // Queued, analysing and analysed files all show the chips row; without a reading its chips
        // are disabled.
        case FileStateKind::Analysed: chips_row(ui, v, x, r, content_w, right); break;
    }
    // Closes the second kept layer opened after the playhead.
    ui::pop_layer(ui);
}

}  // namespace kestrune::views
