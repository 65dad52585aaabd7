// What a completed click does: command widgets run their command, the others their own handling.
#include "app/clicks.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "app/actions.hpp"
#include "app/app.hpp"
#include "app/dialog_flow.hpp"
#include "app/input_support.hpp"
#include "app/menus.hpp"
#include "app/text_editing.hpp"
#include "model/saved_list.hpp"

namespace kestrune::app {

namespace {

// Turns a finished click into what it does: `handle_click` sends widgets marked as commands to
// `run_command` and dispatches the rest by their kind, with the widget's `sub` picking the button,
// link, setting, tab or column. Each branch hands a plain action to `perform_action`, queues an
// effect for the window layer, opens a menu built from the App as it is at the click, or changes
// the App's view state directly. `toggle_setting` is the one path that ends by writing
// settings.json.
constexpr std::uint8_t kWindowMinimise = 1, kWindowMaximise = 2, kWindowClose = 3;
constexpr std::uint8_t kTopBarAdd = 0, kTopBarTag = 1, kTopBarExport = 2, kTopBarAppMenu = 3;
// Link numbers 4 and 6 are not listed here; `follow_link` does nothing for them, as for any other
// unlisted number.
constexpr std::uint8_t kLinkAddFiles = 0, kLinkCommunity = 1, kLinkDocumentation = 2, kLinkFalseReading = 3,
                       kLinkWhatsNew = 5, kLinkDeliveryTarget = 7;

void perform(App& app, AppAction action) { perform_action(app, std::move(action)); }

std::vector<std::uint64_t> one(std::uint64_t id) { return {id}; }

// `toggle` picks the preference: 0 remembering files, 1 compact layout, 2 and 3 the delivery
// flags, 4 and 5 the update options, 6 to 9 the tag parts. Any other number changes nothing but
// still writes the settings.
void toggle_setting(App& app, std::uint8_t toggle) {
    Prefs& prefs = app.prefs;
    switch (toggle) {
        case 0:
            prefs.remembersFiles = !prefs.remembersFiles;
            // Switching remembering off removes the saved list and drops both save timers, so no
            // armed write lands later. Switching it on saves the list at once.
            if (!prefs.remembersFiles) {
                // Through the saver, which calls off the write in flight: no list lands after this.
                remove_saved_list(app.library, app.data_folder);
                app.library_save_at.reset();
                app.library_unsaved_since.reset();
            } else {
                save_list(app, SaveWhy::remembering_on);
            }
            break;
        case 1: prefs.compact = !prefs.compact; break;
        case 2:
        case 3: {
            // The spec is copied, flipped, and stored with its name normalised, so the stored name
            // follows the flags.
            DeliverySpec spec = prefs.delivery;
            if (toggle == 2)
                spec.requireLossless = !spec.requireLossless;
            else
                spec.allowClipping = !spec.allowClipping;
            set_delivery(prefs, normalise_delivery_name(std::move(spec)));
            break;
        }
        case 4:
        case 5:
            if (toggle == 4)
                prefs.automaticallyChecks = !prefs.automaticallyChecks;
            else
                prefs.automaticallyDownloads = !prefs.automaticallyDownloads;
            // The window layer is asked to apply the changed check and download options.
            push_effect(app, ApplyUpdateOptions{});
            break;
        case 6:
        case 7:
        case 8:
        case 9: {
            // Only 6 to 9 reach here, so anything that is not 6, 7 or 8 is 9, the decimals flag.
            // The preview is rebuilt so it shows the new tag at once.
            bool& flag = toggle == 6   ? prefs.tag.camelot
                         : toggle == 7 ? prefs.tag.key
                         : toggle == 8 ? prefs.tag.bpm
                                       : prefs.tag.decimals;
            flag = !flag;
            build_tag_preview(app);
            break;
        }
        default: break;
    }
    // Every case reaches this write, including numbers that matched no case.
    write_app_settings(app);
}

// `setting` 0 gives the tempo ranges, 1 the key notations, 2 the theme menu. Any other number is
// passed on, with the delivery spec, to `build_settings_dropdown`.
std::vector<MenuItem> dropdown_menu(const App& app, std::uint8_t setting) {
    static constexpr std::array<TempoRangeSetting, 5> kRanges = {
        TempoRangeSetting::automatic, TempoRangeSetting::r70to140, TempoRangeSetting::r80to160,
        TempoRangeSetting::r90to180, TempoRangeSetting::r100to200};
    static constexpr std::array<KeyNotation, 3> kNotations = {KeyNotation::both, KeyNotation::camelot,
                                                              KeyNotation::musical};
    switch (setting) {
        case 0: return build_enum_menu(kRanges, app.prefs.tempoRange);
        case 1: return build_enum_menu_alt(kNotations, app.prefs.keyNotation);
        case 2: return build_theme_menu(app);
        default: return build_settings_dropdown(app.prefs.delivery, setting);
    }
}

// `sub` 0 halves the tempo, 1 keeps it and any other number doubles it. Nothing happens unless
// exactly one file is selected. That row is looked up again by its id for a pointer it can change.
void set_tempo_factor(App& app, std::uint8_t sub) {
    const double factor = sub == 0 ? 0.5 : sub == 1 ? 1.0 : 2.0;
    const LibraryFile* selected = single_selected_file(app.library);
    if (!selected) return;
    LibraryFile* row = find_row(app.library, selected->id);
    // The rows version goes up so anything comparing it sees that a row changed.
    ++app.library.rows_version;
    // The user's own choice: a listed file that turns out to be this row leaves it as it is.
    row->tempo_factor = TempoFactor::chosen(factor);
    // Only the file now playing re-sets its beat clicks; other rows take the factor when they are
    // played.
    if (app.player.current_track == row->id) {
        // The clicks follow the scaled tempo at once; a file without a tempo switches them off.
        const TrackReadings readings = track_readings(row);
        set_beat_clicks(*app.player.shared, readings.first_beat_s, readings.bpm);
    }
    // The change goes to disk through the armed list save, not at once.
    arm_list_save(app);
}

// A click on the sorted column flips its direction; any other column, or list order, starts
// ascending. For example, ascending on BPM becomes descending, then ascending again. A header
// click never returns to list order.
void sort_by_header(App& app, std::uint8_t sub) {
    const auto column = static_cast<TableColumn>(sub);
    bool ascending = true;  // another column, or list order
    if (app.table_sort && app.table_sort->column == column) ascending = !app.table_sort->ascending;
    app.table_sort = SortOrder{column, ascending};
}

// It plays only when exactly one file is selected, it is analysed, and its reading has a key. The
// chord is played at the reading's tuning offset.
void hear_key(App& app) {
    const LibraryFile* row = single_selected_file(app.library);
    if (!row || !row->state.is(FileStateKind::Analysed)) return;
    const RowReading& reading = *row->state.reading();
    const std::optional<MusicalKey> key = reading.key();
    if (!key) return;
    play_key_chord(app.player, key->tonic, key->mode, reading.tuning_cents());
}

void follow_link(App& app, std::uint8_t link) {
    switch (link) {
        case kLinkAddFiles: perform(app, action::AddFiles{}); break;
        case kLinkCommunity:
        case kLinkFalseReading: push_effect(app, OpenUrl{kCommunityUrl}); break;
        case kLinkDocumentation: push_effect(app, OpenUrl{kDocumentationUrl}); break;
        // What's New opens only when an update is ready. It shows the release notes already
        // converted to lines when the report arrived.
        case kLinkWhatsNew:
            if (app.update_info.kind == UpdateInfo::Kind::Ready)
                app.dialog = WhatsNewDialog{app.update_info.version, app.release_notes};
            break;
        case kLinkDeliveryTarget:
            // The flag is set after Settings opens, so the page scrolls to its Delivery section
            // once.
            perform(app, action::OpenSettings{});
            app.settings_scroll_to_delivery = true;
            break;
        default: break;
    }
}

}  // namespace

// `rect` is the clicked widget's region; menus opened from here are placed under it.
void handle_click(App& app, const ui::WidgetId& widget, const ui::RectF& rect) {
    if (widget.is_command()) {
        run_command(app, widget);
        return;
    }
    switch (static_cast<ui::WidgetKind>(widget.kind)) {
        case ui::WidgetKind::WindowButton:
            if (widget.sub == kWindowMinimise) push_effect(app, Minimize{});
            if (widget.sub == kWindowMaximise) push_effect(app, ToggleMaximize{});
            if (widget.sub == kWindowClose) push_effect(app, Close{});
            break;
        case ui::WidgetKind::ToggleFileList: toggle_file_list(app); break;
        case ui::WidgetKind::SetViewMode:
            // The whole-list view is refused while the list is empty. Sub 0 always goes to the
            // one-file view, whatever the list holds.
            if (widget.sub != 0 && app.library.rows.empty()) break;
            if (widget.sub == 0) {
                show_one_file_view(app);
            } else {
                app.view_mode = ViewMode::WholeList;
                app.settings_open = false;
            }
            break;
        case ui::WidgetKind::TopBarButton:
            if (widget.sub == kTopBarAdd) perform(app, action::AddFiles{});
            if (widget.sub == kTopBarTag) perform(app, action::TagFilenames{});
            if (widget.sub == kTopBarExport) show_menu_under(app, build_export_menu(), rect);
            if (widget.sub == kTopBarAppMenu) show_menu_under(app, build_menu_bar(app), rect);
            break;
        case ui::WidgetKind::LinkButton: follow_link(app, widget.sub); break;
        case ui::WidgetKind::ClearList: perform(app, action::ClearList{}); break;
        case ui::WidgetKind::DropWell: perform(app, action::AddFiles{}); break;
        case ui::WidgetKind::RowPlay:
            // The row is looked up by id, so a click on a row removed since the frame was drawn
            // does nothing.
            if (const LibraryFile* row = find_row(app.library, widget.row)) toggle_play(app.player, *row);
            break;
        case ui::WidgetKind::ToggleClickOnBeats:
            set_click_on_beats(app.player, !app.player.click_on_beats);
            break;
        case ui::WidgetKind::HearKey: hear_key(app); break;
        case ui::WidgetKind::ToggleMatchLoudness:
            perform(app, action::SetMatchLoudness{!app.player.match_loudness});
            break;
        case ui::WidgetKind::PlayThroughMenu:
            // The menu opens once the devices are listed, so a device plugged in since shows at once.
            push_effect(app, ListOutputDevices{rect});
            break;
        // The tab is clamped to 2, the last of the three report sections.
        case ui::WidgetKind::ReportTab: app.report_tab = std::min<std::uint8_t>(widget.sub, 2); break;
        case ui::WidgetKind::SortMenu: show_menu_under(app, build_sort_menu(app), rect); break;
        case ui::WidgetKind::SetTempoFactor: set_tempo_factor(app, widget.sub); break;
        case ui::WidgetKind::SortColumn: sort_by_header(app, widget.sub); break;
        case ui::WidgetKind::SettingsToggle: toggle_setting(app, widget.sub); break;
        case ui::WidgetKind::SettingsDropdown: show_menu_under(app, dropdown_menu(app, widget.sub), rect); break;
        case ui::WidgetKind::TagPlacement:
            // Any nonzero `sub` places the tag before the name, and the preview is rebuilt to
            // match.
            app.prefs.tag.prefix = widget.sub != 0;
            build_tag_preview(app);
            break;
        default: break;  // no widget, hover-only kinds, and kinds that act on the press
    }
}

// Selection commands send the selected ids in their order. Per-row commands wrap `widget.row` in a
// one-id list, so every id action gets a vector.
void run_command(App& app, const ui::WidgetId& widget) {
    switch (static_cast<ui::WidgetKind>(widget.kind)) {
        case ui::WidgetKind::CopyReadings:
            perform(app, action::CopyReadings{selected_ids_in_order(app.library)});
            break;
        case ui::WidgetKind::ShowInExplorer:
            perform(app, action::ShowInExplorer{selected_ids_in_order(app.library)});
            break;
        case ui::WidgetKind::ShowFileInExplorer: perform(app, action::ShowInExplorer{one(widget.row)}); break;
        case ui::WidgetKind::AnalyseFileAgain: perform(app, action::AnalyseAgain{one(widget.row)}); break;
        case ui::WidgetKind::LocateFile: perform(app, action::LocateFile{widget.row}); break;
        case ui::WidgetKind::RemoveFile: perform(app, action::RemoveFromList{one(widget.row)}); break;
        case ui::WidgetKind::ShowTable:
            // As with the view-mode button, the table is not shown while the list is empty.
            if (!app.library.rows.empty()) {
                app.view_mode = ViewMode::WholeList;
                app.settings_open = false;
            }
            break;
        case ui::WidgetKind::ExportCsvToDownloads: perform(app, action::ExportCsvToDownloads{}); break;
        case ui::WidgetKind::RestoreStreamingMaster:
            perform(app, action::SetDeliverySpec{default_delivery_spec()});
            break;
        case ui::WidgetKind::CloseSubview: app.settings_open = false; break;
        case ui::WidgetKind::ClearCachedReadings:
            push_effect(app, ClearCache{});
            // The usage goes back to none, so the size reads as unknown until a new measure
            // arrives.
            app.cache_usage.reset();
            break;
        case ui::WidgetKind::CheckForUpdates: perform(app, action::CheckForUpdates{}); break;
        case ui::WidgetKind::OpenRestartDialog: app.dialog = RestartToUpdateDialog{}; break;
        case ui::WidgetKind::DialogConfirm: confirm_dialog(app); break;
        case ui::WidgetKind::DialogClose: close_dialog(app); break;
        case ui::WidgetKind::DialogBack: {
            // Back steps the tour to its previous page. On the tour's first page, or in any other
            // dialog, it closes the dialog.
            const auto* tour = app.dialog ? std::get_if<TourDialog>(&*app.dialog) : nullptr;
            if (tour && tour->step > 0)
                app.dialog = TourDialog{static_cast<std::uint8_t>(tour->step - 1)};
            else
                close_dialog(app);
            break;
        }
        case ui::WidgetKind::OpenDocumentation: push_effect(app, OpenUrl{kDocumentationUrl}); break;
        case ui::WidgetKind::ClearTextField:
            // A field number out of range is ignored. The field is emptied and focused, and
            // `on_search_edited` runs so the visible rows follow the cleared text.
            if (widget.sub < kTextFieldCount) {
                app.text_fields[widget.sub] = ui::TextField{};
                app.focused_field = widget.sub;
                on_search_edited(app, widget.sub);
            }
            break;
        case ui::WidgetKind::OpenSettings: perform(app, action::OpenSettings{}); break;
        // The Editor's effects are queued only when the Editor is present; building it needs a
        // development build.
        case ui::WidgetKind::OpenEditor:
            if (app.editor_present) push_effect(app, OpenEditor{});
            break;
        case ui::WidgetKind::PlayTestSong:
            if (app.editor_present) {
                push_effect(app, OpenTestSong{});
                show_notice(
                    app,
                    "Kestrune Editor opens playing the test song: it should read A minor, 120 BPM and "
                    "A = 440 Hz.");
            }
            break;
        case ui::WidgetKind::BuildEditor:
            if (app.development_build) {
                push_effect(app, BuildEditor{});
                show_notice(
                    app,
                    "Building Kestrune Editor in its own window: it opens when it\u2019s built and checked.");
            }
            break;
        case ui::WidgetKind::DownloadStemSplitter:
            // The status becomes installing before the effect is queued, so the next frame already
            // shows the download starting.
            app.stem_splitter = StemsInstalling{"Starting the download", 0.0f};
            push_effect(app, InstallStemSplitter{});
            break;
        case ui::WidgetKind::CancelStemSplitter: push_effect(app, CancelStemJob{}); break;
        case ui::WidgetKind::RemoveStemSplitter: push_effect(app, RemoveStemSplitter{}); break;
        default: break;
    }
}

}  // namespace kestrune::app
