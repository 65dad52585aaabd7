// Every test of this program sees the bundled fonts only, so that measurements and images do not
// depend on the fonts of the machine.
#include <gtest/gtest.h>

#include "render/text_fonts.hpp"

namespace {

class BundledFontsOnly : public ::testing::Environment {
   public:
    void SetUp() override {
        kestrune::render::configure_fonts(
            {.folder = kestrune::render::bundled_font_folder(), .bundled_only = true});
    }
};

const auto* const kPinned = ::testing::AddGlobalTestEnvironment(new BundledFontsOnly);

}  // namespace
