#pragma once
// The report: the lower block of the one-file page. At 720 DIP and wider its three sections (Key &
// tempo, Loudness, Delivery) stand side by side on cards of their own; narrower, one card holds a
// three-way tab control and the section the user picked. The report records draw commands, hit
// regions (the tabs are `ReportTab` with the section as sub) and animation values only.
#include <cstdint>
#include <string_view>

#include "model/delivery.hpp"
#include "engine/records.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::views {

enum class ReportSection : std::uint8_t { KeyAndTempo = 0, Loudness = 1, Delivery = 2 };

// What the report reads of the application state.
struct ReportState {
    std::uint8_t report_tab = 0;   // the section shown in the tabbed layout; above 2 counts as 2
    const DeliverySpec& delivery;  // the settings' delivery target
};

inline constexpr float kReportWideFrom = 720;

// The whole report in rect; `readings` is null while the file has none.
void report_panel(ui::Ui& ui, const ReportState& state, const ui::RectF& rect,
                  const AnalysisResult* readings);

// One section: its heading at the top of rect, then its body (rect's height is not used).
void report_section(ui::Ui& ui, const ReportState& state, ReportSection section, const ui::RectF& rect,
                    const AnalysisResult* readings);

// The small capitalised caption at the top of a section, in a 20-DIP-high box.
void draw_section_heading(ui::Ui& ui, float x, float y, float w, std::string_view text);

}  // namespace kestrune::views
