#pragma once
// The App's side of a widget test: a retained animation store and a measurer with hand-countable
// widths, and frames begun and ended the way the frame driver brackets them.
#include <optional>
#include <vector>

#include "toolkit/fake_measure.hpp"
#include "ui/animation.hpp"
#include "ui/frame_context.hpp"
#include "ui/palette.hpp"

namespace kestrune::ui {

struct WidgetFrames {
    AnimationStore store;
    FakeMeasure measure;
    bool dark = false;

    // A frame at `now` with the pointer's hover and press as the controller left them.
    Ui begin(double now, WidgetId hovered = WidgetId::none(),
             std::optional<WidgetId> pressed = std::nullopt) {
        anim_store_begin_frame(store, now);
        Ui ui;
        ui.animations = &store;
        ui.text_measure = &measure;
        ui.now = now;
        ui.palette = build_palette(dark);
        ui.hovered = hovered;
        ui.pressed = pressed;
        return ui;
    }
    void end() { anim_store_end_frame(store); }
};

// The commands of one kind, in recording order.
template <class T>
std::vector<T> commands_of(const DrawList& list) {
    std::vector<T> out;
    for (const DrawCommand& c : list)
        if (const auto* v = std::get_if<T>(&c.value)) out.push_back(*v);
    return out;
}

// Every PushLayer has its PopLayer and none closes a layer that was never opened.
inline bool layers_balanced(const DrawList& list) {
    int depth = 0;
    for (const DrawCommand& c : list) {
        if (c.kind() == DrawCommand::Kind::push_layer) ++depth;
        if (c.kind() == DrawCommand::Kind::pop_layer && --depth < 0) return false;
    }
    return depth == 0;
}

}  // namespace kestrune::ui
