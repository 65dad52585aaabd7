#pragma once
// The list's text styles laid out ahead of its first rows, apart from the window's start so that
// what measures a start without a window (the bench) takes neither the window nor its libraries.
namespace kestrune::render {
class TextMeasurer;
}

namespace kestrune::platform {

// Has `measurer` lay the text styles of the list's rows out ahead, on a thread of its own
// ("kestrune-fonts", five nice steps lower), so that the frame that shows the first rows finds
// their fonts loaded instead of loading them itself. Nothing waits for it.
void lay_out_list_styles_ahead(render::TextMeasurer& measurer);

}  // namespace kestrune::platform
