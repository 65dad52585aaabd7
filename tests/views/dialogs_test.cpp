// The dialogs overlay and its dialogs: the shared frame (scrim, entrance, panel, footer), the panel
// sizes, the release-notes converter, and what each dialog's content records.
#include "views/dialogs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "toolkit/widget_frames.hpp"
#include "ui/animation.hpp"

namespace kestrune::views {
namespace {

using ui::DrawCommand;
using ui::HitRegion;
using ui::RectF;
using ui::WidgetId;
using ui::WidgetKind;

// Frames of the overlay with a retained store, measurer and scroll map, as the App keeps them.
struct Overlay {
    ui::WidgetFrames frames;
    ui::ScrollStates scrolls;

    // Records one frame of the overlay at time now and returns its Ui. reduce_motion defaults to
    // true, so most tests see the panel already open, with no fade or scale.
    ui::Ui frame(const DialogsView& view, double now = 0, bool reduce_motion = true) {
        // The flag is written on every call, so one Overlay can switch it between frames, as the
        // entrance test does with false and then true.
        frames.store.reduce_motion = reduce_motion;
        ui::Ui ui = frames.begin(now);
        // Attached before dialogs_overlay so each dialog's scroll area lands in `scrolls`. Tests
        // read it by area number afterwards: 4 for Tag Filenames, 5 for What's New, 6 for the
        // shortcuts.
        ui.scroll_states = &scrolls;
        dialogs_overlay(ui, view);
        // end() closes the frame. The returned Ui still holds the draw list, hit regions, scroll
        // regions and needs_frame for the checks.
        frames.end();
        return ui;
    }
};

// Only the dialog kind and window size are set. Every other field keeps its default: no notes, no
// plan, no version, no rows.
DialogsView view_of(DialogKind kind, float w = 1000, float h = 800) {
    DialogsView v;
    v.dialog = kind;
    v.window_w = w;
    v.window_h = h;
    return v;
}

// Strings of the Text commands in drawing order; every other command kind is skipped.
std::vector<std::string> texts(const ui::DrawList& list) {
    std::vector<std::string> out;
    for (const auto& t : ui::commands_of<DrawCommand::Text>(list)) out.push_back(t.text);
    return out;
}

// Matches a whole string only, so a sentence found here was drawn as one Text command and not
// split or cut.
bool has_text(const ui::DrawList& list, std::string_view s) {
    const auto all = texts(list);
    return std::find(all.begin(), all.end(), s) != all.end();
}

// Returns a pointer into `all` for the first exact match, or null. The pointer is valid only while
// `all` lives.
const DrawCommand::Text* find_text(const std::vector<DrawCommand::Text>& all, std::string_view s) {
    for (const auto& t : all)
        if (t.text == s) return &t;
    return nullptr;
}

// First region with this id in recording order, or null when none was recorded, as for a button
// drawn disabled.
const HitRegion* region_of(const ui::Ui& ui, const WidgetId& id) {
    for (const HitRegion& r : ui.hit_regions)
        if (r.id == id) return &r;
    return nullptr;
}

// ---- Release notes -------------------------------------------------------------------------

TEST(ReleaseNotes, HtmlToLines) {
    using L = std::vector<NoteLine>;
    // Going by the cases, the first number of a NoteLine is 1 for list items and the second is 1
    // for headings.
    struct Case {
        const char* notes;
        L want;
    };
    // Worked through the cases: "&amp;lt;" ends as "<", so an entity hidden behind an escaped
    // ampersand is decoded too. "<br/>" and "<LI>" vanish without breaking the line. A lone ">" is
    // dropped, leaving both spaces, so "a > b" becomes "a  b". CRLF and "<br>" split lines, and
    // each line is trimmed. Lines that are blank after trimming are left out, so empty or
    // whitespace-only notes give an empty vector.
    const Case cases[] = {
        {"<p>A &amp; B</p>", L{{0, 0, "A & B"}}},
        {"&amp;lt; and &amp;quot;", L{{0, 0, "< and \""}}},
        {"<ul><li>One</li><li>Two</li></ul>", L{{1, 0, "One"}, {1, 0, "Two"}}},
        {"<h3>New</h3>", L{{0, 1, "New"}}},
        {"a<br/>b<LI>c", L{{0, 0, "abc"}}},
        {"a > b", L{{0, 0, "a  b"}}},
        {"x\r\ny<br>  z  ", L{{0, 0, "x"}, {0, 0, "y"}, {0, 0, "z"}}},
        {"&lt;b&gt; &#39;q&#39;", L{{0, 0, "<b> 'q'"}}},
        {"", L{}},
        {"<p> </p><li>  </li>", L{}},
    };
    // The raw notes are streamed into the failure message so a failing case names itself.
    for (const Case& c : cases) EXPECT_EQ(release_notes_to_text(c.notes), c.want) << c.notes;
}

// ---- The shared frame ----------------------------------------------------------------------

TEST(DialogsOverlay, NoDialogRecordsNothing) {
    Overlay o;
    o.frames.store.reduce_motion = true;
    ui::Ui ui = o.frames.begin(0);
    ui.scroll_states = &o.scrolls;
    // A page scroll region recorded before the overlay. With no dialog it survives, unlike the
    // About case below, where the overlay clears it.
    ui.scroll_regions.push_back({{0, 0, 100, 100}, 0});
    // A default view names no dialog. The window size is still real, so only the missing dialog
    // can explain an empty frame.
    DialogsView none;
    none.window_w = 800;
    none.window_h = 600;
    dialogs_overlay(ui, none);
    EXPECT_TRUE(ui.draw_list.empty());
    EXPECT_TRUE(ui.hit_regions.empty());
    EXPECT_EQ(ui.scroll_regions.size(), 1u);
}

TEST(DialogsOverlay, ScrimAndPanelCoverEverythingBeneath) {
    Overlay o;
    o.frames.store.reduce_motion = true;
    ui::Ui ui = o.frames.begin(0);
    ui.scroll_states = &o.scrolls;
    // A page widget recorded first at (10, 10), 50 square, standing for whatever lies under the
    // dialog.
    ui::add_hit_region(ui, {10, 10, 50, 50}, WidgetId::of(WidgetKind::ShowTable), ui::CursorShape::Arrow);
    ui.scroll_regions.push_back({{0, 0, 100, 100}, 0});
    // The overlay appends after the page's region rather than replacing it, which is why the
    // indices below start at 1.
    dialogs_overlay(ui, view_of(DialogKind::About, 1000, 800));

    // The page's region stays below the window-wide region; the page's scroll region is gone and
    // only the dialog's own areas (none for About) remain.
    ASSERT_GE(ui.hit_regions.size(), 3u);
    EXPECT_EQ(ui.hit_regions[1].id, WidgetId::of(WidgetKind::Inert));
    EXPECT_EQ(ui.hit_regions[1].rect, (RectF{0, 0, 1000, 800}));
    EXPECT_EQ(ui.hit_regions[2].id, WidgetId::of(WidgetKind::Inert));
    // About's panel is 420 wide and 200 + 80 tall. Centred in 1000 x 800 that gives x = (1000 -
    // 420) / 2 = 290 and y = (800 - 280) / 2 = 260.
    EXPECT_EQ(ui.hit_regions[2].rect, (RectF{290, 260, 420, 280}));  // 420 x (200 + 80), centred
    // The point (30, 30) lies inside the page's region, yet the window-wide Inert region above it
    // wins, so clicks never reach the page.
    EXPECT_EQ(ui::topmost_region_at(ui.hit_regions, 30, 30)->id, WidgetId::of(WidgetKind::Inert));
    EXPECT_TRUE(ui.scroll_regions.empty());

    const auto rects = ui::commands_of<DrawCommand::Rect>(ui.draw_list);
    ASSERT_FALSE(rects.empty());
    // The first Rect recorded is the scrim over the whole window.
    EXPECT_EQ((RectF{rects[0].x, rects[0].y, rects[0].w, rects[0].h}), (RectF{0, 0, 1000, 800}));
    EXPECT_EQ(*rects[0].fill, ui.palette[ui::Slot::dialog_backdrop]);
    // The footer band starts 80 DIPs above the panel's bottom: 260 + 280 = 540, so y = 460.
    const auto footer =
        std::find_if(rects.begin(), rects.end(), [](const auto& r) { return r.y == 540 - 80; });
    ASSERT_NE(footer, rects.end());
    EXPECT_EQ(*footer->fill, ui.palette[ui::Slot::overlay_shade]);
    const auto lines = ui::commands_of<DrawCommand::Line>(ui.draw_list);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].colour, ui.palette[ui::Slot::separator]);
    // The separator spans x 291 to 709, the panel's 290..710 inset by one DIP on each side.
    EXPECT_EQ(lines[0].x1, 291);
    EXPECT_EQ(lines[0].x2, 709);
    // Every PushLayer, including the panel's kept layer, has its matching pop.
    EXPECT_TRUE(ui::layers_balanced(ui.draw_list));
}

