#include "core/data_folder.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

TEST(DataFolder, XdgDataHomeOnlyWhenAbsolute) {
    struct Case {
        const char* why;
        const char* xdg;
        const char* home;
        std::optional<std::filesystem::path> want;
    };
    const Case cases[] = {
        {"absolute XDG value", "/data/xdg", "/home/u", "/data/xdg/Kestrune"},
        {"relative XDG value is ignored", "rel/xdg", "/home/u", "/home/u/.local/share/Kestrune"},
        {"empty XDG value is ignored", "", "/home/u", "/home/u/.local/share/Kestrune"},
        {"no XDG value", nullptr, "/home/u", "/home/u/.local/share/Kestrune"},
        {"no usable home", nullptr, "relative", std::nullopt},
        {"nothing at all", nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(data_folder_from(c.xdg, c.home), c.want);
    }
    EXPECT_EQ(cache_dir("/home/u/.local/share/Kestrune"), "/home/u/.local/share/Kestrune/Cache");
    const auto found = data_folder();
    ASSERT_TRUE(found.has_value()) << "the test user has a home folder";
    EXPECT_TRUE(found->is_absolute());
    EXPECT_EQ(found->filename(), "Kestrune");
}
