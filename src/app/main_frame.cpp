// The main frame: the window's layout, its order of drawing and the switch between the views.
//
// Sections:
//   1. Small recording helpers
//   2. View structs filled from the App
//   3. The one-file page
//   4. The view area (page and table, with the slide between them)
//   5. Overlays: the drop overlay, the floating panels, the notice, the dialog
//   6. The frame
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "app/frame.hpp"
#include "base/siphash.hpp"
#include "model/analysis_queue.hpp"
#include "model/cached_lookup.hpp"
#include "model/delivery.hpp"
#include "model/folder_scan.hpp"
#include "model/player.hpp"
#include "model/update_channel.hpp"
#include "ui/animation.hpp"
#include "ui/icons.hpp"
#include "ui/scroll_area.hpp"
#include "ui/surfaces.hpp"
#include "ui/text_draw.hpp"
#include "ui/widget_draw.hpp"
#include "views/banners.hpp"
#include "views/detail_header.hpp"
#include "views/dialogs.hpp"
#include "views/player_card.hpp"
#include "views/readings_panel.hpp"
#include "views/report.hpp"
#include "views/settings_view.hpp"
#include "views/sidebar_list.hpp"
#include "views/start_page.hpp"
#include "views/table_view.hpp"
#include "views/top_bar.hpp"

