// Text drawing and fitting: the cut points against a measurer whose widths are known exactly, the
// recorded Text commands, and the fitting against the real measurer's widths.
#include "ui/text_draw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "render/text_fonts.hpp"
#include "render/text_layout.hpp"
#include "render/text_measurer.hpp"
#include "toolkit/fake_measure.hpp"
#include "ui/text_bounds.hpp"

namespace kestrune::ui {
namespace {

// A quiet NaN width; the end cut treats it as fitting nothing and returns the ellipsis alone.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Opaque ink for the ordinary cases; the cases about transparency pass their own colour instead.
const Rgba kInk{0.1f, 0.2f, 0.3f, 1};

// Builds a Ui whose text measuring goes to the given measurer, so every draw call on it measures
// with that measurer; the measurer must outlive the returned Ui.
Ui frame(TextMeasure& m) {
    Ui ui;
    ui.text_measure = &m;
    return ui;
}

// Returns the single Text command a draw call recorded, or null when the list holds anything but
// exactly one command, so callers can ASSERT_NE on it.
const DrawCommand::Text* only_text(const Ui& ui) {
    if (ui.draw_list.size() != 1) return nullptr;
    return std::get_if<DrawCommand::Text>(&ui.draw_list[0].value);
}

// With the fake widths of 10 DIPs a character, 4 a space and 6 the ellipsis: at 49.9 "Temp…" takes
// 40 + 6 = 46, while "Tempo…" would not fit. At 40 "Key …" takes 30 + 4 + 6 = 40 exactly, and the
// trailing space is then trimmed. Below one character plus the ellipsis (16 DIPs) the ellipsis
// alone is returned, even where it is wider than the width.
TEST(TextFit, EndCutTable) {
    struct Case {
        const char* why;
        std::string text;
        float width;
        std::string want;
    };
    const Case cases[] = {
        {"fits exactly", "Tempo", 50, "Tempo"},
        {"a hair too narrow keeps the longest start that fits with the ellipsis", "Tempo", 49.9f, "Temp…"},
        {"cut after the space: the start was measured with it, drawn without", "Key Tempo", 40, "Key…"},
        {"Unicode white space is trimmed too", "ab\u3000cd", 36, "ab…"},
        {"only white space before the cut leaves the ellipsis alone", "     x", 14, "…"},
        {"too narrow for one character", "Tempo", 15.9f, "…"},
        {"too narrow even for the ellipsis", "Tempo", 3, "…"},
        {"zero width", "Tempo", 0, "…"},
        {"negative width", "Tempo", -5, "…"},
        {"a NaN width fits nothing", "Tempo", kNaN, "…"},
        {"characters beyond the BMP are never split", "\U0001D11E\U0001D11E\U0001D11E", 26,
         "\U0001D11E\U0001D11E…"},
        {"a broken byte counts as one character",
         "ab\xFF"
         "cd",
         36, "ab\uFFFD…"},
        {"an empty text stays empty even at a negative width", "", -1, ""},
    };
    // One measurer serves every case because this table checks only the cut text, not the
    // measurer's counters.
    FakeMeasure m;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(fit_text_end(m, c.text, {}, c.width), c.want);
    }
}

// 1000 'x' at 5006 DIPs: 500 characters take 5000 and the ellipsis 6, so the search must land
// exactly on 500; 501 would need 5016.
TEST(TextFit, SearchMeasuresLogarithmicallyOften) {
    FakeMeasure m;
    const std::string text(1000, 'x');
    const std::string line = fit_text_end(m, text, {}, 5006);
    EXPECT_EQ(line, std::string(500, 'x') + "…");
    // One measurement of the whole text, then a binary search over 1001 counts.
    EXPECT_LE(m.width_calls, 1 + 10);
}

// A name of megabytes (a list entry that is one) is cut as any long name is, measuring only the
// characters the width can show: measuring it whole on every frame kept the window from closing.
TEST(TextFit, ANameOfMegabytesIsMeasuredOnlyWhereItShows) {
    // 4 << 20 bytes of filler, far more than 200 DIPs can show, so measuring the whole name would
    // be costly.
    const std::size_t big = std::size_t{4} << 20;
    const std::string dull = "/music/" + std::string(big, 'a') + "/end.wav";
    std::string accented = "/m/";
    // Each é is two UTF-8 bytes and the note is four, so the cuts here must fall between
    // characters of different byte lengths.
    for (std::size_t i = 0; i < big / 2; ++i) accented += "é";
    accented += "🎵.wav";
    // A run of spaces long enough that the end cut stops inside it; after trimming, only "Set"
    // stays before the ellipsis.
    std::string spaced = "Set " + std::string(big, ' ') + "x";
    struct Case {
        const char* why;
        // A pointer to one of the strings above, so the multi-megabyte texts are not copied into
        // each case.
        const std::string* name;
        std::string middle, end;  // at 200 DIPs: 19 characters of 10 DIPs and the ellipsis of 6
    };
    // The middle cut keeps 19 characters: ten at the start and nine at the end, because an odd
    // keep gives the start the extra one. The end cut keeps 7 + 12 = 19 characters, 190 + 6 = 196
    // DIPs.
    const Case cases[] = {
        {"ASCII", &dull, "/music/aaa…a/end.wav", "/music/aaaaaaaaaaaa…"},
        {"cut between characters of two and four bytes", &accented,
         "/m/ééééééé…éééé🎵.wav",
         "/m/éééééééééééééééé…"},
        // Spaces of 4 DIPs: 48 of them and the ellipsis fit after "Set", and are trimmed at the end.
        {"white space is trimmed at the end cut", &spaced, "", "Set…"},
    };
    const TextStyle style{};  // 13 DIPs: 200 DIPs show fewer than 500 characters
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The spaced case gives no middle expectation, so only its end cut, line and paragraph are
        // checked.
        if (!c.middle.empty()) {
            FakeMeasure m;
            Ui ui = frame(m);
            draw_text_fit_middle(ui, {0, 0, 200, 20}, *c.name, style, kInk);
            const auto* t = only_text(ui);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->text, c.middle);
            // longest is the most characters the measurer was given in one call; the middle cut
            // may measure both ends but must stay under 1000.
            EXPECT_LE(m.longest, 1000u) << "characters measured at once";
        }
        FakeMeasure m;
        EXPECT_EQ(fit_text_end(m, *c.name, style, 200), c.end);
        EXPECT_LE(m.longest, 500u);
        // Reusing m keeps longest as the maximum over both the end cut and the line draw, and each
        // must stay under 500 characters.
        Ui ui = frame(m);
        draw_text_line(ui, {0, 0, 200, 20}, *c.name, style, kInk, TextAlign::start);
        const auto* t = only_text(ui);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->text, c.end);
        EXPECT_LE(m.longest, 500u);
        // A paragraph wraps what a screen can hold, and records no more.
        Ui para = frame(m);
        draw_paragraph(para, 0, 0, 300, *c.name, style, kInk, TextAlign::start);
        ASSERT_NE(only_text(para), nullptr);
        // kMaxWrappedCharacters counts code points, and each takes at most four UTF-8 bytes, hence
        // the factor of 4 on the byte size.
        EXPECT_LE(only_text(para)->text.size(), 4 * kMaxWrappedCharacters);
        EXPECT_LE(m.longest, kMaxWrappedCharacters);
    }
}