TEST(DialogsOverlay, EntranceFadesAndShrinksThePanel) {
    Overlay o;
    const DialogsView view = view_of(DialogKind::RestartToUpdate, 1000, 800);
    // Motion is allowed here so the entrance runs. needs_frame asks the app for another frame
    // while it is still under way.
    ui::Ui first = o.frame(view, 0, false);
    EXPECT_TRUE(first.needs_frame);
    // Nothing of the scrim at t = 0; the panel's layer opens at opacity 0 and scale 1.05, kept as
    // an image so that only the fade and the scale change from frame to frame.
    const auto rects0 = ui::commands_of<DrawCommand::Rect>(first.draw_list);
    EXPECT_TRUE(std::none_of(rects0.begin(), rects0.end(), [](const auto& r) { return r.w == 1000; }));
    auto layers = ui::commands_of<DrawCommand::PushLayer>(first.draw_list);
    ASSERT_GE(layers.size(), 1u);
    EXPECT_EQ(layers[0].opacity, 0);
    EXPECT_TRUE(layers[0].keep);
    ASSERT_TRUE(layers[0].transform);
    EXPECT_FLOAT_EQ(layers[0].transform->m11, 1.05f);
    // Scaling by 1.05 about the centre c leaves c fixed when dx = c - 1.05c. For (500, 400) that
    // gives dx = -25 and dy = -20.
    EXPECT_NEAR(layers[0].transform->dx, -0.05f * 500, 1e-4);  // about the panel's centre (500, 400)
    EXPECT_NEAR(layers[0].transform->dy, -0.05f * 400, 1e-4);

    // The same Overlay is reused, so this frame continues the entrance begun at 0. At 0.125, half
    // the entrance's time, a cubic ease-out gives 1 - 0.5^3 = 0.875.
    ui::Ui mid = o.frame(view, 0.125, false);
    const float t = 1 - 0.5f * 0.5f * 0.5f;  // ease-out at half time
    layers = ui::commands_of<DrawCommand::PushLayer>(mid.draw_list);
    EXPECT_NEAR(layers[0].opacity, t, 1e-5);
    // The scale eases back toward 1: 1.05 - 0.05 * 0.875 = 1.00625.
    EXPECT_NEAR(layers[0].transform->m11, 1.05f - 0.05f * t, 1e-5);
    // The panel's content is the same as it opens: the kept image serves every frame.
    const auto content = [](const ui::DrawList& list) {
        const auto at = std::find_if(list.begin(), list.end(), [](const DrawCommand& c) {
            const auto* push = std::get_if<DrawCommand::PushLayer>(&c.value);
            return push != nullptr && push->keep;
        });
        return ui::DrawList(at + 1, list.end());
    };
    EXPECT_TRUE(ui::draw_lists_equal(content(first.draw_list), content(mid.draw_list)));
    // The scrim is still the first Rect. Its alpha follows the same eased t as the panel's
    // opacity.
    const auto scrim = ui::commands_of<DrawCommand::Rect>(mid.draw_list).front();
    EXPECT_NEAR(scrim.fill->a, mid.palette[ui::Slot::dialog_backdrop].a * t, 1e-5);

    // Opened, the panel is drawn as it is: no fade and no scale (not even 1.05 - 0.05, a hair
    // under 1, which would filter every pixel of it).
    for (const bool reduce_motion : {false, true}) {
        SCOPED_TRACE(reduce_motion ? "motion reduced" : "after the entrance");
        // Time 0.3 is past the entrance, so both passes see it finished. With needs_frame false,
        // the app can stop drawing until something changes.
        ui::Ui done = o.frame(view, 0.3, reduce_motion);
        layers = ui::commands_of<DrawCommand::PushLayer>(done.draw_list);
        ASSERT_GE(layers.size(), 1u);
        EXPECT_EQ(layers[0].opacity, 1);
        EXPECT_FALSE(layers[0].transform);
        EXPECT_FALSE(done.needs_frame);
    }
}

