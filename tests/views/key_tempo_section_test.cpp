// The Key & tempo section: wheel or disc, the confidence lines, the second key, the mixing badges.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "views/report_sections.hpp"
#include "views_fixture.hpp"

namespace kestrune::views {
namespace {

using testing::Frame;

constexpr ui::RectF kSection{20, 40, 300, 0};
constexpr float kLh10 = 12.5f;

AnalysisResult with_key(std::optional<MusicalKey> key, std::optional<MusicalKey> alternative = std::nullopt) {
    AnalysisResult r;
    if (key) {
        KeyReading k;
        k.key = *key;
        k.confidence = {ConfidenceLevel::high, 5, 6};
        k.alternative = alternative;
        r.key = k;
    }
    TempoReading t;
    t.bpm = 120;
    t.confidence = {ConfidenceLevel::medium, 3, 6};
    r.tempo = t;
    return r;
}

// The badge code and caption texts in drawing order, after "Mixes with".
std::vector<std::string> badge_texts(const Frame& f) {
    std::vector<std::string> out;
    // `after` turns true only once the "Mixes with" caption has gone by, and the caption's own
    // text is pushed before the flag changes, so it is left out. Every text drawn after it counts,
    // so a new text drawn below the badges would change every expected list.
    bool after = false;
    for (const auto* t : f.texts()) {
        if (after) out.push_back(t->text);
        after = after || t->text == "Mixes with";
    }
    return out;
}

// Each case checks the badge row, the ghost layer, the tooltip region and the wheel or disc for
// one key, or for none.
TEST(KeyTempoSection, MixingBadgesWrapAroundTheWheel) {
    struct Case {
        const char* why;
        std::optional<MusicalKey> key;
        std::vector<std::string> badges;
        bool ghosted;
    };
    // The neighbours wrap around the twelve numbers: 12B steps back to 11B and on to 1B, and 1A
    // steps back to 12A. The last badge switches the letter, so 12B pairs with 12A and 1A with 1B.
    // Without a key the row still draws, as 8A with its neighbours, but under a ghost layer.
    const Case cases[] = {
        {"12B, E major",
         MusicalKey{4, KeyMode::major},
         {"11B", "\u22121", "1B", "+1", "12A", "Minor"},
         false},
        {"1A, A flat minor",
         MusicalKey{8, KeyMode::minor},
         {"12A", "\u22121", "2A", "+1", "1B", "Major"},
         false},
        {"no key: 8A ghosted", std::nullopt, {"7A", "\u22121", "9A", "+1", "8B", "Major"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Frame f;
        const AnalysisResult r = with_key(c.key);
        draw_key_tempo_section(f.ui, kSection, &r);
        EXPECT_EQ(badge_texts(f), c.badges);
        std::size_t ghost_layers = 0;
        // A ghost layer is a PushLayer at opacity 0.3 with no clip and no transform, so clipping
        // or transformed layers elsewhere in the section are never counted. Exactly one is
        // expected without a key.
        for (const auto* layer : f.all<ui::DrawCommand::PushLayer>())
            if (layer->opacity == 0.3f && !layer->clip && !layer->transform) ++ghost_layers;
        EXPECT_EQ(ghost_layers, c.ghosted ? 1u : 0u);
        const auto* region = f.region_with("Keys a DJ can mix into");
        ASSERT_TRUE(region) << "the tooltip stays on the ghosted row too";
        // The tooltip region starts at the section's left edge and is 18 tall in every case,
        // ghosted or not.
        EXPECT_EQ(region->rect.x, kSection.x);
        EXPECT_EQ(region->rect.h, 18);
        // Without a key: the grey disc instead of the wheel, and "—" for the key's confidence.
        EXPECT_EQ(f.all<ui::DrawCommand::Ellipse>().size(), c.key ? 0u : 1u);
        EXPECT_EQ(f.has_text("\u2014"), !c.key);
        // With a key the wheel draws 24 Path commands and no Ellipse. Without one it draws a
        // single Ellipse and no paths.
        EXPECT_EQ(f.all<ui::DrawCommand::Path>().size(), c.key ? 24u : 0u);
    }
}

TEST(KeyTempoSection, SecondKeyMovesTheBadgesDown) {
    // This is the baseline of the second-key line, 40 + 128 = 168. Without a second key, "Mixes
    // with" takes this y. With one, the caption moves down by kLh10 + 8, to 188.5.
    const float line = kSection.y + 128;
    for (const bool alternative : {false, true}) {
        SCOPED_TRACE(alternative ? "with a second key" : "without");
        Frame f;
        const AnalysisResult r =
            with_key(MusicalKey{0, KeyMode::major},
                     alternative ? std::optional(MusicalKey{9, KeyMode::minor}) : std::nullopt);
        draw_key_tempo_section(f.ui, kSection, &r);
        const auto* second = f.text("Could also be A minor (8A)");
        EXPECT_EQ(second != nullptr, alternative);
        if (second) {
            // The second-key line uses palette slot 40, and the caption uses slot 38.
            EXPECT_EQ(second->colour, f.slot(40));
            EXPECT_FLOAT_EQ(second->y, line);
        }
        const auto* caption = f.text("Mixes with");
        ASSERT_TRUE(caption);
        EXPECT_FLOAT_EQ(caption->y, alternative ? line + kLh10 + 8 : line);
        EXPECT_EQ(caption->colour, f.slot(38));
    }
}

TEST(KeyTempoSection, ConfidenceLinesBesideTheWheel) {
    Frame f;
    const AnalysisResult r = with_key(MusicalKey{0, KeyMode::major});
    draw_key_tempo_section(f.ui, kSection, &r);
    // `e` is the height of each confidence region: 15 + 10 + 12.5 = 37.5. The two regions, with 8
    // between them, take 83 and are centred in a 92-high strip that starts 28 below the section.
    // That gives y1 = 40 + 28 + 9 / 2 = 72.5, and the tempo region starts at 72.5 + 45.5 = 118.
    const float e = 15 + 10 + kLh10;
    const float y1 = kSection.y + 28 + (92 - (2 * e + 8)) / 2;
    const auto* key = f.region_with("Key confidence: High. 5 of 6");
    const auto* tempo = f.region_with("Tempo confidence: Medium. 3 of 6");
    ASSERT_TRUE(key && tempo);
    // Both regions start 108 to the right of the section and reach its right edge, 300 − 108 = 192
    // wide.
    testing::expect_rect(key->rect, {kSection.x + 108, y1, kSection.w - 108, e});
    testing::expect_rect(tempo->rect, {kSection.x + 108, y1 + e + 8, kSection.w - 108, e});
}

TEST(KeyTempoSection, WithoutReadingsPlaceholdersOnly) {
    Frame f;
    // With no result, only the caption's text is drawn. There are three placeholder rects, the
    // disc, no hit regions, and a request for another frame.
    draw_key_tempo_section(f.ui, kSection, nullptr);
    EXPECT_EQ(f.text_strings(), std::vector<std::string>{"Mixes with"});
    EXPECT_EQ(f.all<ui::DrawCommand::Ellipse>().size(), 1u);
    const auto pulses = f.all<ui::DrawCommand::Rect>();
    ASSERT_EQ(pulses.size(), 3u);  // two beside the disc, one for the badges
    // The third pulse, the one for the badge row, is 160 wide.
    EXPECT_EQ(pulses[2]->w, 160);
    EXPECT_TRUE(f.ui.hit_regions.empty());
    EXPECT_TRUE(f.ui.needs_frame);
}

}  // namespace
}  // namespace kestrune::views
