#pragma once
// The whole-list table: a toolbar (file count, sort control, CSV button, clear-list button), a
// header of sortable column titles, and one row per visible file in scroll area 2, with the
// readings of analysed files in fixed columns. It records draw commands and hit regions only; the
// controller acts on the recorded ids (sorting, the sort menu, selection, export, clearing).
//
// The bands of the view's rectangle R: the toolbar at R.y (36 DIPs), the header at R.y + 36
// (27 DIPs), the rows from R.y + 63 to the bottom. Column widths are shares of R.w / 1020.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/records.hpp"
#include "model/delivery.hpp"
#include "model/library.hpp"
#include "model/visible_rows.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::views {

// What the table reads of the application state. The sort is the App's table sort; none is the
// list order (the rows in the order they were added).
struct TableViewState {
    const Library& library;
    std::string_view search_text;  // the search field's text as typed
    std::optional<SortOrder> sort;
    bool compact = false;
    const DeliverySpec& delivery;
    VisibleRowsMemos& memos;  // the visible-rows memo is the one thing drawing may fill
};

// Draws the table into the frame; called once per frame while the table is visible.
void table_view(const TableViewState& state, ui::Ui& ui, const ui::RectF& r);

// "Date Added", "Name", ..., "Delivery".
std::string_view table_column_title(TableColumn column);

// "3 of 10" while a search text is set, else "1 file" or "{} files".
std::string file_count_text(std::size_t shown, std::size_t total, bool searching);

// The BPM cell: the section range "120–128" (whole numbers, scaled by the factor) when the
// sections' tempos span 0.5 BPM or more, else the tempo scaled by the factor with two decimals;
// none without a tempo.
std::optional<std::string> table_bpm_text(const AnalysisResult& reading, double tempo_factor);

// "FLAC · 24 · 44.1 kHz": the codec and bit depth when known, then always the sample rate.
std::string table_format_text(const AnalysisResult& reading);

// Why a file of this failure kind gave no reading, in a sentence or two.
std::string_view failure_explanation(FailureKind kind);

// "{title}. {explanation}" for a failed file's mark.
std::string failure_tooltip(FailureKind kind);

}  // namespace kestrune::views
