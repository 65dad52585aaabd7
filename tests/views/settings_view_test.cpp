/*
 * Tests the settings page and its label and formatting helpers. The helpers are called directly
 * with values around their matching rules. Page tests draw a Page, which holds a Frame, scroll
 * states, prefs and a stem-splitter status, and exposes them to settings_view through a
 * SettingsView. The page is usually drawn into a 6000-tall rect so every row is recorded. Results
 * are read back through hit regions by WidgetKind and sub, texts by prefix, and rect and line
 * geometry. Several tests edit prefs or stems after the Page is built and before draw, relying on
 * the view seeing those edits.
 */
#include "views/settings_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/cache.hpp"
#include "views/views_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;
using ui::DrawCommand;
using ui::WidgetId;
using ui::WidgetKind;

const std::string kMinus = "\xE2\x88\x92";
constexpr std::int64_t kNow = 134'000'000'000'000'000;  // a moment in 2025, in ticks
const ui::RectF kTallPage{0, 0, 1000, 6000};            // everything inside the viewport

struct Page {
    Frame f;
    ui::ScrollStates scrolls;
    Prefs prefs;
    StemSplitterStatus stems = StemsNotChecked{};
    // Members initialise in declaration order, so prefs and stems must stay declared before view.
    SettingsView view{.prefs = prefs,
                      .stem_splitter = stems,
                      .version_text = "1.4.0",
                      .build_text = "812",
                      .channel = "beta",
                      .now_ticks = kNow};
    // The scroll states must be attached before drawing, because the page records its content
    // height and scroll offset there.
    Page() { f.ui.scroll_states = &scrolls; }
    void draw(const ui::RectF& page = kTallPage) { settings_view(f.ui, view, page); }

    const ui::HitRegion* region(WidgetId id) const { return f.region(id); }
    // Subs come back in recording order, which is the page's top-to-bottom order.
    std::vector<std::uint8_t> subs_of(WidgetKind kind) const {
        std::vector<std::uint8_t> out;
        for (const auto& r : f.ui.hit_regions)
            if (r.id.is(kind)) out.push_back(r.id.sub);
        return out;
    }
    // The first text starting with `start`.
    const DrawCommand::Text* text_starting(std::string_view start) const {
        for (const auto* t : f.texts())
            if (t->text.starts_with(start)) return t;
        return nullptr;
    }
};

