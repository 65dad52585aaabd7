// Registering the program's own font faces once per process.
#include "render/text_fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace kestrune::render {
namespace {

struct FontState {
    std::mutex mutex;
    FontSetup setup;
    FcConfig* config = nullptr;
    int registered = 0;
    // Gives the configuration back at exit; font maps still alive keep their own references.
    ~FontState() {
        if (config) FcConfigDestroy(config);
    }
};

FontState& state() {
    static FontState s;
    return s;
}

bool family_present(FcConfig* config, const std::string& family) {
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) return false;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* found = objects ? FcFontList(config, pattern, objects) : nullptr;
    const bool present = found != nullptr && found->nfont > 0;
    if (found) FcFontSetDestroy(found);
    if (objects) FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return present;
}

}  // namespace

std::filesystem::path bundled_font_folder() {
    std::array<char, 4096> buffer{};
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n))).parent_path() /
           "fonts";
}

bool configure_fonts(const FontSetup& setup) {
    FontState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.config != nullptr) return false;
    s.setup = setup;
    return true;
}

FcConfig* font_config() {
    FontState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.config != nullptr) return s.config;

    FcConfig* config = nullptr;
    if (s.setup.bundled_only) {
        config = FcConfigCreate();
    } else if (FcInit()) {
        config = FcConfigGetCurrent();
        if (config) FcConfigReference(config);
    }
    if (config == nullptr) config = FcConfigCreate();
    if (config == nullptr) {
        // fontconfig could not allocate a configuration: nothing else can draw text either.
        std::fputs("fontconfig could not make a configuration\n", stderr);
        std::abort();
    }

    const std::filesystem::path folder = s.setup.folder.empty() ? bundled_font_folder() : s.setup.folder;
    for (const char* name : kBundledFontFiles) {
        const std::filesystem::path file = folder / name;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        if (FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.c_str()))) ++s.registered;
    }
    s.config = config;
    return config;
}

int bundled_fonts_registered() {
    font_config();
    FontState& s = state();
    std::lock_guard lock(s.mutex);
    return s.registered;
}

std::string choose_font_family(FcConfig* config, const std::string& preferred, const std::string& fallback) {
    if (config == nullptr) return fallback;
    if (family_present(config, preferred)) return preferred;
    return fallback;
}

}  // namespace kestrune::render

#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_LEAK_CHECKED 1
#endif
#endif

#if defined(KESTRUNE_LEAK_CHECKED)
// Library losses that are not ours to free, for every binary that sets text (it links this file):
// fontconfig keeps the font sets and patterns it builds for pango's font maps until the process
// ends, and cairo 1.16 never frees the copy of the font variations ("wght=400") that each scaled
// font keeps, a few bytes per font size and transform it has met (its stack ends in strdup; only C
// libraries call strdup, our own code never does). SDL's video keeps libdbus's session connection
// (screen-saver and input-method calls) until the process ends, and SDL itself keeps blocks of its
// video back ends (the Wayland seat, the X11 input method) past its own quit. FFmpeg is loaded at
// its first use, and a program that ends while a worker is loading it can meet libsrt (one of its
// protocols' libraries) halfway through its static constructors, whose block is not yet stored.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:strdup\nleak:libdbus-1.so\nleak:libSDL2-2.0.so\nleak:libsrt-gnutls.so\n";
}
#endif