namespace kestrune::app {

namespace {

// ---- 1. Small recording helpers ----

constexpr float kSidebarMin = 200, kSidebarMax = 380;
// The widest the one-file page grows. Narrower content gives the page the content's width less 32.
constexpr float kPageMaxWidth = 1040;
// The space above the first section of the one-file page and after each section.
constexpr float kSectionGap = 8;
constexpr float kViewShift = 44;  // how far the page and the table slide apart, DIPs

// Each value is the sub-id of its page kind's "view" entrance animation, so every kind enters on
// its own.
enum class PageKind : std::uint32_t { Start = 0, OneFile = 2, Empty = 3 };
// Every page kind, so that view_area can drop the entrance animations of the kinds not shown.
constexpr PageKind kPageKinds[] = {PageKind::Start, PageKind::OneFile, PageKind::Empty};

// A layer with no clip and full opacity that only translates what follows it.
void push_translate(ui::Ui& ui, float dx, float dy) {
    ui.draw_list.emplace_back(ui::DrawCommand::PushLayer{
        .clip = std::nullopt, .transform = ui::Transform{.dx = dx, .dy = dy}, .opacity = 1});
}

// Opacity and translation around one piece of the frame.
void push_fade_and_shift(ui::Ui& ui, float opacity, float dx, float dy) {
    // Pushes two layers, opacity outside and translation inside, which is why pop_fade_and_shift
    // pops twice.
    ui::push_opacity(ui, opacity);
    push_translate(ui, dx, dy);
}
// Must close each push_fade_and_shift, popping both of its layers.
void pop_fade_and_shift(ui::Ui& ui) {
    ui::pop_layer(ui);
    ui::pop_layer(ui);
}

// The line height of a style given only its size, letter spacing and weight.
float line_height(ui::TextMeasure& m, float size, float spacing, std::uint8_t weight) {
    return m.line_height(ui::TextStyle{.size = size, .letter_spacing = spacing, .weight = weight});
}

// Drops what a view recorded for input after the given counts: it stays drawn, not clickable.
struct RegionMark {
    // The number of hit and scroll regions recorded when the mark was taken.
    std::size_t hits = 0, scrolls = 0;
};
// Taken before a view draws, so truncate_regions can drop exactly the regions that view recorded.
RegionMark mark_regions(const ui::Ui& ui) { return {ui.hit_regions.size(), ui.scroll_regions.size()}; }
// The min keeps resize from growing the vectors if they already hold fewer regions than were
// marked.
void truncate_regions(ui::Ui& ui, const RegionMark& mark) {
    ui.hit_regions.resize(std::min(ui.hit_regions.size(), mark.hits));
    ui.scroll_regions.resize(std::min(ui.scroll_regions.size(), mark.scrolls));
}

// ---- 2. View structs filled from the App ----

views::UpdateBanner update_banner_of(const UpdateInfo& info) {
    // Maps each update state onto the banner stage of the same name. The release notes pass only
    // as a flag saying whether there are any.
    views::UpdateBanner b;
    switch (info.kind) {
        case UpdateInfo::Kind::None: b.stage = views::UpdateBanner::Stage::None; break;
        case UpdateInfo::Kind::Downloading: b.stage = views::UpdateBanner::Stage::Downloading; break;
        case UpdateInfo::Kind::Ready: b.stage = views::UpdateBanner::Stage::Ready; break;
        case UpdateInfo::Kind::Installing: b.stage = views::UpdateBanner::Stage::Installing; break;
    }
    b.version = info.version;
    b.progress = info.progress;
    b.has_release_notes = !info.notes.empty();
    return b;
}

// True while files wait in the queue or are being analysed.
bool analysis_running(const Library& library) { return !library.queue.empty() || !library.running.empty(); }

// What every dialog's view holds besides its own kind and content.
views::DialogsView dialogs_view_common(App& app, float window_w, float window_h) {
    views::DialogsView v;
    v.window_w = window_w;
    v.window_h = window_h;
    v.has_rows = !app.library.rows.empty();
    v.analysis_pending = analysis_running(app.library);
    // The ready version is filled in only once the update is ready or installing; otherwise it
    // keeps the view's default.
    if (app.update_info.kind == UpdateInfo::Kind::Ready ||
        app.update_info.kind == UpdateInfo::Kind::Installing)
        v.ready_version = app.update_info.version;
    v.version_text = app.app_version;
    v.build_text = app.build_number;
    v.channel_display = channel_display_name(update_channel_name(app));
    return v;
}

// Dereferences app.dialog, so it must be called only while a dialog is open. The common fields
// come first, then the dialog's kind and content.
views::DialogsView dialogs_view_of(App& app) {
    views::DialogsView v = dialogs_view_common(app, app.viewport_size.w, app.viewport_size.h);
    std::visit(
        [&](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, TagFilenamesDialog>) {
                v.dialog = views::DialogKind::TagFilenames;
                // The tagging view takes the dialog's plan, message, counts and progress together
                // with the tag settings from app.prefs.
                v.tag = views::TagFilenamesView{d.plan,
                                                d.message,
                                                d.target_count,
                                                app.prefs.tag,
                                                static_cast<views::TagFilenamesView::Work>(d.work),
                                                d.counts,
                                                d.counting,
                                                d.progress};
            } else if constexpr (std::is_same_v<D, RestartToUpdateDialog>) {
                v.dialog = views::DialogKind::RestartToUpdate;
            } else if constexpr (std::is_same_v<D, WhatsNewDialog>) {
                v.dialog = views::DialogKind::WhatsNew;
                v.whats_new_version = d.version;
                v.whats_new_lines = d.notes;
            } else if constexpr (std::is_same_v<D, AboutDialog>) {
                v.dialog = views::DialogKind::About;
            } else if constexpr (std::is_same_v<D, TourDialog>) {
                v.dialog = views::DialogKind::Tour;
                v.tour_step = d.step;
            } else {
                // A dialog kind added without a branch here fails this assert at compile time.
                static_assert(std::is_same_v<D, KeyboardShortcutsDialog>, "every dialog has its view");
                v.dialog = views::DialogKind::KeyboardShortcuts;
            }
        },
        *app.dialog);
    return v;
}

// Playing and position apply only when this row is the player's current track; otherwise playing
// is false and the position is 0. The chord, click, loudness and gain settings are player-wide and
// always taken.
views::PlayerCardView player_card_view_of(const App& app, const ui::RectF& rect, const LibraryFile& row,
                                          const AnalysisResult* reading, std::string_view device_name) {
    const Player& player = app.player;
    const bool current = player.current_track == row.id;
    return views::PlayerCardView{
        .rect = rect,
        .file = row,
        .reading = reading,
        .current = current,
        .playing = current && is_playing(player),
        .decode_pending = player.pending && player.pending->file_id == row.id,
        .position_s = current ? play_head_seconds(player) : 0.0,
        .chord_playing = is_chord_playing(player),
        .click_on_beats = player.click_on_beats,
        .match_loudness = player.match_loudness,
        .gain_db = player.gain_db,
        .device_name = device_name,
    };
}

bool any_analysed(const Library& library) { return any_row_analysed(library); }

// The cache figures and the last check are passed only when known. The current time is read from
// the system clock on every frame.
void settings_page(App& app, ui::Ui& ui, const ui::RectF& content) {
    std::optional<views::CacheFigures> cache;
    if (app.cache_usage) cache = views::CacheFigures{app.cache_usage->files, app.cache_usage->bytes};
    std::optional<std::int64_t> last_check;
    if (app.last_update_check) last_check = views::ticks_of(*app.last_update_check);
    views::settings_view(ui,
                         views::SettingsView{.prefs = app.prefs,
                                             .cache = cache,
                                             .scroll_to_delivery = app.settings_scroll_to_delivery,
                                             .editor_present = app.editor_present,
                                             .can_build_editor = app.development_build,
                                             .updates_configured = app.updates_configured,
                                             .stem_splitter = app.stem_splitter,
                                             .version_text = app.app_version,
                                             .build_text = app.build_number,
                                             .channel = update_channel_name(app),
                                             .last_check_ticks = last_check,
                                             .now_ticks = views::ticks_of(std::chrono::system_clock::now())},
                         content);
}

// ---- 3. The one-file page ----

float report_height(const App& app, ui::TextMeasure& m, const AnalysisResult* reading, float width) {
    // Estimates the report's height from line heights and fixed padding. With lh10 = 13 and lh12 =
    // 16: key and tempo give 163 (176 with an alternative key), loudness gives 200, and delivery
    // gives 189 for 7 checks. Wide, that is 200 + 32 = 232; narrow on tab 1, it is 200 + 76 = 276.
    const float lh10 = line_height(m, 10, 0, 0);
    const float lh12 = line_height(m, 12, 0, 0);
    float key_tempo = lh10 + 150;
    if (reading && reading->key && reading->key->alternative) key_tempo += lh10 + 8;
    const float loudness = 6 * lh10 + 2 * lh12 + 90;
    // Without a reading, seven delivery checks are assumed.
    const std::size_t checks = reading ? check_delivery(app.prefs.delivery, *reading).size() : 7;
    const float delivery = static_cast<float>(checks) * (lh12 + 4) + 36 + lh10;
    if (width >= views::kReportWideFrom) return std::max({key_tempo, loudness, delivery}) + 32;
    const float shown[] = {key_tempo, loudness, delivery};
    // A report_tab above 2 is treated as 2.
    return shown[std::min<std::uint8_t>(app.report_tab, 2)] + 76;
}

void one_file_page(App& app, ui::Ui& ui, const ui::RectF& content, const LibraryFile& row) {
    ui::TextMeasure& m = *ui.text_measure;
    // The page is capped at 1040 DIPs and centred. Content 1200 wide gives w = 1040 at content.x +
    // 80; content 600 wide gives w = 568 at content.x + 16.
    const float w = std::min(content.w - 32, kPageMaxWidth);
    const float x = content.x + (content.w - w) / 2;
    // The row holds what the table needs; the page draws the whole reading once it is fetched.
    const AnalysisResult* reading = shown_reading(app.library, row);
    const OneFilePageHeights h = one_file_page_heights(app, m, row, w);

    const auto area = static_cast<std::uint8_t>(ui::ScrollArea::MainPane);
    // The main pane scrolls over the total height, and the sections move up by its offset.
    const float offset = ui::scroll_area(ui, area, content, h.total);
    float y = content.y + kSectionGap - offset;

    // Each section has an entrance animation keyed by its index. Until it reaches 0.999 the
    // section fades in and rises from 8 DIPs below. y moves on by the section's height and a gap
    // either way.
    const auto section = [&](std::uint64_t index, float height, auto&& draw) {
        const float e = ui::entrance_anim(ui, index);
        const bool layered = e < 0.999f;
        if (layered) push_fade_and_shift(ui, ui::clamp01(e), 0, 8 * (1 - e));
        draw(y);
        if (layered) pop_fade_and_shift(ui);
        y += height + kSectionGap;
    };
    section(0, h.header, [&](float top) { views::detail_header(ui, x, top, w, row); });
    section(1, h.player_card, [&](float top) {
        const std::string device = playing_device_name(app.player);
        views::draw_player_card(ui,
                                player_card_view_of(app, {x, top, w, h.player_card}, row, reading, device));
    });
    // The readings and the report are drawn only when one_file_page_heights allowed for them, that
    // is for files neither failed nor missing.
    if (h.readings_shown) {
        section(2, h.readings, [&](float top) {
            views::readings_panel(ui, {x, top, w, h.readings}, row, reading);
        });
        section(3, h.report, [&](float top) {
            views::report_panel(ui, views::ReportState{app.report_tab, app.prefs.delivery},
                                {x, top, w, h.report}, reading);
        });
    }
    // The scroll bar is drawn after the sections, so it lies on top of them.
    ui::draw_scroll_bar(ui, area, content);
}

// ---- 4. The view area ----

PageKind page_kind(const App& app) {
    // The start page shows with an empty list and the one-file page with exactly one file
    // selected. The empty state covers no selection and a selection of several files.
    if (app.library.rows.empty()) return PageKind::Start;
    return single_selected_file(app.library) ? PageKind::OneFile : PageKind::Empty;
}

void draw_page(App& app, ui::Ui& ui, const ui::RectF& content, PageKind kind) {
    switch (kind) {
        case PageKind::Start: views::start_page(ui, content, app.drop_hover.has_value()); break;
        case PageKind::Empty: views::empty_state(ui, content, app.library.selection.size()); break;
        case PageKind::OneFile: one_file_page(app, ui, content, *single_selected_file(app.library)); break;
    }
}

void view_area(App& app, ui::Ui& ui, const ui::RectF& content) {
    const bool has_rows = !app.library.rows.empty();
    // While the saved list is read the page stays blank: the start page would show for a moment
    // and give way to the rows as they arrive.
    if (!has_rows && app.library.list_loading) return;
    // With no rows the start page shows in either mode and is the view that takes input.
    const bool whole_list = app.view_mode == ViewMode::WholeList && has_rows;
    // Springs towards 1 for the whole list and 0 for the page. Between the two, both views are
    // drawn.
    const float slide =
        ui::animate(*ui.animations, ui::anim_id("view-slide"), whole_list ? 1.0f : 0.0f, 0.36f, 0, ui::Curve::spring, 0);
    // With no rows the slide counts as 0, so the start page shows fully whatever the animation
    // holds.
    const float vs = has_rows ? ui::clamp01(slide) : 0.0f;
    const bool sliding = vs > 0.001f && vs < 0.999f;
    // While sliding, the views are clipped to the content so their shifted parts stay off the
    // sidebar and top bar, and frames keep coming.
    if (sliding) {
        ui.needs_frame = true;
        ui::push_clip(ui, content, 0);
    }

    const PageKind kind = page_kind(app);
    // One entrance animation per page kind, so a change of kind plays a fresh entrance.
    const std::uint64_t view_id = ui::anim_id_u32("view", static_cast<std::uint32_t>(kind));
    if (vs < 0.999f) {
        // Runs from 0 to 1 over 0.24 s after a 0.09 s delay.
        const float ve = ui::animate_from(*ui.animations, view_id, 0, 1, 0.24f, 0.09f, ui::Curve::ease_out);
        if (ve < 0.999f) ui.needs_frame = true;
        const bool layered = ve < 0.999f || sliding;
        // The page fades at twice the slide's rate and moves up to 44 DIPs left. At vs = 0.25 its
        // opacity is 0.5 times the entrance and dx is -11; on entrance it also rises 4 DIPs.
        if (layered) push_fade_and_shift(ui, ui::clamp01(1 - 2 * vs) * ve, -kViewShift * vs, 4 * (1 - ve));
        const RegionMark before = mark_regions(ui);
        draw_page(app, ui, content, kind);
        // Only the view being switched to takes input.
        if (whole_list) truncate_regions(ui, before);
        if (layered) pop_fade_and_shift(ui);
    } else {
        ui::anim_store_insert(*ui.animations, view_id, ui::Animation::Constant{1});
        ui::mark_anim_used(*ui.animations, view_id);
    }

    if (vs > 0.001f) {
        // The table appears only after the slide passes 0.4 and comes in from the right. At vs =
        // 0.7 its opacity is 0.5 and dx is 13.2.
        if (sliding) push_fade_and_shift(ui, ui::clamp01((vs - 0.4f) / 0.6f), kViewShift * (1 - vs), 0);
        const RegionMark before = mark_regions(ui);
        views::table_view(views::TableViewState{app.library, search_text(app), app.table_sort,
                                                app.prefs.compact, app.prefs.delivery, app.rows_memos},
                          ui, content);
        // The table's regions are kept only when the whole list is the view being switched to.
        if (!whole_list) truncate_regions(ui, before);
        if (sliding) pop_fade_and_shift(ui);
    }
    if (sliding) ui::pop_clip(ui);

    // Drops the entrance animations of the other kinds, so each plays again when its kind next
    // shows.
    for (PageKind other : kPageKinds)
        if (other != kind)
            ui::anim_store_remove(*ui.animations, ui::anim_id_u32("view", static_cast<std::uint32_t>(other)));
}

// ---- 5. Overlays ----

void drop_overlay(App& app, ui::Ui& ui, const ui::RectF& content) {
    // The overlay shows only over a list that has rows; the start page takes the hover state
    // itself.
    const bool target = app.drop_hover.has_value() && !app.library.rows.empty();
    const float v =
        ui::animate(*ui.animations, ui::anim_id("drop-overlay"), target ? 1.0f : 0.0f, 0.2f, 0, ui::Curve::ease_out);
    if (!(v > 0.001f)) return;
    if (v < 0.999f) ui.needs_frame = true;
    const ui::Palette& p = ui.palette;
    ui::push_opacity(ui, v);
    // A backdrop halfway between the dialog backdrop and the window background, with its alpha
    // halfway between the backdrop's alpha and 0.6.
    const ui::Rgba backdrop{(p[ui::Slot::dialog_backdrop].r + p[ui::Slot::window_background].r) / 2,
                        (p[ui::Slot::dialog_backdrop].g + p[ui::Slot::window_background].g) / 2,
                        (p[ui::Slot::dialog_backdrop].b + p[ui::Slot::window_background].b) / 2,
                        (p[ui::Slot::dialog_backdrop].a + 0.6f) / 2};
    ui::fill_rect(ui, content, 0, backdrop);
    const float cx = content.x + content.w / 2, cy = content.y + content.h / 2;
    ui::draw_popover_panel(ui, {cx - 150, cy - 100, 300, 200}, 22);
    const ui::FileCardPlacement cards{cx, cy - 20, 0.8f, p};
    ui::draw_file_card(cards, ui.draw_list, ui::Icon::music_note, -16, -62, 2, false);
    ui::draw_file_card(cards, ui.draw_list, ui::Icon::folder, 16, 62, 2, false);
    ui::draw_file_card(cards, ui.draw_list, ui::Icon::waveform, 0, 0, -10, true);
    ui::record_label(ui, {cx - 150, cy + 48, 300, 28}, "Add to Kestrune", ui::TextStyle{.size = 15, .weight = 2},
                 p[ui::Slot::primary_text], ui::TextAlign::centre);
    // The dashed outline sits 13 DIPs inside the content, and its size never goes below zero.
    const ui::RectF outline{content.x + 13, content.y + 13, std::max(content.w - 26, 0.0f),
                        std::max(content.h - 26, 0.0f)};
    // Moves the dash offset from 0 to -14 every 0.9 s, one full dash and gap of 7 + 7, so the
    // dashes march with no jump. With reduced motion it stays at 0.
    const float march =
        ui.animations->reduce_motion ? 0.0f : static_cast<float>(-14 * (std::fmod(ui.now, 0.9) / 0.9));
    if (ui::visible_colour(p[ui::Slot::accent_fill]) && ui::has_area(outline.w, outline.h))
        ui.draw_list.emplace_back(ui::DrawCommand::Rect{.x = outline.x,
                                                    .y = outline.y,
                                                    .w = outline.w,
                                                    .h = outline.h,
                                                    .radius = 7,
                                                    .stroke = ui::Stroke{.kind = ui::StrokeKind::dashed,
                                                                     .dash = 7,
                                                                     .gap = 7,
                                                                     .dash_offset = march,
                                                                     .colour = p[ui::Slot::accent_fill],
                                                                     .width = 2},
                                                    .fill = std::nullopt});
    // A frame is asked for on every frame the overlay is visible, to keep the dashes moving.
    ui.needs_frame = true;
    ui::pop_layer(ui);
}

void floating_panels(App& app, ui::Ui& ui, const ui::RectF& content) {
    // Panels stack upwards from 16 DIPs above the content's foot. Each is 56 high and the next
    // sits 64 higher.
    float y = content.y + content.h - 16;
    if (app.update_info.kind != UpdateInfo::Kind::None) {
        const ui::RectF panel{content.x + 16, y - 56, 260, 56};
        ui::draw_popover_panel(ui, panel, 22);
        views::draw_update_banner(update_banner_of(app.update_info), ui, panel);
        y -= 64;
    }
    // Analysis progress shows only while the list has rows.
    if (analysis_running(app.library) && !app.library.rows.empty()) {
        const ui::RectF panel{content.x + 16, y - 56, 260, 56};
        ui::draw_popover_panel(ui, panel, 22);
        views::draw_analysis_progress(batch_progress(app.library), ui, panel);
        y -= 64;
    }
    // Shown from the moment folders are handed over, on the start page too: on a slow share the walk
    // of a large folder takes minutes before its first row comes.
    if (const std::optional<ScanFigures> scanning = scan_figures(app.library)) {
        const ui::RectF panel{content.x + 16, y - 56, 260, 56};
        ui::draw_popover_panel(ui, panel, 22);
        views::draw_scan_progress(*scanning, ui, panel);
    }
}

void notice(App& app, ui::Ui& ui, const ui::RectF& content) {
    const std::uint64_t id = ui::anim_id("notice");
    // Without a notice its animation is dropped, so the next notice enters from the start.
    if (!app.notice) {
        ui::anim_store_remove(*ui.animations, id);
        return;
    }
    // The notice shows until notice_until. A wake just after that time starts its fade-out without
    // waiting for input.
    const bool showing = app.now <= app.notice_until;
    if (showing) ui::request_wake(ui, app.notice_until + 0.001);
    const float v = ui::animate_from(*ui.animations, id, 0, showing ? 1.0f : 0.0f, 0.35f, 0, ui::Curve::spring, 0.2f);
    if (!(v > 0.001f)) return;
    const ui::TextStyle style{.size = 12};
    // The panel is the text plus 58 DIPs, capped at the content's width less 32. The text gets pw
    // - 52 of it, starting 40 in, after the icon.
    const float pw = std::min(content.w - 32, ui.text_measure->text_width(*app.notice, style) + 58);
    const float x = content.x + (content.w - pw) / 2;
    // A notice wider than the window wraps onto more lines in a taller panel (never cut: its end is
    // often what to do), its foot where a one-line panel's is.
    float ph = 40;
    float text_h = 0;
    // Wrapping happens only when the cap has cut the panel below the text's width.
    const bool wraps = ui.text_measure->text_width(*app.notice, style) > pw - 52;
    if (wraps) {
        text_h = ui.text_measure->measure_text_layout(*app.notice, style, true, pw - 52).height;
        ph = std::max(40.0f, text_h + 22);
    }
    // The foot sits 18 DIPs above the content's foot, and the panel rises 20 DIPs as it appears.
    const float y = content.y + content.h - 18 - ph + 20 * (1 - v);
    ui::push_opacity(ui, std::min(v, 1.0f));
    ui::draw_popover_panel(ui, {x, y, pw, ph}, 20);
    ui::draw_icon(ui.draw_list, {x + 12, y, 20, ph}, ui::Icon::info, 17, ui.palette[ui::Slot::accent_text], false);
    if (wraps)
        ui::draw_paragraph(ui, x + 40, y + (ph - text_h) / 2, pw - 52, *app.notice, style,
                           ui.palette[ui::Slot::primary_text], ui::TextAlign::start);
    else
        ui::draw_text_line(ui, {x + 40, y, pw - 52, 40}, *app.notice, style, ui.palette[ui::Slot::primary_text],
                           ui::TextAlign::start);
    ui::pop_layer(ui);
}

}  // namespace