TEST(DialogsOverlay, ZeroSizedWindowRecordsNoScrim) {
    Overlay o;
    // One case with zero width and one with zero height. In both, no Rect starts at the origin, so
    // no scrim is recorded, and the layers still balance.
    for (const auto& [w, h] : {std::pair{0.0f, 800.0f}, std::pair{1000.0f, 0.0f}}) {
        ui::Ui ui = o.frame(view_of(DialogKind::About, w, h));
        const auto rects = ui::commands_of<DrawCommand::Rect>(ui.draw_list);
        EXPECT_TRUE(
            std::none_of(rects.begin(), rects.end(), [](const auto& r) { return r.x == 0 && r.y == 0; }));
        EXPECT_TRUE(ui::layers_balanced(ui.draw_list));
    }
}

TEST(DialogsOverlay, PanelSizes) {
    // Going by the cases, FakeMeasure gives 10 DIPs per character and 16 per started line.
    ui::FakeMeasure m;
    struct Case {
        DialogKind kind;
        // want_w is the panel's width. want_c is its content height, without the 80-DIP footer.
        float w, h, want_w, want_c;
    };
    // Widths follow window width minus 48 up to each dialog's cap: Tag Filenames 500 - 48 = 452
    // under its 640, shortcuts 656 - 48 = 608 under 780, and 30 - 48 clamps to 0. About keeps 420
    // x 200 even in a 300 x 200 window. At 608 wide the shortcuts use two columns (layout 516,
    // plus 84); at 609, three (296 + 84). A short window caps the height, at 540 and 200.
    const Case cases[] = {
        {DialogKind::TagFilenames, 1000, 800, 640, 520},
        {DialogKind::TagFilenames, 500, 400, 452, 300},
        {DialogKind::TagFilenames, 30, 400, 0, 300},  // narrower than the margins: no panel width
        {DialogKind::RestartToUpdate, 1000, 800, 440, 120},
        {DialogKind::About, 300, 200, 420, 200},
        {DialogKind::Tour, 1000, 800, 520, 330},
        {DialogKind::WhatsNew, 1000, 2000, 480, 120},  // no notes: 120 whatever the window
        {DialogKind::KeyboardShortcuts, 1200, 1000, 780, 296 + 84},
        {DialogKind::KeyboardShortcuts, 656, 1000, 608, 516 + 84},  // two columns
        {DialogKind::KeyboardShortcuts, 657, 1000, 609, 296 + 84},  // three columns
        {DialogKind::KeyboardShortcuts, 656, 700, 608, 540},
        {DialogKind::KeyboardShortcuts, 656, 300, 608, 200},
    };
    for (const Case& c : cases) {
        const DialogPanelSize s = dialog_panel_size(view_of(c.kind, c.w, c.h), m);
        // The kind is streamed as its number and the window as w x h, so a failure names its case.
        EXPECT_EQ(s.width, c.want_w) << static_cast<int>(c.kind) << " " << c.w << "x" << c.h;
        EXPECT_EQ(s.content_height, c.want_c) << static_cast<int>(c.kind) << " " << c.w << "x" << c.h;
    }
}

TEST(DialogsOverlay, WhatsNewHeightMeasuresEachLineAtItsWrapWidth) {
    ui::FakeMeasure m;  // 10 DIPs per character, 16 per started line
    DialogsView v = view_of(DialogKind::WhatsNew, 1000, 2000);
    // A 42-character list item wraps at 412 into two lines; at 432 a 43-character line stays one.
    const std::vector<NoteLine> two =
        release_notes_to_text("<li>" + std::string(42, 'a') + "</li><p>" + std::string(43, 'b') + "</p>");
    v.whats_new_lines = two;
    // The two lines plus a 6 gap give 38, the one line plus 6 gives 22, and 64 more makes 124,
    // which is above the 120 floor.
    EXPECT_EQ(dialog_panel_size(v, m).content_height, std::max(120.0f, (32 + 6) + (16 + 6) + 64.0f));
    v.window_h = 380;  // h - 200 = 180 caps it
    const std::vector<NoteLine> long_line = release_notes_to_text(std::string(4000, 'c'));
    v.whats_new_lines = long_line;
    // 4000 characters wrap far past any window, so the height stops at the cap.
    EXPECT_EQ(dialog_panel_size(v, m).content_height, 180);
}

TEST(DialogsOverlay, FooterButtonsShareTheContentWidth) {
    Overlay o;
    // About: one button ending at the content's right edge (panel 420 at x 290).
    ui::Ui one = o.frame(view_of(DialogKind::About, 1000, 800));
    const HitRegion* close = region_of(one, WidgetId::of(WidgetKind::DialogClose));
    ASSERT_NE(close, nullptr);
    // The content starts at 290 + 24 = 314 and is 420 - 48 = 372 wide. A 182-wide button ending at
    // 686 starts at 504. It sits 24 below the footer's top at 460, 32 tall.
    EXPECT_EQ(close->rect, (RectF{314 + 372 - 182, 540 - 80 + 24, 182, 32}));

    // Restart: two buttons, the primary on the left, 8 DIPs apart.
    ui::Ui two = o.frame(view_of(DialogKind::RestartToUpdate, 1000, 800));
    const HitRegion* confirm = region_of(two, WidgetId::of(WidgetKind::DialogConfirm));
    const HitRegion* later = region_of(two, WidgetId::of(WidgetKind::DialogClose));
    ASSERT_NE(confirm, nullptr);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(confirm->rect, (RectF{304, 500 - 80 + 24, 192, 32}));
    EXPECT_EQ(later->rect, (RectF{504, 500 - 80 + 24, 192, 32}));
    // The buttons lie above the panel's region.
    EXPECT_EQ(ui::topmost_region_at(two.hit_regions, 310, 450)->id, WidgetId::of(WidgetKind::DialogConfirm));
}

