#pragma once
// The title bar's own behaviour, as a desktop's title bar has it: the caption menu (a right click
// on the drag area, or Alt+Space) and the double click on the drag area that maximises or restores.
#include <cstdint>
#include <optional>
#include <vector>

#include "app/effect.hpp"
#include "platform/window/popup_menu.hpp"

namespace kestrune::platform {

struct CaptionMenu {
    std::vector<app::MenuItem> items;
    std::vector<std::optional<WindowCommand>> commands;  // one per item, none for the separator
};

// "Restore", "Move", "Size", "Minimise", "Maximise", a separator and "Close" (shortcut "Alt+F4").
// A maximised window can only be restored, minimised or closed; a normal one cannot be restored.
// Move and Size also need a window manager that moves and sizes a window from the keyboard.
CaptionMenu caption_menu(bool maximised, bool keyboard_move_size);

// A left press on the drag area: SDL's tick count and the point on the screen.
struct CaptionPress {
    std::uint32_t at = 0;
    int x = 0, y = 0;
};

// Left presses on the drag area. The window manager takes each such press to move the window, so
// the program never sees it as a click: a second press that comes soon enough after the first, near
// it, is kept from the window manager and toggles maximise instead. Times in milliseconds.
class CaptionClicks {
   public:
    CaptionClicks(std::uint32_t double_click_ms, int radius) : time_(double_click_ms), radius_(radius) {}

    // A press on the drag area that started a move.
    void pressed(const CaptionPress& press) { last_ = press; }
    // Whether this press is the second of a double click.
    bool is_second(const CaptionPress& press) const;
    void forget() { last_.reset(); }

   private:
    std::uint32_t time_;
    int radius_;
    std::optional<CaptionPress> last_;
};

// The double-click rule of this program's other clicks: SDL's hints for the time and the distance
// when they are set, else 500 ms and 32 units.
CaptionClicks caption_clicks_from_hints();

// What the window keeps of the title bar's clicks between SDL's events.
struct CaptionInput {
    CaptionClicks clicks = caption_clicks_from_hints();
    // The hit test's last answer was the drag area, at this time and point: if SDL then reports
    // that a press went to the window manager, that was the press.
    std::optional<CaptionPress> drag_answer;
    bool double_click = false;   // the hit test kept a second press from the window manager
    bool right_pressed = false;  // a right press on the drag area waits for its release
    bool left_taken = false;     // the release of a double click's second press is not delivered
};

}  // namespace kestrune::platform
