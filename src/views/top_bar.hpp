#pragma once
// The window's own title bar, 52 DIP high across the window: the Back button (settings page) or the
// file-list toggle, the app-menu button with the product name and the update-channel badge at the
// left; the caption buttons, the search field, the add / tag / export group and the view-mode
// switch from the right. It records the caption buttons' caption regions for the window layer's
// hit test, and regions only for controls that can act; the controller acts on the ids.
#include <string_view>

#include "model/visible_rows.hpp"
#include "ui/frame_context.hpp"
#include "ui/text_field.hpp"

namespace kestrune::views {

inline constexpr float kTopBarHeight = 52;

// What the top bar reads of the App.
struct TopBarView {
    float window_w = 0;
    float sw = 0;  // the animated sidebar width
    float tw = 0;  // the settled sidebar width (the setting clamped)
    bool draws_caption_buttons = true;
    bool window_maximised = false;
    bool window_active = true;
    bool settings_open = false;
    bool list_shown = true;
    ViewMode view_mode = ViewMode::OneFile;
    bool has_rows = false;      // the file list holds a row
    bool any_analysed = false;  // some row carries a reading
    const ui::TextField& search;
    std::string_view channel = {};  // the update channel's name, as the App last read it
    std::string_view version_text = {};
};

void draw_top_bar(ui::Ui& ui, const TopBarView& view);

}  // namespace kestrune::views