// ---- Restart, what's new, about ------------------------------------------------------------

TEST(RestartDialog, SentenceByListState) {
    struct Case {
        std::optional<std::string> version;
        bool rows, pending;
        const char* want;
    };
    // The sentence grows by parts. With no version it says "the update". "Your files will reopen."
    // comes only with rows. The clause about running analysis comes only with rows and pending
    // analysis together, so pending without rows adds nothing.
    const Case cases[] = {
        {std::nullopt, false, false,
         "Kestrune will close, install the update and open again in a few seconds."},
        {"2.1.0", false, true, "Kestrune will close, install 2.1.0 and open again in a few seconds."},
        {"2.1.0", true, false,
         "Kestrune will close, install 2.1.0 and open again in a few seconds. Your files will reopen."},
        {"2.1.0", true, true,
         "Kestrune will close, install 2.1.0 and open again in a few seconds. Your files will reopen, and "
         "analysis that\u2019s still running starts over."},
    };
    for (const Case& c : cases) {
        // A fresh Overlay per case, so no retained state carries from one case to the next.
        Overlay o;
        DialogsView v = view_of(DialogKind::RestartToUpdate);
        v.ready_version = c.version;
        v.has_rows = c.rows;
        v.analysis_pending = c.pending;
        ui::Ui ui = o.frame(v);
        EXPECT_TRUE(has_text(ui.draw_list, c.want)) << c.want;
        EXPECT_TRUE(has_text(ui.draw_list, "Restart Kestrune to update?"));
        EXPECT_TRUE(has_text(ui.draw_list, "Restart Now"));
        EXPECT_TRUE(has_text(ui.draw_list, "Later"));
    }
}

TEST(WhatsNewDialog, LinesBulletsAndScrollArea) {
    Overlay o;
    DialogsView v = view_of(DialogKind::WhatsNew, 1000, 800);
    // The version appears only inside the title, "What's new in 2.1".
    v.whats_new_version = "2.1";
    const std::vector<NoteLine> lines = release_notes_to_text("<h3>New</h3><ul><li>One</li></ul><p>Done</p>");
    v.whats_new_lines = lines;
    ui::Ui ui = o.frame(v);
    const auto all = ui::commands_of<DrawCommand::Text>(ui.draw_list);
    ASSERT_NE(find_text(all, "What\u2019s new in 2.1"), nullptr);
    const DrawCommand::Text* heading = find_text(all, "New");
    const DrawCommand::Text* item = find_text(all, "One");
    const DrawCommand::Text* done = find_text(all, "Done");
    ASSERT_TRUE(heading && item && done);
    EXPECT_EQ(heading->style.weight, 2);
    EXPECT_EQ(item->style.weight, 0);
    // Items are indented 20 DIPs. Each line is 16 DIPs high, with 6 more before the next line.
    EXPECT_EQ(item->x, heading->x + 20);
    EXPECT_EQ(item->y, heading->y + 22);  // one 16-DIP line + 6
    EXPECT_EQ(done->y, item->y + 22);
    const auto dots = ui::commands_of<DrawCommand::Ellipse>(ui.draw_list);
    ASSERT_EQ(dots.size(), 1u);
    // The bullet dot sits 4 DIPs into the indent and 8 below the item's top, half a line down.
    EXPECT_EQ(dots[0].x, heading->x + 4);
    EXPECT_EQ(dots[0].y, item->y + 8);
    EXPECT_EQ(*dots[0].fill, ui.palette[ui::Slot::secondary_text]);
    // Three one-line entries of 22 each give 66. The area's number, 5, is what the list registers
    // its scroll region under.
    EXPECT_EQ(o.scrolls.at(5).content_height, 66);
    ASSERT_EQ(ui.scroll_regions.size(), 1u);
    EXPECT_EQ(ui.scroll_regions[0].area, 5);
}

TEST(AboutDialog, TextsLinksAndLogo) {
    Overlay o;
    DialogsView v = view_of(DialogKind::About, 1000, 800);
    v.version_text = "2.1.0";
    v.build_text = "417";
    v.channel_display = "Open Beta";
    ui::Ui ui = o.frame(v);
    // The content's origin: panel 290 + 24 and 260 + 24.
    const float cx = 314, cy = 284;
    const auto images = ui::commands_of<DrawCommand::Image>(ui.draw_list);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ((RectF{images[0].x, images[0].y, images[0].w, images[0].h}), (RectF{cx, cy, 56, 56}));
    const auto all = ui::commands_of<DrawCommand::Text>(ui.draw_list);
    // Version, build in parentheses and channel, joined with a middle dot. Tabular figures keep
    // the digits evenly wide.
    const DrawCommand::Text* version = find_text(all, "2.1.0 (417) \u00B7 Open Beta");
    ASSERT_NE(version, nullptr);
    EXPECT_TRUE(version->style.tabular);
    EXPECT_EQ(version->colour, ui.palette[ui::Slot::secondary_text]);
    EXPECT_TRUE(has_text(ui.draw_list, "Kestrune"));
    const HitRegion* docs = region_of(ui, WidgetId::with_sub(WidgetKind::LinkButton, 2));
    const HitRegion* chat = region_of(ui, WidgetId::with_sub(WidgetKind::LinkButton, 1));
    ASSERT_TRUE(docs && chat);
    EXPECT_EQ(docs->cursor, ui::CursorShape::Hand);
    EXPECT_NEAR(docs->rect.x, cx, 2);
    // The second link starts one "Documentation" text width plus 20 after the first: text plus
    // padding and spacing.
    EXPECT_EQ(chat->rect.x - docs->rect.x, ui::FakeMeasure::width_of("Documentation") + 20);
    // The links' row is centred 142 DIPs below the content's top.
    EXPECT_EQ(docs->rect.y + docs->rect.h / 2, cy + 142);
}