// A stored value gets its built-in label only on an exact match and reads Custom otherwise. Bit
// depths match in any order. An empty list reads Any only when float is allowed. A -15 to -13
// loudness window reads as its midpoint, 14, with a half-width of 1. A lone minimum has its own
// label, while a lone maximum or a capped minimum is Custom.
TEST(SettingsLabels, ChoicesMatchExactlyOrReadCustom) {
    struct Case {
        const char* name;
        std::string_view got;
        std::string want;
    };
    DeliverySpec s = default_delivery_spec();
    // Copies the default spec and applies one change, so each case differs from the default only
    // in the fields it names.
    const auto with = [&](auto change) {
        DeliverySpec d = s;
        change(d);
        return d;
    };
    const DeliverySpec swapped = with([](DeliverySpec& d) { d.bitDepths = {24, 16}; });
    const DeliverySpec only24_float = with([](DeliverySpec& d) {
        d.bitDepths = {24};
        d.floatAllowed = true;
    });
    const DeliverySpec any = with([](DeliverySpec& d) {
        d.bitDepths = {};
        d.floatAllowed = true;
    });
    const DeliverySpec none_integer = with([](DeliverySpec& d) { d.bitDepths = {}; });
    const DeliverySpec club = with([](DeliverySpec& d) { d.minLoudness = -10; });
    const DeliverySpec club_capped = with([](DeliverySpec& d) {
        d.minLoudness = -10;
        d.maxLoudness = -8;
    });
    const DeliverySpec lone_max = with([](DeliverySpec& d) { d.maxLoudness = -13; });
    const DeliverySpec streaming = with([](DeliverySpec& d) {
        d.minLoudness = -15;
        d.maxLoudness = -13;
    });
    const Case cases[] = {
        {"built-in true peak", number_choice_label(TRUE_PEAK_CHOICES, -1.0), kMinus + "1.0 dBTP"},
        {"a true peak from a hand-edited file", number_choice_label(TRUE_PEAK_CHOICES, -0.3), "Custom"},
        {"NaN never matches", number_choice_label(TRUE_PEAK_CHOICES, std::nan("")), "Custom"},
        {"no sample-rate limit", number_choice_label(SAMPLE_RATE_CHOICES, std::nullopt), "Any"},
        {"48 kHz", number_choice_label(SAMPLE_RATE_CHOICES, 48000.0), "48 kHz or higher"},
        {"trailing silence off", number_choice_label(TRAILING_SILENCE_CHOICES, std::nullopt), "Not checked"},
        {"depths in any order", bit_depth_label(swapped), "16 or 24-bit"},
        {"24-bit with float", bit_depth_label(only24_float), "Custom"},
        {"no depths with float", bit_depth_label(any), "Any"},
        {"no depths without float", bit_depth_label(none_integer), "Custom"},
        {"no loudness limits", loudness_label(s), "Not judged"},
        {"a listed window", loudness_label(streaming), kMinus + "14 LUFS \xC2\xB1 1"},
        {"a lone minimum of -10", loudness_label(club), kMinus + "10 LUFS or louder"},
        {"-10 with a maximum", loudness_label(club_capped), "Custom"},
        {"a lone maximum", loudness_label(lone_max), "Custom"},
        {"appearance follows the desktop", appearance_label(Appearance::system), "Match System"},
        {"tempo range", tempo_range_label(TempoRangeSetting::r100to200), "100 \xE2\x80\x93 200 BPM"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Under 60 s, including moments in the future, reads just now, and 60 to 119 s is a minute. From
// 120 s minutes are counted, 90 minutes reads an hour, 25 hours is yesterday and 49 hours is 2
// days.
TEST(SettingsLabels, RelativeTimeOfTheLastCheck) {
    struct Case {
        double seconds_ago;
        const char* want;
    };
    const Case cases[] = {
        {-30, "just now"},         {59, "just now"},          {60, "a minute ago"},
        {119, "a minute ago"},     {120, "2 minutes ago"},    {59 * 60, "59 minutes ago"},
        {90 * 60, "an hour ago"},  {5 * 3600, "5 hours ago"}, {25 * 3600, "yesterday"},
        {49 * 3600, "2 days ago"},
    };
    for (const auto& c : cases) {
        // Seconds are turned into ticks with kTicksPerSecond and subtracted from kNow.
        const auto ago = static_cast<std::int64_t>(c.seconds_ago * kTicksPerSecond);
        EXPECT_EQ(format_relative_time(kNow - ago, kNow), c.want) << c.seconds_ago;
    }
    EXPECT_EQ(ticks_of(std::chrono::system_clock::time_point{}), kUnixEpochTicks);
    EXPECT_EQ(format_relative_time(std::numeric_limits<std::int64_t>::min(), kNow).back(), 'o')
        << "a wild stored moment saturates to many days, it does not overflow";
}

// No figures yet reads Measuring, and zero entries reads None yet; neither offers the clear
// button. One entry uses the singular file, and 12345 is grouped as 12,345. The button appears
// only with at least one entry.
TEST(SettingsPage, CacheLineAndItsButton) {
    struct Case {
        const char* name;
        std::optional<CacheFigures> cache;
        std::string status;
        bool clearable;
    };
    const Case cases[] = {
        {"not measured yet", std::nullopt, "Measuring\xE2\x80\xA6. Readings", false},
        {"empty", CacheFigures{0, 0}, "None yet. Readings", false},
        {"one entry", CacheFigures{1, 512}, "1 file \xC2\xB7 512 bytes. Readings", true},
        {"many", CacheFigures{12345, 512}, "12,345 files \xC2\xB7 ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        p.view.cache = c.cache;
        p.draw();
        EXPECT_NE(p.text_starting(c.status), nullptr);
        EXPECT_EQ(p.region(WidgetId::of(WidgetKind::ClearCachedReadings)) != nullptr, c.clearable);
    }
    // Thousands are grouped with commas, and a count under 1000 gets none.
    EXPECT_EQ(grouped_count(999), "999");
    EXPECT_EQ(grouped_count(1234567), "1,234,567");
}

// Dropdown sub 2 is recorded before sub 1, so subs name the setting, not its place on the page.
TEST(SettingsPage, SwitchesAndDropdownsInPageOrder) {
    Page p;
    p.draw();
    EXPECT_EQ(p.subs_of(WidgetKind::SettingsToggle), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(p.subs_of(WidgetKind::SettingsDropdown),
              (std::vector<std::uint8_t>{0, 2, 1, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(p.f.has_text("Match System"));

    Page off;
    off.prefs.automaticallyChecks = false;
    off.draw();
    EXPECT_EQ(off.subs_of(WidgetKind::SettingsToggle), (std::vector<std::uint8_t>{0, 1, 2, 3, 4}))
        << "background downloads cannot be switched while checks are off";
}

// The default spec shows its own name and offers no restore button. With the name changed and a
// maximum true peak of -0.3, which is not among the choices, the restore button appears and the
// true-peak dropdown reads Custom.
TEST(SettingsPage, DeliveryTargetNameAndRestoreButton) {
    Page builtin;
    builtin.draw();
    EXPECT_NE(builtin.text_starting("Streaming master. Every file"), nullptr);
    EXPECT_EQ(builtin.region(WidgetId::of(WidgetKind::RestoreStreamingMaster)), nullptr);

    Page custom;
    custom.prefs.delivery.maxTruePeak = -0.3;
    custom.prefs.delivery.name = "Custom spec";
    custom.draw();
    EXPECT_NE(custom.text_starting("Custom spec. Every file"), nullptr);
    EXPECT_NE(custom.region(WidgetId::of(WidgetKind::RestoreStreamingMaster)), nullptr);
    EXPECT_TRUE(custom.f.has_text("Custom")) << "the true-peak button";
}

// For each combination of Editor flags and splitter status, the test checks the commands the
// Editor section records, in order, and a description that must show. It also checks whether a
// partly filled 4-DIP progress bar is drawn; only an install with a known fraction has one, and
// 0.426 reads 43%.
TEST(SettingsPage, EditorRowsFollowTheFlagsAndTheSplitter) {
    struct Case {
        const char* name;
        bool present, can_build;
        StemSplitterStatus stems;
        std::vector<std::uint8_t> commands;  // command kinds the section records, in order
        std::string description;             // a description that must show
        bool bar;
    };
    const auto k = [](WidgetKind w) { return static_cast<std::uint8_t>(w); };
    const Case cases[] = {
        {"neither",
         false,
         false,
         StemsNotChecked{},
         {k(WidgetKind::CheckForUpdates)},
         "Reads a channel",
         false},
        {"a development build before its Editor is built",
         false,
         true,
         StemsNotChecked{},
         {k(WidgetKind::BuildEditor)},
         "Reads a channel",
         false},
        {"present, splitter not asked yet",
         true,
         false,
         StemsNotChecked{},
         {k(WidgetKind::OpenEditor), k(WidgetKind::PlayTestSong)},
         "Splits songs into vocals, drums, bass and the rest "
         "on this PC, for the Editor\xE2\x80\x99s Stems page. Looking for it",
         false},
        {"present in a development build, splitter missing",
         true,
         true,
         StemsMissing{},
         {k(WidgetKind::OpenEditor), k(WidgetKind::PlayTestSong), k(WidgetKind::BuildEditor),
          k(WidgetKind::DownloadStemSplitter)},
         "Splits songs into vocals, drums, bass and the rest on this PC, for the Editor\xE2\x80\x99s Stems "
         "page. It "
         "needs a one-time download: the Demucs",
         false},
        {"installing",
         true,
         false,
         StemsInstalling{"Fetching the model", 0.426f},
         {k(WidgetKind::OpenEditor), k(WidgetKind::PlayTestSong), k(WidgetKind::CancelStemSplitter)},
         "Fetching the model\xE2\x80\xA6 43% Every file",
         true},
        {"installing, size unknown",
         true,
         false,
         StemsInstalling{"Unpacking", std::nullopt},
         {k(WidgetKind::OpenEditor), k(WidgetKind::PlayTestSong), k(WidgetKind::CancelStemSplitter)},
         "Unpacking\xE2\x80\xA6 Every file",
         false},
        {"failed",
         true,
         false,
         StemsFailed{"The download was cut off"},
         {k(WidgetKind::OpenEditor), k(WidgetKind::PlayTestSong), k(WidgetKind::DownloadStemSplitter)},
         "The download was cut off. Splits songs",
         false},
        {"ready",
         true,
         false,
         StemsReady{"htdemucs"},
         {k(WidgetKind::OpenEditor), k(WidgetKind::PlayTestSong), k(WidgetKind::RemoveStemSplitter)},
         "It\xE2\x80\x99s on this PC (htdemucs).",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        p.view.editor_present = c.present;
        p.view.can_build_editor = c.can_build;
        p.stems = c.stems;
        p.draw();
        // Check now, the Version row's button, is the last CheckForUpdates of the page.
        std::vector<std::uint8_t> editor;
        for (const auto& r : p.f.ui.hit_regions)
            if ((r.id.kind >= 25 && r.id.kind <= 30) || r.id.kind == 15) editor.push_back(r.id.kind);
        ASSERT_FALSE(editor.empty());
        EXPECT_EQ(editor.back(), 15);
        editor.pop_back();
        EXPECT_EQ(editor, c.commands);
        EXPECT_NE(p.text_starting(c.description), nullptr);
        bool bar = false;
        // Requiring a width strictly between 0 and 184 counts only a partly filled bar.
        for (const auto* r : p.f.all<DrawCommand::Rect>()) bar |= r->h == 4 && r->w > 0 && r->w < 184;
        EXPECT_EQ(bar, c.bar);
    }
}

TEST(SettingsPage, ABuildWithoutUpdatesSaysSoInItsUpdateSection) {
    const auto count = [](const Page& p, WidgetKind kind) {
        return std::count_if(p.f.ui.hit_regions.begin(), p.f.ui.hit_regions.end(),
                             [&](const ui::HitRegion& r) { return r.id.is(kind); });
    };
    Page with;
    with.draw();
    Page without;
    without.view.updates_configured = false;
    without.draw();
    // "Check now", the Editor's "Check for updates" and the two switches go; the version stays, with
    // what the build does instead.
    EXPECT_EQ(count(with, WidgetKind::CheckForUpdates), 2);
    EXPECT_EQ(count(without, WidgetKind::CheckForUpdates), 0);
    EXPECT_NE(without.text_starting("Reads a channel"), nullptr);
    EXPECT_EQ(count(without, WidgetKind::SettingsToggle), count(with, WidgetKind::SettingsToggle) - 2);
    EXPECT_NE(without.text_starting("1.4.0 (812). This build doesn\u2019t update itself"), nullptr);
    EXPECT_EQ(without.text_starting("Looks for a new build"), nullptr);
    EXPECT_EQ(without.text_starting("1.4.0 (812) \xC2\xB7"), nullptr);
    EXPECT_NE(without.text_starting("Your audio is analysed on this PC and never uploaded. This build of Kestrune "
                                    "never goes online."),
              nullptr);
}

// The channel string selects the version line's wording: beta gives Open Beta and dev gives Dev
// Beta. The Last checked part appears only when last_check_ticks is set, and 90 minutes ago reads
// an hour ago, as in the relative-time cases.
TEST(SettingsPage, VersionLineNamesTheChannelAndTheLastCheck) {
    Page first;
    first.draw();
    EXPECT_NE(first.text_starting("1.4.0 (812) \xC2\xB7 Open Beta."), nullptr);
    EXPECT_EQ(first.text_starting("1.4.0 (812) \xC2\xB7 Open Beta. Last"), nullptr);

    Page later;
    later.view.channel = "dev";
    later.view.last_check_ticks = kNow - std::int64_t{90} * 60 * kTicksPerSecond;
    later.draw();
    EXPECT_NE(later.text_starting("1.4.0 (812) \xC2\xB7 Dev Beta. Last checked an hour ago."), nullptr);
}

TEST(SettingsPage, RowsCardsAndHover) {
    Page p;
    p.draw();
    // "Lowest sample rate" has no description: 68 DIP high, its title 11.5 DIP above the middle.
    const auto* title = p.f.text("Lowest sample rate");
    ASSERT_NE(title, nullptr);
    const auto* dropdown = p.region(WidgetId::with_sub(WidgetKind::SettingsDropdown, 3));
    ASSERT_NE(dropdown, nullptr);
    // Taking the dropdown's middle as 16 below its top.
    const float middle = dropdown->rect.y + 16;
    EXPECT_FLOAT_EQ(title->y, middle - 11.5f);
    EXPECT_FLOAT_EQ(title->x, 60 + 18) << "rows without an icon start 18 DIP in";

    // Every card is recorded before the texts of its rows, and the first row has no separator.
    const auto& list = p.f.ui.draw_list;
    std::size_t first_title = 0, first_card_fill = list.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (const auto* t = std::get_if<DrawCommand::Text>(&list[i].value); t && t->text == "Tempo range")
            first_title = i;
        if (const auto* r = std::get_if<DrawCommand::Rect>(&list[i].value);
            r && r->fill && *r->fill == p.f.slot(11) && first_card_fill == list.size())
            first_card_fill = i;
    }
    EXPECT_LT(first_card_fill, first_title);
    bool above_first = false, above_second = false;
    for (const auto* l : p.f.all<DrawCommand::Line>()) {
        // 28 + 60 + 28 = 116 would be the top of the first row, which gets no separator.
        above_first |= l->y1 == 28 + 60 + 28;  // the Analysis card's only row
        // A 68-tall row centred on the middle starts 34 above it; its separator spans the 880-wide
        // column less 18 on each side.
        above_second |= l->y1 == middle - 34 && l->x1 == 60 + 18 && l->x2 == 60 + 880 - 18;
    }
    EXPECT_FALSE(above_first);
    EXPECT_TRUE(above_second);

    // A pointer over a row (here over its control) fades its highlight in.
    Page hover;
    hover.f.ui.pointer = {true, dropdown->rect.x + 10, middle};
    hover.draw();
    hover.f.end();
    hover.f.begin(10.3);
    hover.draw();
    bool lit = false;
    for (const auto* r : hover.f.all<DrawCommand::Rect>())
        lit |= r->radius == 17 && r->y == middle - 34 + 5 && r->h == 68 - 10;
    EXPECT_TRUE(lit);
}

// In a 600-tall page the content is taller than the viewport and is recorded in scroll state 3.
// The -28 and +28 cancel, so the expected height is about->y + 110, the About card's bottom.
TEST(SettingsPage, ContentHeightAndScrollToDelivery) {
    Page p;
    p.draw({0, 0, 1000, 600});
    const float recorded = p.scrolls[3].content_height;
    EXPECT_GT(recorded, 600);
    // The About card closes the page: 132 DIP below its top and 28 above the title.
    const auto* about = p.f.text("Kestrune");
    ASSERT_NE(about, nullptr);
    EXPECT_FLOAT_EQ(recorded, (about->y - 22 + 132) - 28 + 28);

    Page jump;
    jump.view.scroll_to_delivery = true;
    jump.draw({0, 0, 1000, 600});
    const auto* heading = jump.f.text("Delivery");
    ASSERT_NE(heading, nullptr);
    // Jumping to Delivery sets the offset 8 DIP above the point 28 above its heading.
    EXPECT_FLOAT_EQ(jump.scrolls[3].offset, (heading->y - 28) - 8);
}

TEST(SettingsPage, AboutLinksFromTheRight) {
    Page p;
    p.draw();
    const auto* report = p.region(WidgetId::with_sub(WidgetKind::LinkButton, 3));
    const auto* join = p.region(WidgetId::with_sub(WidgetKind::LinkButton, 1));
    const auto* docs = p.region(WidgetId::with_sub(WidgetKind::LinkButton, 2));
    ASSERT_TRUE(report && join && docs);
    // Column: 880 wide from 60; links at 12 DIP are 6 DIP a character here, and a link's region
    // reaches 2 DIP beyond its text.
    EXPECT_FLOAT_EQ(report->rect.x + 2, 60 + 880 - 20 - 22 * 6);
    // Join sits 22 DIP further left: 786 - 22 - 150 = 614.
    EXPECT_FLOAT_EQ(join->rect.x, report->rect.x - 22 - 25 * 6);
    // 614 - 22 - 78 = 514.
    EXPECT_FLOAT_EQ(docs->rect.x, join->rect.x - 22 - 13 * 6);
}

}  // namespace
}  // namespace kestrune::views
