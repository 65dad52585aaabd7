/*
 * Tests the appcast reader, read_appcast_items, on text built by hand. It checks which items are
 * kept and how build numbers are parsed, how the fields of an item are decoded, and how very long
 * notes are cut. It also covers choosing the newest item over the program's own build and the
 * small XML text helpers the reader is built from.
 */
#include "model/appcast.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

namespace {

// One item; `enclosure` is the attribute text inside the enclosure tag.
std::string item(const std::string& enclosure, const std::string& elements) {
    // Puts the elements ahead of the enclosure and always adds a length attribute, so each case
    // only varies what it passes in.
    return "<item>" + elements + "<enclosure " + enclosure + " length=\"10\" />" + "</item>";
}
// Carries both a url and a signature attribute; a case without either one shows the item is
// dropped.
const std::string kEnc = R"(url="https://h/k.bin" sparkle:edSignature="c2ln")";

}  // namespace

// An item is kept only with a url, a signature and a readable build. The os attribute must be
// "linux" exactly, case included. The build is an unsigned decimal that may have a leading plus
// and white space around it; a trailing letter, a minus sign, a lone plus or any value past
// 18446744073709551615 drops the item.
TEST(Appcast, WhichItemsAreUsable) {
    struct Case {
        const char* why;
        std::string text;
        std::vector<std::uint64_t> builds;  // builds of the items read, in order
    };
    // The nested case has the form "<item><item>...2...</item>": the outer item runs to the first
    // close and reads the inner item's version, 2. An item that is never closed ends the reading,
    // so the 9 after it is lost.
    const Case cases[] = {
        {"plain item", item(kEnc, "<sparkle:version>5</sparkle:version>"), {5}},
        {"os named as ours",
         item(kEnc + R"( sparkle:os="linux")", "<sparkle:version>5</sparkle:version>"),
         {5}},
        {"os with a capital letter",
         item(kEnc + R"( sparkle:os="Linux")", "<sparkle:version>5</sparkle:version>"),
         {}},
        {"another system",
         item(kEnc + R"( sparkle:os="windows")", "<sparkle:version>5</sparkle:version>"),
         {}},
        {"build with a plus sign", item(kEnc, "<sparkle:version>+7</sparkle:version>"), {7}},
        {"build padded with white space", item(kEnc, "<sparkle:version>\n  8\t</sparkle:version>"), {8}},
        {"build with a trailing letter", item(kEnc, "<sparkle:version>8a</sparkle:version>"), {}},
        {"build with a minus sign", item(kEnc, "<sparkle:version>-8</sparkle:version>"), {}},
        {"lone plus", item(kEnc, "<sparkle:version>+</sparkle:version>"), {}},
        {"largest build",
         item(kEnc, "<sparkle:version>18446744073709551615</sparkle:version>"),
         {18446744073709551615ull}},
        {"build past 2^64", item(kEnc, "<sparkle:version>18446744073709551616</sparkle:version>"), {}},
        {"no build", item(kEnc, ""), {}},
        {"no url", item(R"(sparkle:edSignature="c2ln")", "<sparkle:version>5</sparkle:version>"), {}},
        {"no signature", item(R"(url="https://h/k.bin")", "<sparkle:version>5</sparkle:version>"), {}},
        {"empty url and signature count as present",
         item(R"(url="" sparkle:edSignature="")", "<sparkle:version>5</sparkle:version>"),
         {5}},
        {"no enclosure", "<item><sparkle:version>5</sparkle:version></item>", {}},
        {"enclosure tag never closed",
         "<item><sparkle:version>5</sparkle:version><enclosure url=\"x\"</item>",
         {}},
        {"a second <item> inside an item runs to the next close",
         item(kEnc, "<sparkle:version>1</sparkle:version>") + "<item>" +
             item(kEnc, "<sparkle:version>2</sparkle:version>"),
         {1, 2}},
        {"item without a close stops everything after it",
         item(kEnc, "<sparkle:version>1</sparkle:version>") + "<item><sparkle:version>9</sparkle:version>",
         {1}},
    };
    // Builds are compared as a vector, so the order in which items are read is checked along with
    // their values.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::uint64_t> builds;
        for (const auto& i : read_appcast_items(c.text)) builds.push_back(i.build);
        EXPECT_EQ(builds, c.builds);
    }
}

// Attribute values and the short version are unescaped once, so "&amp;" becomes "&" and "&quot;" a
// quote; the short version is also trimmed. In the description both CDATA wrappers are gone while
// the entity inside keeps its escape. In the second item only the first enclosure counts.
TEST(Appcast, ItemFields) {
    const std::string text =
        "<rss><channel>" +
        item(R"(url="https://h/a?x=1&amp;y=2" sparkle:edSignature="AB&quot;C")",
             "<sparkle:version>2700000000</sparkle:version>"
             "<sparkle:shortVersionString> 3.7 &amp; more </sparkle:shortVersionString>"
             "<description><![CDATA[<![CDATA[<p>Fixes &amp; more</p>]]>]]></description>") +
        // A second enclosure in the same item is never read.
        "<item><enclosure url=\"u\" sparkle:edSignature=\"s\">"
        "<enclosure url=\"second\" sparkle:edSignature=\"t\">"
        "<sparkle:version>9</sparkle:version></item>" +
        "</channel></rss>";
    // The rss and channel wrappers are skipped; only item blocks are read.
    const auto items = read_appcast_items(text);
    ASSERT_EQ(items.size(), 2u);
    // 2700000000 is larger than a signed 32-bit integer can hold, so the build must be read at 64
    // bits.
    EXPECT_EQ(items[0], (AppcastItem{"3.7 & more", "<p>Fixes &amp; more</p>", "https://h/a?x=1&y=2", "AB\"C",
                                     2700000000}));
    // Without a short version the build stands in; without a description the notes are empty.
    EXPECT_EQ(items[1], (AppcastItem{"9", "", "u", "s", 9}));
}

// The notes are "a" followed by two-byte characters, so every character starts at an odd offset.
// Whatever value kMaxNotesBytes has, the cut must land at or one byte below it, and the notes must
// stay a prefix of the source.
TEST(Appcast, HugeNotesAreCutAtACharacter) {
    // 16 MiB of notes outside the signature were laid out twice a frame.
    std::string notes = "a";
    while (notes.size() < 2 * kMaxNotesBytes) notes += "\u00e9";  // two bytes each, odd offset
    const auto items =
        read_appcast_items(item(kEnc, "<sparkle:version>5</sparkle:version><description>" + notes + "</description>"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_LE(items[0].notes.size(), kMaxNotesBytes);
    EXPECT_GE(items[0].notes.size(), kMaxNotesBytes - 1);
    EXPECT_EQ(items[0].notes, notes.substr(0, items[0].notes.size())) << "a prefix, no half character";
    // In UTF-8 a byte of the form 10xxxxxx continues a character, so the byte just after the cut
    // must not be one; otherwise the cut would split a character.
    EXPECT_NE(static_cast<unsigned char>(notes[items[0].notes.size()]) & 0xC0, 0x80);
}

// By default only items with a build above kProgramBuild qualify, and the highest build wins
// wherever it stands. On a tie the later item wins; an older item listed after the best one
// changes nothing.
TEST(Appcast, SelectNewest) {
    // Sets only the build and the version; the url and signature are filler that selection does
    // not look at.
    const auto at = [](std::uint64_t build, const char* version) {
        return AppcastItem{version, "", "u", "s", build};
    };
    struct Case {
        const char* why;
        std::vector<AppcastItem> items;
        std::optional<std::string> want;  // version of the chosen item
    };
    const Case cases[] = {
        {"nothing offered", {}, std::nullopt},
        {"only this build and older", {at(kProgramBuild, "same"), at(kProgramBuild - 1, "old")}, std::nullopt},
        {"highest build wins wherever it stands",
         {at(kProgramBuild + 5, "a"), at(kProgramBuild + 9, "b"), at(kProgramBuild + 1, "c")},
         "b"},
        {"equal builds: the later item",
         {at(kProgramBuild + 3, "first"), at(kProgramBuild + 3, "second")},
         "second"},
        {"an older item after the best does not replace it",
         {at(kProgramBuild + 3, "new"), at(1, "old")},
         "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto chosen = select_newest_item(c.items);
        // Compares the chosen item's version, or nullopt when nothing qualifies, against the
        // version the case expects.
        EXPECT_EQ(chosen ? std::optional(chosen->version) : std::nullopt, c.want);
    }
    // With the own build passed as kProgramBuild + 3, an item at exactly that build is not newer,
    // so nothing is chosen.
    EXPECT_FALSE(select_newest_item({at(kProgramBuild + 3, "x")}, kProgramBuild + 3))
        << "the own build is a parameter";
}

TEST(Appcast, TextHelpers) {
    struct Unescape {
        const char* in;
        const char* want;
    };
    // Five named entities are replaced with "&amp;" handled last, so "&amp;lt;" becomes "&lt;" and
    // not "<". Numeric references and a bare ampersand are left as they are.
    const Unescape unescapes[] = {
        {"&quot;&lt;&gt;&apos;&amp;", "\"<>'&"},
        {"&amp;lt;", "&lt;"},  // "&amp;" goes last, so a double escape stays one level deep
        {"&#39;", "&#39;"},    // numeric references stay
        {"a & b", "a & b"},
    };
    for (const auto& u : unescapes) EXPECT_EQ(xml_unescape(u.in), u.want) << u.in;

    // The element is found only through an exact "<a>" open tag and needs a matching close. Its
    // text is trimmed of Unicode white space but not unescaped. A close that comes before the
    // first open is passed over.
    EXPECT_EQ(xml_element_text("<a>\u00A0 x \u3000</a>", "a"), "x") << "Unicode white space is trimmed";
    EXPECT_EQ(xml_element_text("<a>&amp;</a>", "a"), "&amp;") << "entities stay";
    EXPECT_FALSE(xml_element_text("<a id=\"1\">x</a>", "a")) << "an open tag with attributes is not found";
    EXPECT_FALSE(xml_element_text("<a/>", "a"));
    EXPECT_FALSE(xml_element_text("<a>x", "a"));
    EXPECT_EQ(xml_element_text("</a><a>first</a><a>second</a>", "a"), "first");

    // The lookup is a plain text search for name="…", so "my:url" matches first. Single quotes,
    // spaces around the equals sign or a missing closing quote find nothing, and the value found
    // is unescaped.
    EXPECT_EQ(xml_attribute_value(R"(x my:url="long" url="short")", "url"), "long") << "a plain search";
    EXPECT_FALSE(xml_attribute_value("url='single'", "url"));
    EXPECT_FALSE(xml_attribute_value("url = \"spaced\"", "url"));
    EXPECT_FALSE(xml_attribute_value("url=\"unclosed", "url"));
    EXPECT_EQ(xml_attribute_value("url=\"a&amp;b\"", "url"), "a&b");
}
