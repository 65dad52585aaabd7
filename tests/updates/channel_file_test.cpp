/*
 * Tests the update-channel file, a JSON object whose "values" member holds string settings.
 * update_channel reads and checks the "channel" entry and falls back to "beta" whenever the file
 * or the value is unusable. channel_file_set, channel_file_get and channel_file_read edit that
 * object; channel_display_name maps a channel to the name shown to the user.
 */
#include "model/update_channel.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

using namespace kestrune;

// The channel is trimmed of white space, no-break space included, and lowercased. It must then be
// 1 to 24 letters, digits or hyphens in ASCII. A parse error, a trailing comma, a non-string
// inside values or a second "values" spoils the whole file; members outside values may be of any
// type.
TEST(ChannelFile, ChannelFromTheFile) {
    struct Case {
        const char* why;
        std::optional<std::string> file;  // nothing: no file
        std::string want;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "beta"},
        {"only other keys", R"({"values":{"token":"x"}})", "beta"},
        {"plain channel", R"({"values":{"channel":"dev"}})", "dev"},
        {"spaces and capitals", "{\"values\":{\"channel\":\" \\u00a0Nightly-2 \"}}", "nightly-2"},
        {"other members of any type are skipped",
         R"({"x":[1,{"y":null}],"values":{"channel":"alpha"},"z":3})", "alpha"},
        {"a repeated key inside values keeps the last", R"({"values":{"channel":"a","channel":"b"}})", "b"},
        {"24 characters", R"({"values":{"channel":"abcdefghijklmnopqrstuvwx"}})", "abcdefghijklmnopqrstuvwx"},
        {"25 characters", R"({"values":{"channel":"abcdefghijklmnopqrstuvwxy"}})", "beta"},
        {"an underscore", R"({"values":{"channel":"dev_1"}})", "beta"},
        {"a dot", R"({"values":{"channel":"v1.2"}})", "beta"},
        {"a non-ASCII letter", R"({"values":{"channel":"caf\u00e9"}})", "beta"},
        {"empty", R"({"values":{"channel":""}})", "beta"},
        {"only white space", R"({"values":{"channel":"  \t "}})", "beta"},
        {"a trailing comma spoils the file", R"({"values":{"channel":"dev",}})", "beta"},
        {"a number among the values spoils the file", R"({"values":{"channel":"dev","n":1}})", "beta"},
        {"values given twice", R"({"values":{"channel":"dev"},"values":{}})", "beta"},
        {"not an object", R"(["values"])", "beta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets a fresh directory, so a case without a file truly has none.
        const kestrune::testing::TempDir dir;
        const auto file = dir / "access.json";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before update_channel reads the file.
        if (c.file) std::ofstream(file) << *c.file;
        EXPECT_EQ(update_channel(file), c.want);
    }
}

// The first set creates the missing "sub" directory. The file is written without spaces, with keys
// in order, so "channel" comes before "zeta" although it was set later; the quote in the value is
// escaped. Passing nullopt removes a key.
TEST(ChannelFile, SetRewritesCompactly) {
    const kestrune::testing::TempDir dir;
    const auto file = dir / "sub" / "access.json";
    channel_file_set(file, "zeta", std::string("z\"q"));
    channel_file_set(file, "channel", std::string("dev"));
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              R"({"values":{"channel":"dev","zeta":"z\"q"}})");
    channel_file_set(file, "channel", std::nullopt);
    EXPECT_EQ(channel_file_get(file, "channel"), std::nullopt);
    EXPECT_EQ(channel_file_get(file, "zeta"), "z\"q");

    // An unusable file counts as empty, so its content is lost on the rewrite.
    std::ofstream(file) << "{broken";
    channel_file_set(file, "channel", std::string("alpha"));
    EXPECT_EQ(channel_file_read(file), (ChannelValues{{"channel", "alpha"}}));
}

// Known channels are looked up by exact match, with stable, release and production all shown as
// "Release". Any other channel gets its first letter in upper case. That can lengthen the string,
// as with "\xc3\x9f" becoming "SS", and leaves a leading digit or an empty name as it is.
TEST(ChannelFile, DisplayNames) {
    struct Case {
        const char* channel;
        const char* shown;
    };
    const Case cases[] = {
        {"", ""},
        {"dev", "Dev Beta"},
        {"beta", "Open Beta"},
        {"alpha", "Alpha"},
        {"stable", "Release"},
        {"release", "Release"},
        {"production", "Release"},
        {"Beta", "Beta"},  // exact comparison: not the table's "beta"
        {"nightly", "Nightly"},
        {"\xc3\x9f-test", "SS-test"},  // a first letter whose upper case is two letters
        {"1st", "1st"},
    };
    for (const auto& c : cases) EXPECT_EQ(channel_display_name(c.channel), c.shown) << c.channel;
}
