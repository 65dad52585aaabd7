#pragma once
// Copying text so that it can be pasted elsewhere, and knowing whether it took. On Wayland a
// program may only set the clipboard with a recent input serial; without one SDL keeps the text to
// itself and still reads it back, so there the clipboard is read through the compositor
// (`wl-paste`), and `wl-copy` stands in when SDL's copy did not reach it. Without `wl-paste` only
// the compositor's news of a new selection shows that a copy took.
#include <functional>
#include <optional>
#include <string>

namespace kestrune::platform {

struct ClipboardAccess {
    std::function<bool(const std::string&)> set;        // false: the copy failed outright
    std::function<std::optional<std::string>()> read;   // the clipboard as others see it
    std::function<bool(const std::string&)> fallback;   // another way in; empty: none
};

// Sets the text, reads it back, and when it is not there tries the fallback and reads again. True
// only when the clipboard was read back holding exactly `text`.
bool copy_and_check(const std::string& text, const ClipboardAccess& access);

// The clipboard's text as SDL reads it; none when it holds no text.
std::optional<std::string> sdl_clipboard_text();

// The window's clipboard through SDL, with the Wayland read-back and fallback above when the
// programs are on the PATH.
ClipboardAccess sdl_clipboard_access();

// The notice when a copy did not take.
inline constexpr const char* kCopyFailedNotice =
    "Couldn\u2019t copy to the clipboard. Click in the window and try again.";

}  // namespace kestrune::platform
