// The text measurer: metric tables against the layout rules, and its cache of answers.
#include "render/text_measurer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "render/text_layout.hpp"

namespace kestrune::render {
namespace {

// Tests for TextMeasurer, which answers text widths, line heights and layout metrics without
// drawing. It keeps each answer in a cache whose entries differ by text, packed style bits, wrap
// flag and, only when wrapping, width. measurer() makes a fresh measurer per test, so cache counts
// start empty. Answers are compared with the measurer's own simpler calls, with a second plain
// measurer, and with the renderer's create_text_layout, and must match exactly. lay_out_ahead
// hands a list of styles to another thread. The tests poll laid_out_ahead, then check that later
// answers are unchanged and that fonts are not loaded a second time.
ui::TextStyle style(float size, float spacing = 0) {
    ui::TextStyle s;
    s.size = size;
    s.letter_spacing = spacing;
    return s;
}

// EXPECT_TRUE records a failed creation without stopping, and the value is taken either way.
TextMeasurer measurer() {
    auto m = create_text_measurer();
    EXPECT_TRUE(m.ok());
    return std::move(m).value();
}

TEST(TextMeasurer, TrailingSpacesCountOnlyUnwrapped) {
    TextMeasurer m = measurer();
    const ui::TextStyle s = style(13);
    // text_width measures one unwrapped line and keeps trailing white space in the width.
    const float bare = m.text_width("Tempo", s);
    const float spaced = m.text_width("Tempo  ", s);
    EXPECT_GT(spaced, bare + 4) << "two spaces of 13 px Inter are about 6.5 DIPs";
    // Wrapped measurement drops the trailing spaces, so its width equals the bare word.
    const TextMetrics wrapped = m.measure_text_layout("Tempo  ", s, true, 200);
    EXPECT_FLOAT_EQ(wrapped.width, bare);
    EXPECT_EQ(wrapped.line_count, 1u);
    // At a wrap, the white space that ends a line does not count either.
    const TextMetrics two = m.measure_text_layout("Tempo     Key", s, true, bare + 8);
    EXPECT_EQ(two.line_count, 2u);
    EXPECT_FLOAT_EQ(two.width, std::max(bare, m.text_width("Key", s)));
}

TEST(TextMeasurer, LetterSpacingAddsOneSpacingPerCharacter) {
    TextMeasurer m = measurer();
    struct Case {
        const char* text;
        int characters;
    };
    // Counts are characters, not bytes: the leading three-byte sequence counts as one, giving 10.
    // Spaces count too, so Key of A has 8.
    const Case texts[] = {{"A", 1},
                          {"BPM", 3},
                          {"Key of A", 8},
                          {"\xE2\x88\x92"
                           "14.2 LUFS",
                           10}};
    for (const auto& t : texts) {
        for (float s : {0.5f, 2.0f, -0.5f}) {
            SCOPED_TRACE(std::string(t.text) + " spacing " + std::to_string(s));
            const float plain = m.text_width(t.text, style(13));
            // Each character adds one spacing, the last included, and negative spacing narrows the
            // line the same way. For example, BPM at spacing 2.0 measures plain + 6.
            EXPECT_NEAR(m.text_width(t.text, style(13, s)), plain + t.characters * s, 0.01);
            const TextMetrics wrapped = m.measure_text_layout(t.text, style(13, s), true, 500);
            EXPECT_NEAR(wrapped.width, plain + t.characters * s, 0.01);
        }
    }
    // A line fits when its spaced width does: exactly the spaced width keeps one line.
    const float spaced = m.text_width("Key of A", style(13, 2));
    // A width 0.01 above the spaced width keeps one line, while 1 below it forces a break.
    EXPECT_EQ(m.measure_text_layout("Key of A", style(13, 2), true, spaced + 0.01f).line_count, 1u);
    EXPECT_EQ(m.measure_text_layout("Key of A", style(13, 2), true, spaced - 1).line_count, 2u);
}

TEST(TextMeasurer, LinesHeightsAndBaselines) {
    TextMeasurer m = measurer();
    const ui::TextStyle s = style(13);
    const float line = m.line_height(s);
    // An unwrapped one-line layout is exactly one line height tall.
    EXPECT_EQ(line, m.measure_text_layout("Ag", s, false, 0).height);
    // At size 13 this is about 15.73, allowed to differ by 0.2.
    EXPECT_NEAR(line, 13 * 1.21, 0.2) << "Inter's ascent and descent";
    const std::string paragraph =
        "The loudness profile shows one short-term value per second, from the first second to the last.";
    struct Case {
        const char* why;
        std::string text;
        bool wrap;
        float width;
        std::uint32_t lines;
    };
    // Unwrapped text stays on one line however narrow the width; only newlines break it, and the
    // width of 0 is then ignored.
    const Case cases[] = {
        {"unwrapped, however long", paragraph, false, 50, 1},
        {"wide enough for all", paragraph, true, 2000, 1},
        {"hard line breaks", "one\ntwo\nthree", false, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const TextMetrics got = m.measure_text_layout(c.text, s, c.wrap, c.width);
        EXPECT_EQ(got.line_count, c.lines);
        EXPECT_NEAR(got.height, c.lines * line, 0.01);
    }
    // A word longer than the width breaks inside it.
    const TextMetrics word = m.measure_text_layout("Loudnessrange", s, true, 30);
    EXPECT_GE(word.line_count, 3u);
    EXPECT_LE(word.width, 30.0f);

    // Narrower widths never give fewer lines, and every line fits its width.
    std::uint32_t last = 0;
    // Widths shrink step by step, so the line count may only grow, and every width still forces
    // more than one line.
    for (float width : {400.0f, 300.0f, 200.0f, 120.0f, 80.0f}) {
        SCOPED_TRACE(width);
        const TextMetrics got = m.measure_text_layout(paragraph, s, true, width);
        EXPECT_GE(got.line_count, last);
        EXPECT_GT(got.line_count, 1u);
        EXPECT_LE(got.width, width);
        EXPECT_NEAR(got.height, got.line_count * line, 0.01);
        EXPECT_FLOAT_EQ(got.baseline, m.measure_text_layout("Ag", s, false, 0).baseline)
            << "the first line's baseline does not move with more lines";
        last = got.line_count;
    }
    const TextMetrics ag = m.measure_text_layout("Ag", s, false, 0);
    // The first baseline lies inside the first line, below 70 percent of its height.
    EXPECT_GT(ag.baseline, 0.7f * line);
    EXPECT_LT(ag.baseline, line);
    // Empty text keeps one line of full height, so an empty label still takes vertical space.
    const TextMetrics empty = m.measure_text_layout("", s, false, 0);
    EXPECT_EQ(empty.width, 0.0f);
    EXPECT_EQ(empty.height, line);
    EXPECT_EQ(empty.line_count, 1u);
}

TEST(TextMeasurer, AgreesWithTheRenderersLayout) {
    TextMeasurer m = measurer();
    auto factory = TextFactory::create();
    ASSERT_TRUE(factory.ok());
    const ui::TextStyle s = style(15, 0.5f);
    for (const char* text : {"Camelot 8A", "Short-term maximum", "\xE2\x88\x92\xE2\x88\x9E"}) {
        SCOPED_TRACE(text);
        auto drawn = create_text_layout(
            **factory, text, s, 400, 40,
            TextLayoutFlags{.align = ui::TextAlign::centre, .valign = ui::VerticalAlign::middle});
        ASSERT_TRUE(drawn.ok());
        // The floats must be equal, not near. text_width matches the renderer's width that
        // includes trailing white space, not the trimmed width.
        EXPECT_EQ(m.text_width(text, s), drawn->metrics().width_including_trailing_whitespace);
        EXPECT_EQ(m.line_height(s), drawn->metrics().height);
    }
}

TEST(TextMeasurer, UnusableStylesMeasureZeroAndAreKept) {
    TextMeasurer m = measurer();
    // Value-initialised TextMetrics, with every field zero.
    const TextMetrics zero{};
    EXPECT_EQ(m.measure_text_layout("Hello", style(0), false, 0), zero);
    EXPECT_EQ(m.measure_text_layout("Hello", style(-12), true, 100), zero);
    // Failed measurements are cached too: the two unusable calls leave two entries.
    EXPECT_EQ(m.cached_answers(), 2u);
}

TEST(TextMeasurer, CacheKeys) {
    struct Case {
        const char* why;
        ui::TextStyle a, b;
        bool wrap_a, wrap_b;
        float width_a, width_b;
        std::size_t entries;
    };
    // Each case measures the same text twice. entries is 1 when both calls share a cache key and 2
    // when they differ.
    const Case cases[] = {
        {"spacings 0 and 0.05 both pack to 64", style(13, 0), style(13, 0.05f), false, false, 0, 0, 1},
        {"spacings 0 and 0.1 pack apart", style(13, 0), style(13, 0.1f), false, false, 0, 0, 2},
        {"the width counts only when wrapping", style(13), style(13), false, false, 100, 200, 1},
        {"two wrap widths", style(13), style(13), true, true, 100, 200, 2},
        {"wrapped and unwrapped", style(13), style(13), false, true, 100, 100, 2},
        {"sizes a hundredth apart", style(13), style(13.01f), false, false, 0, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh measurer per case keeps the entry count to this case's two calls.
        TextMeasurer m = measurer();
        m.measure_text_layout("Loudness", c.a, c.wrap_a, c.width_a);
        m.measure_text_layout("Loudness", c.b, c.wrap_b, c.width_b);
        EXPECT_EQ(m.cached_answers(), c.entries);
    }
    TextMeasurer m = measurer();
    ui::TextStyle bold = style(13);
    bold.weight = 3;
    ui::TextStyle tab = style(13);
    tab.tabular = true;
    EXPECT_NE(measure_style_bits(style(13)), measure_style_bits(bold));
    EXPECT_NE(measure_style_bits(style(13)), measure_style_bits(tab));
    // For 13 regular, the size in hundredths is shifted by 24, weight 400 by 12, and the spacing
    // field is 64 for zero spacing. The first case shows 0.05 packs to the same field, so spacings
    // that close share answers, and 13.01 differs because it keys as 1301.
    EXPECT_EQ(measure_style_bits(style(13)), (std::uint64_t{1300} << 24) + (400u << 12) + 64u);
}

TEST(TextMeasurer, ManyAnswersEmptyTheCacheAtOnce) {
    TextMeasurer m = measurer();
    const ui::TextStyle s = style(11);
    // Each of the 40001 distinct texts misses and stores one answer.
    for (int i = 0; i < 40001; ++i) m.measure_text_layout(std::to_string(i), s, false, 0);
    EXPECT_EQ(m.cached_answers(), 40001u);
    m.measure_text_layout("0", s, false, 0);
    EXPECT_EQ(m.cached_answers(), 40001u) << "a hit stores nothing";
    // A miss once 40001 entries are held clears the whole cache before storing, leaving only its
    // own answer rather than evicting one old entry.
    m.measure_text_layout("the 40,002nd", s, false, 0);
    EXPECT_EQ(m.cached_answers(), 1u);
    // The measurer still gives a usable width after the clear.
    EXPECT_GT(m.text_width("the 40,002nd", s), 0.0f);
}

// Styles laid out ahead are laid out on another thread, and the measurer's own thread then loads
// none of their fonts; a style not among them it still lays out itself. The answers do not change.
TEST(TextMeasurer, StylesLaidOutAheadAreNotLaidOutFirstHere) {
    ui::TextStyle bold_tabular = style(12);
    bold_tabular.weight = 3;
    bold_tabular.tabular = true;
    ui::TextStyle mono = style(11);
    mono.family = ui::FontFamily::mono;
    const std::vector<ui::TextStyle> ahead = {style(13), style(22, -0.3f), bold_tabular, mono};
    const ui::TextStyle other = style(17);

    TextMeasurer plain = measurer();
    TextMeasurer m = measurer();
    std::atomic<bool> ran_elsewhere = false;
    const std::thread::id here = std::this_thread::get_id();
    // The callback records whether it ran on a thread other than the test's. The flag is atomic
    // because the test thread reads it after polling.
    m.lay_out_ahead(ahead, [&] { ran_elsewhere = std::this_thread::get_id() != here; });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 2 ms with a 60-second cap, so a stalled worker fails the assertion instead of
    // hanging the test.
    while (!m.laid_out_ahead() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(m.laid_out_ahead());
    EXPECT_TRUE(ran_elsewhere);

    // Answers for every style laid out ahead, both unwrapped and wrapped at 90, must equal those
    // of a measurer that laid the style out itself.
    for (const ui::TextStyle& s : ahead) {
        SCOPED_TRACE(s.size);
        EXPECT_EQ(m.measure_text_layout("A\u266D minor \u00B7 \u2212\u221E", s, false, 0),
                  plain.measure_text_layout("A\u266D minor \u00B7 \u2212\u221E", s, false, 0));
        EXPECT_EQ(m.measure_text_layout("Night Drive (Extended Mix)", s, true, 90),
                  plain.measure_text_layout("Night Drive (Extended Mix)", s, true, 90));
    }
    // No style in the ahead list needed its fonts loaded on this thread.
    EXPECT_EQ(m.styles_first_laid_out_here(), 0u);
    // Size 17 is not in the list, so measuring it raises the count to one.
    EXPECT_FLOAT_EQ(m.text_width("Key", other), plain.text_width("Key", other));
    EXPECT_EQ(m.styles_first_laid_out_here(), 1u) << "a style not laid out ahead is laid out here";
}

// Once the styles laid out ahead are ready, their factory takes over every style and the measurer's
// own is let go: one font map is kept. A style met before the hand-over, or while the other thread
// worked, was laid out there too, so its fonts are not loaded here again; the answers do not change.
TEST(TextMeasurer, OneFactoryIsKeptOnceTheStylesLaidOutAheadAreReady) {
    ui::TextStyle mono = style(11);
    mono.family = ui::FontFamily::mono;
    const std::vector<ui::TextStyle> ahead = {style(13), mono};
    ui::TextStyle before = style(19);
    before.weight = 2;
    const ui::TextStyle meanwhile = style(27, 0.4f);

    TextMeasurer plain = measurer();
    TextMeasurer m = measurer();
    // Measured before lay_out_ahead is called, so this style is first laid out on the measurer's
    // own thread.
    EXPECT_FLOAT_EQ(m.text_width("Title", before), plain.text_width("Title", before));
    m.lay_out_ahead(ahead);
    // Measured after lay_out_ahead is called but before the ahead work is known to be ready.
    EXPECT_FLOAT_EQ(m.text_width("Artist", meanwhile), plain.text_width("Artist", meanwhile));
    const std::size_t here = m.styles_first_laid_out_here();
    // Both the style met before and the one met meanwhile count as first laid out here.
    EXPECT_EQ(here, 2u);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!m.laid_out_ahead() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(m.laid_out_ahead());

    struct Case {
        const char* text;
        ui::TextStyle style;
    };
    const Case cases[] = {{"Night Drive (Extended Mix)", before}, {"B\u266D major \u00B7 124.0", meanwhile},
                          {"\u22128.4 LUFS", ahead[0]},         {"00:03:41", mono},
                          {"Title", before},                     {"Artist", meanwhile}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each text must match the plain measurer both unwrapped and wrapped at 60, including
        // styles never in the ahead list.
        EXPECT_EQ(m.measure_text_layout(c.text, c.style, false, 0), plain.measure_text_layout(c.text, c.style, false, 0));
        EXPECT_EQ(m.measure_text_layout(c.text, c.style, true, 60), plain.measure_text_layout(c.text, c.style, true, 60));
        // After the hand-over only one factory is held, whichever style is asked for.
        EXPECT_EQ(m.text_factories(), 1u) << "the factory made ahead took over; the measurer's own was let go";
    }
    EXPECT_EQ(m.styles_first_laid_out_here(), here) << "every style met was laid out ahead too";
}

}  // namespace
}  // namespace kestrune::render

namespace kestrune::render {
namespace {

// A text of megabytes (a list entry's path) is shaped only as far as a screen can show it: the
// layout of the whole took the UI thread minutes. A line wider than any screen measures as the
// longest one, and a line cut with an ellipsis shows what it showed.
TEST(TextMeasurer, ATextOfMegabytesIsShapedOnlyAsFarAsItShows) {
    TextMeasurer m = measurer();
    const ui::TextStyle s = style(13);
    // 4 << 20 gives 4,194,304 n characters, followed by .wav.
    const std::string huge = std::string(std::size_t{4} << 20, 'n') + ".wav";
    const std::string screenful(ui::kMaxLaidOutCharacters, 'n');
    // The huge text measures exactly as the capped run, so only the first kMaxLaidOutCharacters
    // characters are shaped and the .wav tail never reaches the width.
    EXPECT_EQ(m.text_width(huge, s), m.text_width(screenful, s));
    EXPECT_GT(m.text_width(screenful, s), 8000.0f) << "wider than any screen";
    // Wrapped at 300, the line count also comes from the capped text alone.
    EXPECT_EQ(m.measure_text_layout(huge, s, true, 300).line_count,
              m.measure_text_layout(screenful, s, true, 300).line_count);

    auto factory = TextFactory::create();
    ASSERT_TRUE(factory.ok());
    const TextLayoutFlags cut{.ellipsis = true};
    // With an ellipsis in a 200 by 20 box, the cut line is the same width whether the source holds
    // 600 characters or megabytes.
    const auto whole = create_text_layout(*factory.value(), std::string(600, 'n'), s, 200, 20, cut);
    const auto capped = create_text_layout(*factory.value(), huge, s, 200, 20, cut);
    ASSERT_TRUE(whole.ok() && capped.ok());
    EXPECT_EQ(capped->metrics().width, whole->metrics().width);
    EXPECT_LE(capped->metrics().width, 200.0f);
}

}  // namespace
}  // namespace kestrune::render
