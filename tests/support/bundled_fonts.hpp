#pragma once
// Included by one file of a test program: every test in it sees the bundled fonts only, so that
// measurements and images do not depend on the fonts of the machine.
#include <gtest/gtest.h>

#include "render/text_fonts.hpp"

namespace kestrune::testing {

class BundledFontsOnly : public ::testing::Environment {
   public:
    void SetUp() override {
        render::configure_fonts({.folder = render::bundled_font_folder(), .bundled_only = true});
    }
};

inline const auto* const kBundledFontsPinned = ::testing::AddGlobalTestEnvironment(new BundledFontsOnly);

}  // namespace kestrune::testing
