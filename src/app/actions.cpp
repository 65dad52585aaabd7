// The action dispatcher: each of the program's actions carried out on the App.
#include "app/actions.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/export_commands.hpp"
#include "app/input_support.hpp"
#include "app/text_editing.hpp"
#include "model/analysis_queue.hpp"
#include "model/cached_lookup.hpp"

namespace kestrune::app {

namespace fs = std::filesystem;

namespace {

bool any_analysed(const Library& library) { return any_row_analysed(library); }

std::vector<std::uint64_t> all_ids(const Library& library) {
    std::vector<std::uint64_t> ids;
    for (const LibraryFile& row : library.rows) ids.push_back(row.id);
    return ids;
}

// The table's sort as a direction: none is the list's own order.
SortDirection sort_direction(const std::optional<SortOrder>& sort) {
    if (!sort) return SortDirection::ListOrder;
    return sort->ascending ? SortDirection::Ascending : SortDirection::Descending;
}

// Date Added ascending is the list's own order and is kept as such.
std::optional<SortOrder> sort_of(TableColumn column, SortDirection direction) {
    // A list-order direction forgets the column. For example, sort_of(Title, ListOrder) gives no
    // sort, so a later SetSortDirection falls back to Date Added.
    if (direction == SortDirection::ListOrder) return std::nullopt;
    const bool ascending = direction == SortDirection::Ascending;
    if (column == TableColumn::DateAdded && ascending) return std::nullopt;
    return SortOrder{column, ascending};
}

// The preference is always stored and written, but only a change of bounds marks the rows changed
// and restarts analysis. Choosing the setting already in force restarts nothing.
void set_tempo_range(App& app, TempoRangeSetting range) {
    app.prefs.tempoRange = range;
    Library& library = app.library;
    const TempoRange bounds = tempo_bounds(range);
    if (bounds.first != library.tempo_low || bounds.second != library.tempo_high) {
        library.tempo_low = bounds.first;
        library.tempo_high = bounds.second;
        ++library.rows_version;
        // Readings for the old range no longer answer: stop everything and start over, taking what
        // the cache already holds for the new range.
        for (auto& [id, job] : library.running) job.cancel->store(true);
        // Every running job's cancel flag is set before the map is emptied, so the workers still
        // holding those jobs see that they are cancelled.
        library.running.clear();
        // The waiting queue and the open batch are dropped too, so no reading for the old range is
        // started after this.
        library.queue.clear();
        library.batch_open = false;
        // On an empty list there is nothing to start, and the new bounds simply wait for files to
        // be added.
        if (!library.rows.empty()) start_analysis(library, all_ids(library), true);
    }
    write_app_settings(app);
}

// The only selected file, else the loaded track. A selected file that is not analysed is the target
// all the same, so nothing plays even while another track is loaded; the loaded track itself
// pauses and resumes while its file is read again.
void play_pause(App& app) {
    const LibraryFile* target = single_selected_file(app.library);
    if (target == nullptr && app.player.current_track)
        target = find_row(app.library, *app.player.current_track);
    // A selected row that is neither analysed nor the loaded track stops the fall-back to the
    // loaded track. Pressing play then does nothing, rather than playing the loaded track.
    if (target != nullptr && (target->state.is(FileStateKind::Analysed) || target->id == app.player.current_track))
        toggle_play(app.player, *target);
}

void open_settings(App& app) {
    // Opening the settings closes any dialog and drops text-field focus. The cache is measured
    // afresh each time, and the editor is looked for only in development builds.
    app.settings_open = true;
    app.dialog.reset();
    app.focused_field = ui::kNoFocusedField;
    push_effect(app, MeasureCache{});
    if (app.development_build) push_effect(app, QueryEditorPresence{});
    // While the stem splitter is installing, it is not queried again.
    if (app.editor_present && !std::holds_alternative<StemsInstalling>(app.stem_splitter))
        push_effect(app, QueryStemSplitter{});
}

// A build without an update service makes no request; the user hears why nothing happens.
void check_for_updates(App& app) {
    if (app.updates_configured)
        push_effect(app, app::CheckForUpdates{true});
    else
        show_notice(app, kNoUpdatesNotice);
}

void edit_focused_field(App& app, char32_t letter) {
    // Without a focused field at a valid index, Cut, Copy, Paste and Select All do nothing.
    if (app.focused_field >= app.text_fields.size()) return;
    // The letter goes in with Ctrl held, so the field treats it as its own shortcut. For example,
    // Copy arrives as Ctrl+C.
    handle_text_field_key(app, app.focused_field, KeyClass::character(letter), kModCtrl);
}

// Joins the lambdas below into one visitor, so std::visit can choose a handler by the action's
// type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduction guide, so that Overloaded{...} takes its base classes from the lambdas given.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

DeliverySpec normalise_delivery_name(DeliverySpec spec) {
    const DeliverySpec preset = default_delivery_spec();
    // The preset's name is copied in first, so the comparison looks at the limits only. A spec
    // named "Loud" with the preset's limits gets the preset's name, while changing any single
    // limit gives "Custom spec".
    spec.name = preset.name;
    if (!delivery_spec_eq(spec, preset)) spec.name = "Custom spec";
    return spec;
}

// Duplicate ids collapse into one entry.
IdSet id_set_from_ids(std::vector<std::uint64_t> ids) { return IdSet(ids.begin(), ids.end()); }

std::vector<fs::path> paths_of_ids(std::span<const LibraryFile> rows, const IdSet& ids) {
    std::vector<fs::path> paths;
    // The order comes from the rows, not from the set. Ids that match no row add nothing.
    for (const LibraryFile& row : rows)
        if (ids.count(row.id) != 0 && !row.state.is(FileStateKind::Missing)) paths.push_back(row.path);
    return paths;
}

void analyse_again(Library& library, const IdSet& ids) {
    ++library.rows_version;
    std::vector<std::uint64_t> again;
    // Walking the rows keeps list order and drops ids that are no longer listed.
    for (const LibraryFile& row : library.rows)
        if (ids.count(row.id) != 0) again.push_back(row.id);
    for (const std::uint64_t id : again) {
        // Each row's running job is cancelled, and its waiting entry is erased, before the new
        // start. This way no row is analysed twice at once.
        cancel_analysis_job(library, id);
        std::erase(library.queue, id);
    }
    start_analysis(library, std::move(again), false);
}

void perform_action(App& app, AppAction action) {
    using namespace action;
    // Cut, Copy, Paste and Select All only edit text; every other action may change the list.
    const bool text_edit = std::holds_alternative<Cut>(action) || std::holds_alternative<Copy>(action) ||
                           std::holds_alternative<Paste>(action) || std::holds_alternative<SelectAll>(action);

    std::visit(Overloaded{
                   [&](AddFiles) { push_effect(app, PickAudioFiles{false}); },
                   [&](AddFolder) { push_effect(app, PickAudioFiles{true}); },
                   [&](ExportCsv) {
                       if (any_analysed(app.library)) push_effect(app, PickExportPath{kExportFileName});
                   },
                   [&](ExportCsvToDownloads) {
                       if (any_analysed(app.library)) save_export_to_downloads(app);
                   },
                   [&](SetOutputDevice& a) {
                       set_output_device(app.player, a.device);
                       app.prefs.outputDevice = std::move(a.device);
                       write_app_settings(app);
                   },
                   [&](SetDeliverySpec& a) {
                       set_delivery(app.prefs, normalise_delivery_name(std::move(a.spec)));
                       write_app_settings(app);
                   },
                   [&](SortByColumn a) {
                       // A new column keeps a descending sort and otherwise sorts ascending. For
                       // example, Title descending followed by Key gives Key descending, while no
                       // sort followed by Key gives Key ascending. Choosing Date Added ascending
                       // gives the list's own order.
                       const SortDirection d = sort_direction(app.table_sort) == SortDirection::Descending
                                                   ? SortDirection::Descending
                                                   : SortDirection::Ascending;
                       app.table_sort = sort_of(a.column, d);
                   },
                   [&](SetSortDirection a) {
                       // With no sort in force, the direction applies to Date Added. Descending
                       // then gives Date Added, newest last first.
                       const TableColumn column =
                           app.table_sort ? app.table_sort->column : TableColumn::DateAdded;
                       app.table_sort = sort_of(column, a.direction);
                   },
                   [&](SetMatchLoudness a) {
                       app.player.match_loudness = a.on;
                       apply_loudness_match(app.player);
                       app.prefs.matchLoudness = a.on;
                       write_app_settings(app);
                   },
                   [&](TagFilenames) {
                       if (any_analysed(app.library)) open_tag_filenames_dialog(app);
                   },
                   [&](CopyReadings& a) {
                       // When no text comes back, nothing is copied and no notice is shown.
                       if (auto text = copy_readings_text(app, a.ids)) {
                           push_effect(app, CopyText{std::move(*text)});
                           show_notice(app, "Readings copied.");
                       }
                   },
                   [&](ShowInExplorer& a) {
                       auto paths = paths_of_ids(app.library.rows, id_set_from_ids(std::move(a.ids)));
                       // Ids that are unlisted or whose files are missing leave no path. If
                       // nothing is left, no reveal is asked for.
                       if (!paths.empty()) push_effect(app, RevealInExplorer{std::move(paths)});
                   },
                   [&](AnalyseAgain& a) {
                       const IdSet ids = id_set_from_ids(std::move(a.ids));
                       // An empty set returns early, before analyse_again bumps the rows' version.
                       if (!ids.empty()) analyse_again(app.library, ids);
                   },
                   [&](RemoveFromList& a) {
                       remove_rows_undoable(app, id_set_from_ids(std::move(a.ids)), "Remove from List");
                   },
                   [&](action::LocateFile a) {
                       // An id no longer in the list leaves nothing to locate.
                       if (const LibraryFile* row = find_row(app.library, a.id))
                           push_effect(app, app::LocateFile{file_name_text(row->path),
                                                           nearest_existing_folder(row->path), a.id});
                   },
                   [&](ClearList) {
                       remove_rows_undoable(app, id_set_from_ids(all_ids(app.library)), "Clear List");
                   },
                   [&](Undo) { undo(app); },
                   [&](Redo) { redo(app); },
                   [&](ShowOneFile) { show_one_file_view(app); },
                   [&](ShowWholeList) {
                       // With no files listed, the current view stays as it is.
                       if (app.library.rows.empty()) return;
                       app.view_mode = ViewMode::WholeList;
                       app.settings_open = false;
                   },
                   [&](PlayPause) { play_pause(app); },
                   [&](OpenSettings) { open_settings(app); },
                   [&](action::CheckForUpdates) { check_for_updates(app); },
                   [&](OpenDocumentation) { push_effect(app, OpenUrl{kDocumentationUrl}); },
                   [&](JoinCommunity) { push_effect(app, OpenUrl{kCommunityUrl}); },
                   [&](ReportFalseReading) { push_effect(app, OpenUrl{kCommunityUrl}); },
                   [&](ShowAbout) { app.dialog = AboutDialog{}; },
                   [&](TakeTheTour) { app.dialog = TourDialog{0}; },
                   [&](ShowShortcuts) { app.dialog = KeyboardShortcutsDialog{}; },
                   [&](SetTempoRange a) { set_tempo_range(app, a.range); },
                   [&](SetKeyNotation a) {
                       app.prefs.keyNotation = a.notation;
                       write_app_settings(app);
                   },
                   [&](action::SetAppearance a) {
                       // The appearance is saved first, and then the window is asked to change it
                       // through an effect.
                       app.prefs.appearance = a.appearance;
                       write_app_settings(app);
                       push_effect(app, app::SetAppearance{a.appearance});
                   },
                   [&](Cut) { edit_focused_field(app, 'x'); },
                   [&](Copy) { edit_focused_field(app, 'c'); },
                   [&](Paste) { edit_focused_field(app, 'v'); },
                   [&](SelectAll) { edit_focused_field(app, 'a'); },
               },
               action);

    // This only schedules a write when something has marked the library dirty. Actions that change
    // nothing cost no save.
    if (!text_edit) arm_library_save(app);
}

}  // namespace kestrune::app
