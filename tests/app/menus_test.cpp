/*
 * Checks the menus the app builds from its state: the menu bar, the theme, sort and play-through
 * menus, the settings dropdowns, and the row and text context menus. Each test sets up an
 * InputFixture app or a DeliverySpec, calls one builder and compares labels, enabled and checked
 * flags and the attached AppAction against fixed expectations. Three helpers flatten a menu into
 * comparable vectors, with separators written as "-". One test also runs tidy_separators over
 * every builder's output, so that any builder which emits a stray separator fails.
 */
#include "app/menus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/actions.hpp"
#include "app/app.hpp"
#include "input_fixture.hpp"

using namespace kestrune;
using namespace kestrune::ui;
using namespace kestrune::app;
using kestrune::testing::InputFixture;

namespace {

// Searches the top level only, not submenus, and returns the first match or nullptr.
const MenuItem* find_item(const std::vector<MenuItem>& menu, const std::string& label) {
    for (const MenuItem& item : menu)
        if (item.label == label) return &item;
    return nullptr;
}

// Top level only, in menu order.
std::vector<std::string> checked_labels(const std::vector<MenuItem>& menu) {
    std::vector<std::string> out;
    for (const MenuItem& item : menu)
        if (item.checked) out.push_back(item.label);
    return out;
}

// Separators become "-" so that tests compare the layout as well as the names.
std::vector<std::string> labels(const std::vector<MenuItem>& menu) {
    std::vector<std::string> out;
    for (const MenuItem& item : menu) out.push_back(item.separator ? "-" : item.label);
    return out;
}

}  // namespace

TEST(AppMenu, EmptyListGreysEverythingThatNeedsFiles) {
    InputFixture f;
    const std::vector<MenuItem> menu = build_menu_bar(f.app);
    // The full bar for an empty list, separators included, in order.
    EXPECT_EQ(labels(menu), (std::vector<std::string>{"Add Files…",
                                                      "Add Folder…",
                                                      "-",
                                                      "Export CSV to Downloads",
                                                      "Export CSV…",
                                                      "Tag Filenames…",
                                                      "Copy Readings",
                                                      "-",
                                                      "Undo",
                                                      "Redo",
                                                      "-",
                                                      "Detail",
                                                      "Table",
                                                      "-",
                                                      "Play",
                                                      "Analyse Again",
                                                      "Show in Folder",
                                                      "Remove from List",
                                                      "Clear List",
                                                      "-",
                                                      "Appearance",
                                                      "Settings",
                                                      "Check for Updates…",
                                                      "-",
                                                      "Help",
                                                      "About Kestrune"}));
    struct Case {
        const char* label;
        bool enabled;
    };
    const Case cases[] = {
        {"Add Files…", true},
        {"Add Folder…", true},
        {"Export CSV to Downloads", false},
        {"Export CSV…", false},
        {"Tag Filenames…", false},
        {"Copy Readings", false},
        {"Undo", false},
        {"Redo", false},
        {"Detail", false},
        {"Table", false},
        {"Play", false},
        {"Analyse Again", false},
        {"Show in Folder", false},
        {"Remove from List", false},
        {"Clear List", false},
        {"Settings", true},
        {"Check for Updates…", true},
        {"About Kestrune", true},
    };
    // ASSERT before dereferencing, so a missing label fails cleanly instead of crashing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NE(find_item(menu, c.label), nullptr);
        EXPECT_EQ(find_item(menu, c.label)->enabled, c.enabled);
    }
    const MenuItem* help = find_item(menu, "Help");
    ASSERT_NE(help, nullptr);
    // Help only opens its submenu and has no action of its own. Every submenu entry stays enabled
    // even with no files.
    EXPECT_FALSE(help->action.has_value());
    EXPECT_EQ(labels(help->submenu),
              (std::vector<std::string>{"Keyboard Shortcuts", "Take the Tour", "Kestrune Documentation",
                                        "Join the Kestrune Discord", "-", "Report a False Reading…"}));
    EXPECT_EQ(help->submenu.front().shortcut, "F1");
    for (const MenuItem& item : help->submenu) EXPECT_TRUE(item.enabled);
}

