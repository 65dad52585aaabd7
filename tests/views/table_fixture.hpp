/*
 * Gives view tests a ListFixture that builds a Library one row at a time in chosen states, plus
 * helpers that search what a drawn Ui recorded. Tests add rows, draw a frame through the fixture's
 * frames and memos, and then query the returned Ui. The queries can look up draw commands by type
 * or exact text, hit regions by widget kind, or an icon's run of commands, and compare rects
 * within a small tolerance. memos and frames are fixture members, so they carry over between draws
 * in one test.
 */
#pragma once
// A Library with rows in chosen states, a frame to draw the table or the sidebar into, and finders
// over what was recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/delivery.hpp"
#include "model/library.hpp"
#include "model/visible_rows.hpp"
#include "library/held_jobs.hpp"
#include "toolkit/widget_frames.hpp"
#include "ui/icons.hpp"

namespace kestrune::views::testing {

// 120 BPM in A minor, -9.0 LUFS, -1.5 dBTP, 3:05, 24-bit FLAC at 44.1 kHz: passes Streaming master.
inline AnalysisResult plain_reading() {
    AnalysisResult r;
    r.duration = 185;
    r.sampleRate = 44100;
    r.channelCount = 2;
    r.tempo.emplace();
    r.tempo->bpm = 120;
    r.key.emplace();
    r.key->key = MusicalKey{.tonic = 9, .mode = KeyMode::minor};
    r.loudness = -9.0;
    r.truePeak = -1.5;
    r.signal = SignalReport{};
    r.format = SourceFormat{.codec = "FLAC", .bitDepth = 24, .isFloat = false, .isLossless = true};
    return r;
}

struct ListFixture : kestrune::testing::HeldJobs {
    ListFixture() : HeldJobs(4, nullptr, {70.0, 140.0}) {}

    VisibleRowsMemos memos;
    DeliverySpec delivery = default_delivery_spec();
    ui::WidgetFrames frames;

    std::uint64_t add(std::string path, FileState state) {
        const std::uint64_t id = append_row(library, std::move(path), std::move(state), 1000);
        // Each add changes rows_version, so draws before and after an add never see the same
        // version.
        ++library.rows_version;
        return id;
    }
    std::uint64_t add_analysed(std::string path, AnalysisResult r = plain_reading()) {
        return add(std::move(path), FileState::analysed(r));
    }
};

template <class T>
std::vector<T> all_of(const ui::Ui& ui) {
    // Returns the commands of type T in the order commands_of returns them. texts_of relies on
    // this, and the sidebar tests compare texts in that order.
    return ui::commands_of<T>(ui.draw_list);
}

inline std::vector<std::string> texts_of(const ui::Ui& ui) {
    std::vector<std::string> out;
    for (const auto& t : all_of<ui::DrawCommand::Text>(ui)) out.push_back(t.text);
    return out;
}

inline const ui::DrawCommand::Text* find_text(const ui::Ui& ui, std::string_view s) {
    for (const auto& c : ui.draw_list)
        if (const auto* t = std::get_if<ui::DrawCommand::Text>(&c.value); t && t->text == s) return t;
    return nullptr;
}

inline std::vector<const ui::HitRegion*> regions_of(const ui::Ui& ui, ui::WidgetKind kind) {
    std::vector<const ui::HitRegion*> out;
    for (const auto& r : ui.hit_regions)
        if (r.id.is(kind)) out.push_back(&r);
    return out;
}

// Whether the icon, drawn as `draw_icon` draws it, appears in the list in one run.
inline bool has_icon(const ui::Ui& ui, const ui::RectF& rect, ui::Icon icon, float size, ui::Rgba colour) {
    ui::DrawList want;
    ui::draw_icon(want, rect, icon, size, colour, false);
    // std::search with an empty pattern matches at the start of any list, so an icon that draws
    // nothing is reported absent rather than found.
    if (want.empty()) return false;
    return std::search(ui.draw_list.begin(), ui.draw_list.end(), want.begin(), want.end()) !=
           ui.draw_list.end();
}

inline void expect_rect(const ui::RectF& got, const ui::RectF& want) {
    // Each edge is compared within 1e-3, which absorbs float rounding in derived values such as
    // 71.5 + pitch + 1.
    EXPECT_NEAR(got.x, want.x, 1e-3);
    EXPECT_NEAR(got.y, want.y, 1e-3);
    EXPECT_NEAR(got.w, want.w, 1e-3);
    EXPECT_NEAR(got.h, want.h, 1e-3);
}

}  // namespace kestrune::views::testing
