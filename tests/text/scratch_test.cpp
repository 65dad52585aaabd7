/*
 * Prints the measured width, height, baseline and line count of several strings, unwrapped and
 * wrapped to 200, then of "Hello" at several letter spacings, unwrapped and wrapped to 60. The
 * only checks are the registered font count and that the measurer is created; the rest is read
 * from the printed output.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include "render/text_fonts.hpp"
#include "render/text_layout.hpp"
#include "render/text_measurer.hpp"
using namespace kestrune;
using namespace kestrune::render;
TEST(Scratch, Print) {
    EXPECT_EQ(bundled_fonts_registered(), 7);
    auto m = create_text_measurer();
    ASSERT_TRUE(m.ok());
    ui::TextStyle st;
    // The list takes in trailing spaces, an empty string and descenders, and the spacing loop a
    // negative value, so each case's printed sizes can be compared.
    for (const char* t : {"Hello", "Hello  ", "Hello world", "", "Ag"}) {
        auto r = m->measure_text_layout(t, st, false, 0);
        auto w = m->measure_text_layout(t, st, true, 200);
        std::printf("'%s' unwrapped %.3f x %.3f b %.3f l %u | wrapped %.3f x %.3f l %u\n", t, r.width, r.height, r.baseline, r.line_count, w.width, w.height, w.line_count);
    }
    for (float s : {0.f, 1.f, 2.f, -0.5f}) {
        ui::TextStyle sp = st; sp.letter_spacing = s;
        auto r = m->measure_text_layout("Hello", sp, false, 0);
        auto w = m->measure_text_layout("Hello  world", sp, true, 60);
        auto w2 = m->measure_text_layout("Hello", sp, true, 60);
        std::printf("spacing %.1f: %.3f wrapped %.3f lines %u  w2 %.3f\n", s, r.width, w.width, w.line_count, w2.width);
    }
}