// ---- Keyboard shortcuts --------------------------------------------------------------------

TEST(ShortcutsDialog, ColumnLayouts) {
    const ShortcutLayout two = layout_shortcut_columns(2);
    // With two columns the third entry returns to the first column 250 DIPs down, which makes the
    // layout taller (516). With three, every entry starts at the top (296).
    EXPECT_EQ(two.placements, (std::vector<ShortcutPlacement>{{0, 0, 0}, {1, 0, 1}, {0, 250, 2}}));
    EXPECT_EQ(two.height, 516);
    const ShortcutLayout three = layout_shortcut_columns(3);
    EXPECT_EQ(three.placements, (std::vector<ShortcutPlacement>{{0, 0, 0}, {1, 0, 1}, {2, 0, 2}}));
    EXPECT_EQ(three.height, 296);
}

struct CapRow {
    // Points into the Text list it was read from. The caps are copies.
    const DrawCommand::Text* label = nullptr;
    std::vector<DrawCommand::Text> caps;  // in drawing order
    std::vector<std::string> cap_texts() const {
        std::vector<std::string> out;
        for (const auto& c : caps) out.push_back(c.text);
        return out;
    }
};

// Each row's label (start-aligned) with the centred cap texts recorded after it. The rows point
// into `all`, so a temporary list is refused.
std::vector<CapRow> shortcut_rows(const std::vector<DrawCommand::Text>&& all) = delete;
// A size-12 Text starts a new row. A centred size-11 Text is a cap added to the last row. A cap
// seen before any label is dropped, and any other text is ignored.
std::vector<CapRow> shortcut_rows(const std::vector<DrawCommand::Text>& all) {
    std::vector<CapRow> rows;
    for (const DrawCommand::Text& t : all) {
        if (t.align == ui::TextAlign::centre && t.style.size == 11) {
            if (!rows.empty()) rows.back().caps.push_back(t);
        } else if (t.style.size == 12) {
            rows.push_back({&t, {}});
        }
    }
    return rows;
}

// First row whose caps match in order and count exactly, or null.
const CapRow* row_with_caps(const std::vector<CapRow>& rows, const std::vector<std::string>& caps) {
    for (const CapRow& r : rows)
        if (r.cap_texts() == caps) return &r;
    return nullptr;
}

TEST(ShortcutsDialog, KeyCapsSplitAtPlusAndKeepTheirWidths) {
    Overlay o;
    ui::Ui ui = o.frame(view_of(DialogKind::KeyboardShortcuts, 1200, 1000));
    const auto all = ui::commands_of<DrawCommand::Text>(ui.draw_list);
    const std::vector<CapRow> rows = shortcut_rows(all);
    // 24 label rows across all groups at 1200 x 1000.
    EXPECT_EQ(rows.size(), 24u);
    const std::vector<std::vector<std::string>> cases = {
        {"Ctrl", "Shift", "Delete"}, {"Ctrl", ","}, {"\u2191 \u2193"}, {"PgUp PgDn"}, {"Home End"}, {"F1"},
    };
    for (const auto& caps : cases) EXPECT_NE(row_with_caps(rows, caps), nullptr) << caps.front();

    // Caps never narrower than 20 DIPs (",": 10 + 10), 3 DIPs apart, ending at the column's right edge.
    const CapRow* settings = row_with_caps(rows, {"Ctrl", ","});
    ASSERT_NE(settings, nullptr);
    // "Ctrl" is 4 characters: 40 + 10 padding = 50. "," is one character: 10 + 10 = 20, exactly
    // the minimum. The second cap therefore starts 50 + 3 = 53 after the first.
    EXPECT_EQ(settings->caps[0].w, 50);
    EXPECT_EQ(settings->caps[1].w, 20);
    EXPECT_EQ(settings->caps[1].x, settings->caps[0].x + 53);
    // Three columns with two 24-DIP gutters: (732 - 48) / 3 = 228 each.
    const float colw = (732 - 48) / 3.0f;  // content width 780 - 48
    EXPECT_FLOAT_EQ(settings->caps[1].x + 20, settings->label->x + colw);
    EXPECT_EQ(settings->caps[0].style, (ui::TextStyle{.size = 11, .weight = 2}));
    EXPECT_EQ(settings->label->text, "Settings");
    // The label takes the column minus the caps' span (50 + 3 + 20 = 73) minus a 10-DIP gap: 228 -
    // 83 = 145.
    EXPECT_FLOAT_EQ(settings->label->w, colw - 73 - 10);
    // A label beside wide caps keeps 40 DIPs and is cut with an ellipsis.
    const CapRow* clear = row_with_caps(rows, {"Ctrl", "Shift", "Delete"});
    ASSERT_NE(clear, nullptr);
    // The caps span 50 + 3 + 60 + 3 + 70 = 186, which leaves 228 - 186 - 10 = 32. The label is
    // raised to its 40-DIP minimum and truncated to fit.
    EXPECT_EQ(clear->label->w, 40);
    EXPECT_TRUE(clear->label->text.ends_with("\u2026"));
}

TEST(ShortcutsDialog, RevealIsNamedAsTheHeaderAndSidebarNameIt) {
    std::vector<std::string> reveal;
    // Scans the whole shortcut table, so a second binding of the same keys would show up as a
    // second label.
    for (const ShortcutGroup& group : SHORTCUT_GROUPS)
        for (const ShortcutRow& row : group.rows)
            if (row.keys == "Ctrl+Shift+R") reveal.emplace_back(row.label);
    EXPECT_EQ(reveal, std::vector<std::string>{"Show in Folder"});
}

