// The settings page. Sections:
//   1. Labels, choice tables and small texts
//   2. The card and row layout every section shares
//   3. Analysis, Files and Display
//   4. Delivery
//   5. Kestrune Editor
//   6. Updates, Privacy and About
//   7. The page
#include "views/settings_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/numeric.hpp"
#include "base/siphash.hpp"
#include "engine/cache.hpp"
#include "model/update_channel.hpp"
#include "ui/animation.hpp"
#include "ui/buttons.hpp"
#include "ui/icons.hpp"
#include "ui/scroll_area.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_draw.hpp"
#include "views/detail_header.hpp"
#include "views/paint.hpp"

namespace kestrune::views {

using ui::Curve;
using ui::Icon;
using ui::Ui;
using ui::WidgetId;
using ui::WidgetKind;

// ---- 1. Labels, choice tables and small texts ------------------------------------------------

const std::array<NumberChoice, 5> SAMPLE_RATE_CHOICES = {{{std::nullopt, "Any"},
                                                          {44100.0, "44.1 kHz or higher"},
                                                          {48000.0, "48 kHz or higher"},
                                                          {88200.0, "88.2 kHz or higher"},
                                                          {96000.0, "96 kHz or higher"}}};

// Depth pairs are written in ascending order because bit_depth_label compares bit_depths() element
// by element with the spec's sorted depths and its float flag.
const std::array<BitDepthChoice, 5> BIT_DEPTH_CHOICES = {{{{16, 24}, 2, false, "16 or 24-bit"},
                                                          {{24, 0}, 1, false, "24-bit"},
                                                          {{16, 0}, 1, false, "16-bit"},
                                                          {{16, 24}, 2, true, "16, 24 or 32-bit float"},
                                                          {{0, 0}, 0, true, "Any"}}};

// The nullopt entry stands for an unset limit. number_choice_label matches values by exact
// equality, so a stored value must equal one of these doubles to get its label.
const std::array<NumberChoice, 6> TRUE_PEAK_CHOICES = {{{std::nullopt, "Not checked"},
                                                        {-0.1, "\u22120.1 dBTP"},
                                                        {-0.5, "\u22120.5 dBTP"},
                                                        {-1.0, "\u22121.0 dBTP"},
                                                        {-1.5, "\u22121.5 dBTP"},
                                                        {-2.0, "\u22122.0 dBTP"}}};

// Leading silence limits in seconds; a value not listed shows as Custom.
const std::array<NumberChoice, 5> LEADING_SILENCE_CHOICES = {
    {{std::nullopt, "Not checked"}, {0.5, "0.5 s"}, {1.0, "1 s"}, {2.0, "2 s"}, {5.0, "5 s"}}};

// Trailing silence limits in seconds; same matching as the leading ones.
const std::array<NumberChoice, 5> TRAILING_SILENCE_CHOICES = {
    {{std::nullopt, "Not checked"}, {2.0, "2 s"}, {5.0, "5 s"}, {10.0, "10 s"}, {30.0, "30 s"}}};

// Each entry is a min/max window in LUFS. Entry 0 (neither bound) and entry 4 (min only) are
// picked by index in loudness_label, so their positions must stay put.
const std::array<LoudnessChoice, 5> LOUDNESS_CHOICES = {{{std::nullopt, std::nullopt, "Not judged"},
                                                         {-15.0, -13.0, "\u221214 LUFS \u00B1 1"},
                                                         {-17.0, -15.0, "\u221216 LUFS \u00B1 1"},
                                                         {-24.0, -22.0, "\u221223 LUFS \u00B1 1"},
                                                         {-10.0, std::nullopt, "\u221210 LUFS or louder"}}};

namespace {
// Returned by the label lookups when the stored setting matches no listed choice.
constexpr std::string_view kCustom = "Custom";
}

// Each enumerator has a label. The final return covers a value outside the enum.
std::string_view tempo_range_label(TempoRangeSetting range) {
    switch (range) {
        case TempoRangeSetting::automatic: return "Automatic";
        case TempoRangeSetting::r70to140: return "70 \u2013 140 BPM";
        case TempoRangeSetting::r80to160: return "80 \u2013 160 BPM";
        case TempoRangeSetting::r90to180: return "90 \u2013 180 BPM";
        case TempoRangeSetting::r100to200: return "100 \u2013 200 BPM";
    }
    return "Automatic";
}

std::string_view appearance_label(Appearance appearance) {
    switch (appearance) {
        case Appearance::system: return "Match System";
        case Appearance::light: return "Light";
        case Appearance::dark: return "Dark";
    }
    return "Match System";
}

std::string_view key_notation_label(KeyNotation notation) {
    switch (notation) {
        case KeyNotation::both: return "Camelot and key";
        case KeyNotation::camelot: return "Camelot only";
        case KeyNotation::musical: return "Key only";
    }
    return "Camelot and key";
}

// A choice matches when both values are absent, or both are present and exactly equal. For
// example, −1.0 gives "−1.0 dBTP", while −0.7 finds nothing and gives Custom.
std::string_view number_choice_label(std::span<const NumberChoice> choices, std::optional<double> value) {
    for (const NumberChoice& c : choices)
        if (c.value.has_value() == value.has_value() && (!value || *c.value == *value)) return c.label;
    return kCustom;
}

// The spec's depths are sorted on a copy, so {24, 16} with float off matches "16 or 24-bit". The
// four-iterator std::equal also compares lengths, so a list such as {16, 16} matches no choice.
std::string_view bit_depth_label(const DeliverySpec& spec) {
    std::vector<std::uint32_t> sorted = spec.bitDepths;
    std::sort(sorted.begin(), sorted.end());
    for (const BitDepthChoice& c : BIT_DEPTH_CHOICES) {
        const auto depths = c.bit_depths();
        if (c.float_allowed == spec.floatAllowed &&
            std::equal(depths.begin(), depths.end(), sorted.begin(), sorted.end()))
            return c.label;
    }
    return kCustom;
}

// Both bounds absent gives "Not judged". Both present must equal some entry's pair; the guard
// skips entries 0 and 4. Only a minimum of exactly −10 gives the open-ended entry. A lone maximum,
// or any other lone minimum, is Custom.
std::string_view loudness_label(const DeliverySpec& spec) {
    const auto& lo = spec.minLoudness;
    const auto& hi = spec.maxLoudness;
    if (!lo && !hi) return LOUDNESS_CHOICES[0].label;
    if (lo && hi) {
        for (const LoudnessChoice& c : LOUDNESS_CHOICES)
            if (c.min && c.max && *c.min == *lo && *c.max == *hi) return c.label;
        return kCustom;
    }
    if (lo && *lo == -10.0) return LOUDNESS_CHOICES[4].label;
    return kCustom;
}

// Converts a clock time to this code's tick count: time since the Unix epoch at kTicksPerSecond,
// offset by kUnixEpochTicks.
std::int64_t ticks_of(std::chrono::system_clock::time_point moment) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;
    return kUnixEpochTicks + std::chrono::duration_cast<Ticks>(moment.time_since_epoch()).count();
}