// ---- 6. The frame ----

float sidebar_target_width(const App& app) {
    // The sidebar shows only in the one-file view with the list shown, the settings closed and at
    // least one row.
    const bool shown = !app.settings_open && !app.library.rows.empty() &&
                       app.view_mode == ViewMode::OneFile && app.file_list_shown;
    // The saved width is clamped to 200 to 380, so 150 becomes 200.
    return shown ? std::clamp(app.prefs.sidebarWidth, kSidebarMin, kSidebarMax) : 0.0f;
}

OneFilePageHeights one_file_page_heights(App& app, ui::TextMeasure& measure, const LibraryFile& row, float width) {
    OneFilePageHeights h;
    // What the row keeps decides the heights as the whole reading would (sections, the alternative key).
    const AnalysisResult* reading = row_made_whole(app.library, row);
    h.header = views::detail_header_height(measure);
    h.player_card = views::player_card_height(row, reading);
    // Failed and missing files get only the header and player card; one_file_page reads this same
    // flag.
    h.readings_shown = !row.state.is(FileStateKind::Failed) && !row.state.is(FileStateKind::Missing);
    // Fixed padding of 32, plus 16 more when the readings show.
    h.total = h.header + h.player_card + 32;
    if (h.readings_shown) {
        h.readings = views::readings_panel_height(measure, width);
        h.report = report_height(app, measure, reading, width);
        h.total += h.readings + h.report + 16;
    }
    return h;
}