TEST(ShortcutsDialog, CapColoursByPalette) {
    for (const bool dark : {false, true}) {
        Overlay o;
        // The flag on the frames switches the palette used by this Overlay's frames.
        o.frames.dark = dark;
        ui::Ui ui = o.frame(view_of(DialogKind::KeyboardShortcuts, 1200, 1000));
        const auto rects = ui::commands_of<DrawCommand::Rect>(ui.draw_list);
        // The filled cap background is the radius-5 Rect. The outline is drawn separately as the
        // radius-4.5 Rect, stroke only.
        const auto bg = std::find_if(rects.begin(), rects.end(), [](const auto& r) { return r.radius == 5; });
        const auto edge =
            std::find_if(rects.begin(), rects.end(), [](const auto& r) { return r.radius == 4.5f; });
        ASSERT_NE(bg, rects.end());
        ASSERT_NE(edge, rects.end());
        EXPECT_EQ(*bg->fill, dark ? ui.palette[ui::Slot::control_fill] : (ui::Rgba{1, 1, 1, 1})) << dark;
        EXPECT_FALSE(edge->fill);
        // The dark edge is the primary text colour at 10% alpha. The light edge is black at 12%.
        const ui::Rgba want_edge =
            dark ? ui::Rgba{ui.palette[ui::Slot::primary_text].r, ui.palette[ui::Slot::primary_text].g,
                            ui.palette[ui::Slot::primary_text].b, 0.10f}
                 : ui::Rgba{0, 0, 0, 0.12f};
        EXPECT_EQ(edge->stroke.colour, want_edge) << dark;
        EXPECT_EQ(edge->stroke.width, 1);
    }
}

TEST(ShortcutsDialog, NarrowColumnsKeepLabelsAtLeast40Wide) {
    Overlay o;
    // Window 200 wide: panel 152, content 104, two columns of 40 DIPs.
    ui::Ui ui = o.frame(view_of(DialogKind::KeyboardShortcuts, 200, 1000));
    // The rows point into the texts, so the texts are kept for the whole test.
    const std::vector<DrawCommand::Text> texts = ui::commands_of<DrawCommand::Text>(ui.draw_list);
    const std::vector<CapRow> rows = shortcut_rows(texts);
    const CapRow* undo = row_with_caps(rows, {"Ctrl", "Z"});
    ASSERT_NE(undo, nullptr);
    // The caps leave the label less than its minimum, but it still gets 40 DIPs.
    EXPECT_EQ(undo->label->w, 40);
    // Both footer buttons still record their regions at this width.
    EXPECT_TRUE(region_of(ui, WidgetId::of(WidgetKind::OpenDocumentation)));
    EXPECT_TRUE(region_of(ui, WidgetId::of(WidgetKind::DialogClose)));
    EXPECT_TRUE(ui::layers_balanced(ui.draw_list));
}

TEST(ShortcutsDialog, ScrollsWhenTheWindowIsShort) {
    Overlay o;
    // The content height of 540, minus the 84 DIPs the text above takes, leaves a 456 viewport
    // over the 516-DIP two-column layout, so the area scrolls.
    o.frame(view_of(DialogKind::KeyboardShortcuts, 656, 700));  // content 540: viewport 456 of 516
    EXPECT_EQ(o.scrolls.at(6).content_height, 516);
    EXPECT_EQ(o.scrolls.at(6).viewport_height, 456);
}

// ---- Tag Filenames -------------------------------------------------------------------------

TagPlanRow plan_row(const char* current, const char* renamed, TagPlanStatus status) {
    // Fields in the order current, renamed, status.
    return {current, renamed, status};
}

struct TagCase {
    std::vector<TagPlanRow> plan;
    TagPrefs prefs;
    std::optional<std::string> message;
    // One target by default, so the description reads "1 file" unless a case sets more.
    std::size_t targets = 1;
};

// Copies the case's plan, prefs, message and target count into the view's tag state, then records
// one frame.
ui::Ui tag_frame(Overlay& o, const TagCase& c, float w = 1000, float h = 800) {
    DialogsView v = view_of(DialogKind::TagFilenames, w, h);
    v.tag.plan = c.plan;
    v.tag.prefs = c.prefs;
    v.tag.message = c.message;
    v.tag.target_count = c.targets;
    return o.frame(v);
}

TEST(TagFilenamesDialog, ButtonAndDescriptionCounts) {
    using S = TagPlanStatus;
    struct Case {
        std::vector<S> statuses;
        std::size_t targets;
        const char* button;
        bool enabled;
        const char* description;
    };
    // The button counts only Rename rows. With none it reads "Rename" and records no DialogConfirm
    // region, so it takes no click. The description counts targets, not plan rows, and uses "file"
    // for exactly 1.
    const Case cases[] = {
        {{},
         1,
         "Rename",
         false,
         "Adds readings to the names of 1 file. Audio and metadata are never changed."},
        {{S::AlreadyTagged, S::NameTaken},
         2,
         "Rename",
         false,
         "Adds readings to the names of 2 files. Audio and metadata are never changed."},
        {{S::Rename, S::NothingToAdd},
         2,
         "Rename 1 File",
         true,
         "Adds readings to the names of 2 files. Audio and metadata are never changed."},
        {{S::Rename, S::Rename, S::Rename, S::Rename, S::Rename},
         5,
         "Rename 5 Files",
         true,
         "Adds readings to the names of 5 files. Audio and metadata are never changed."},
    };
    for (const Case& c : cases) {
        Overlay o;
        TagCase tc;
        // Every row has the same paths, so only the statuses decide the counts.
        for (const S s : c.statuses) tc.plan.push_back(plan_row("/m/a.wav", "/m/a [8A].wav", s));
        tc.targets = c.targets;
        ui::Ui ui = tag_frame(o, tc);
        EXPECT_TRUE(has_text(ui.draw_list, c.button)) << c.button;
        EXPECT_TRUE(has_text(ui.draw_list, c.description)) << c.description;
        EXPECT_EQ(region_of(ui, WidgetId::of(WidgetKind::DialogConfirm)) != nullptr, c.enabled) << c.button;
        EXPECT_NE(region_of(ui, WidgetId::of(WidgetKind::DialogClose)), nullptr);
        EXPECT_TRUE(has_text(ui.draw_list, "Cancel"));
    }
}

