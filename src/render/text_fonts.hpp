#pragma once
// Where the UI's fonts come from. The program carries its faces (Inter for text, JetBrains Mono for
// monospaced text) in a "fonts" folder beside its executable and registers them once per process
// with fontconfig, before the first font map is made. Every text factory of the process, the
// renderer's and the measurer's alike, uses the one configuration returned by font_config(), so a
// text measures exactly as it is drawn.
#include <filesystem>
#include <string>

typedef struct _FcConfig FcConfig;

namespace kestrune::render {

// Family names of the carried faces. Inter's text and display cuts are two files here (the
// packaged variable font has a weight axis only, no optical-size axis).
inline constexpr const char* kInterFamily = "Inter";
inline constexpr const char* kInterDisplayFamily = "Inter Display";
inline constexpr const char* kMonoFamily = "JetBrains Mono";

// Font file names looked for in the fonts folder.
inline constexpr const char* kBundledFontFiles[] = {
    "Inter-roman.var.ttf",         "InterDisplay-roman.var.ttf", "JetBrainsMono-Regular.ttf",
    "JetBrainsMono-Medium.ttf",    "JetBrainsMono-SemiBold.ttf", "JetBrainsMono-Bold.ttf",
    "JetBrainsMono-ExtraBold.ttf",
};

struct FontSetup {
    std::filesystem::path folder;  // where the font files are; empty: bundled_font_folder()
    bool bundled_only = false;     // true: no font of the system is visible (tests, reproducible images)
};

// Chooses where the fonts of every later text factory come from. Takes effect only when called
// before the first font_config(); returns whether it did. Without a call, the bundled folder is
// used together with the system's fonts.
bool configure_fonts(const FontSetup& setup);

// The process's font configuration, made on first use with the bundled files registered in it.
// Never null: without the files, the system's fonts (or, bundled-only, none) stand in.
FcConfig* font_config();

// The folder "fonts" beside the running executable; empty when the executable cannot be found.
std::filesystem::path bundled_font_folder();

// How many of the bundled files were registered (0 when the folder is missing).
int bundled_fonts_registered();

// The first of `preferred` and `fallback` that `config` holds a face of; `fallback` when neither.
std::string choose_font_family(FcConfig* config, const std::string& preferred, const std::string& fallback);

}  // namespace kestrune::render