void build_main_frame(App& app, ui::Ui& ui) {
    const float W = app.viewport_size.w, H = app.viewport_size.h;
    const ui::Palette& p = ui.palette;
    // The sidebar's full width, clamped, even while it is hidden or animating; the sidebar and the
    // top bar lay out with it.
    const float tw = std::clamp(app.prefs.sidebarWidth, kSidebarMin, kSidebarMax);
    const float target = sidebar_target_width(app);
    // The animated width actually drawn. The content starts to the right of it and below the top
    // bar.
    const float sw =
        std::max(0.0f, ui::animate(*ui.animations, ui::anim_id("sidebar-width"), target, 0.32f, 0, ui::Curve::spring, 0));
    const ui::RectF content{sw, kTopBarHeight, std::max(0.0f, W - sw), std::max(0.0f, H - kTopBarHeight)};

    ui::fill_rect(ui, {0, 0, W, H}, 0, p[ui::Slot::window_background]);

    if (app.settings_open) {
        // The settings fade in and rise 12 DIPs while they open.
        const float v = ui::animate_from(*ui.animations, ui::anim_id("settings-in"), 0, 1, 0.32f, 0, ui::Curve::ease_out);
        if (v < 0.999f) {
            ui.needs_frame = true;
            push_fade_and_shift(ui, v, 0, 12 * (1 - v));
            settings_page(app, ui, content);
            pop_fade_and_shift(ui);
        } else {
            settings_page(app, ui, content);
        }
    } else {
        // The sidebar is drawn whenever it is more than half a DIP wide, while opening as well as
        // closing.
        if (sw > 0.5f) {
            const views::UpdateBanner banner = update_banner_of(app.update_info);
            views::sidebar_file_list(
                views::SidebarState{
                    .library = app.library,
                    .search_text = search_text(app),
                    .compact = app.prefs.compact,
                    .notation = app.prefs.keyNotation,
                    .sw = sw,
                    .tw = tw,
                    .window_h = H,
                    .update = app.update_info.kind != UpdateInfo::Kind::None ? &banner : nullptr,
                    .memos = app.rows_memos},
                ui);
        }
        view_area(app, ui, content);
    }

    // The top bar is drawn after the page, so it lies over anything scrolled beneath it.
    views::draw_top_bar(ui, views::TopBarView{.window_w = W,
                                              .sw = sw,
                                              .tw = tw,
                                              .draws_caption_buttons = app.caption_buttons,
                                              .window_maximised = app.window_maximised,
                                              .window_active = app.window_active,
                                              .settings_open = app.settings_open,
                                              .list_shown = app.file_list_shown,
                                              .view_mode = app.view_mode,
                                              .has_rows = !app.library.rows.empty(),
                                              .any_analysed = any_analysed(app.library),
                                              .search = app.text_fields[kSearchField],
                                              .channel = update_channel_name(app),
                                              .version_text = app.app_version});
    // The title-bar drag area lies under the caption buttons recorded before it.
    ui.caption_regions.push_back({{0, 0, W, kTopBarHeight}, ui::CaptionKind::DragArea});

    // The overlays follow in this order, each over the last: drop overlay, floating panels,
    // notice, dialog.
    drop_overlay(app, ui, content);
    // The floating panels show only when the sidebar is not meant to be open.
    if (!app.settings_open && target == 0) floating_panels(app, ui, content);
    notice(app, ui, content);
    if (app.dialog) views::dialogs_overlay(ui, dialogs_view_of(app));
}