TEST(AppMenu, ABuildWithoutUpdatesSaysSoAndChecksNothing) {
    InputFixture f;
    // A build without updates swaps the check entry for a disabled one labelled
    // kNoUpdatesMenuLabel.
    f.app.updates_configured = false;
    const std::vector<MenuItem> menu = build_menu_bar(f.app);
    EXPECT_EQ(find_item(menu, "Check for Updates…"), nullptr);
    const MenuItem* item = find_item(menu, kNoUpdatesMenuLabel);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->enabled);
    // Reached another way (the settings page's Editor row), the check asks nothing and says why.
    perform_action(f.app, AppAction{action::CheckForUpdates{}});
    EXPECT_TRUE(f.app.effects.empty());
    EXPECT_EQ(f.app.notice, std::optional<std::string>(kNoUpdatesNotice));
}

TEST(AppMenu, SelectionAndStacksDecideTheEntries) {
    InputFixture f;
    const std::uint64_t a = f.add_analysed("a.wav");
    const std::uint64_t b = f.add("b.wav", FileState::queued());
    // The selection is given as b then a, so the test can show that the action reorders it into
    // list order.
    f.app.library.selection = {b, a};
    // The undo and redo labels come from the stack tops: a RemovedRows named "Clear List" gives
    // "Undo Clear List", and a RenamedFiles gives "Redo Tag Filenames".
    f.app.undo.push_back(RemovedRows{{}, {}, "Clear List"});
    f.app.redo.push_back(RenamedFiles{});
    f.app.view_mode = ViewMode::WholeList;

    const std::vector<MenuItem> menu = build_menu_bar(f.app);
    EXPECT_NE(find_item(menu, "Undo Clear List"), nullptr);
    EXPECT_NE(find_item(menu, "Redo Tag Filenames"), nullptr);
    EXPECT_TRUE(find_item(menu, "Copy Readings")->enabled);
    // Actions carry the selection in list order, as it was when the menu opened.
    EXPECT_EQ(find_item(menu, "Remove from List")->action, AppAction(action::RemoveFromList{{a, b}}));
    // The view mode is WholeList, so only Table is checked.
    EXPECT_EQ(checked_labels(menu), std::vector<std::string>{"Table"});
    // Two files selected and nothing loaded: nothing to play.
    EXPECT_FALSE(find_item(menu, "Play")->enabled);
    // The menu is rebuilt after the change. A single analysed file can be played.
    f.app.library.selection = {a};
    EXPECT_TRUE(find_item(build_menu_bar(f.app), "Play")->enabled);
}

TEST(AppMenu, AppearanceChecksTheCurrentChoice) {
    InputFixture f;
    f.app.prefs.appearance = Appearance::dark;
    const std::vector<MenuItem> menu = build_theme_menu(f.app);
    EXPECT_EQ(labels(menu), (std::vector<std::string>{"Match System", "Light", "Dark"}));
    EXPECT_EQ(checked_labels(menu), std::vector<std::string>{"Dark"});
    // Match System comes first and carries SetAppearance with Appearance::system.
    EXPECT_EQ(menu[0].action, AppAction(action::SetAppearance{Appearance::system}));
}

