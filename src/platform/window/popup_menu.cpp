// The program's own popup menus: layout, drawing and their pointer and key input.
#include "platform/window/popup_menu.hpp"

#include <algorithm>

#include "ui/widget_draw.hpp"

namespace kestrune::platform {

using ui::RectF;

namespace {

// Sizes in DIPs. A level is 2 × kPadding tall plus kRowHeight per item and kSeparatorHeight per
// separator: three items and one separator give 8 + 84 + 9 = 101.
constexpr float kRowHeight = 28;
constexpr float kSeparatorHeight = 9;
constexpr float kPadding = 4;     // above the first and below the last row
constexpr float kGutter = 28;     // left of a label: room for the check mark
constexpr float kArrowRoom = 24;  // right of a submenu's parent
constexpr float kShortcutGap = 32;
constexpr float kMinWidth = 180;
constexpr float kRadius = 8;
constexpr ui::TextStyle kLabelStyle{13, 0, 0, ui::FontFamily::text, false};
constexpr ui::TextStyle kHeaderStyle{11, 0.2f, 2, ui::FontFamily::text, false};

bool holds(const RectF& r, float x, float y) { return r.contains(x, y); }

// `commands` is empty outside the caption menu, so the bounds check makes every item there
// commandless instead of reading past the end.
bool has_command(const MenuLevel& level, std::size_t i) {
    return i < level.commands.size() && level.commands[i].has_value();
}

// An item that is no separator and leads nowhere (no action, submenu or command) is a header. It
// is drawn in kHeaderStyle and secondary text, and `menu_item_selectable` never accepts it.
bool is_header(const MenuLevel& level, std::size_t i) {
    const app::MenuItem& item = level.items[i];
    return !item.separator && !item.action && item.submenu.empty() && !has_command(level, i);
}

// Each row needs gutter + label + 16, plus the gap and shortcut text, plus arrow room for a
// submenu's parent. The widest row wins, at least kMinWidth and at most the viewport width (never
// under 1). A label 100 wide alone gives 144, so 180 holds.
MenuLevel lay_out(std::vector<app::MenuItem> items, float x, float y, float w, float h,
                  ui::TextMeasure& measure, std::optional<float> flip_left_of,
                  std::vector<std::optional<WindowCommand>> commands = {}) {
    MenuLevel level;
    level.items = std::move(items);
    level.commands = std::move(commands);
    float width = kMinWidth;
    float height = 2 * kPadding;
    for (std::size_t i = 0; i < level.items.size(); ++i) {
        const app::MenuItem& item = level.items[i];
        height += item.separator ? kSeparatorHeight : kRowHeight;
        if (item.separator) continue;
        float row =
            kGutter + measure.text_width(item.label, is_header(level, i) ? kHeaderStyle : kLabelStyle) + 16;
        if (item.shortcut) row += kShortcutGap + measure.text_width(*item.shortcut, kLabelStyle);
        if (!item.submenu.empty()) row += kArrowRoom;
        width = std::max(width, row);
    }
    width = std::min(width, std::max(w, 1.0f));
    // Keep it inside the window: a submenu that does not fit to the right opens to the left of its
    // parent; a level that does not fit below moves up.
    if (x + width > w) x = flip_left_of ? *flip_left_of - width : w - width;
    // For example, h = 600, y = 550 and height 101 give y = 499.
    if (y + height > h) y = h - height;
    // The clamps come last, so a level larger than the viewport keeps its top-left corner on
    // screen.
    x = std::max(x, 0.0f);
    y = std::max(y, 0.0f);
    level.panel = {x, y, width, height};
    // `rows` gets one rectangle per item in item order, inset by kPadding. `hit` and
    // `draw_popup_menu` index it with the item's index.
    float top = y + kPadding;
    for (const auto& item : level.items) {
        const float row_h = item.separator ? kSeparatorHeight : kRowHeight;
        level.rows.push_back({x + kPadding, top, width - 2 * kPadding, row_h});
        top += row_h;
    }
    return level;
}

// Resizing first drops every level deeper than the parent, so each level has at most one open
// submenu.
void open_submenu(PopupMenu& menu, std::size_t level_index, std::size_t item, float w, float h,
                  ui::TextMeasure& measure) {
    menu.levels.resize(level_index + 1);
    const MenuLevel& parent = menu.levels[level_index];
    const RectF row = parent.rows[item];
    // The submenu starts 2 inside the parent's right edge, and its first row lines up with the
    // parent row. It is laid out before the push_back, because growing `levels` may move the
    // element `parent` refers to.
    MenuLevel sub = lay_out(parent.items[item].submenu, parent.panel.x + parent.panel.w - 2, row.y - kPadding,
                            w, h, measure, parent.panel.x + 2);
    menu.levels.push_back(std::move(sub));
}

// The deepest level holding the point, and the item under it there.
struct Hit {
    std::size_t level;
    std::optional<std::size_t> item;
};
// Levels are searched deepest first: a submenu drawn later covers its parent where they overlap. A
// point in a panel's padding gives that level with no item.
std::optional<Hit> hit(const PopupMenu& menu, float x, float y) {
    for (std::size_t l = menu.levels.size(); l-- > 0;) {
        const MenuLevel& level = menu.levels[l];
        if (!holds(level.panel, x, y)) continue;
        for (std::size_t i = 0; i < level.rows.size(); ++i)
            if (holds(level.rows[i], x, y)) return Hit{l, i};
        return Hit{l, std::nullopt};
    }
    return std::nullopt;
}

// With nothing highlighted, the search starts at -1 or n, so the first step lands on 0 or n-1. The
// double modulo wraps negative steps: n = 4, at 0, direction -1 gives ((-1 % 4) + 4) % 4 = 3.
// After n tries without a selectable item, the old highlight stays.
std::optional<std::size_t> step_highlight(const MenuLevel& level, int direction) {
    const auto n = static_cast<int>(level.items.size());
    if (n == 0) return std::nullopt;
    int i = level.highlighted ? static_cast<int>(*level.highlighted) : (direction > 0 ? -1 : n);
    for (int tries = 0; tries < n; ++tries) {
        i = ((i + direction) % n + n) % n;
        if (menu_item_selectable(level, static_cast<std::size_t>(i))) return static_cast<std::size_t>(i);
    }
    return level.highlighted;
}

// `closed` is always true here. The command is empty for items outside the caption menu.
MenuStep choose(const MenuLevel& level, std::size_t i) {
    return MenuStep{true, level.items[i].action, has_command(level, i) ? level.commands[i] : std::nullopt};
}

}  // namespace

// `i` must be below items.size(); it is not checked.
bool menu_item_selectable(const MenuLevel& level, std::size_t i) {
    const app::MenuItem& item = level.items[i];
    return item.enabled && !item.separator &&
           (item.action.has_value() || !item.submenu.empty() || has_command(level, i));
}

PopupMenu open_popup_menu(std::vector<app::MenuItem> items, float x, float y, float w, float h,
                          ui::TextMeasure& measure, std::vector<std::optional<WindowCommand>> commands) {
    PopupMenu menu;
    menu.levels.push_back(lay_out(std::move(items), x, y, w, h, measure, std::nullopt, std::move(commands)));
    return menu;
}

// Only the deepest level reacts. A default MenuStep means the menu stays open, and a menu without
// levels counts as closed.
MenuStep menu_key(PopupMenu& menu, app::KeyClass key, float w, float h, ui::TextMeasure& measure) {
    using Kind = app::KeyClass::Kind;
    if (menu.levels.empty()) return MenuStep{true, std::nullopt, std::nullopt};
    const std::size_t deepest = menu.levels.size() - 1;
    MenuLevel& level = menu.levels[deepest];
    switch (key.kind) {
        case Kind::Down: level.highlighted = step_highlight(level, +1); break;
        case Kind::Up: level.highlighted = step_highlight(level, -1); break;
        // Resetting first makes the step start before the first item, so Home lands on the first
        // selectable one, and End, likewise, on the last.
        case Kind::Home:
            level.highlighted.reset();
            level.highlighted = step_highlight(level, +1);
            break;
        case Kind::End:
            level.highlighted.reset();
            level.highlighted = step_highlight(level, -1);
            break;
        // Escape at the top dismisses with nothing chosen. Deeper, it drops the submenu, and its
        // parent keeps the highlight on the parent item.
        case Kind::Escape:
            if (deepest == 0) return MenuStep{true, std::nullopt, std::nullopt};
            menu.levels.pop_back();
            break;
        case Kind::Left:
            if (deepest > 0) menu.levels.pop_back();
            break;
        // Right only opens submenus, while Enter and Space also choose. An unselectable
        // highlighted item is ignored.
        case Kind::Right:
        case Kind::Enter:
        case Kind::Space: {
            if (!level.highlighted) break;
            const std::size_t i = *level.highlighted;
            const app::MenuItem& item = level.items[i];
            if (!item.submenu.empty()) {
                open_submenu(menu, deepest, i, w, h, measure);
                // The new level is reached through back(), since `open_submenu` may have moved the
                // element `level` refers to.
                MenuLevel& sub = menu.levels.back();
                sub.highlighted = step_highlight(sub, +1);
            } else if (key.kind != Kind::Right && menu_item_selectable(level, i)) {
                return choose(level, i);
            }
            break;
        }
        default: break;
    }
    return {};
}

void menu_pointer_moved(PopupMenu& menu, float x, float y, float w, float h, ui::TextMeasure& measure) {
    const auto at = hit(menu, x, y);
    if (!at) {
        // Off the menu: the deepest level forgets its highlight, the open submenus stay.
        if (!menu.levels.empty()) menu.levels.back().highlighted.reset();
        return;
    }
    MenuLevel& level = menu.levels[at->level];
    // Padding, a header, a separator or a disabled item clears this level's highlight but leaves
    // deeper levels open.
    if (!at->item || !menu_item_selectable(level, *at->item)) {
        level.highlighted.reset();
        return;
    }
    const std::size_t i = *at->item;
    // Resting on the item whose submenu is already open keeps that submenu as it is, without
    // laying it out again.
    const bool already_open = menu.levels.size() > at->level + 1 && level.highlighted == i;
    level.highlighted = i;
    if (already_open) return;
    // Deeper levels close even when the new item has no submenu.
    menu.levels.resize(at->level + 1);  // another item of this level: deeper levels close
    if (!level.items[i].submenu.empty()) open_submenu(menu, at->level, i, w, h, measure);
}

// A press anywhere on a level, padding included, keeps the menu open. Nothing is chosen until the
// release.
MenuStep menu_button_down(const PopupMenu& menu, float x, float y) {
    if (!hit(menu, x, y)) return MenuStep{true, std::nullopt, std::nullopt};
    return {};
}

MenuStep menu_button_up(PopupMenu& menu, float x, float y, float w, float h, ui::TextMeasure& measure) {
    const auto at = hit(menu, x, y);
    // A release off the menu or on padding does nothing; only a press dismisses.
    if (!at || !at->item) return {};
    const MenuLevel& level = menu.levels[at->level];
    if (!menu_item_selectable(level, *at->item)) return {};
    // A release on a submenu's parent highlights it and opens its submenu anew, closing anything
    // deeper.
    if (!level.items[*at->item].submenu.empty()) {
        menu.levels.resize(at->level + 1);
        menu.levels[at->level].highlighted = *at->item;
        open_submenu(menu, at->level, *at->item, w, h, measure);
        return {};
    }
    return choose(level, *at->item);
}

void draw_popup_menu(const PopupMenu& menu, const ui::Palette& palette, ui::DrawList& list) {
    using ui::DrawCommand;
    using ui::Slot;
    // Levels are drawn in order, so each submenu lands over its parent.
    for (const MenuLevel& level : menu.levels) {
        const RectF& p = level.panel;
        list.push_back(
            DrawCommand::Shadow{true, p.x, p.y, p.w, p.h, kRadius, 0, 4, 0, 16, palette[Slot::shadow]});
        list.push_back(
            DrawCommand::Rect{p.x, p.y, p.w, p.h, kRadius,
                              ui::Stroke{ui::StrokeKind::solid, 0, 0, 0, palette[Slot::popover_edge], 1},
                              palette[Slot::popover_fill]});
        for (std::size_t i = 0; i < level.items.size(); ++i) {
            const app::MenuItem& item = level.items[i];
            const RectF& r = level.rows[i];
            if (item.separator) {
                const float y = r.y + r.h / 2;
                list.push_back(DrawCommand::Line{1, r.x + 8, y, r.x + r.w - 8, y, palette[Slot::separator]});
                continue;
            }
            const bool lit = level.highlighted == i;
            if (lit) list.push_back(DrawCommand::Rect{r.x, r.y, r.w, r.h, 4, {}, palette[Slot::accent_fill]});
            // Disabled wins over highlighted, and highlighted wins over header.
            const ui::Rgba text = !item.enabled         ? palette[Slot::disabled_text]
                                  : lit                 ? palette[Slot::on_accent]
                                  : is_header(level, i) ? palette[Slot::secondary_text]
                                                        : palette[Slot::primary_text];
            const ui::TextStyle& style = is_header(level, i) ? kHeaderStyle : kLabelStyle;
            // The label and the shortcut share one rectangle, aligned to its start and end. Its
            // right edge leaves 12, or the arrow's room on a submenu's parent.
            const float right = r.x + r.w - (item.submenu.empty() ? 12 : kArrowRoom);
            if (item.checked)
                list.push_back(DrawCommand::Text{r.x, r.y, kGutter, r.h, "\u2713", text, kLabelStyle, false,
                                                 false, false, ui::TextAlign::centre,
                                                 ui::VerticalAlign::middle});
            list.push_back(DrawCommand::Text{r.x + kGutter, r.y, right - r.x - kGutter, r.h, item.label, text,
                                             style, false, true, false, ui::TextAlign::start,
                                             ui::VerticalAlign::middle});
            if (item.shortcut) {
                // The shortcut is dimmed to secondary text only on a normal row. Lit or disabled,
                // it takes the label's colour.
                const ui::Rgba dim = lit || !item.enabled ? text : palette[Slot::secondary_text];
                list.push_back(DrawCommand::Text{r.x + kGutter, r.y, right - r.x - kGutter, r.h,
                                                 *item.shortcut, dim, kLabelStyle, false, false, false,
                                                 ui::TextAlign::end, ui::VerticalAlign::middle});
            }
            if (!item.submenu.empty())
                list.push_back(DrawCommand::Text{r.x + r.w - kArrowRoom, r.y, kArrowRoom, r.h, "\u203A", text,
                                                 kLabelStyle, false, false, false, ui::TextAlign::centre,
                                                 ui::VerticalAlign::middle});
        }
    }
}

}  // namespace kestrune::platform
