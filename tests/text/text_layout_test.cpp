// Fonts and text layouts: the carried faces, the font-description keys and how a layout is placed
// in its box, checked against what is actually drawn.
#include "render/text_layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "canvas.hpp"
#include "render/text_fonts.hpp"

namespace kestrune::render {
namespace {

using testing_canvas::Canvas;

// Tests for font choice, font-description keys and the placement of laid-out text. Each test
// builds its own TextFactory with factory() and its styles with style(). The font checks ask the
// factory which family a style resolves to, and check what text_format_key packs from size and
// weight. The layout checks call create_text_layout with a box size and optional flags. They then
// compare its metrics, overhang flag and ink box with each other and with the pixels a test Canvas
// records after draw. Since each test has a fresh factory, its format count reflects only that
// test's layouts.
ui::TextStyle style(float size, std::uint8_t weight = 0, ui::FontFamily family = ui::FontFamily::text) {
    ui::TextStyle s;
    s.size = size;
    s.weight = weight;
    s.family = family;
    return s;
}

// EXPECT_TRUE records a failed creation without stopping the test, and the value is taken either
// way, so a failure shows here first.
std::unique_ptr<TextFactory> factory() {
    auto f = TextFactory::create();
    EXPECT_TRUE(f.ok());
    return std::move(f).value();
}

TEST(TextFonts, TheCarriedFacesAreUsed) {
    // Every entry of kBundledFontFiles must have registered; a smaller count means a carried face
    // did not load.
    EXPECT_EQ(bundled_fonts_registered(), static_cast<int>(std::size(kBundledFontFiles)));
    const auto f = factory();
    EXPECT_TRUE(f->has_inter());
    EXPECT_EQ(f->mono_family(), "JetBrains Mono");
    // choose_font_family returns the first name when the config knows it and falls back to the
    // second otherwise, as the unknown face shows.
    EXPECT_EQ(choose_font_family(font_config(), "No Such Face", "Inter"), "Inter");
    EXPECT_EQ(choose_font_family(font_config(), "Inter Display", "Inter"), "Inter Display");

    // The optical size follows the size between 14 and 32; each size takes the nearer cut.
    struct Case {
        float size;
        ui::FontFamily family;
        const char* want;
    };
    // The switch point is the midpoint of 14 and 32, which is 23. So 22.9 keeps the text cut and
    // 23 takes the display cut. Icons at 13 resolve to the text family, and the mono family keeps
    // its own face at 40, where text would have switched.
    const Case cases[] = {
        {8, ui::FontFamily::text, "Inter"},           {20, ui::FontFamily::text, "Inter"},
        {22.9f, ui::FontFamily::text, "Inter"},       {23, ui::FontFamily::text, "Inter Display"},
        {40, ui::FontFamily::text, "Inter Display"},  {13, ui::FontFamily::icons, "Inter"},
        {40, ui::FontFamily::mono, "JetBrains Mono"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Weight 0 is passed so that only size and family decide the family.
        EXPECT_EQ(f->family_for(style(c.size, 0, c.family)), c.want);
    }
}

TEST(TextFonts, FormatKeys) {
    struct Case {
        const char* why;
        ui::TextStyle style;
        TextFormatKey want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Size is keyed in hundredths (13 becomes 1300) and weight steps map to font weights (0 to
    // 400, 3 to 700). Negative and NaN sizes clamp to 0, and 1e30 saturates at the largest 32-bit
    // value instead of overflowing.
    const Case cases[] = {
        {"regular", style(13), {ui::FontFamily::text, 1300, 400}},
        {"bold", style(13, 3), {ui::FontFamily::text, 1300, 700}},
        {"icons ignore the weight", style(16, 3, ui::FontFamily::icons), {ui::FontFamily::icons, 1600, 400}},
        {"negative size", style(-4), {ui::FontFamily::text, 0, 400}},
        {"NaN size", style(nan), {ui::FontFamily::text, 0, 400}},
        {"beyond the range", style(1e30f), {ui::FontFamily::text, 4294967295u, 400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(text_format_key(c.style), c.want);
    }

    // Letter spacing and tabular figures share the font description of their size and weight.
    auto f = factory();
    ui::TextStyle a = style(13), b = style(13);
    b.letter_spacing = 2;
    b.tabular = true;
    ASSERT_TRUE(create_text_layout(*f, "x", a, 100, 100, std::nullopt).ok());
    ASSERT_TRUE(create_text_layout(*f, "x", b, 100, 100, std::nullopt).ok());
    // One entry in the factory's format cache shows that spacing and tabular figures are applied
    // to the layout, not folded into the format key.
    EXPECT_EQ(f->format_count(), 1u);
}

TEST(TextLayout, UnusableSizesFailAndBoxesAreAtLeastOne) {
    auto f = factory();
    // Zero, negative, NaN, infinite and million-pixel sizes each make create_text_layout fail
    // rather than return a layout.
    for (float size : {0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(), 1e6f}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(create_text_layout(*f, "Hello", style(size), 100, 100, std::nullopt).ok());
    }
    // A 0 by 0 box is raised to 1 by 1, and empty text still counts as one line of zero width.
    auto empty = create_text_layout(*f, "", style(13), 0, 0, std::nullopt);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->box_width(), 1.0f);
    EXPECT_EQ(empty->box_height(), 1.0f);
    EXPECT_EQ(empty->metrics().width, 0.0f);
    EXPECT_EQ(empty->metrics().line_count, 1u);

    // Bytes that are not UTF-8 are laid out as replacement characters, not dropped or refused.
    auto broken = create_text_layout(*f, std::string("ab\xff\0c", 5), style(13), 100, 100, std::nullopt);
    ASSERT_TRUE(broken.ok());
    // The string is built with an explicit length of 5 so the NUL byte and the c after it are
    // kept. The replacement for the invalid byte makes the line wider than plain abc.
    EXPECT_GT(broken->metrics().width,
              create_text_layout(*f, "abc", style(13), 100, 100, std::nullopt)->metrics().width);
}

TEST(TextLayout, WeightsAndTabularFigures) {
    auto f = factory();
    // Lays out on one unwrapped line in a 1000-wide box, so the width is the text's natural width.
    const auto width = [&](const char* text, ui::TextStyle s) {
        return create_text_layout(*f, text, s, 1000, 100, std::nullopt)->metrics().width;
    };
    float last = 0;
    // Weight steps 0 to 5 must each give a strictly wider line than the step before.
    for (std::uint8_t step = 0; step <= 5; ++step) {
        const float w = width("Loudness range", style(13, step));
        EXPECT_GT(w, last) << "weight step " << int(step) << " sets a heavier, wider face";
        last = w;
    }
    ui::TextStyle tab = style(13);
    tab.tabular = true;
    // With tabular figures every digit takes one advance, so a run of 1s matches a run of 0s;
    // without them the 1s are narrower.
    EXPECT_FLOAT_EQ(width("1111", tab), width("0000", tab));
    EXPECT_LT(width("1111", style(13)), width("0000", style(13)));
    // In the mono family narrow and wide letters share one advance.
    const float mono = width("iiii", style(13, 0, ui::FontFamily::mono));
    EXPECT_FLOAT_EQ(mono, width("MMMM", style(13, 0, ui::FontFamily::mono)));
}

// The ink of a drawn layout lies inside the box its metrics place it in, in every alignment and at
// every device scale.
TEST(TextLayout, InkLiesInsideTheMeasuredBox) {
    auto f = factory();
    const ui::TextAlign aligns[] = {ui::TextAlign::start, ui::TextAlign::centre, ui::TextAlign::end};
    const ui::VerticalAlign valigns[] = {ui::VerticalAlign::top, ui::VerticalAlign::middle,
                                         ui::VerticalAlign::bottom};
    // The box is offset from the canvas origin so that a text placed too far left or up shows in
    // the ink.
    const float box_x = 20, box_y = 10, box_w = 180, box_h = 90;
    struct Text {
        const char* text;
        bool wrap;
        float spacing;
        ui::FontFamily family = ui::FontFamily::text;
    };
    const Text texts[] = {
        {"Integrated loudness", false, 0},
        {"Key changes at 1:32, then returns to the home key for the last chorus", true, 0},
        {"SPREAD LABEL", false, 1.5f},
        {"Wrapped words with letter spacing", true, 1.0f},
        // Accents above capitals and below the line with descenders: the tallest ink of a label.
        {"\xC3\x89quipe \xE1\xB8\x88"
         "a gjpq\xC3\xBF",
         false, 0},
        {"\xC3\x89 -14.2 LUFS {jq}", false, 0.5f, ui::FontFamily::mono},
    };
    for (double scale : {1.0, 1.5, 2.0}) {
        for (const auto& t : texts) {
            for (auto a : aligns) {
                for (auto v : valigns) {
                    SCOPED_TRACE(std::string(t.text) + " scale " + std::to_string(scale) + " align " +
                                 std::to_string(int(a)) + " valign " + std::to_string(int(v)));
                    ui::TextStyle s = style(15, 0, t.family);
                    s.letter_spacing = t.spacing;
                    auto layout =
                        create_text_layout(*f, t.text, s, box_w, box_h,
                                           TextLayoutFlags{.wrap = t.wrap, .align = a, .valign = v});
                    ASSERT_TRUE(layout.ok());
                    const LayoutMetrics m = layout->metrics();
                    // fa and fv are the fractions of free space placed before the text: none, half
                    // or all of it.
                    const float fa = a == ui::TextAlign::start ? 0 : a == ui::TextAlign::centre ? 0.5f : 1;
                    const float fv = v == ui::VerticalAlign::top      ? 0
                                     : v == ui::VerticalAlign::middle ? 0.5f
                                                                      : 1;
                    const double left = box_x + (box_w - m.width) * fa, top = box_y + (box_h - m.height) * fv;

                    // The canvas covers the box plus a margin in logical units and is scaled to
                    // device pixels. Ink coordinates are therefore in device pixels, so the
                    // expected edges are multiplied by scale.
                    Canvas canvas(static_cast<int>(220 * scale), static_cast<int>(110 * scale), scale);
                    layout->draw(canvas.cr(), box_x, box_y, {0, 0, 0, 1});
                    const Canvas::Box ink = canvas.ink();
                    ASSERT_GT(ink.w, 0);
                    // Only one combination per text is saved, named by its index in texts.
                    if (scale == 2.0 && a == ui::TextAlign::centre && v == ui::VerticalAlign::middle)
                        canvas.save("text_" + std::to_string(&t - texts));
                    const double slack = 1.0;  // device pixels of antialiasing
                    EXPECT_GE(ink.x, left * scale - slack);
                    EXPECT_LE(ink.x + ink.w, (left + m.width) * scale + slack);
                    EXPECT_GE(ink.y, top * scale - slack);
                    EXPECT_LE(ink.y + ink.h, (top + m.height) * scale + slack);
                    // A text that stays inside its measured box must not report an overhang.
                    EXPECT_FALSE(layout->overhangs());
                    // The layout's own ink box says the same as the pixels.
                    const InkBox box = layout->ink_box();
                    // ink_box is relative to the box origin, so box_x is added. The tolerance
                    // tightens as scale grows: 2 units at scale 1, 1.25 at scale 2.
                    EXPECT_NEAR(box_x + box.x, ink.x / scale, 1.5 / scale + 0.5);
                    EXPECT_NEAR(box_x + box.x + box.w, (ink.x + ink.w) / scale, 1.5 / scale + 0.5);
                }
            }
        }
    }
}

TEST(TextLayout, OverhangEllipsisAndUnderline) {
    auto f = factory();
    const std::string text = "A label far too long for its little box";
    // Unwrapped 13-pixel text in a 60 by 20 box runs past the width.
    auto wide = create_text_layout(*f, text, style(13), 60, 20, std::nullopt);
    EXPECT_TRUE(wide->overhangs()) << "an unwrapped text wider than its box";
    const float full = wide->metrics().width;

    // The ellipsis trims the line to fit the width, so it is narrower than the full text and no
    // longer overhangs.
    auto cut = create_text_layout(*f, text, style(13), 60, 20, TextLayoutFlags{.ellipsis = true});
    EXPECT_FALSE(cut->overhangs());
    EXPECT_LE(cut->metrics().width, 60.0f);
    EXPECT_LT(cut->metrics().width, full);
    EXPECT_EQ(cut->metrics().line_count, 1u);

    // Wrapped and trimmed: as many lines as the height holds, the last one cut.
    auto para = create_text_layout(*f, text + " " + text, style(13), 80, 40,
                                   TextLayoutFlags{.wrap = true, .ellipsis = true});
    // Height stays within the 40-pixel box, and the box still holds at least two 13-pixel lines.
    EXPECT_LE(para->metrics().height, 40.0f);
    EXPECT_GE(para->metrics().line_count, 2u);

    auto plain = create_text_layout(*f, "Underlined", style(13), 200, 40, std::nullopt);
    auto under = create_text_layout(*f, "Underlined", style(13), 200, 40, TextLayoutFlags{.underline = true});
    // The underline adds ink below the glyphs but leaves the advance width unchanged.
    EXPECT_GT(under->ink_box().y + under->ink_box().h, plain->ink_box().y + plain->ink_box().h);
    EXPECT_EQ(under->metrics().width, plain->metrics().width);
}

}  // namespace
}  // namespace kestrune::render