TEST(SettingsMenus, DeliveryChoicesCheckOnlyAnExactMatch) {
    struct Case {
        const char* name;
        void (*edit)(DeliverySpec&);
        std::uint8_t setting;
        std::vector<std::string> checked;
    };
    // A choice is checked only on an exact match. A ceiling of −0.3 or a rate of 44100.5 checks
    // nothing, while depths {24, 16} still match "16 or 24-bit", so their order does not count.
    const Case cases[] = {
        {"built-in ceiling", [](DeliverySpec&) {}, 5, {"\u22121.0 dBTP"}},
        {"a ceiling off the list", [](DeliverySpec& s) { s.maxTruePeak = -0.3; }, 5, {}},
        {"no ceiling", [](DeliverySpec& s) { s.maxTruePeak.reset(); }, 5, {"Not checked"}},
        {"a rate a half hertz off", [](DeliverySpec& s) { s.minSampleRate = 44100.5; }, 3, {}},
        {"depths in another order",
         [](DeliverySpec& s) {
             s.bitDepths = {24, 16};
         },
         4,
         {"16 or 24-bit"}},
        {"float with two depths",
         [](DeliverySpec& s) { s.floatAllowed = true; },
         4,
         {"16, 24 or 32-bit float"}},
        {"a loudness floor alone",
         [](DeliverySpec& s) { s.minLoudness = -10.0; },
         8,
         {"\u221210 LUFS or louder"}},
        {"a window without its ceiling", [](DeliverySpec& s) { s.minLoudness = -15.0; }, 8, {}},
        {"trailing silence", [](DeliverySpec&) {}, 7, {"5 s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh default spec, so edits from one case never carry into the
        // next.
        DeliverySpec spec = default_delivery_spec();
        c.edit(spec);
        EXPECT_EQ(checked_labels(build_settings_dropdown(spec, c.setting)), c.checked);
    }
    DeliverySpec odd_ceiling = default_delivery_spec();
    odd_ceiling.maxTruePeak = -0.3;
    // A value off the list is labelled "Custom".
    EXPECT_EQ(delivery_choice_label(odd_ceiling, 5), "Custom");
    // Settings 2 and 9 build empty menus.
    EXPECT_TRUE(build_settings_dropdown(default_delivery_spec(), 2).empty());
    EXPECT_TRUE(build_settings_dropdown(default_delivery_spec(), 9).empty());
}

TEST(SettingsMenus, AChoiceChangesOnlyItsOwnFields) {
    DeliverySpec spec = default_delivery_spec();
    spec.name = "Mine";
    const std::vector<MenuItem> menu = build_settings_dropdown(spec, 8);
    // Five choices. The third sets a window of ±1 around −16, so min −17 and max −15, and keeps
    // every other field, including the name "Mine".
    ASSERT_EQ(menu.size(), 5u);
    DeliverySpec want = spec;
    want.minLoudness = -17.0;
    want.maxLoudness = -15.0;
    EXPECT_EQ(menu[2].label, "\u221216 LUFS \u00b1 1");
    EXPECT_EQ(menu[2].action, AppAction(action::SetDeliverySpec{want}));
}

TEST(SettingsMenus, TempoRangeAndKeyNotationFollowTheGivenOrder) {
    const TempoRangeSetting ranges[] = {TempoRangeSetting::automatic, TempoRangeSetting::r70to140,
                                        TempoRangeSetting::r100to200};
    // The menu follows the array's order, not the enum's, and checks the entry that equals the
    // current value.
    const std::vector<MenuItem> tempo = build_enum_menu(ranges, TempoRangeSetting::r70to140);
    EXPECT_EQ(labels(tempo),
              (std::vector<std::string>{"Automatic", "70 \u2013 140 BPM", "100 \u2013 200 BPM"}));
    EXPECT_EQ(checked_labels(tempo), std::vector<std::string>{"70 \u2013 140 BPM"});
    const KeyNotation notations[] = {KeyNotation::both, KeyNotation::camelot, KeyNotation::musical};
    // The alt builder gives the notation labels in the given order.
    EXPECT_EQ(labels(build_enum_menu_alt(notations, KeyNotation::musical)),
              (std::vector<std::string>{"Camelot and key", "Camelot only", "Key only"}));
}

TEST(ToolbarMenus, SortMenuNamesTheDirectionByItsColumn) {
    InputFixture f;
    struct Case {
        const char* name;
        std::optional<SortOrder> sort;
        std::vector<std::string> checked;
        std::string up, down;
    };
    // With no sort set, the menu checks Date Added with Oldest First. The date column names its
    // directions Oldest and Newest, and the other columns Ascending and Descending.
    const Case cases[] = {
        {"list order", std::nullopt, {"Date Added", "Oldest First"}, "Oldest First", "Newest First"},
        {"newest first",
         SortOrder{TableColumn::DateAdded, false},
         {"Date Added", "Newest First"},
         "Oldest First",
         "Newest First"},
        {"by tempo, descending",
         SortOrder{TableColumn::Bpm, false},
         {"BPM", "Descending"},
         "Ascending",
         "Descending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.app.table_sort = c.sort;
        const std::vector<MenuItem> menu = build_sort_menu(f.app);
        // Indices 0 to 9 are columns, 10 is the separator, and 11 and 12 are the two directions.
        ASSERT_EQ(menu.size(), 13u);  // ten columns, no Delivery
        EXPECT_TRUE(menu[10].separator);
        EXPECT_EQ(menu[11].label, c.up);
        EXPECT_EQ(menu[12].label, c.down);
        EXPECT_EQ(checked_labels(menu), c.checked);
    }
}

TEST(ToolbarMenus, PlayThroughListsTheDevicesAfterTheSystemOutput) {
    InputFixture f;
    // Without devices the menu ends with the system output, not with a separator.
    EXPECT_EQ(labels(build_play_through_menu(f.app.player)), (std::vector<std::string>{"System Output"}));
    EXPECT_EQ(checked_labels(build_play_through_menu(f.app.player)),
              std::vector<std::string>{"System Output"});
    // The device id matches "hw:2", so Headphones is checked and its action carries that id.
    f.app.player.devices = {{"hw:1", "Speakers"}, {"hw:2", "Headphones"}};
    f.app.player.device = "hw:2";
    const std::vector<MenuItem> menu = build_play_through_menu(f.app.player);
    EXPECT_EQ(labels(menu), (std::vector<std::string>{"System Output", "-", "Speakers", "Headphones"}));
    EXPECT_EQ(checked_labels(menu), std::vector<std::string>{"Headphones"});
    EXPECT_EQ(menu[3].action, AppAction(action::SetOutputDevice{"hw:2"}));
}

TEST(MenuSeparators, OnlyEverStandBetweenTwoGroups) {
    // Items with no action, since only their labels matter to tidy_separators.
    auto item = [](const char* label) { return menu_item_new(std::nullopt, label); };
    const MenuItem sep = menu_separator();
    struct Case {
        const char* why;
        std::vector<MenuItem> menu;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"a trailing separator goes", {item("A"), sep}, {"A"}},
        {"a leading separator goes", {sep, item("A")}, {"A"}},
        {"two in a row become one", {item("A"), sep, sep, item("B")}, {"A", "-", "B"}},
        {"separators alone leave nothing", {sep, sep}, {}},
        {"a separator between groups stays", {item("A"), sep, item("B")}, {"A", "-", "B"}},
        {"a submenu is tidied too", {menu_submenu("S", {sep, item("x"), sep}), sep}, {"S"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<MenuItem> tidy = tidy_separators(c.menu);
        EXPECT_EQ(labels(tidy), c.want);
        // Only the submenu case has a first item with a submenu. Its inner separators must be gone
        // too.
        if (!tidy.empty() && !tidy.front().submenu.empty()) {
            EXPECT_EQ(labels(tidy.front().submenu), std::vector<std::string>{"x"});
        }
    }
    // Every menu the window builds is already tidy.
    InputFixture f;
    // Running tidy_separators over each builder's output must change nothing.
    for (const auto& menu : {build_menu_bar(f.app), build_sort_menu(f.app), build_play_through_menu(f.app.player),
                             build_row_menu(f.app.library), build_export_menu(), build_theme_menu(f.app)})
        EXPECT_EQ(labels(tidy_separators(menu)), labels(menu));
}

TEST(ContextMenus, RowMenuFitsTheSelectedRows) {
    InputFixture f;
    const std::uint64_t missing = f.add("gone.wav", FileState::missing(), false);
    const std::uint64_t done = f.add_analysed("done.wav");
    f.app.library.selection = {missing};
    // A lone missing file gets Locate… first. Copy Readings and Show in Folder are disabled, as it
    // has nothing to copy and no folder to show.
    std::vector<MenuItem> menu = build_row_menu(f.app.library);
    EXPECT_EQ(labels(menu), (std::vector<std::string>{"Locate…", "-", "Copy Readings", "Show in Folder", "-",
                                                      "Analyse Again", "Remove from List"}));
    EXPECT_EQ(menu[0].action, AppAction(action::LocateFile{missing}));
    EXPECT_FALSE(menu[2].enabled);
    EXPECT_FALSE(menu[3].enabled);

    // A mixed selection drops Locate…. Its first two entries are enabled, and the copy action
    // carries both ids in list order.
    f.app.library.selection = {missing, done};
    menu = build_row_menu(f.app.library);
    EXPECT_EQ(menu.front().label, "Copy Readings");
    EXPECT_TRUE(menu[0].enabled);
    EXPECT_TRUE(menu[1].enabled);
    EXPECT_EQ(menu[0].action, AppAction(action::CopyReadings{{missing, done}}));
}

TEST(ContextMenus, TextMenuCutsAndCopiesOnlyASelection) {
    // The two positions are both 5, so nothing is selected. Cut and Copy are off, while Paste
    // stays on.
    TextField field{"hello", 5, 5};
    std::vector<MenuItem> menu = build_text_menu(field);
    EXPECT_EQ(labels(menu), (std::vector<std::string>{"Cut", "Copy", "Paste", "-", "Select All"}));
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_FALSE(menu[1].enabled);
    EXPECT_TRUE(menu[2].enabled);
    // The anchor moves to 1 and the other position stays at 5, a four-character range, so Cut is
    // enabled with its Ctrl+X shortcut.
    field.anchor = 1;
    menu = build_text_menu(field);
    EXPECT_TRUE(menu[0].enabled);
    EXPECT_EQ(menu[0].shortcut, "Ctrl+X");
}