TEST(TagFilenamesDialog, OptionsAndTheirRegions) {
    Overlay o;
    TagCase c;
    // BPM is off, which leaves its decimals toggle, sub 9, without a region below.
    c.prefs = {.camelot = true, .key = false, .bpm = false, .prefix = true, .decimals = true};
    ui::Ui ui = tag_frame(o, c);
    for (const std::uint8_t sub : {6, 7, 8})
        EXPECT_NE(region_of(ui, WidgetId::with_sub(WidgetKind::SettingsToggle, sub)), nullptr) << int(sub);
    // "BPM with decimals" shows its state but takes no click while BPM is off.
    EXPECT_EQ(region_of(ui, WidgetId::with_sub(WidgetKind::SettingsToggle, 9)), nullptr);
    EXPECT_TRUE(has_text(ui.draw_list, "BPM with decimals"));
    const HitRegion* after = region_of(ui, WidgetId::with_sub(WidgetKind::TagPlacement, 0));
    const HitRegion* before = region_of(ui, WidgetId::with_sub(WidgetKind::TagPlacement, 1));
    const HitRegion* camelot = region_of(ui, WidgetId::with_sub(WidgetKind::SettingsToggle, 6));
    ASSERT_TRUE(after && before && camelot);
    EXPECT_EQ(after->rect.y, camelot->rect.y);
    // The placement options sit beside the first toggle, one above the other, 32 apart.
    EXPECT_EQ(before->rect.y, after->rect.y + 32);
    // The 640 panel sits at (1000 - 640) / 2 = 180, so the content starts at 204 and is 592 wide.
    // The placement options start at its middle, 204 + 296 = 500.
    EXPECT_EQ(camelot->rect.x, 180 + 24);  // panel 640 centred in 1000
    EXPECT_EQ(after->rect.x, 204 + 592 / 2.0f);

    c.prefs.bpm = true;
    // The same Overlay with BPM on: the decimals toggle now records a region.
    ui::Ui on = tag_frame(o, c);
    EXPECT_NE(region_of(on, WidgetId::with_sub(WidgetKind::SettingsToggle, 9)), nullptr);
}

TEST(TagFilenamesDialog, RowsByStatus) {
    Overlay o;
    TagCase c;
    c.plan = {plan_row("/m/one.wav", "/m/one [8A].wav", TagPlanStatus::Rename),
              plan_row("/m/two [3B].wav", "/m/two [3B].wav", TagPlanStatus::AlreadyTagged),
              plan_row("/m/three.wav", "/m/three [1A].wav", TagPlanStatus::NameTaken),
              plan_row("/m/four.wav", "/m/four.wav", TagPlanStatus::NothingToAdd)};
    c.targets = 4;
    ui::Ui ui = tag_frame(o, c);
    const auto all = ui::commands_of<DrawCommand::Text>(ui.draw_list);
    struct Want {
        const char* first;
        std::size_t first_colour;
        const char* second;
        std::size_t second_colour;
    };
    // A row to be renamed shows the new name above the old, in two different palette colours.
    // Every other row shows its name above a reason, both in one colour. The directory part of
    // each path is not shown.
    const Want wants[] = {
        {"one [8A].wav", 16, "one.wav", 18},
        {"two [3B].wav", 17, "Already tagged", 17},
        {"three [1A].wav", 17, "A file with this name already exists. Skipped.", 17},
        {"four.wav", 17, "No key or tempo to add", 17},
    };
    float row_top = 0;
    for (std::size_t i = 0; i < std::size(wants); ++i) {
        const DrawCommand::Text* first = find_text(all, wants[i].first);
        const DrawCommand::Text* second = find_text(all, wants[i].second);
        ASSERT_TRUE(first && second) << wants[i].first;
        EXPECT_EQ(first->colour, ui.palette.colours[wants[i].first_colour]) << wants[i].first;
        EXPECT_EQ(second->colour, ui.palette.colours[wants[i].second_colour]) << wants[i].second;
        EXPECT_EQ(second->style.size, 10);
        // The second line is 19 DIPs below the first, and rows are 44 apart.
        EXPECT_EQ(second->y, first->y + 19);
        if (i > 0) {
            EXPECT_EQ(first->y, row_top + 44);
        }
        row_top = first->y;
    }
    // Stripes on the second and fourth rows only.
    const auto rects = ui::commands_of<DrawCommand::Rect>(ui.draw_list);
    // Alternate rows get a faint 44-tall stripe at 2.5% alpha.
    const auto stripes = std::count_if(rects.begin(), rects.end(), [&](const auto& r) {
        return r.h == 44 && r.fill && r.fill->a == 0.025f;
    });
    EXPECT_EQ(stripes, 2);
    // The name-taken note under the list.
    EXPECT_TRUE(has_text(ui.draw_list, "Files whose new name is taken are skipped."));
    // Four rows of 44 make 176.
    EXPECT_EQ(o.scrolls.at(4).content_height, 176);
}

TEST(TagFilenamesDialog, NamesThatAreNotUtf8ShowReplacementCharacters) {
    Overlay o;
    TagCase c;
    // "\xe9" alone is not valid UTF-8.
    c.plan = {plan_row("/m/caf\xe9.wav", "/m/caf\xe9 [8A].wav", TagPlanStatus::Rename)};
    c.targets = 1;
    ui::Ui ui = tag_frame(o, c);
    // Each invalid byte is drawn as U+FFFD, so the name still shows.
    EXPECT_TRUE(has_text(ui.draw_list, "caf\uFFFD [8A].wav"));
    EXPECT_TRUE(has_text(ui.draw_list, "caf\uFFFD.wav"));
    // Checked on the test's own plan, which tag_frame copied into the view.
    EXPECT_EQ(c.plan[0].renamed, "/m/caf\xe9 [8A].wav") << "the rename keeps the bytes";
}

TEST(TagFilenamesDialog, MessageReplacesTheNameTakenNote) {
    Overlay o;
    TagCase c;
    c.plan = {plan_row("/m/a.wav", "/m/a [1A].wav", TagPlanStatus::NameTaken)};
    c.message = "2 files couldn\u2019t be renamed.";
    ui::Ui ui = tag_frame(o, c);
    EXPECT_TRUE(has_text(ui.draw_list, "2 files couldn\u2019t be renamed."));
    // When a message is set, it takes the place of the name-taken note.
    EXPECT_FALSE(has_text(ui.draw_list, "Files whose new name is taken are skipped."));
}

