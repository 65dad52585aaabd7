#pragma once
// SDL's input turned into the controller's events: which keys the controller knows, which typed
// characters are text, the wheel's notches, the click count, and the collection of one drop.
#include <SDL.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui_event.hpp"

namespace kestrune::platform {

// The key class of a pressed key, or nothing for a key the controller does not take (the keypad,
// Insert, other punctuation, the modifiers themselves). Letters come lower case whatever Shift
// says. With Alt held, Space and F4 keep their desktop meaning and are not taken.
std::optional<app::KeyClass> key_class_for(SDL_Keycode key, bool alt);

// The characters of typed text that reach the controller, one text each: control characters
// (U+0000 to U+001F, U+007F to U+009F) and broken UTF-8 are left out, and nothing is typed while a
// shortcut modifier is held (Ctrl, or the left Alt; a character typed with AltGr that reports Ctrl
// is no text either).
std::vector<std::string> typed_characters(std::string_view utf8, bool shortcut);

// One wheel event: 60 DIPs per notch, fractions kept; forward (away from the user) scrolls up, so
// dy is negative; a flipped (natural) wheel reports the other way round and is turned back.
app::event::Wheel wheel_event(float notches_x, float notches_y, bool flipped, float x, float y);

// SDL counts a triple click as 3; the controller knows single and double clicks, so every second
// click of a run is a double click.
std::uint32_t click_count(std::uint8_t sdl_clicks);

// The files of one drop, between SDL's drop-begin and drop-complete.
class DropCollector {
   public:
    void begin() { paths_.clear(); }
    void add(const char* file) {
        if (file != nullptr && *file != '\0') paths_.emplace_back(file);
    }
    // The drop's event: the files in the order they came, or a drag that left when none came.
    app::UiEvent complete();

   private:
    std::vector<std::filesystem::path> paths_;
};

}  // namespace kestrune::platform
