/*
 * Tests widget identity from four sides: which ids count as one widget, the exact bytes an
 * animation id hashes, how a click is routed by kind byte, and when a release completes a click
 * over the recorded hit regions. One table of id pairs drives both the equality test and the
 * animation-id test, so any change to equality that the hash does not follow, or the other way
 * round, fails here. raw() builds ids with arbitrary field values, so a case can plant stray
 * payload that equality and hashing must ignore.
 */
#include "ui/widget_id.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "ui/animation.hpp"
#include "ui/frame_context.hpp"

namespace kestrune::ui {
namespace {

using K = WidgetKind;

// Sets every field directly instead of going through the named constructors, so a kind can be
// given fields it does not use; the equality cases then show those fields are ignored.
WidgetId raw(std::uint8_t kind, std::uint8_t sub, std::uint8_t ring, std::uint16_t wide, std::uint64_t row) {
    return {.kind = kind, .sub = sub, .ring = ring, .wide = wide, .row = row};
}
// Turns a kind into its byte, so enum kinds can sit beside plain-byte kinds such as kWideValueKind
// in raw() and in the click-route table.
std::uint8_t k(WidgetKind kind) { return static_cast<std::uint8_t>(kind); }

// One row serves two tests: `equal` is the expected result both of comparing the ids and of
// comparing their animation ids.
struct EqCase {
    const char* name;
    WidgetId a, b;
    bool equal;
};

// Pairs that must be one widget or two. Equal pairs must share every animation; unequal pairs must
// animate apart.
const EqCase kEqCases[] = {
    {"payload-less kind ignores stray fields", raw(k(K::DropWell), 1, 2, 3, 4), WidgetId::of(K::DropWell),
     true},
    {"text fields by index", WidgetId::with_sub(K::TextField, 0), WidgetId::with_sub(K::TextField, 1), false},
    {"sub kind ignores row", raw(k(K::TextField), 2, 0, 0, 99), WidgetId::with_sub(K::TextField, 2), true},
    {"rows by file id", WidgetId::with_row(K::SidebarRow, 7), WidgetId::with_row(K::SidebarRow, 8), false},
    {"row kind ignores sub", raw(k(K::SidebarRow), 5, 0, 0, 7), WidgetId::with_row(K::SidebarRow, 7), true},
    {"same row, other kind", WidgetId::with_row(K::SidebarRow, 7), WidgetId::with_row(K::TableRow, 7), false},
    {"command with row", WidgetId::with_row(K::RemoveFile, 1), WidgetId::with_row(K::RemoveFile, 2), false},
    {"command without payload ignores row", raw(k(K::ShowTable), 0, 0, 0, 5), WidgetId::of(K::ShowTable),
     true},
    {"clear button by field", WidgetId::with_sub(K::ClearTextField, 0),
     WidgetId::with_sub(K::ClearTextField, 1), false},
    {"wheel segments by ring", WidgetId::wheel_segment(3, 0), WidgetId::wheel_segment(3, 1), false},
    {"wheel segments by position", WidgetId::wheel_segment(3, 1), WidgetId::wheel_segment(4, 1), false},
    {"16-bit kind by value", raw(kWideValueKind, 0, 0, 0x0102, 0), raw(kWideValueKind, 0, 0, 0x0201, 0),
     false},
    {"16-bit kind ignores sub", raw(kWideValueKind, 9, 0, 7, 0), raw(kWideValueKind, 0, 0, 7, 0), true},
    {"none is not inert", WidgetId::none(), WidgetId::of(K::Inert), false},
    {"command 6 is not the byte 37 slot", WidgetId::of(K::ShowTable), raw(37, 0, 0, 0, 0), false},
};

// Each pair is checked in both orders and through operator== as well, so widget_id_eq must be
// symmetric and operator== must give the same answer.
TEST(WidgetId, EqualityComparesKindAndItsPayloadOnly) {
    for (const auto& c : kEqCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(widget_id_eq(c.a, c.b), c.equal);
        EXPECT_EQ(widget_id_eq(c.b, c.a), c.equal);
        EXPECT_EQ(c.a == c.b, c.equal);
    }
}

// Reuses kEqCases, so ids that compare equal must hash to one animation id under the same name,
// and every unequal pair in the table must hash apart.
TEST(WidgetId, AnimationIdsFollowEquality) {
    for (const auto& c : kEqCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(widget_anim_id("hover", c.a) == widget_anim_id("hover", c.b), c.equal);
    }
    // One widget, two motions: independent animations.
    const WidgetId button = WidgetId::of(K::DialogConfirm);
    // The name is hashed ahead of the id, so one widget with two names gets two animation ids.
    EXPECT_NE(widget_anim_id("hover", button), widget_anim_id("press-spring", button));
}

// The byte stream after the name and 0xFF, built by hand from the widget id's layout.
struct Bytes {
    // Holds the expected tail in the order it is hashed.
    std::vector<std::uint8_t> v;
    // Writes the value low byte first, always eight bytes: 29 becomes 0x1D followed by seven zero
    // bytes.
    Bytes& u64(std::uint64_t x) {
        for (int i = 0; i < 8; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
        return *this;
    }
    // Appends one byte, for payloads that are hashed at their own width instead of widened to
    // eight bytes.
    Bytes& u8(std::uint8_t x) {
        v.push_back(x);
        return *this;
    }
};

// The name's bytes, 0xFF, then the tail, hashed as one stream.
std::uint64_t hash_of(std::string_view name, const Bytes& tail) {
    // Computes the expected value with the hasher itself, so these cases fix the byte layout and
    // not any particular hash output.
    SipHasher13 h;
    h.write(name);
    h.write_u8(0xff);
    h.write(tail.v);
    return h.finish();
}

// Each tail starts with the kind's declaration index as eight bytes, followed by the payload at
// the width that kind uses. Enumerated subs and row ids take eight bytes, a plain-byte sub one
// byte, and a wheel segment two single bytes. The wide value is two bytes, low first, so 0xbeef is
// written as 0xef then 0xbe. Commands share slot 6, then add their own number and any row or sub.
TEST(WidgetId, AnimationIdHashesDeclarationIndexThenPayload) {
    struct Case {
        const char* name;
        WidgetId id;
        Bytes tail;
    };
    const Case cases[] = {
        {"none is declared first", WidgetId::none(), Bytes{}.u64(0)},
        {"last declared kind", raw(kWideValueKind, 0, 0, 0xbeef, 0), Bytes{}.u64(29).u8(0xef).u8(0xbe)},
        {"enumerated sub as 8 bytes", WidgetId::with_sub(K::TextField, 2), Bytes{}.u64(5).u64(2)},
        {"plain-byte sub as 1 byte", WidgetId::with_sub(K::ReportTab, 1), Bytes{}.u64(19).u8(1)},
        {"wheel pair as two bytes", WidgetId::wheel_segment(11, 1), Bytes{}.u64(22).u8(11).u8(1)},
        {"row id as 8 bytes", WidgetId::with_row(K::TableRow, 0x1122334455667788),
         Bytes{}.u64(24).u64(0x1122334455667788)},
        {"command: slot 6, number", WidgetId::of(K::OpenRestartDialog), Bytes{}.u64(6).u64(18)},
        {"command with row", WidgetId::with_row(K::RemoveFile, 9), Bytes{}.u64(6).u64(5).u64(9)},
        {"command with sub", WidgetId::with_sub(K::ClearTextField, 0), Bytes{}.u64(6).u64(23).u64(0)},
        {"inert, no payload", WidgetId::of(K::Inert), Bytes{}.u64(28)},
    };
    // A mismatch names the failing case through SCOPED_TRACE; the name "hover" is held fixed so
    // only the id varies.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(widget_anim_id("hover", c.id), hash_of("hover", c.tail));
    }
}

// click_route takes a raw byte, so bytes with no enum name, the wide-value kind and the no-press
// byte, can be checked too. The first and last command and handled kinds mark the edges of each
// range.
TEST(WidgetId, ClickRoutesByKind) {
    struct Case {
        const char* why;
        std::uint8_t kind;
        ClickRoute want;
    };
    const Case cases[] = {
        {"first command", k(K::CopyReadings), ClickRoute::run_command},
        {"last command", k(K::RemoveStemSplitter), ClickRoute::run_command},
        {"none is never clicked", k(K::None), ClickRoute::none},
        {"first handled kind", k(K::WindowButton), ClickRoute::handle_click},
        {"last handled kind", k(K::TagPlacement), ClickRoute::handle_click},
        {"tabs", k(K::ReportTab), ClickRoute::handle_click},
        {"text field acts on the press", k(K::TextField), ClickRoute::none},
        {"sidebar row acts on the press", k(K::SidebarRow), ClickRoute::none},
        {"splitter acts on the press", k(K::Splitter), ClickRoute::none},
        {"scroll bar acts on the press", k(K::ScrollBar), ClickRoute::none},
        {"scrub acts on the press", k(K::WaveformScrub), ClickRoute::none},
        {"table row acts on the press", k(K::TableRow), ClickRoute::none},
        {"wheel segments only hover", k(K::WheelSegment), ClickRoute::none},
        {"inert only covers", k(K::Inert), ClickRoute::none},
        {"the 16-bit kind has no action", kWideValueKind, ClickRoute::none},
        {"the no-press byte", kNoPressedKind, ClickRoute::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(click_route(c.kind), c.want);
    }
}

TEST(WidgetId, ReleaseCompletesAClickOnlyOverAnEqualId) {
    // Builds a 10 by 10 square whose left edge is at `x`, so regions passed 0, 10, 20 and 30 sit
    // side by side along the row.
    const auto region = [](WidgetId id, float x) {
        return HitRegion{std::nullopt, id, RectF{x, 0, 10, 10}, CursorShape::Arrow};
    };
    // Regions are kept in recording order, and the last one under the pointer decides; the Inert
    // region shares x 40 with the confirm button and so hides it.
    const std::vector<HitRegion> rows = {
        region(WidgetId::with_row(K::SidebarRow, 1), 0),
        region(WidgetId::with_row(K::SidebarRow, 2), 10),
        region(WidgetId::with_sub(K::SettingsToggle, 6), 20),
        region(WidgetId::with_sub(K::SettingsToggle, 7), 30),
        region(WidgetId::of(K::DialogConfirm), 40),
        region(WidgetId::of(K::Inert), 40),  // recorded after the button: covers it
    };
    struct Case {
        const char* why;
        std::optional<WidgetId> pressed;
        float x;
        bool inside;
        std::optional<WidgetId> want;
    };
    // Traced: the press on row 2 is released at x 15, which falls in the region at 10 to 20, the
    // same id, so the click completes. A release at x 45 finds Inert over the confirm button and
    // gets none. x 95 lies past the last region, which ends at 50. With the pointer outside the
    // window, the release gets none even at x 5 over row 1.
    const Case cases[] = {
        {"press and release on one row", WidgetId::with_row(K::SidebarRow, 2), 15, true,
         WidgetId::with_row(K::SidebarRow, 2)},
        {"rows differ by file id", WidgetId::with_row(K::SidebarRow, 1), 15, true, std::nullopt},
        {"check boxes differ by sub", WidgetId::with_sub(K::SettingsToggle, 6), 35, true, std::nullopt},
        {"an inert region over a button takes its clicks", WidgetId::of(K::DialogConfirm), 45, true,
         std::nullopt},
        {"released over no region", WidgetId::with_row(K::SidebarRow, 1), 95, true, std::nullopt},
        {"released outside the window", WidgetId::with_row(K::SidebarRow, 1), 5, false, std::nullopt},
        {"nothing pressed", std::nullopt, 5, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The pointer is placed at y 5, inside every region's 0 to 10 height, so only x and
        // `inside` vary between cases.
        EXPECT_EQ(completed_click(c.pressed, rows, PointerState{c.inside, c.x, 5}), c.want);
    }
}

}  // namespace
}  // namespace kestrune::ui
