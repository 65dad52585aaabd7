// Carrying out the controller's desktop effects on the UI thread.
#include "platform/effects/effect_executor.hpp"

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <type_traits>

#include "app/export_commands.hpp"
#include "base/data_folder.hpp"
#include "base/threads.hpp"
#include "engine/cache.hpp"
#include "model/export_rows.hpp"
#include "model/update_channel.hpp"
#include "platform/companions/child_process.hpp"
#include "platform/companions/editor_launcher.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/desktop/file_chooser.hpp"
#include "platform/desktop/user_files.hpp"
#include "platform/install/self_install.hpp"
#include "ui/palette.hpp"

namespace kestrune::platform {

namespace fs = std::filesystem;

namespace {

// Sections: 1. dialogs and files, 2. background tasks and the update restart, 3. the dispatch.

constexpr std::size_t kTaskStackBytes = 2u << 20;

// ---- 1. Dialogs and files ----

// The accepted extensions, in both cases: the desktop's dialogs match names exactly.
FileFilter audio_and_video_filter() {
    // The 25 extensions are each added as "*.ext" and again upper-cased, 50 patterns in all:
    // "opus" gives "*.opus" and "*.OPUS".
    constexpr const char* kExtensions[] = {
        "wav", "wave", "bwf",  "aif", "aiff", "aifc", "caf", "flac", "mp3", "m4a",  "m4b", "aac", "alac",
        "ogg", "oga",  "opus", "wma", "mp4",  "m4v",  "mov", "mkv",  "mka", "webm", "avi", "wmv"};
    FileFilter filter{"Audio and video", {}};
    for (const char* extension : kExtensions) filter.patterns.push_back(std::string("*.") + extension);
    for (const char* extension : kExtensions) {
        std::string upper = std::string("*.") + extension;
        for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
        filter.patterns.push_back(std::move(upper));
    }
    return filter;
}

// The chosen paths; empty when cancelled. A desktop that could not show any dialog is told to the
// user, as the dialog's control would otherwise do nothing at all.
std::vector<fs::path> pick(EffectExecutor& executor, EffectHost& host, ChooserRequest request,
                           const char* notice = kNoFileDialogNotice) {
    // One file dialog at a time: the window takes keys and clicks while one is open (or while a
    // busy portal is still to show it), and a second request then has a cancel's answer.
    if (executor.dialog_open) return {};
    // The flag is raised before the request and lowered as soon as choose_files answers, whether
    // or not a dialog was shown; a request met with the flag up gets an empty list, as a cancel
    // would, and no notice.
    executor.dialog_open = true;
    request.parent_window = host.parent_window();
    // No value means no dialog could be shown; host.while_dialog_open is given to choose_files to
    // call while it waits.
    auto paths = choose_files(executor.bus, request, [&host] { host.while_dialog_open(); });
    executor.dialog_open = false;
    if (!paths) {
        host.show_notice(notice);
        return {};
    }
    return std::move(*paths);
}

void pick_audio_files(EffectExecutor& executor, EffectHost& host, const app::PickAudioFiles& effect) {
    ChooserRequest request;
    if (effect.folders) {
        request.mode = ChooserMode::open_folders;
        request.title = "Add a Folder";
        request.accept_label = "Add Folder";
    } else {
        request.mode = ChooserMode::open_files;
        request.title = "Add Files";
        request.accept_label = "Add";
        request.filters = {audio_and_video_filter(), {"All files", {"*"}}};
    }
    // FilesPicked comes even with an empty list, so a cancel, a refused second request and a
    // missing dialog all reach the controller.
    host.deliver(app::event::FilesPicked{pick(executor, host, std::move(request))});
}

void pick_export_path(EffectExecutor& executor, EffectHost& host, const app::PickExportPath& effect) {
    ChooserRequest request;
    request.mode = ChooserMode::save_file;
    request.title = "Export Results";
    request.accept_label = "Export";
    request.filters = {{"CSV (comma separated)", {"*.csv"}}};
    request.current_name = effect.file_name;
    request.default_extension = "csv";
    // A save dialog that cannot be shown gives kNoSaveDialogNotice rather than the default notice.
    auto paths = pick(executor, host, std::move(request), kNoSaveDialogNotice);
    std::optional<fs::path> path;
    if (!paths.empty()) path = std::move(paths.front());
    host.deliver(app::event::ExportPathPicked{std::move(path)});
}

void locate_file(EffectExecutor& executor, EffectHost& host, const app::LocateFile& effect) {
    ChooserRequest request;
    request.mode = ChooserMode::open_file;
    request.title = locate_dialog_title(effect.file_name);
    request.accept_label = "Locate";
    request.current_name = effect.file_name;
    std::error_code ec;
    // The error_code overload keeps an unreadable folder from throwing; an empty or non-directory
    // folder is simply not proposed.
    if (!effect.folder.empty() && fs::is_directory(effect.folder, ec)) request.current_folder = effect.folder;
    auto paths = pick(executor, host, std::move(request));
    std::optional<fs::path> path;
    if (!paths.empty()) path = std::move(paths.front());
    // file_id goes back with the path, empty on a cancel, so the answer can be matched to the file
    // asked about.
    host.deliver(app::event::LocatePicked{effect.file_id, std::move(path)});
}

// A view over the bytes without a copy, valid only while the vector lives.
std::string_view bytes_of(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Tells the controller how far a long task (an export, a Tag Filenames plan's file checks) got:
// nothing in its first second, then at most four times a second, and not for the last part (its
// answer follows).
template <class ProgressEvent>
std::function<void(std::size_t)> progress_teller(std::function<void(app::UiEvent)> sink, std::uint64_t ticket,
                                                 std::size_t total) {
    using Clock = std::chrono::steady_clock;
    // next starts one second after the teller is made and is kept in the mutable lambda. With
    // total 10: a call at 0.4 s is dropped; done 3 at 1.2 s sends {ticket, 3, 10} and sets next to
    // 1.45 s; a call at 1.3 s is dropped; done 10 is never sent.
    return [sink = std::move(sink), ticket, total,
            next = Clock::now() + std::chrono::seconds(1)](std::size_t done) mutable {
        const Clock::time_point now = Clock::now();
        // done >= total drops the last call, and a total of 0 sends nothing at all.
        if (now < next || done >= total) return;
        next = now + std::chrono::milliseconds(250);
        sink(ProgressEvent{ticket, done, total});
    };
}

// The export file made and saved in the Downloads folder, on the export's thread.
app::event::DownloadsSaved save_export(const app::SaveToDownloads& effect,
                                       const std::function<void(std::size_t)>& done) {
    // Three outcomes: no Downloads folder leaves every path empty; a failed save names the folder
    // in failed_in and, when the error_code was set, its message in why; a success fills saved.
    // left_out is passed through from the effect.
    std::optional<fs::path> saved;
    std::optional<fs::path> failed_in;
    std::string why;
    if (const auto folder = downloads_folder()) {
        std::error_code error;
        saved = kestrune::platform::save_to_downloads(*folder, effect.file_name,
                                                      export_file_bytes(effect.rows, done), &error);
        if (!saved) {
            failed_in = *folder;
            if (error) why = error.message();
        }
    }
    return {std::move(saved), effect.left_out, std::move(failed_in), std::move(why)};
}

// ---- 2. Background tasks and the update restart ----

// Starts a detached, unnamed thread; a thread that cannot be started drops its work.
void start_task(std::function<void()> body) { spawn_detached("", kTaskStackBytes, std::move(body)); }

// Work whose answer the window waits for (the tagging dialog's, an export's): where no thread can be
// started, it is done here. The work travels by a shared pointer: a copy of the body must not copy
// 200,000 rows on the UI thread.
template <class Work, class Body>
void run_waited_task(Work&& work, Body body) {
    // The work is moved, or copied when given an lvalue, once into shared storage; copies of task
    // then copy only the pointer.
    auto shared = std::make_shared<std::decay_t<Work>>(std::forward<Work>(work));
    std::function<void()> task = [shared, body = std::move(body)]() mutable { body(*shared); };
    // spawn_detached gets a copy of task, so task is still whole here: when no thread starts, the
    // same body runs at once on the calling thread and the window waits for it.
    if (!spawn_detached("", kTaskStackBytes, task)) task();
}

void cache_task(EffectHost& host, bool clear) {
    app::App* app = host.app();
    if (app == nullptr) return;
    // Nothing is measured without an app. The folder and the sink are captured by value; a clear
    // reports what clear_cache returns through the same CacheMeasured event as a measure.
    start_task([folder = cache_dir(app->data_folder), sink = host.event_sink(), clear] {
        const CacheMeasure measure = clear ? clear_cache(folder) : measure_cache(folder);
        sink(app::event::CacheMeasured{measure.files, measure.bytes});
    });
}

void apply_update_options(EffectHost& host) {
    app::App* app = host.app();
    UpdaterHandle* updater = host.updater();
    // Options reach the updater only when the app, the updater and its shared state all exist.
    if (app == nullptr || updater == nullptr || !updater->shared) return;
    set_update_options(*updater->shared, updater->sink, update_channel(app->channel_file),
                       app->prefs.automaticallyChecks, app->prefs.automaticallyDownloads);
}

// Order: the close writes the window's state, the queued effects are dropped, the ready update is
// copied, and only a successful swap destroys the window; a missing app, updater or update ends it
// quietly.
void install_update(EffectHost& host) {
    app::App* app = host.app();
    if (app == nullptr) return;
    host.request_close();  // the placement, the saved list and the settings are written
    // The close may have ended the app, so it is fetched again rather than reused.
    app = host.app();
    if (app == nullptr) return;
    app->effects.clear();  // the close's own DestroyWindow included
    UpdaterHandle* updater = host.updater();
    if (updater == nullptr || !updater->shared) return;
    std::optional<ReadyUpdate> ready;
    {
        // ready_update is shared under this mutex; it is copied out so the lock is not held
        // through the swap.
        std::lock_guard lock(updater->shared->mutex);
        ready = updater->shared->ready_update;
    }
    if (!ready) return;
    // The launcher for swap_in_update: false only when the spawn failed; a started child's pid
    // goes to reap_in_background.
    const auto start = [](const fs::path& program, const std::vector<std::string>& args) {
        auto child = spawn_child(program, args, SpawnOptions{});
        if (!child) return false;
        reap_in_background(child->pid);
        return true;
    };
    std::string message;
    if (const auto exe = running_program_path()) {
        auto swapped = swap_in_update(*ready, *exe, static_cast<std::uint32_t>(::getpid()), start,
                                      updater->source.max_download_bytes);
        if (swapped) {
            host.run_window_effect(app::DestroyWindow{});
            return;
        }
        message = swapped.error();
    } else {
        // Without the running program's path, the reason is the text for ENOENT.
        message = os_error_text(ENOENT);
    }
    // On failure the sink, when set, hears that no update is offered and then a failed check; the
    // reason goes to standard error.
    if (updater->sink) {
        updater->sink(UpdateInfo::none());
        updater->sink(UpdateStatus{UpdateStatus::Kind::CheckFailed, {}});
    }
    std::fprintf(stderr, "update failed: %s\n", message.c_str());
}

StemSink stem_sink(EffectHost& host) {
    return [sink = host.event_sink()](StemSplitterStatus status) {
        sink(app::event::StemSplitterStatus{std::move(status)});
    };
}

// ---- 3. The dispatch ----

template <class>
inline constexpr bool kWindowKind = false;
// False for all types but those specialised here, which go unchanged to host.run_window_effect;
// HideForClose is among them.
template <>
inline constexpr bool kWindowKind<app::Minimize> = true;
template <>
inline constexpr bool kWindowKind<app::ToggleMaximize> = true;
template <>
inline constexpr bool kWindowKind<app::Close> = true;
template <>
inline constexpr bool kWindowKind<app::DestroyWindow> = true;
template <>
inline constexpr bool kWindowKind<app::HideForClose> = true;
template <>
inline constexpr bool kWindowKind<app::ShowContextMenu> = true;
template <>
inline constexpr bool kWindowKind<app::ListOutputDevices> = true;
template <>
inline constexpr bool kWindowKind<app::CheckForUpdates> = true;

}  // namespace

void EffectHost::show_notice(std::string text) {
    if (app::App* a = app()) app::show_notice(*a, std::move(text));
}

// The destructor cancels the stem job, handing cancel_stem_job the executor's stem_stop_grace.
EffectExecutor::~EffectExecutor() { cancel_stem_job(*stem_job, stem_stop_grace); }

std::string locate_dialog_title(const std::string& file_name) {
    // Curly quotes U+201C and U+201D surround the name: "a.wav" gives Where is “a.wav” now?
    return "Where is \u201c" + file_name + "\u201d now?";
}

void execute_effect(EffectExecutor& executor, EffectHost& host, app::Effect effect) {
    // A branch is picked at compile time from the effect's type; a type with no branch reaches the
    // final static_assert, which is false for it, and the build fails.
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (kWindowKind<E>) {
                host.run_window_effect(std::move(e));
            } else if constexpr (std::is_same_v<E, app::PickAudioFiles>) {
                pick_audio_files(executor, host, e);
            } else if constexpr (std::is_same_v<E, app::PickExportPath>) {
                pick_export_path(executor, host, e);
            } else if constexpr (std::is_same_v<E, app::SaveToDownloads>) {
                // Made and written away from the window: 200,000 rows take seconds.
                run_waited_task(std::move(e), [sink = host.event_sink()](app::SaveToDownloads& work) {
                    // Progress goes out as ExportProgress under the work's ticket, with the row
                    // count as its total, and the result follows through the same sink.
                    sink(save_export(work, progress_teller<app::event::ExportProgress>(sink, work.ticket,
                                                                                       work.rows.size())));
                });
            } else if constexpr (std::is_same_v<E, app::SaveExportTo>) {
                // SaveExportTo is written by app::write_export on a thread, with the same progress
                // teller as the Downloads export.
                run_waited_task(std::move(e), [sink = host.event_sink()](app::SaveExportTo& work) {
                    sink(app::write_export(work, progress_teller<app::event::ExportProgress>(
                                                     sink, work.ticket, work.rows.size())));
                });
            } else if constexpr (std::is_same_v<E, app::WriteFile>) {
                write_user_file(e.path, bytes_of(e.bytes));
            } else if constexpr (std::is_same_v<E, app::LocateFile>) {
                locate_file(executor, host, e);
            } else if constexpr (std::is_same_v<E, app::CopyText>) {
                // Said after whatever the copy announced, so a copy that did not take never
                // reads as done.
                if (!host.set_clipboard_text(e.text)) {
                    host.show_notice(kCopyFailedNotice);
                    std::fprintf(stderr, "%s\n", kCopyFailedNotice);
                }
            } else if constexpr (std::is_same_v<E, app::PasteText>) {
                if (auto text = host.clipboard_text()) {
                    // Invalid UTF-8 is replaced; the glib string is copied and freed with g_free,
                    // and nothing is delivered when the clipboard gives no text.
                    gchar* valid = g_utf8_make_valid(text->data(), static_cast<gssize>(text->size()));
                    std::string out(valid);
                    g_free(valid);
                    host.deliver(app::event::TextInput{std::move(out)});
                }
            } else if constexpr (std::is_same_v<E, app::OpenUrl>) {
                open_web_address(e.url);
            } else if constexpr (std::is_same_v<E, app::RevealInExplorer>) {
                // The window goes on drawing while the bus or xdg-open is waited for, as behind a
                // file dialog.
                if (!show_in_folder(executor.bus, e.paths, std::chrono::milliseconds(3000),
                                    [&host] { host.while_dialog_open(); }))
                    host.show_notice(kNoFileManagerNotice);
            } else if constexpr (std::is_same_v<E, app::ApplyUpdateOptions>) {
                apply_update_options(host);
            } else if constexpr (std::is_same_v<E, app::InstallUpdate>) {
                install_update(host);
            } else if constexpr (std::is_same_v<E, app::MeasureCache>) {
                cache_task(host, false);
            } else if constexpr (std::is_same_v<E, app::ClearCache>) {
                cache_task(host, true);
            } else if constexpr (std::is_same_v<E, app::SetTaskbarProgress>) {
                // Launcher progress goes through executor.outbox, and only while an app exists.
                if (host.app() != nullptr) executor.outbox.set_launcher_progress(e.progress);
            } else if constexpr (std::is_same_v<E, app::ShowToast>) {
                // The window is flashed first; the notification follows only with an app, with
                // Kestrune.png from its data folder as the icon.
                host.flash();
                if (app::App* app = host.app())
                    executor.outbox.show_notification(e.title, e.body, app->data_folder / "Kestrune.png");
            } else if constexpr (std::is_same_v<E, app::Nothing>) {
            } else if constexpr (std::is_same_v<E, app::SetAppearance>) {
                // For "system", palette_for reads the Settings portal and can block for about a
                // second.
                host.deliver(app::event::PaletteChanged{palette_for(e.appearance)});
            } else if constexpr (std::is_same_v<E, app::Beep>) {
                host.beep();
            } else if constexpr (std::is_same_v<E, app::OpenEditor>) {
                if (auto failure = launch_editor(std::nullopt))
                    host.deliver(app::event::EditorFailed{std::move(*failure)});
            } else if constexpr (std::is_same_v<E, app::OpenTestSong>) {
                app::App* app = host.app();
                if (app == nullptr) return;
                // A failure to make the test song or to start the editor comes back as
                // EditorFailed.
                auto song = ensure_test_song(app->data_folder);
                if (!song) {
                    host.deliver(app::event::EditorFailed{song.error()});
                } else if (auto failure = launch_editor(*song)) {
                    host.deliver(app::event::EditorFailed{std::move(*failure)});
                }
            } else if constexpr (std::is_same_v<E, app::BuildEditor>) {
                // This build always declines to build the editor and reports it as absent.
                host.deliver(app::event::EditorFailed{"only a development build builds it"});
            } else if constexpr (std::is_same_v<E, app::QueryEditorPresence>) {
                host.deliver(app::event::EditorPresence{false});
            } else if constexpr (std::is_same_v<E, app::QueryStemSplitter>) {
                // Each stem branch does nothing without an app; the setup is read from the
                // environment here and moved into the task.
                if (host.app() == nullptr) return;
                start_task([setup = stem_splitter_from_environment(), sink = stem_sink(host)] {
                    query_stem_splitter_task(setup, sink);
                });
            } else if constexpr (std::is_same_v<E, app::InstallStemSplitter>) {
                if (host.app() == nullptr) return;
                // The generation is taken here, before the task starts, and travels with a copy of
                // the executor's stem_job handle.
                const auto generation = begin_stem_download(*executor.stem_job, executor.stem_stop_grace);
                start_task(
                    [setup = stem_splitter_from_environment(), job = executor.stem_job, generation,
                     sink = stem_sink(host)] { install_stem_splitter_task(setup, job, generation, sink); });
            } else if constexpr (std::is_same_v<E, app::CancelStemJob>) {
                if (host.app() == nullptr) return;
                cancel_stem_job(*executor.stem_job, executor.stem_stop_grace);
            } else if constexpr (std::is_same_v<E, app::PlanTagRenames>) {
                // A stalled share must not stop the window: every file check runs on a thread.
                run_waited_task(std::move(e), [sink = host.event_sink()](app::PlanTagRenames& work) {
                    // Every target's file check runs here on the task's thread, with
                    // TagPlanProgress telling the controller how many targets are done.
                    std::vector<TagPlanRow> plan = plan_tag_renames(
                        work.targets, work.options,
                        progress_teller<app::event::TagPlanProgress>(sink, work.ticket, work.targets.size()));
                    // The counts are taken from the plan before it is moved into TagPlanMade under
                    // the work's ticket.
                    const TagPlanCounts counts = count_tag_plan(plan);
                    sink(app::event::TagPlanMade{work.ticket, std::move(plan), take_made_of(work.targets),
                                                 counts});
                });
            } else if constexpr (std::is_same_v<E, app::RunTagRenames>) {
                run_waited_task(std::move(e), [sink = host.event_sink()](app::RunTagRenames& work) {
                    // The plan is moved into run_tag_plan with the work's cache and journal; its
                    // answer goes back under the same ticket.
                    sink(app::event::TagRenamesDone{work.ticket,
                                                    run_tag_plan(std::move(work.plan), work.cache, work.journal)});
                });
            } else if constexpr (std::is_same_v<E, app::MoveTagRenames>) {
                run_waited_task(std::move(e), [sink = host.event_sink()](app::MoveTagRenames& work) {
                    TagRenamesBack back = move_tag_renames(work.renames, work.way, work.cache, work.journal);
                    std::vector<RenameEntry> step;
                    // When nothing moved, the renames are handed back in step; when any moved,
                    // step stays empty.
                    if (back.moved.empty()) step = std::move(work.renames);
                    sink(app::event::TagRenamesMoved{work.ticket, std::move(back), std::move(step)});
                });
            } else if constexpr (std::is_same_v<E, app::CheckTagJournals>) {
                // Detached and never waited for: a journal's file on a share that stopped answering
                // holds this thread alone, never the window, its close or the way out. Without a
                // thread the journals wait for the next start.
                start_task([work = std::move(e), sink = host.event_sink()] {
                    // at_start goes into the check and back in the event, so the answer tells
                    // which check it was.
                    sink(app::event::TagJournalsChecked{check_tag_journals(work.data_folder, work.at_start),
                                                        work.at_start});
                });
            } else if constexpr (std::is_same_v<E, app::RemoveStemSplitter>) {
                if (host.app() == nullptr) return;
                // Any running stem job is cancelled before the removal task starts.
                cancel_stem_job(*executor.stem_job, executor.stem_stop_grace);
                start_task([setup = stem_splitter_from_environment(), sink = stem_sink(host)] {
                    remove_stem_splitter_task(setup, sink);
                });
            } else {
                static_assert(kWindowKind<E>, "every effect kind is carried out");
            }
        },
        effect);
}

}  // namespace kestrune::platform