void measure_dialogs_ahead(App& app, const WindowMetrics& metrics) {
    // Runs at most once, and not at all without a measurer; the flag is set before anything is
    // drawn.
    if (app.dialogs_measured || !app.measure) return;
    app.dialogs_measured = true;
    // A frame context of its own: what it records, scrolls and animates goes nowhere, and only the
    // measurer keeps what it learnt.
    ui::AnimationStore animations;
    ui::ScrollStates scroll;
    ui::Ui ui;
    ui.text_measure = app.measure.get();
    ui.animations = &animations;
    ui.scroll_states = &scroll;
    ui.now = app.now;
    ui.palette = app.palette;
    ui.window_focused = app.window_active;
    ui::anim_store_begin_frame(animations, app.now);
    views::DialogsView view;
    view.window_w = metrics.width;
    view.window_h = metrics.height;
    // The tagging preview's own texts and one row of each kind; the files' names are measured when
    // it opens for them.
    const TagPlanRow rows[] = {{"a.wav", "a 8A 120.wav", TagPlanStatus::Rename},
                               {"b 8A.wav", "b 8A.wav", TagPlanStatus::AlreadyTagged},
                               {"c.wav", "c 8A.wav", TagPlanStatus::NameTaken},
                               {"d.wav", "d.wav", TagPlanStatus::NothingToAdd}};
    // Sample rows, one of each status, with no message.
    view.tag = views::TagFilenamesView{rows, std::nullopt, std::size(rows), app.prefs.tag};
    // Lays out the shortcuts, tagging and About dialogs, then every step of the tour from 0 to 3.
    for (const views::DialogKind kind : {views::DialogKind::KeyboardShortcuts, views::DialogKind::TagFilenames,
                                         views::DialogKind::About}) {
        view.dialog = kind;
        views::dialogs_overlay(ui, view);
    }
    view.dialog = views::DialogKind::Tour;
    for (std::uint8_t step = 0; step < 4; ++step) {
        view.tour_step = step;
        views::dialogs_overlay(ui, view);
    }
}

