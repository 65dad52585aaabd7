// The caption menu's items and the title bar's double click.
#include "platform/window/caption_menu.hpp"

#include <SDL.h>

#include <cstdlib>

namespace kestrune::platform {

namespace {

// Builds an item with only label and enabled set; every other field keeps MenuItem's default.
app::MenuItem entry(const char* label, bool enabled) {
    app::MenuItem item;
    item.label = label;
    item.enabled = enabled;
    return item;
}

// Falls back when the hint is unset, empty, has anything after the digits (for example "250ms",
// where strtol stops at 'm'), is negative or exceeds 60000.
std::uint32_t hint_or(const char* name, std::uint32_t fallback) {
    const char* value = SDL_GetHint(name);
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (*end != '\0' || n < 0 || n > 60'000) return fallback;
    return static_cast<std::uint32_t>(n);
}

}  // namespace

CaptionMenu caption_menu(bool maximised, bool keyboard_move_size) {
    CaptionMenu menu;
    // Pushes to both vectors together, so commands[i] is always the command of items[i].
    const auto add = [&](app::MenuItem item, std::optional<WindowCommand> command) {
        menu.items.push_back(std::move(item));
        menu.commands.push_back(command);
    };
    add(entry("Restore", maximised), WindowCommand::Restore);
    add(entry("Move", !maximised && keyboard_move_size), WindowCommand::Move);
    add(entry("Size", !maximised && keyboard_move_size), WindowCommand::Size);
    add(entry("Minimise", true), WindowCommand::Minimise);
    add(entry("Maximise", !maximised), WindowCommand::Maximise);
    app::MenuItem separator;
    separator.separator = true;
    // The separator keeps the two vectors aligned by taking a nullopt command.
    add(separator, std::nullopt);
    app::MenuItem close = entry("Close", true);
    close.shortcut = "Alt+F4";
    add(close, WindowCommand::Close);
    return menu;
}

// With last_ at 4294967040 and a press at 64, the unsigned difference is 320, inside the default
// 500 ms; a press earlier than last_ gives a huge difference and fails.
bool CaptionClicks::is_second(const CaptionPress& press) const {
    if (!last_) return false;
    // Unsigned difference: right also across the wrap of SDL's 32-bit tick count.
    if (press.at - last_->at > time_) return false;
    // Each axis is checked on its own, inclusively, so the area is a square: dx 32 and dy 32 pass
    // at radius 32.
    return std::abs(press.x - last_->x) <= radius_ && std::abs(press.y - last_->y) <= radius_;
}

CaptionClicks caption_clicks_from_hints() {
    // The int cast cannot overflow, since hint_or never returns more than 60000.
    return CaptionClicks(hint_or(SDL_HINT_MOUSE_DOUBLE_CLICK_TIME, 500),
                         static_cast<int>(hint_or(SDL_HINT_MOUSE_DOUBLE_CLICK_RADIUS, 32)));
}

}  // namespace kestrune::platform
