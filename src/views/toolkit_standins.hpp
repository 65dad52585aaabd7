#pragma once
// Stand-ins for toolkit pieces that other work is building at the same time: the card and its edge,
// the badge, the loading pulse, the status marks and the text link. Each follows the toolkit's
// description of the piece so the views record what they will record once the toolkit has it; when
// the toolkit's own versions land, these forward to them or go.
#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/draw_list.hpp"
#include "ui/frame_context.hpp"
#include "ui/widget_id.hpp"

namespace kestrune::views {

// The inner border of a surface, with its highlight bands (four clip layers, always pushed).
void draw_surface_edge(ui::Ui& ui, const ui::RectF& rect, float radius, float strength);

// A raised card: a soft shadow in the light palette only, fill slot 11, the surface edge.
void draw_card(ui::Ui& ui, const ui::RectF& rect, float radius);

// An 18-DIP pill whose left edge is x and vertical centre y: the code in 11 DIP bold tabular
// figures and the caption beside it at 0.7 of the text's alpha. Tone 0 is the neutral look (slot 35
// at alpha 0.15 with slot 35 text), any other tone the solid accent (slot 31 with slot 36 text).
// Returns the width: code width + 14, plus caption width + 4 with a caption.
float draw_badge(ui::Ui& ui, float x, float y, std::string_view code, std::optional<std::string_view> caption,
                 std::uint8_t tone);

// A placeholder breathing between alpha 0.05 and 0.10 of slot 16 over 1.8 s (asks for frames);
// a steady 0.07 without frame requests when motion is reduced. Nothing for an empty rect.
void draw_loading_pulse(ui::Ui& ui, const ui::RectF& rect, float radius);

enum class StatusMark : std::uint8_t { CheckMark = 0, CrossMark = 1, InfoMark = 2, WarningMark = 3 };

// A status mark centred on (cx, cy): a disc with a check or a cross, the info icon, or a warning
// triangle with an exclamation mark in the second colour.
void draw_status_mark(ui::Ui& ui, float cx, float cy, float size, StatusMark kind, const ui::Rgba& colour,
                      const ui::Rgba& mark_colour);

// Clickable text in the link colour, underlined while hovered, vertically centred on y; records a
// Hand region 2 DIPs larger on every side. Returns the label's width.
float text_link(ui::Ui& ui, float x, float y, const ui::WidgetId& id, std::string_view label,
                const ui::TextStyle& style);

}  // namespace kestrune::views