// A moment later than now reads "just now" rather than a negative age. The thresholds are raw tick
// counts; for example, e = 50,000,000,000 lies between 36e9 and 72e9 and gives "an hour ago".
std::string format_relative_time(std::int64_t moment, std::int64_t now) {
    if (now < moment) return "just now";
    // The difference of two tick counts near the present never overflows; a wild stored value
    // might, so it saturates.
    std::int64_t e = 0;
    if (__builtin_sub_overflow(now, moment, &e)) e = std::numeric_limits<std::int64_t>::max();
    // s (whole seconds) feeds the minute and hour counts; the day count divides e directly.
    const std::int64_t s = e / kTicksPerSecond;
    if (e < 600'000'000) return "just now";
    if (e < 1'200'000'000) return "a minute ago";
    if (e < 36'000'000'000) return std::to_string(s / 60) + " minutes ago";
    if (e < 72'000'000'000) return "an hour ago";
    if (e < 864'000'000'000) return std::to_string(s / 3600) + " hours ago";
    if (e < 1'728'000'000'000) return "yesterday";
    return std::to_string(e / 864'000'000'000) + " days ago";
}

// Puts a comma before each digit, except the first, whose count of remaining digits is a multiple
// of 3. For 1234567 (7 digits), commas go before index 1 (6 left) and index 4 (3 left), giving
// "1,234,567"; 999 gets none.
std::string grouped_count(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Each string is followed by a 0xFF byte, which never occurs in UTF-8 text, so ("ab", "c") and
// ("a", "bc") hash differently.
std::uint64_t hash_two_strings(std::string_view a, std::string_view b) {
    SipHasher13 h;
    h.write(a);
    h.write_u8(0xFF);
    h.write(b);
    h.write_u8(0xFF);
    return h.finish();
}

namespace {

// ---- 2. The card and row layout --------------------------------------------------------------

const TextStyle kPageTitleStyle = text_style(26, 3);
const TextStyle kRowTitleStyle = text_style(13, 2);
const TextStyle kDescriptionStyle = text_style(10, 0);
const TextStyle kProductStyle = text_style(16, 2);
const TextStyle kVersionStyle = text_style(10, 0);
const TextStyle kLinkStyle = text_style(12, 0);

// Control widths for a row. Column::row keeps the text clear of a control by reserving its width
// plus 24 DIP.
constexpr float kDropdownW = 200, kSwitchW = 60;

// One settings row. An icon moves the text column right and sits on a tile of the `tile` colour. A
// non-empty description is measured to set the row's height.
struct Row {
    std::string_view title;
    std::optional<Icon> icon;
    std::string description;
    float control_w = 0;  // 0: no control
    Slot tile = Slot::accent_fill;
};

// Lays out the sections down the column. A card is opened by its first row and closed after its
// last: the commands its rows recorded are taken out, the card is recorded, and they follow it.
class Column {
   public:
    // x and cw are the column's left edge and width; heading() must come before the first row,
    // since y_ starts at 0.
    Column(Ui& ui, float x, float cw) : ui_(ui), x_(x), cw_(cw) {}

    // The caption is 18 DIP high, and rows start 28 DIP below the heading's y.
    void heading(float hy, std::string_view text) {
        ui::draw_caption(ui_, {x_ + 16, hy, cw_, 18}, text);
        y_ = hy + 28;
    }

    // Records one row and calls control(rect) for its control; returns the row's rect.
    template <class Control>
    RectF row(const Row& r, Control&& control) {
        const float top = y_;
        // The first row of a card remembers the draw-list length and its own top so close_card can
        // slide the card beneath the rows. Every later row asks for a separator line.
        if (!open_) {
            open_ = true;
            mark_ = ui_.draw_list.size();
            card_top_ = top;
        } else {
            separator_at_ = true;
        }
        // The text column starts 68 DIP in with an icon and 18 without. For cw 880 and a 200-DIP
        // dropdown, right = x + 638, so an icon row's text is 570 wide.
        const float l = x_ + (r.icon ? 68.0f : 18.0f);
        const float right = x_ + cw_ - 18 - (r.control_w > 0 ? r.control_w + 24 : 0.0f);
        const float t = right - l;
        const float d =
            r.description.empty()
                ? 0.0f
                : ui_.text_measure->measure_text_layout(r.description, kDescriptionStyle, true, t).height;
        // 30 DIP of padding plus the 23-DIP title line plus the wrapped description, never below
        // 68. A 28-DIP description gives 81.
        const float h = std::max(30 + 23 + d, 68.0f);
        const float m = top + h / 2;

        // The separator runs from the text column to 18 DIP short of the right edge, on the row's
        // top. It is not recorded when its colour is invisible.
        if (separator_at_) {
            const Rgba& line = slot(ui_, Slot::separator);
            if (visible(line))
                ui_.draw_list.emplace_back(ui::DrawCommand::Line{
                    .width = 0, .x1 = l, .y1 = top, .x2 = x_ + cw_ - 18, .y2 = top, .colour = line});
            separator_at_ = false;
        }
        const ui::PointerState& p = ui_.pointer;
        // Hovering covers the whole row rect. The hover animation is keyed by the row's title, so
        // its value follows the row across frames while scrolling moves its y.
        const bool hovered = p.inside && p.x >= x_ && p.x < x_ + cw_ && p.y >= top && p.y < top + h;
        const float v = ui::animate(*ui_.animations, hash_two_strings("setting-hover", r.title),
                                    hovered ? 1.0f : 0.0f, 0.2f, 0, Curve::ease_out);
        // The hover fill is inset 5 DIP and reaches 75% of the hover colour's alpha. It is skipped
        // when the row is 10 DIP or less in either direction.
        if (v > 0.001f && cw_ - 10 > 0 && h - 10 > 0) {
            const Rgba& hover = slot(ui_, Slot::icon_hover_fill);
            fill_rect(ui_, {x_ + 5, top + 5, cw_ - 10, h - 10}, 17,
                      with_alpha(hover, std::min(hover.a * std::max(0.75f * v, 0.0f), 1.0f)));
        }
        if (r.icon) {
            // A 32-DIP tile centred on the row's middle holds a 20-DIP white icon.
            fill_rect(ui_, {x_ + 19, m - 16, 32, 32}, 8, slot(ui_, r.tile));
            ui::draw_icon(ui_.draw_list, {x_ + 25, m - 10, 20, 20}, *r.icon, 20, {1, 1, 1, 1}, false);
        }
        // Centres the title and description block on m. For h = 81 and d = 28, m = top + 40.5 and
        // the title starts at top + 15.
        const float title_y = m - (23 + d) / 2;
        ui::record_label(ui_, {l, title_y, t, 20}, r.title, kRowTitleStyle, slot(ui_, Slot::primary_text),
                         TextAlign::start);
        if (!r.description.empty())
            ui::draw_paragraph(ui_, l, title_y + 23, t, r.description, kDescriptionStyle,
                               slot(ui_, Slot::secondary_text), TextAlign::start);
        // The control is 32 DIP high, centred on m and right-aligned 18 DIP inside the card.
        if (r.control_w > 0) control(RectF{x_ + cw_ - 18 - r.control_w, m - 16, r.control_w, 32});
        // bottom_ follows the last row so close_card knows where the card ends.
        y_ = top + h;
        bottom_ = y_;
        return {x_, top, cw_, h};
    }

    RectF row(const Row& r) {
        return row(r, [](const RectF&) {});
    }

    // Closes the open card; returns the y of the next heading, 28 DIP below it.
    float close_card() {
        // The rows' commands after mark_ are moved out, the card is recorded, and the commands are
        // appended back, so the card lies behind its rows in one kept layer. With no open card,
        // this only returns the last bottom plus 28.
        if (open_) {
            std::vector<ui::DrawCommand> rows(
                std::make_move_iterator(ui_.draw_list.begin() + static_cast<std::ptrdiff_t>(mark_)),
                std::make_move_iterator(ui_.draw_list.end()));
            ui_.draw_list.erase(ui_.draw_list.begin() + static_cast<std::ptrdiff_t>(mark_),
                                ui_.draw_list.end());
            ui::push_kept(ui_);
            ui::draw_card(ui_, {x_, card_top_, cw_, bottom_ - card_top_}, 22);
            for (auto& c : rows) ui_.draw_list.push_back(std::move(c));
            ui::pop_layer(ui_);
            open_ = false;
        }
        return bottom_ + 28;
    }

    float next_y() const { return y_; }

   private:
    Ui& ui_;
    float x_, cw_;
    // Stays 0 until heading() sets it; a row recorded before any heading would sit at y 0.
    float y_ = 0;
    bool open_ = false;
    bool separator_at_ = false;
    std::size_t mark_ = 0;
    float card_top_ = 0, bottom_ = 0;
};

// The setting's enum value becomes the widget sub, which tells clicks on the same kind apart.
WidgetId toggle_id(ToggleSetting s) {
    return WidgetId::with_sub(WidgetKind::SettingsToggle, static_cast<std::uint8_t>(s));
}
WidgetId dropdown_id(DropdownSetting s) {
    return WidgetId::with_sub(WidgetKind::SettingsDropdown, static_cast<std::uint8_t>(s));
}

// The returned closures hold a reference to ui and a view of the label. They are handed straight
// to Column::row, which calls them within the same statement.
auto dropdown(Ui& ui, DropdownSetting s, std::string_view label) {
    return [&ui, s, label](const RectF& rect) { ui::dropdown_button(ui, rect, dropdown_id(s), label); };
}
// enabled = false draws the switch in its disabled state, as the background-download switch does
// while automatic checks are off.
auto switch_of(Ui& ui, ToggleSetting s, bool on, bool enabled = true) {
    return
        [&ui, s, on, enabled](const RectF& rect) { ui::toggle_switch(ui, rect, toggle_id(s), on, enabled); };
}
auto neutral(Ui& ui, WidgetKind kind, std::string_view label, bool enabled = true) {
    return [&ui, kind, label, enabled](const RectF& rect) {
        ui::neutral_button(ui, rect, WidgetId::of(kind), label, enabled);
    };
}
auto accent(Ui& ui, WidgetKind kind, std::string_view label, bool enabled = true) {
    return [&ui, kind, label, enabled](const RectF& rect) {
        ui::accent_button(ui, rect, WidgetId::of(kind), label, enabled);
    };
}

// ---- 3. Analysis, Files and Display ----------------------------------------------------------

std::string cache_line(const std::optional<CacheFigures>& cache) {
    // No figures yet reads "Measuring…", zero files reads "None yet", and otherwise the text is a
    // grouped count and byte size, such as "1,234 files · …".
    std::string status;
    if (!cache)
        status = "Measuring\u2026";
    else if (cache->files == 0)
        status = "None yet";
    else
        status = grouped_count(cache->files) + (cache->files == 1 ? " file" : " files") + " \u00B7 " +
                 format_byte_size(cache->bytes);
    return status +
           ". Readings are kept on this PC, so files you\u2019ve analysed before open instantly. A file is "
           "analysed "
           "again when it changes. Clearing them never touches your audio.";
}

// Records the Analysis, Files and Display cards in order and returns the y of the next heading.
float general_sections(Ui& ui, Column& col, const SettingsView& v, float hy) {
    const Prefs& p = v.prefs;
    col.heading(hy, "Analysis");
    col.row({"Tempo range", Icon::metronome,
             "Half- and double-time readings are equally valid to a computer. Automatic reports tempos "
             "between 78 "
             "and 152 BPM where it can, and names the other reading as a runner-up. Choose a range to report "
             "inside "
             "it instead, such as 100\u2013200 for drum & bass.",
             kDropdownW},
            dropdown(ui, DropdownSetting::TempoRange, tempo_range_label(p.tempoRange)));
    hy = col.close_card();

    col.heading(hy, "Files");
    col.row({"Remember files between launches", Icon::refresh,
             "The list comes back as you left it when Kestrune opens.", kSwitchW},
            switch_of(ui, ToggleSetting::RemembersFiles, p.remembersFiles));
    // The clear button is enabled only once the cache has been measured and holds at least one
    // file.
    col.row({"Cached readings", Icon::delete_, cache_line(v.cache), 180},
            neutral(ui, WidgetKind::ClearCachedReadings, "Clear cached readings",
                    v.cache && v.cache->files != 0));
    hy = col.close_card();

    col.heading(hy, "Display");
    col.row({"Appearance", Icon::appearance, "Light or dark, or as the system is set.", kDropdownW},
            dropdown(ui, DropdownSetting::Appearance, appearance_label(p.appearance)));
    col.row({"Compact list", Icon::density, "Tighter rows in the file list and the table, for big folders.",
             kSwitchW},
            switch_of(ui, ToggleSetting::Compact, p.compact));
    col.row({"The file list shows", Icon::list, "What each row says under the file\u2019s name.", kDropdownW},
            dropdown(ui, DropdownSetting::KeyNotation, key_notation_label(p.keyNotation)));
    return col.close_card();
}

// ---- 4. Delivery -----------------------------------------------------------------------------

float delivery_section(Ui& ui, Column& col, const DeliverySpec& spec, float hy) {
    col.heading(hy, "Delivery");
    // The restore button is enabled only when the current spec differs from the default delivery
    // spec.
    col.row({"Delivery check", Icon::seal_check,
             spec.name + ". Every file is checked against it: in its file view, the table and CSV exports.",
             kDropdownW},
            neutral(ui, WidgetKind::RestoreStreamingMaster, "Restore Streaming Master",
                    !delivery_spec_eq(spec, default_delivery_spec())));
    col.row({"Lowest sample rate", std::nullopt, "", kDropdownW},
            dropdown(ui, DropdownSetting::MinSampleRate,
                     number_choice_label(SAMPLE_RATE_CHOICES, spec.minSampleRate)));
    col.row({"Lossless only", std::nullopt, "MP3, AAC and other lossy files don\u2019t pass.", kSwitchW},
            switch_of(ui, ToggleSetting::RequireLossless, spec.requireLossless));
    col.row({"Bit depth", std::nullopt, "For lossless files.", kDropdownW},
            dropdown(ui, DropdownSetting::BitDepth, bit_depth_label(spec)));
    col.row(
        {"True peak at most", std::nullopt, "", kDropdownW},
        dropdown(ui, DropdownSetting::MaxTruePeak, number_choice_label(TRUE_PEAK_CHOICES, spec.maxTruePeak)));
    // The switch is on when clipping is not allowed, the inverse of the stored flag.
    col.row({"No clipping", std::nullopt, "Three or more samples in a row at full scale count as a clip.",
             kSwitchW},
            switch_of(ui, ToggleSetting::AllowClipping, !spec.allowClipping));
    col.row({"Silence at the start, at most", std::nullopt, "", kDropdownW},
            dropdown(ui, DropdownSetting::MaxLeadingSilence,
                     number_choice_label(LEADING_SILENCE_CHOICES, spec.maxLeadingSilence)));
    col.row({"Silence at the end, at most", std::nullopt, "", kDropdownW},
            dropdown(ui, DropdownSetting::MaxTrailingSilence,
                     number_choice_label(TRAILING_SILENCE_CHOICES, spec.maxTrailingSilence)));
    col.row({"Loudness", std::nullopt,
             "Not judged, it\u2019s shown but never fails: club and radio masters are louder than streaming "
             "levels on "
             "purpose.",
             kDropdownW},
            dropdown(ui, DropdownSetting::Loudness, loudness_label(spec)));
    return col.close_card();
}

// ---- 5. Kestrune Editor ----------------------------------------------------------------------

constexpr std::string_view kStemsText =
    "Splits songs into vocals, drums, bass and the rest on this PC, for the Editor\u2019s Stems page.";

// The percentage of a progress: rounded, halves away from zero, held within the i32 range, NaN 0.
std::int32_t percent_of(float progress) {
    // Rounds half away from zero: 0.425 gives 42.5, which gives 43. NaN returns 0 before clamping,
    // and infinities clamp to the i32 limits.
    const double p = round_half_away(static_cast<double>(progress) * 100.0);
    if (std::isnan(p)) return 0;
    return static_cast<std::int32_t>(
        std::clamp(p, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                   static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

void stem_splitter_row(Ui& ui, Column& col, const StemSplitterStatus& status) {
    const std::string d(kStemsText);
    const Row base{"Stem splitter", Icon::download, "", kDropdownW};
    // Each alternative of the status variant picks its description and control. The final else
    // covers every alternative not named above and shows its message before the common text.
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            Row r = base;
            if constexpr (std::is_same_v<S, StemsNotChecked>) {
                r.description = d + " Looking for it\u2026";
                // The Download button stays disabled while the splitter is still being looked for,
                // and when this build lacks it.
                col.row(r, accent(ui, WidgetKind::DownloadStemSplitter, "Download", false));
            } else if constexpr (std::is_same_v<S, StemsMissing>) {
                // The download size is added only when known.
                const std::string size =
                    s.download_bytes ? ", about " + format_byte_size(*s.download_bytes) : std::string();
                r.description =
                    d + " It needs a one-time download" + size +
                    ": the Demucs model from Meta and ONNX Runtime from Microsoft. Nothing you split "
                    "leaves this PC.";
                col.row(r, accent(ui, WidgetKind::DownloadStemSplitter, "Download"));
            } else if constexpr (std::is_same_v<S, StemsUnavailable>) {
                r.description = d + " This build doesn\u2019t include it.";
                col.row(r, accent(ui, WidgetKind::DownloadStemSplitter, "Download", false));
            } else if constexpr (std::is_same_v<S, StemsInstalling>) {
                // The percentage is shown only when the install reports progress.
                const std::string pct =
                    s.progress ? " " + std::to_string(percent_of(*s.progress)) + "%" : std::string();
                r.description =
                    s.step + "\u2026" + pct +
                    " Every file is checked against the exact bytes the splitter expects before it\u2019s "
                    "used.";
                // Besides the Cancel button, a 6-DIP progress bar is drawn 38 DIP below the
                // control's top, beneath the 32-DIP button.
                col.row(r, [&](const RectF& rect) {
                    ui::neutral_button(ui, rect, WidgetId::of(WidgetKind::CancelStemSplitter), "Cancel",
                                       true);
                    if (s.progress)
                        ui::draw_progress_bar(ui, {rect.x + 8, rect.y + 16 + 22, 184, 6}, *s.progress);
                });
            } else if constexpr (std::is_same_v<S, StemsReady>) {
                r.description =
                    "It\u2019s on this PC (" + s.label + "). Split a song on the Editor\u2019s Stems page.";
                col.row(r, neutral(ui, WidgetKind::RemoveStemSplitter, "Remove"));
            } else {
                r.description = s.message + ". " + d;
                col.row(r, accent(ui, WidgetKind::DownloadStemSplitter, "Try again"));
            }
        },
        status);
}

// The first row's text and button come from the first condition that holds: Editor present,
// buildable here, updates configured, or none of these, in which case there is no button.
float editor_section(Ui& ui, Column& col, const SettingsView& v, float hy) {
    col.heading(hy, "Kestrune Editor");
    Row first{"Key, tuning, tempo and stems, in your DAW", Icon::waveform, "", kDropdownW};
    if (v.editor_present) {
        first.description =
            "Reads a channel\u2019s key, tempo and tuning, then moves its key, fixes its tuning and makes a "
            "file at a "
            "new tempo, and splits songs into stems. Opens on its own here, and in your DAW as a VST3 plugin "
            "(in the "
            ".vst3 folder of your home folder).";
        col.row(first, neutral(ui, WidgetKind::OpenEditor, "Open Kestrune Editor"));
    } else if (v.can_build_editor) {
        first.description =
            "Reads a channel\u2019s key, tempo and tuning, then moves its key, fixes its tuning and splits "
            "songs into "
            "stems. This development build opens the Editor built from this checkout, and it isn\u2019t "
            "built on "
            "this PC yet: Build it here (10 to 20 minutes the first time; it runs the Editor\u2019s tests "
            "and the "
            "plugin check too).";
        col.row(first, accent(ui, WidgetKind::BuildEditor, "Build the Editor"));
    } else if (v.updates_configured) {
        first.description =
            "Reads a channel\u2019s key, tempo and tuning, then moves its key, fixes its tuning and splits "
            "songs into "
            "stems. It isn\u2019t part of this build yet: check for updates to download the build that "
            "brings it, "
            "then open it here.";
        col.row(first, accent(ui, WidgetKind::CheckForUpdates, "Check for updates"));
    } else {
        // A build that does not update itself has no update to offer: no button that finds none.
        first.description =
            "Reads a channel\u2019s key, tempo and tuning, then moves its key, fixes its tuning and splits "
            "songs into stems. It isn\u2019t part of this build, and this build doesn\u2019t update "
            "itself: get a build that brings it where you got this one.";
        col.row(first);
    }
    // The test-song and stem rows appear only with the Editor present; the developer row also
    // needs can_build_editor.
    if (v.editor_present) {
        col.row({"Try it on a test song", Icon::music_note,
                 "Opens the Editor playing a short song Kestrune makes, with a known answer: within about "
                 "ten seconds "
                 "it reads A minor, 120 BPM and A = 440 Hz. Then move the key or change the tempo and hear "
                 "it, or drop "
                 "a song of your own on it.",
                 kDropdownW},
                neutral(ui, WidgetKind::PlayTestSong, "Play test song"));
        if (v.can_build_editor)
            col.row(
                {"For developers", Icon::refresh,
                 "Builds the Editor and the stem splitter from this checkout again, runs their tests and the "
                 "plugin check (a song through the real VST3), then opens it: plugin/scripts/dev.sh, in a "
                 "window "
                 "of its own.",
                 kDropdownW},
                neutral(ui, WidgetKind::BuildEditor, "Build and check"));
        stem_splitter_row(ui, col, v.stem_splitter);
    }
    return col.close_card();
}

// ---- 6. Updates, Privacy and About -----------------------------------------------------------

std::string version_line(const SettingsView& v) {
    // Reads "version (build) · channel." and adds "Last checked …" only when a check time is
    // stored.
    std::string line = std::string(v.version_text) + " (" + std::string(v.build_text) + ") \u00B7 " +
                       channel_display_name(v.channel) + ".";
    if (v.last_check_ticks)
        line += " Last checked " + format_relative_time(*v.last_check_ticks, v.now_ticks) + ".";
    return line;
}

// A build without an update service: no switches and no button, the version, and what that means.
float no_updates_and_privacy(Column& col, const SettingsView& v) {
    // The caller has already written the Updates heading; this fills that card, closes it, and
    // adds the Privacy card.
    const std::string line = std::string(v.version_text) + " (" + std::string(v.build_text) + ").";
    col.row({"Version", Icon::info,
             line + " This build doesn’t update itself: get new versions where you got this one."});
    float hy = col.close_card();
    col.heading(hy, "Privacy");
    col.row({"Your audio stays on this PC", Icon::shield,
             "Your audio is analysed on this PC and never uploaded. This build of Kestrune never goes online.",
             0, Slot::success_fill});
    return col.close_card();
}

float updates_and_privacy(Ui& ui, Column& col, const SettingsView& v, float hy) {
    const Prefs& p = v.prefs;
    col.heading(hy, "Updates");
    // Without an update service, the switches and the Check now button are never recorded.
    if (!v.updates_configured) return no_updates_and_privacy(col, v);
    col.row({"Check for updates automatically", Icon::refresh,
             "Looks for a new build at launch and twice a day, on your channel.", kSwitchW},
            switch_of(ui, ToggleSetting::AutomaticallyChecks, p.automaticallyChecks));
    col.row({"Download updates in the background", Icon::download,
             "A new build downloads by itself, and a Restart button appears in the file list when it\u2019s "
             "ready.",
             kSwitchW},
            switch_of(ui, ToggleSetting::AutomaticallyDownloads, p.automaticallyDownloads,
                      p.automaticallyChecks));
    col.row({"Version", Icon::info, version_line(v), 120},
            neutral(ui, WidgetKind::CheckForUpdates, "Check now"));
    hy = col.close_card();

    col.heading(hy, "Privacy");
    col.row({"Your audio stays on this PC", Icon::shield,
             "Your audio is analysed on this PC and never uploaded. Kestrune goes online only to check for "
             "updates, "
             "with no account and no analytics.",
             0, Slot::success_fill});
    return col.close_card();
}

// Returns the card's top.
float about_card(Ui& ui, const SettingsView& v, float x, float cw, float hy) {
    ui::draw_caption(ui, {x + 16, hy, cw, 18}, "About");
    const float t = hy + 28;
    ui::draw_card(ui, {x, t, cw, 92}, 22);
    const Rgba& sh = slot(ui, Slot::shadow);
    const Rgba shadow = with_alpha(sh, std::min(sh.a * 0.3f, 1.0f));
    ui::record_shadow(ui, false, {x + 18, t + 24, 44, 44}, 10, 1, 4, shadow);
    ui.draw_list.emplace_back(
        ui::DrawCommand::Image{.opacity = 1, .x = x + 18, .y = t + 24, .w = 44, .h = 44});
    ui::record_label(ui, {x + 78, t + 22, 300, 24}, "Kestrune", kProductStyle, slot(ui, Slot::primary_text),
                     TextAlign::start);
    ui::record_label(ui, {x + 78, t + 48, 400, 20},
                     "Version " + std::string(v.version_text) + " \u00B7 \u00A9 The Kestrune developers",
                     kVersionStyle, slot(ui, Slot::secondary_text), TextAlign::start);
    struct Link {
        std::string_view label;
        std::uint8_t sub;
    };
    float right = x + cw - 20;
    // Links are placed right to left from 20 DIP inside the right edge, each 22 DIP left of the
    // previous, so the first in the list is rightmost. The sub numbers identify each link to its
    // click handler.
    for (const Link& l : {Link{"Report a false reading", 3}, Link{"Join the Kestrune Discord", 1},
                          Link{"Documentation", 2}}) {
        const float lx = right - ui.text_measure->text_width(l.label, kLinkStyle);
        ui::text_link(ui, lx, t + 46, WidgetId::with_sub(WidgetKind::LinkButton, l.sub), l.label, kLinkStyle);
        right = lx - 22;
    }
    return t;
}

}  // namespace

// ---- 7. The page -------------------------------------------------------------------------------

void settings_view(Ui& ui, const SettingsView& v, const RectF& page) {
    // The scroll area uses the content height stored on the previous frame, because this frame's
    // height is known only after every section is recorded.
    constexpr auto kArea = static_cast<std::uint8_t>(ui::ScrollArea::SettingsPage);
    float content = 0;
    if (const auto it = ui.scroll_states->find(kArea); it != ui.scroll_states->end())
        content = it->second.content_height;
    const float o = ui::scroll_area(ui, kArea, page, content);
    // The column is at most 880 DIP and keeps 36 DIP per side on narrower pages, centred. For
    // page.w 1200, cw is 880 and x is page.x + 160.
    const float cw = std::min(page.w - 72, 880.0f);
    const float x = page.x + page.w / 2 - cw / 2;
    const float top = page.y + 28 - o;
    ui::record_label(ui, {x + 4, top, cw, 46}, "Settings", kPageTitleStyle, slot(ui, Slot::primary_text),
                     TextAlign::start);

    Column col(ui, x, cw);
    float hy = general_sections(ui, col, v, top + 60);
    // The stored offset takes effect on a later frame. If it stays as set, the Delivery heading
    // lands 36 DIP below the page's top.
    if (v.scroll_to_delivery) (*ui.scroll_states)[kArea].offset = (hy - top) - 8;
    hy = delivery_section(ui, col, v.prefs.delivery, hy);
    hy = editor_section(ui, col, v, hy);
    hy = updates_and_privacy(ui, col, v, hy);
    const float a = about_card(ui, v, x, cw, hy);

    (*ui.scroll_states)[kArea].content_height = (a + 132) - top + 28;
    // The scroll bar is drawn after the content so it sits on top.
    ui::draw_scroll_bar(ui, kArea, page);
}

}  // namespace kestrune::views
