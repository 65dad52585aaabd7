#pragma once
// Values of a freedesktop desktop entry (the .desktop files that menus and file managers load),
// escaped so that the entry loads and runs the program with exactly the bytes it was given.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

// The window's class (X11) and app id (Wayland), which the desktop entries name as StartupWMClass:
// docks and notification servers tie the window to its entry and icon by it.
inline constexpr const char* kWindowClass = "GetKestrune.Kestrune";

// Whether a text can be a value at all: UTF-8 without control characters (a line feed would start
// a new key).
bool usable_in_desktop_entry(std::string_view text);

// A string value (Name, Path, Icon, TryExec…): backslashes doubled, a leading space as "\s".
std::string desktop_string_value(std::string_view text);

// One argument of an Exec line, quoted and escaped as the entry format requires ("…" with `"`, `` ` ``,
// `$` and `\` escaped, `%` doubled), then escaped as a string value; nothing for a text that is not
// usable in an entry.
std::optional<std::string> desktop_exec_argument(std::string_view argument);

// The whole value of an Exec key: the program, each argument, then the field code ("%F", "%U" or
// empty), each escaped by desktop_exec_argument. A program path holding "%" is started through
// /usr/bin/env, because loaders look the program up before they expand "%%" and would miss it;
// such a path may not also hold "=" (env would take it for a variable). Nothing when the program
// or an argument cannot be written.
std::optional<std::string> desktop_exec_value(std::string_view program,
                                              const std::vector<std::string>& arguments,
                                              std::string_view field_code);

}  // namespace kestrune::platform