std::vector<ui::DrawList> dialog_panels_ahead(App& app, const WindowMetrics& metrics) {
    // Nothing is recorded while a dialog is open or without a measurer. Otherwise it records the
    // tour at step 0, the shortcuts and About, in that order.
    if (app.dialog || !app.measure) return {};
    std::vector<ui::DrawList> lists;
    const auto record = [&](views::DialogKind kind, std::uint8_t tour_step) {
        // The opening's first frame as run_frame records it: a frame context set up the same, with
        // every animation of the dialog at its start.
        ui::AnimationStore animations;
        ui::ScrollStates scroll;
        ui::Ui ui;
        ui.hovered = app.hovered;
        ui.pressed = app.pressed;
        ui.text_measure = app.measure.get();
        ui.animations = &animations;
        ui.scroll_states = &scroll;
        ui.now = app.now;
        // The pointer is copied only when one is known.
        if (app.pointer) ui.pointer = {true, app.pointer->x, app.pointer->y};
        ui.palette = app.palette;
        ui.window_focused = app.window_active;
        ui.focused_field = app.focused_field;
        ui::anim_store_begin_frame(animations, app.now);
        views::DialogsView view = dialogs_view_common(app, metrics.width, metrics.height);
        view.dialog = kind;
        view.tour_step = tour_step;
        views::dialogs_overlay(ui, view);
        // The draw list is moved out before this frame context goes away.
        lists.push_back(std::move(ui.draw_list));
    };
    record(views::DialogKind::Tour, 0);
    record(views::DialogKind::KeyboardShortcuts, 0);
    record(views::DialogKind::About, 0);
    return lists;
}

// Hashes the inputs of the pre-recorded panels besides the window size: every palette colour, the
// dark flag, whether the window is active, and the version, build and channel.
std::uint64_t dialog_panels_key(App& app) {
    SipHasher13 h;
    for (const ui::Rgba& c : app.palette.colours) {
        h.write_f32(c.r);
        h.write_f32(c.g);
        h.write_f32(c.b);
        h.write_f32(c.a);
    }
    h.write_u8(app.palette.dark);
    h.write_u8(app.window_active ? 1 : 0);
    h.write(app.app_version);
    // A 0xff byte after the version and after the build marks where each ends before the next
    // string is hashed.
    h.write_u8(0xff);
    h.write(app.build_number);
    h.write_u8(0xff);
    h.write(update_channel_name(app));
    return h.finish();
}

}  // namespace kestrune::app
