#pragma once
// The sidebar file list: a panel at the window's left edge with the file count and the clear-list
// button, the rows of the one-file view's list (scroll area 0), the update and analysis panels at
// its foot, and the resize edge on its right. Rows only record regions; selection, menus, the
// Locate dialog and clearing are the controller's.
#include <string_view>

#include "model/library.hpp"
#include "model/settings.hpp"
#include "model/visible_rows.hpp"
#include "views/banners.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::views {

struct SidebarState {
    const Library& library;
    std::string_view search_text;  // the search field's text as typed
    bool compact = false;
    KeyNotation notation = KeyNotation::both;
    float sw = 0;        // the animated sidebar width
    float tw = 0;        // the settled width (the setting clamped to 200..380); the panel keeps it
    float window_h = 0;  // the window's height
    const views::UpdateBanner* update = nullptr;  // null while no update downloads or waits
    VisibleRowsMemos& memos;
};

void sidebar_file_list(const SidebarState& state, ui::Ui& ui);

// The second line of a compact analysed row: the tempo times the row's factor with two decimals,
// empty without a tempo.
std::string compact_tempo_text(const LibraryFile& row);

}  // namespace kestrune::views