// While the plan is made the dialog waits: the sentence that counts the files shows once they are
// counted (its room kept, so the list does not move), a long plan's progress shows as a bar, and a
// plan's counts made with it are what the button and the note say.
TEST(TagFilenamesDialog, WhileThePlanIsMadeAndWithItsCounts) {
    // Each state gets its own Overlay so no frame inherits another's retained state. `set` adjusts
    // only the tag part of the view.
    const auto frame = [](Overlay& o, auto&& set) {
        DialogsView v = view_of(DialogKind::TagFilenames, 1000, 800);
        v.tag.target_count = 200000;
        set(v.tag);
        return o.frame(v);
    };
    // The list's box is the radius-10 Rect. Without one, the result is -1.
    const auto box_top = [](const ui::Ui& ui) {
        const auto rects = ui::commands_of<DrawCommand::Rect>(ui.draw_list);
        const auto box = std::find_if(rects.begin(), rects.end(), [](const auto& r) { return r.radius == 10; });
        return box == rects.end() ? -1.0f : box->y;
    };
    // Counts 4-tall Rects, the shape of the progress bar.
    const auto bars = [](const ui::Ui& ui) {
        const auto rects = ui::commands_of<DrawCommand::Rect>(ui.draw_list);
        return std::count_if(rects.begin(), rects.end(), [](const auto& r) { return r.h == 4; });
    };
    const std::string sentence = "Adds readings to the names of 200000 files. Audio and metadata are never changed.";
    Overlay o1, o2, o3, o4;
    const ui::Ui counting = frame(o1, [](TagFilenamesView& t) {
        t.work = TagFilenamesView::Work::planning;
        t.counting = true;
    });
    const ui::Ui counted = frame(o2, [](TagFilenamesView& t) { t.work = TagFilenamesView::Work::planning; });
    const ui::Ui along = frame(o3, [](TagFilenamesView& t) {
        t.work = TagFilenamesView::Work::planning;
        t.progress = 0.5f;
    });
    EXPECT_FALSE(has_text(counting.draw_list, sentence));
    EXPECT_TRUE(has_text(counted.draw_list, sentence));
    EXPECT_TRUE(has_text(counting.draw_list, "Checking the files\u2026"));
    // The hidden sentence keeps its height, so the box's top is the same in both frames.
    EXPECT_EQ(box_top(counting), box_top(counted)) << "the list keeps its place";
    EXPECT_GT(bars(along), bars(counted)) << "the plan's progress";

    // No plan at all: counts of 3 and 1 alone set the button to "Rename 3 Files" and bring the
    // note.
    const ui::Ui shown = frame(o4, [](TagFilenamesView& t) { t.counts = TagPlanCounts{3, 1}; });
    EXPECT_TRUE(has_text(shown.draw_list, "Rename 3 Files"));
    EXPECT_TRUE(has_text(shown.draw_list, "Files whose new name is taken are skipped."));
}

TEST(TagFilenamesDialog, EmptyPlanDrawsAnEmptyBox) {
    Overlay o;
    ui::Ui ui = tag_frame(o, TagCase{});
    const auto rects = ui::commands_of<DrawCommand::Rect>(ui.draw_list);
    // The box is drawn even with no rows. No 44-tall row Rect appears, and the scroll content is 0
    // tall.
    EXPECT_TRUE(std::any_of(rects.begin(), rects.end(), [](const auto& r) { return r.radius == 10; }));
    EXPECT_TRUE(std::none_of(rects.begin(), rects.end(), [](const auto& r) { return r.h == 44; }));
    EXPECT_EQ(o.scrolls.at(4).content_height, 0);
    EXPECT_FALSE(has_text(ui.draw_list, "Files whose new name is taken are skipped."));
    EXPECT_TRUE(ui::layers_balanced(ui.draw_list));
}

TEST(TagFilenamesDialog, LongPlansRecordOnlyVisibleRowsAndLongNamesKeepTheirEnds) {
    Overlay o;
    TagCase c;
    const std::string long_name = "/m/" + std::string(200, 'x') + " [8A 128].wav";
    // 5000 rows of 44 DIPs each far exceed the box. Only rows in view are recorded, so fewer than
    // 20 second lines appear.
    for (int i = 0; i < 5000; ++i)
        c.plan.push_back(plan_row("/m/a.wav", long_name.c_str(), TagPlanStatus::Rename));
    c.plan.back() = plan_row("/m/z.wav", "/m/last [1A].wav", TagPlanStatus::Rename);
    c.targets = 5000;
    const auto second_lines = [](const ui::DrawList& list) {
        const auto all = ui::commands_of<DrawCommand::Text>(list);
        return std::count_if(all.begin(), all.end(), [](const auto& t) { return t.style.size == 10; });
    };

    ui::Ui ui = tag_frame(o, c);
    const auto all = ui::commands_of<DrawCommand::Text>(ui.draw_list);
    EXPECT_GT(second_lines(ui.draw_list), 0);
    EXPECT_LT(second_lines(ui.draw_list), 20);
    EXPECT_FALSE(has_text(ui.draw_list, "last [1A].wav"));
    // A long new name keeps its start and its "[8A 128].wav" end, with an ellipsis between them.
    const auto shortened = std::find_if(all.begin(), all.end(), [](const auto& t) {
        return t.style.size == 13 && t.text.ends_with("128].wav");
    });
    ASSERT_NE(shortened, all.end());
    EXPECT_TRUE(shortened->text.starts_with("xx"));
    EXPECT_NE(shortened->text.find("\u2026"), std::string::npos);
    EXPECT_TRUE(has_text(ui.draw_list, "Rename 5000 Files"));

    // Scrolled to the end, the last row shows, still only a screenful.
    o.scrolls.at(4).offset = 1e9f;
    ui::Ui end = tag_frame(o, c);
    EXPECT_TRUE(has_text(end.draw_list, "last [1A].wav"));
    EXPECT_LT(second_lines(end.draw_list), 20);
}

}  // namespace
}  // namespace kestrune::views
