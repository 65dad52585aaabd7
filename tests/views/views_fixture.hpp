/*
 * These helpers set up view tests: FakeMeasure gives text sizes that can be added up by hand,
 * Frame wires that measure, an animation store and a palette into a ui::Ui, and its finders scan
 * what a view recorded. Constructing a Frame already begins a frame, a view then records into ui,
 * and end() closes the store's frame; begin() starts the next frame on the same store. Each finder
 * walks the draw list or the hit regions in recording order and returns the first match or
 * nullptr. The returned pointers point into ui's vectors and are invalid after the next begin().
 */
#pragma once
// A frame for view tests: a measurer whose sizes can be added up by hand, the light palette, an
// animation store, and finders over what a view recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/natural_order.hpp"
#include "ui/animation.hpp"
#include "ui/frame_context.hpp"
#include "ui/palette.hpp"
#include "ui/text_measure.hpp"
#include "ui/widget_id.hpp"

namespace kestrune::views::testing {

// Every character is half the font size wide; a line is 1.25 sizes high with its baseline one size
// below its top.
class FakeMeasure final : public ui::TextMeasure {
   public:
    // This counts code points, not bytes, as next_code_point moves i past each one. So "−14.2"
    // counts 5, though its minus takes several bytes.
    static float characters(std::string_view text) {
        float n = 0;
        for (std::size_t i = 0; i < text.size();) {
            next_code_point(text, i);
            ++n;
        }
        return n;
    }
    // The wrap flag and the width limit are ignored, so every text measures as a single line.
    ui::TextMetrics measure_text_layout(std::string_view text, const ui::TextStyle& style, bool,
                                        float) override {
        return {.width = text_width(text, style),
                .height = 1.25f * style.size,
                .baseline = style.size,
                .line_count = 1};
    }
    float text_width(std::string_view text, const ui::TextStyle& style) override {
        return characters(text) * style.size / 2;
    }
    float line_height(const ui::TextStyle& style) override { return 1.25f * style.size; }
};

struct Frame {
    // The ui holds pointers to measure and store, so a copied Frame would still point into the
    // original.
    FakeMeasure measure;
    ui::AnimationStore store;
    ui::Ui ui;

    // The dark flag picks the palette, and now is the time of the first frame.
    explicit Frame(bool dark = false, double now = 10) {
        ui.text_measure = &measure;
        ui.animations = &store;
        ui.palette = ui::build_palette(dark);
        begin(now);
    }
    // A fresh frame on the same store, as the frame driver starts one.
    void begin(double now) {
        // Only the recorded output is cleared. The store keeps its animations, so they continue
        // across frames.
        ui.draw_list.clear();
        ui.hit_regions.clear();
        ui.clip_stack.clear();
        ui.needs_frame = false;
        ui.now = now;
        // Each call to begin must be paired with end() before the next begin.
        ui::anim_store_begin_frame(store, now);
    }
    void end() { ui::anim_store_end_frame(store); }

    template <class T>
    std::vector<const T*> all() const {
        std::vector<const T*> out;
        for (const auto& c : ui.draw_list)
            if (const T* t = std::get_if<T>(&c.value)) out.push_back(t);
        return out;
    }
    std::vector<const ui::DrawCommand::Text*> texts() const { return all<ui::DrawCommand::Text>(); }
    std::vector<std::string> text_strings() const {
        std::vector<std::string> out;
        for (const auto* t : texts()) out.push_back(t->text);
        return out;
    }
    const ui::DrawCommand::Text* text(std::string_view s) const {
        for (const auto* t : texts())
            if (t->text == s) return t;
        return nullptr;
    }
    bool has_text(std::string_view s) const { return text(s) != nullptr; }
    // The tooltip is matched by its start, and regions without a tooltip are skipped.
    const ui::HitRegion* region_with(std::string_view tooltip_start) const {
        for (const auto& r : ui.hit_regions)
            if (r.tooltip && r.tooltip->starts_with(tooltip_start)) return &r;
        return nullptr;
    }
    const ui::HitRegion* region(const ui::WidgetId& id) const {
        for (const auto& r : ui.hit_regions)
            if (r.id == id) return &r;
        return nullptr;
    }
    bool has_region(ui::WidgetKind kind) const {
        for (const auto& r : ui.hit_regions)
            if (r.id.is(kind)) return true;
        return false;
    }
    std::vector<std::uint8_t> region_kinds() const {
        std::vector<std::uint8_t> out;
        for (const auto& r : ui.hit_regions) out.push_back(r.id.kind);
        return out;
    }
    std::vector<std::string> tooltips() const {
        std::vector<std::string> out;
        for (const auto& r : ui.hit_regions) out.push_back(r.tooltip.value_or(""));
        return out;
    }
    // This indexes the palette by raw slot number, as the table tests do.
    const ui::Rgba& slot(std::size_t i) const { return ui.palette.colours[i]; }
};

inline ui::Rgba alpha_of(ui::Rgba c, float a) { return {c.r, c.g, c.b, a}; }

// Each edge is compared separately, within 1e-3 by default.
inline void expect_rect(const ui::RectF& got, const ui::RectF& want, float tol = 1e-3f) {
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.w, want.w, tol);
    EXPECT_NEAR(got.h, want.h, tol);
}

inline void expect_rgba(const ui::Rgba& got, const ui::Rgba& want, float tol = 1e-5f) {
    EXPECT_NEAR(got.r, want.r, tol);
    EXPECT_NEAR(got.g, want.g, tol);
    EXPECT_NEAR(got.b, want.b, tol);
    EXPECT_NEAR(got.a, want.a, tol);
}

inline ui::RectF box_of(const ui::DrawCommand::Text& t) { return {t.x, t.y, t.w, t.h}; }
inline ui::RectF box_of(const ui::DrawCommand::Rect& r) { return {r.x, r.y, r.w, r.h}; }

}  // namespace kestrune::views::testing