// keep counts the characters kept besides the ellipsis: 5 of "abcdefghij" gives 3 at the start and
// 2 at the end; 0 leaves the ellipsis alone.
TEST(TextFit, MiddleEllipsisTable) {
    const std::vector<char32_t> ten = utf8_to_code_points("abcdefghij");
    const std::vector<char32_t> wide = utf8_to_code_points("\U0001F3B5a\U0001F3B6b\U0001F3B7");
    struct Case {
        const char* why;
        const std::vector<char32_t>* chars;
        std::size_t keep;
        std::string want;
    };
    const Case cases[] = {
        {"odd keep: the start gets the extra character", &ten, 5, "abc…ij"},
        {"even keep splits evenly", &ten, 6, "abc…hij"},
        {"keep 1 keeps the first character", &ten, 1, "a…"},
        {"keep 0 is the ellipsis alone", &ten, 0, "…"},
        {"keep of the count gives all", &ten, 10, "abcdefghij"},
        {"keep above the count gives all", &ten, 11, "abcdefghij"},
        {"whole characters beyond the BMP", &wide, 3, "\U0001F3B5a…\U0001F3B7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(middle_ellipsis(*c.chars, c.keep), c.want);
    }
}

TEST(TextFit, CodePointsAndTrimmingTable) {
    // One-, three- and four-byte sequences each decode to a single code point.
    EXPECT_EQ(utf8_to_code_points("a\u20AC\U0001D11E"), (std::vector<char32_t>{U'a', 0x20AC, 0x1D11E}));
    EXPECT_EQ(utf8_to_code_points("\xE2\x82"), (std::vector<char32_t>{0xFFFD, 0xFFFD}))
        << "a cut-off sequence is one U+FFFD per byte";
    EXPECT_TRUE(utf8_to_code_points("").empty());

    struct Case {
        const char* why;
        std::string text, want;
    };
    // Only trailing characters with the Unicode White_Space property are removed. A zero-width
    // space lacks it and stays, and leading white space is never touched.
    const Case cases[] = {
        {"ASCII white space", "a b \t\r\n", "a b"},
        {"no-break and ideographic spaces", "a\u00A0\u3000", "a"},
        {"line and paragraph separators", "a\u2028\u2029", "a"},
        {"a zero-width space has no White_Space property", "a\u200B", "a\u200B"},
        {"leading white space stays", "  a", "  a"},
        {"all white space", " \u2003 ", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(trim_end_white_space(c.text), c.want);
    }
}

// "Tem…" at 40 takes 30 + 6 = 36 DIPs, while "Temp…" would take 46. The alpha cut-off lies between
// 0.001, which records nothing, and 0.0011, which draws.
TEST(TextDraw, LineRecordsTheFittedText) {
    struct Case {
        const char* why;
        std::string text;
        RectF rect;
        Rgba colour;
        const char* want;  // null: nothing recorded
    };
    const Case cases[] = {
        {"fits", "Tempo", {5, 6, 50, 20}, kInk, "Tempo"},
        {"cut at the end", "Tempo", {5, 6, 40, 20}, kInk, "Tem…"},
        {"too narrow", "Tempo", {5, 6, 8, 20}, kInk, "…"},
        {"barely visible colour still draws", "Tempo", {5, 6, 50, 20}, {0, 0, 0, 0.0011f}, "Tempo"},
        {"transparent colour", "Tempo", {5, 6, 50, 20}, {0, 0, 0, 0.001f}, nullptr},
        {"empty text", "", {5, 6, 50, 20}, kInk, nullptr},
        {"box without width", "Tempo", {5, 6, 0, 20}, kInk, nullptr},
        {"box without height", "Tempo", {5, 6, 50, 0}, kInk, nullptr},
        {"a line break is a space", "Tem\npo", {5, 6, 80, 20}, kInk, "Tem po"},
    };
    // Size, weight and the tabular flag are set away from their defaults, so the comparison shows
    // they pass into the recorded command unchanged.
    TextStyle style;
    style.size = 11;
    style.weight = 2;
    style.tabular = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakeMeasure m;
        Ui ui = frame(m);
        draw_text_line(ui, c.rect, c.text, style, c.colour, TextAlign::end);
        if (!c.want) {
            EXPECT_TRUE(ui.draw_list.empty());
            continue;
        }
        const DrawCommand::Text* t = only_text(ui);
        ASSERT_NE(t, nullptr);
        // The whole expected command is compared, so fields left at their defaults here, such as
        // wrap, ellipsis and underline, must match as well.
        DrawCommand::Text want;
        want.x = c.rect.x;
        want.y = c.rect.y;
        want.w = c.rect.w;
        want.h = c.rect.h;
        want.text = c.want;
        want.colour = c.colour;
        want.style = style;
        want.align = TextAlign::end;
        want.valign = VerticalAlign::middle;
        EXPECT_EQ(*t, want) << t->text;
    }
}

TEST(TextDraw, FitMiddleRecordsStartAlignedText) {
    struct Case {
        const char* why;
        std::string text;
        float width;
        const char* want;
    };
    // At 66 DIPs six characters (60) and the ellipsis (6) fit exactly, three at each end. At 65.9
    // only five fit, and the start takes the extra one. Each line-break character becomes one
    // space, so "\r\n" yields two.
    const Case cases[] = {
        {"fits exactly", "abcdefghij", 100, "abcdefghij"},
        {"six characters and the ellipsis fit exactly", "abcdefghij", 66, "abc…hij"},
        {"five fit", "abcdefghij", 65.9f, "abc…ij"},
        {"too narrow for one character", "abcdefghij", 15, "…"},
        {"beyond the BMP", "\U0001F3B5\U0001F3B6\U0001F3B7\U0001F3B8", 36, "\U0001F3B5\U0001F3B6…\U0001F3B8"},
        {"empty text", "", 50, nullptr},
        {"a name with line breaks stays one line", "a\nb\r\nc\u2028d\u0085e", 200, "a b  c d e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakeMeasure m;
        Ui ui = frame(m);
        draw_text_fit_middle(ui, {1, 2, c.width, 18}, c.text, {}, kInk);
        if (!c.want) {
            EXPECT_TRUE(ui.draw_list.empty());
            continue;
        }
        const DrawCommand::Text* t = only_text(ui);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->text, c.want);
        EXPECT_EQ(t->align, TextAlign::start);
        EXPECT_EQ(t->valign, VerticalAlign::middle);
        // The middle fit does its own cutting, so none of the renderer's wrap, ellipsis or
        // underline flags are set.
        EXPECT_FALSE(t->wrap || t->ellipsis || t->underline);
        EXPECT_EQ((RectF{t->x, t->y, t->w, t->h}), (RectF{1, 2, c.width, 18}));
    }

    FakeMeasure m;
    Ui ui = frame(m);
    // An alpha of 0 records nothing, as with the other draw calls.
    draw_text_fit_middle(ui, {0, 0, 100, 18}, "abc", {}, {1, 1, 1, 0});
    EXPECT_TRUE(ui.draw_list.empty()) << "a transparent colour records nothing";
}

TEST(TextDraw, ParagraphReportsTheMeasuredHeight) {
    struct Case {
        const char* why;
        std::string text;
        Rgba colour;
        float want_h;
        bool recorded;
    };
    // 25 'x' wrap at 100 DIPs into lines of 10, 10 and 5 characters: three lines of 16 give 48.
    // The height is returned even when the colour records nothing, and an empty text still counts
    // as one line.
    const Case cases[] = {
        {"three lines of 16", std::string(25, 'x'), kInk, 48, true},
        {"transparent: the height still counts", std::string(25, 'x'), {0, 0, 0, 0.0005f}, 48, false},
        {"empty: the height of an empty layout", "", kInk, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakeMeasure m;
        Ui ui = frame(m);
        EXPECT_EQ(draw_paragraph(ui, 3, 4, 100, c.text, {}, c.colour, TextAlign::centre), c.want_h);
        // The measurer was asked to wrap at exactly the paragraph width.
        EXPECT_TRUE(m.last_wrap);
        EXPECT_EQ(m.last_max_width, 100);
        if (!c.recorded) {
            EXPECT_TRUE(ui.draw_list.empty());
            continue;
        }
        const DrawCommand::Text* t = only_text(ui);
        ASSERT_NE(t, nullptr);
        // The recorded box is 2 DIPs taller than the height returned.
        EXPECT_EQ((RectF{t->x, t->y, t->w, t->h}), (RectF{3, 4, 100, c.want_h + 2}));
        EXPECT_EQ(t->text, c.text);
        EXPECT_TRUE(t->wrap);
        EXPECT_FALSE(t->ellipsis || t->underline);
        EXPECT_EQ(t->align, TextAlign::centre);
        EXPECT_EQ(t->valign, VerticalAlign::top);
    }
}

// With real glyph widths: the cut line fits, and one more character would not have.
TEST(TextFit, RealWidthsGiveTheLongestFittingLine) {
    // Only the bundled fonts are used, so the widths do not depend on the fonts installed on the
    // machine running the test.
    render::configure_fonts({.folder = render::bundled_font_folder(), .bundled_only = true});
    auto made = render::create_text_measurer();
    ASSERT_TRUE(made.ok());
    render::TextMeasurer m = std::move(made).value();
    const TextStyle style{.size = 13};
    const std::string text = "Unforgettable Memories (Extended Mix).flac";
    const std::vector<char32_t> chars = utf8_to_code_points(text);
    const float whole = m.text_width(text, style);
    // The widths are fractions of the whole text's width, so each one forces a real cut.
    for (const float fraction : {0.3f, 0.55f, 0.8f, 0.99f}) {
        const float width = whole * fraction;
        SCOPED_TRACE(width);
        const std::string end = fit_text_end(m, text, style, width);
        EXPECT_LE(m.text_width(end, style), width);
        // Minus one for the ellipsis. The text is ASCII, so code-point counts equal byte offsets
        // and substr can compare the prefixes.
        const std::size_t kept = utf8_to_code_points(end).size() - 1;
        ASSERT_LT(kept, chars.size());
        EXPECT_EQ(text.substr(0, kept), end.substr(0, kept));
        std::string longer = text.substr(0, kept + 1) + "…";
        // If the cut fell just before a space, the search may have kept that space and then
        // trimmed it, so a line one longer can still fit; the check is skipped there.
        if (text[kept] != ' ') {
            EXPECT_GT(m.text_width(longer, style), width);
        }

        Ui ui = frame(m);
        draw_text_fit_middle(ui, {0, 0, width, 20}, text, style, kInk);
        const DrawCommand::Text* t = only_text(ui);
        ASSERT_NE(t, nullptr);
        EXPECT_LE(m.text_width(t->text, style), width);
        const std::size_t keep = utf8_to_code_points(t->text).size() - 1;
        // One more kept character in the middle cut must overflow, which shows the fit is the
        // longest possible.
        EXPECT_GT(m.text_width(middle_ellipsis(chars, keep + 1), style), width);
    }
    EXPECT_EQ(fit_text_end(m, text, style, whole), text) << "the whole text at its own width";
}

}  // namespace
}  // namespace kestrune::ui
