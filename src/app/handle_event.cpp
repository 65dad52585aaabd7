// The controller's entry: one event from outside applied to the App.
#include "app/handle_event.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "app/actions.hpp"
#include "app/app.hpp"
#include "app/dialog_flow.hpp"
#include "app/export_commands.hpp"
#include "app/input_support.hpp"
#include "app/menus.hpp"
#include "app/renames/journal_recovery.hpp"
#include "app/renames/undo_redo.hpp"
#include "app/text_editing.hpp"
#include "base/data_folder.hpp"
#include "engine/platform_hooks.hpp"
#include "model/analysis_queue.hpp"
#include "model/cached_lookup.hpp"
#include "model/folder_scan.hpp"
#include "model/library_messages.hpp"
#include "model/relink.hpp"
#include "model/saved_list.hpp"
#include "views/dialogs.hpp"

namespace kestrune::app {

namespace fs = std::filesystem;

namespace {

// How long one wake-up takes the file list's answers before a frame may come, and how many rows
// they may hold. The frame after it takes the new rows into the lists' memos, which costs about as
// long again. On a busy machine the UI thread waits its turn at every few milliseconds of processor
// time, each wait tens of milliseconds: a step must stay a couple of milliseconds of work, which the
// clock cannot tell (it runs on while the thread waits), so the rows bound it: one part of the
// saved list (a part's rows, made on this thread, cost about 4 ms there with the pages they fault),
// or four of the restore's answers.
constexpr std::chrono::milliseconds kWakePollBudget{4};
constexpr std::size_t kWakePollRows = kSavedRowsRun;

constexpr double kNoticeSeconds = 4.0;
constexpr const char* kNoOutputDeviceNotice =
    "No sound output is available, so nothing can play. Connect speakers or headphones and press Play again.";
constexpr std::uint64_t kToastBatchFiles = 10;  // smaller batches finish unnoticed

void notice_for(App& app, std::string text, double seconds) {
    show_notice(app, std::move(text));
    if (!app.notice_is_failure) app.notice_until = app.now + seconds;  // else it waits for its turn
}

void scan_paths(App& app, std::vector<fs::path> paths) {
    if (paths.empty()) return;
    app.settings_open = false;
    start_folder_scan(app.library, std::move(paths));
}

// The batch reports of one poll: a toast for each batch of ten or more files that ended while
// the window was not active; the rest are dropped.
void report_batches(App& app) {
    std::vector<BatchEvent> events = std::exchange(app.library.batch_events, {});
    for (const BatchEvent& e : events) {
        const auto* finished = std::get_if<BatchFinished>(&e);
        if (!finished || app.window_active || finished->files < kToastBatchFiles) continue;
        const std::uint64_t look = finished->flagged;
        std::string body =
            look == 0 ? std::string("Every reading is in.")
                      : std::to_string(look) + (look == 1 ? " is" : " are") + " worth a second look.";
        push_effect(app, ShowToast{std::to_string(finished->files) + " files analysed", std::move(body)});
    }
}

void scroll_to_current(App& app) {
    const std::vector<std::uint64_t> rows = visible_ids(app);
    for (const std::optional<std::uint64_t>& id : {app.library.current, app.library.anchor}) {
        if (!id) continue;
        const auto it = std::find(rows.begin(), rows.end(), *id);
        if (it != rows.end()) {
            scroll_visible_row_into_view(app, static_cast<std::size_t>(it - rows.begin()));
            return;
        }
    }
}

// The player could not read a file it was asked to play. One that is gone becomes Missing, with its
// "Locate…", as its analysis would have found it; any other failure is at least said.
void player_load_failed(App& app, std::uint64_t id) {
    LibraryFile* row = find_row(app.library, id);
    if (row == nullptr) return;
    std::error_code ec;
    if (fs::status(row->path, ec).type() == fs::file_type::not_found) {
        row->state = FileState::missing();
        ++app.library.rows_version;
        app.library.dirty = true;
        show_notice(app,
                    "Couldn\u2019t play " + file_name_text(row->path) + ": the file is no longer there.");
        return;
    }
    show_notice(app, "Couldn\u2019t play " + file_name_text(row->path) + ".");
}

void reread_changed_files(Library& library, std::vector<std::uint64_t> ids) {
    for (const std::uint64_t id : ids) {
        LibraryFile* row = find_row(library, id);
        if (row == nullptr) continue;
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(row->path, ec);
        if (!ec) row->size = size;
    }
    // The cache may hold the file as it is now already; otherwise it is analysed.
    start_analysis(library, std::move(ids), true);
}

void wake(App& app) {
    Library& library = app.library;
    const std::optional<std::uint64_t> current_before = library.current;
    // A burst of answers (the restore of a long list) is taken over several wake-ups, so that
    // frames and a close come between them.
    if (poll_library_channel(library, std::chrono::steady_clock::now() + kWakePollBudget, kWakePollRows,
                             search_text(app))) {
        // A row can leave the list as it is answered (a second row of a file already listed): the
        // player holds no track of a row that is gone.
        const auto gone = [&library](std::optional<std::uint64_t> id) { return id && !find_row(library, *id); };
        if (gone(app.player.current_track) || (app.player.pending && gone(app.player.pending->file_id)))
            stop_playback(app.player);
        if (library.current != current_before) scroll_to_current(app);
        report_batches(app);
        if (library.pending_notice)
            notice_for(app, *std::exchange(library.pending_notice, {}), kNoticeSeconds);
        take_list_damage(app);
    }
    // A load that ends without its track becoming the current one failed.
    const std::optional<PendingLoad> loading = app.player.pending;
    accept_decode_replies(app.player, library);
    if (loading && !app.player.pending && app.player.current_track != loading->file_id)
        player_load_failed(app, loading->file_id);
    if (app.player.current_track) follow_row_readings(app.player, find_row(library, *app.player.current_track));

    send_launcher_progress(app);
    take_app_library_save(app);
    arm_library_save(app);
}

}  // namespace

void send_launcher_progress(App& app) {
    const Library& library = app.library;
    std::optional<double> progress;
    if (!library.running.empty() || !library.queue.empty())
        progress = batch_progress(library).fraction;
    else
        progress = app.exports.progress;
    if (progress != app.taskbar_progress) {
        app.taskbar_progress = progress;
        push_effect(app, SetTaskbarProgress{progress});
    }
}

namespace {

void update_status(App& app, const kestrune::UpdateStatus& status) {
    using Kind = kestrune::UpdateStatus::Kind;
    switch (status.kind) {
        case Kind::AppcastFetched: app.last_update_check = std::chrono::system_clock::now(); break;
        case Kind::UpToDate:
            notice_for(app, "Kestrune " + app.app_version + " is the newest version.", kNoticeSeconds);
            break;
        case Kind::Downloading:
            notice_for(app,
                       "Kestrune " + status.version +
                           " is downloading. A Restart button appears when it\u2019s ready.",
                       kNoticeSeconds);
            break;
        case Kind::Available:
            notice_for(app,
                       "Kestrune " + status.version +
                           " is available. Check for Updates in the menu under \u201cKestrune\u201d gets it.",
                       kNoticeSeconds);
            break;
        case Kind::CheckFailed:
            notice_for(app, "Couldn\u2019t check for updates. Check your connection.", kNoticeSeconds);
            break;
    }
}

void stem_splitter_report(App& app, kestrune::StemSplitterStatus status) {
    if (std::holds_alternative<StemsReady>(status) &&
        std::holds_alternative<StemsInstalling>(app.stem_splitter))
        show_notice(app, "The stem splitter is ready: split songs on the Editor\u2019s Stems page.");
    app.stem_splitter = std::move(status);
}

// How long a close waits for the saved list to be read whole: only then may it be written over.
constexpr std::chrono::milliseconds kCloseListWait{10'000};

// The window leaves the screen first: what the close does next (waiting for a list still being read,
// writing the list and the settings durably) can take long on a busy disk, and the user's close
// should act at once. The saving still ends before the window is destroyed and the program ends.
void close_requested(App& app) {
    app.close_hiding = true;
    push_effect(app, HideForClose{});
}

// True when the window is to go.
bool hidden_for_close(App& app) {
    if (!std::exchange(app.close_hiding, false)) return false;
    // Nothing the user added is left behind: the answers already here are taken, the list still
    // being read is waited for, and the paths of scans not yet answered are listed as they are.
    Library& library = app.library;
    poll_library_channel(library, std::nullopt, std::nullopt, search_text(app));
    // A list still being read stays whole on disk when nothing joined it meanwhile: the close then
    // writes nothing over it and need not wait (the read of a long list takes seconds).
    const bool joined = library.next_file_id != library.listed_end || !library.scans_running.empty();
    if (library.list_loading && joined) finish_list_reading(library, kCloseListWait);
    list_running_scans_now(library);
    // A background write in flight ends first: when it holds every row as it is, nothing is written
    // again; otherwise the list is written here, on this thread, before the window goes.
    wait_for_library_save(library);
    take_app_library_save(app);
    // A list on disk that holds every row as it is stays: writing 100,000 entries again, durably,
    // would hold the close for a second or more.
    const bool list_saved = library.list_on_disk && !library.dirty && !app.library_save_at && !library.list_loading;
    if (!list_saved) save_list(app, SaveWhy::close);
    write_app_settings(app);
    // A list on disk that records the renamed rows lets the run journal go; otherwise the next
    // start takes the renames from it.
    let_go_of_run_journal(app);
    // What could not be saved would be lost with the window: it stays, and says so, once.
    const StoredFileHealth& failed = app.library_file.error ? app.library_file : app.settings_file;
    if (failed.error && !app.close_kept && !app.read_only_reason) {
        app.close_kept = true;
        const bool list = &failed == &app.library_file;
        const fs::path file = list ? library_path(app.data_folder) : settings_path(app.data_folder);
        std::string text = std::string("Couldn\u2019t save ") + (list ? "the file list" : "your settings") +
                           " before closing: " + file.string() + ": " + failed.error.message() +
                           ". Close again to quit anyway; what wasn\u2019t saved will be lost.";
        std::fprintf(stderr, "%s\n", text.c_str());
        app.notice.reset();  // said now, whatever was on screen
        show_failure(app, std::move(text));
        return false;
    }
    // Closed again as the user was told: it quits, and the log says what it quits without.
    for (const StoredFileHealth* health : {&app.library_file, &app.settings_file}) {
        if (!health->error || app.read_only_reason) continue;
        const bool list = health == &app.library_file;
        const fs::path file = list ? library_path(app.data_folder) : settings_path(app.data_folder);
        std::fprintf(stderr, "Closed without saving %s: %s: %s.\n", list ? "the file list" : "your settings",
                     file.string().c_str(), health->error.message().c_str());
    }
    push_effect(app, DestroyWindow{});
    return true;
}

// Every branch but pointer and keys; all of them ask for a repaint except the close request and a
// close that goes on.
bool handle_other(App& app, UiEvent& event) {
    return std::visit(
        [&app](auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::DragEntered>) {
                app.drop_hover = e.over ? std::optional<PointF>(PointF{e.x, e.y}) : std::nullopt;
            } else if constexpr (std::is_same_v<E, event::DragMoved>) {
                if (app.drop_hover) app.drop_hover = PointF{e.x, e.y};
            } else if constexpr (std::is_same_v<E, event::DragLeft>) {
                app.drop_hover.reset();
            } else if constexpr (std::is_same_v<E, event::FilesDropped> ||
                                 std::is_same_v<E, event::OpenPaths>) {
                app.drop_hover.reset();
                scan_paths(app, std::move(e.paths));
            } else if constexpr (std::is_same_v<E, event::FilesPicked>) {
                scan_paths(app, std::move(e.paths));
            } else if constexpr (std::is_same_v<E, event::WindowActivated>) {
                app.window_active = e.active;
                if (!e.active) {  // a press or a drag does not survive a switch to another window
                    app.pressed.reset();
                    app.drag.reset();
                }
            } else if constexpr (std::is_same_v<E, event::MaximisedChanged>) {
                app.window_maximised = e.maximised;
            } else if constexpr (std::is_same_v<E, event::PaletteChanged>) {
                app.palette = e.palette;
            } else if constexpr (std::is_same_v<E, event::AnimationsEnabled>) {
                app.animations.reduce_motion = e.reduce_motion;
            } else if constexpr (std::is_same_v<E, event::Wake>) {
                wake(app);
            } else if constexpr (std::is_same_v<E, event::ExportPathPicked>) {
                if (e.path) save_export_to_path(app, *e.path);
            } else if constexpr (std::is_same_v<E, event::LocatePicked>) {
                if (e.path) {
                    const std::uint64_t more =
                        relink_missing_file(app.library, e.file_id, std::move(*e.path));
                    // The relinked rows' tokens are asked for now, not by the save: their answer
                    // comes before the save is due, and the one save writes them.
                    request_file_tokens(app.library, make_token_hook());
                    if (std::optional<std::string> text = relink_notice(more))
                        set_status_message(app, std::move(*text));
                }
            } else if constexpr (std::is_same_v<E, event::MenuChosen>) {
                if (e.action) perform_action(app, std::move(*e.action));
            } else if constexpr (std::is_same_v<E, event::UpdateInfo>) {
                if (e.info.notes != app.update_info.notes)
                    app.release_notes = views::release_notes_to_text(e.info.notes);
                app.update_info = std::move(e.info);
            } else if constexpr (std::is_same_v<E, event::UpdateStatus>) {
                update_status(app, e.status);
            } else if constexpr (std::is_same_v<E, event::CacheMeasured>) {
                app.cache_usage = CacheUsage{e.entries, e.bytes};
            } else if constexpr (std::is_same_v<E, event::Installed>) {
                if (e.entry_error.empty())
                    notice_for(app, "Kestrune is installed. Open it from the applications menu from now on.",
                               8.0);
                else
                    notice_for(app,
                               "Kestrune is installed, but couldn\u2019t add itself to the applications "
                               "menu: " + e.entry_error + ".",
                               8.0);
            } else if constexpr (std::is_same_v<E, event::EditorFailed>) {
                notice_for(app, "Kestrune Editor didn\u2019t open: " + e.message, 6.0);
            } else if constexpr (std::is_same_v<E, event::EditorPresence>) {
                // The stem splitter is asked for its status as soon as the Editor is known to be there.
                if (e.present && !app.editor_present && app.settings_open)
                    push_effect(app, QueryStemSplitter{});
                app.editor_present = e.present;
            } else if constexpr (std::is_same_v<E, event::StemSplitterStatus>) {
                stem_splitter_report(app, std::move(e.status));
            } else if constexpr (std::is_same_v<E, event::OutputDevices>) {
                app.player.devices = std::move(e.devices);
                if (e.menu_under) show_menu_under(app, build_play_through_menu(app.player), *e.menu_under);
            } else if constexpr (std::is_same_v<E, event::DownloadsSaved>) {
                export_answered(app);
                if (e.path)
                    set_status_message(app, downloads_saved_notice(*e.path, e.left_out, home_folder()));
                else
                    set_status_message(app, downloads_failed_notice(e.failed_in, home_folder(), e.why));
            } else if constexpr (std::is_same_v<E, event::CloseRequested>) {
                close_requested(app);
                return false;
            } else if constexpr (std::is_same_v<E, event::HiddenForClose>) {
                // A window that stays (its save failed) comes back and shows why.
                return !hidden_for_close(app);
            } else if constexpr (std::is_same_v<E, event::TagPlanMade>) {
                tag_plan_made(app, std::move(e));
            } else if constexpr (std::is_same_v<E, event::TagRenamesDone>) {
                tag_renames_done(app, std::move(e));
            } else if constexpr (std::is_same_v<E, event::TagRenamesMoved>) {
                tag_renames_moved(app, std::move(e));
            } else if constexpr (std::is_same_v<E, event::TagJournalsChecked>) {
                tag_journals_checked(app, std::move(e));
            } else if constexpr (std::is_same_v<E, event::ExportSaved>) {
                export_saved(app, e);
            } else if constexpr (std::is_same_v<E, event::ExportProgress>) {
                export_progress(app, e);
            } else if constexpr (std::is_same_v<E, event::TagPlanProgress>) {
                tag_plan_progress(app, e);
            }
            return true;
        },
        event);
}

bool is_pointer_event(const UiEvent& e) {
    return std::holds_alternative<event::PointerMoved>(e) || std::holds_alternative<event::PointerLeft>(e) ||
           std::holds_alternative<event::ButtonDown>(e) || std::holds_alternative<event::ButtonUp>(e) ||
           std::holds_alternative<event::Wheel>(e);
}

}  // namespace

namespace {

bool dispatch(App& app, UiEvent& event) {
    if (is_pointer_event(event)) return handle_pointer_event(app, event);
    if (const auto* key = std::get_if<event::KeyDown>(&event)) return handle_key_down(app, *key);
    if (const auto* text = std::get_if<event::TextInput>(&event)) {
        handle_text_input(app, *text);
        return true;
    }
    return handle_other(app, event);
}

}  // namespace

bool handle_event(App& app, UiEvent event, double now) {
    app.now = now;
    bool changed = dispatch(app, event);
    // Play was asked for while no output device can be opened (a press, or the audio thread's word
    // on a wake-up): said once, not pretended.
    if (std::exchange(app.player.device_notice_due, false)) {
        notice_for(app, kNoOutputDeviceNotice, kNoticeSeconds);
        changed = true;
    }
    // A file the player found changed on disk since it was read is read again; its track plays
    // without a gain meanwhile.
    if (!app.player.changed_files.empty()) {
        reread_changed_files(app.library, std::exchange(app.player.changed_files, {}));
        changed = true;
    }
    return changed;
}

void set_status_message(App& app, std::string text) { notice_for(app, std::move(text), kNoticeSeconds); }

}  // namespace kestrune::app
