// Carrying out the controller's desktop effects on the UI thread.
#include "platform/effect_executor.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <type_traits>

#include "base/data_folder.hpp"
#include "base/threads.hpp"
#include "engine/cache.hpp"
#include "model/update_channel.hpp"
#include "platform/child_process.hpp"
#include "platform/clipboard.hpp"
#include "platform/desktop_settings.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/editor_launcher.hpp"
#include "platform/file_chooser.hpp"
#include "platform/self_install.hpp"
#include "platform/user_files.hpp"
#include "ui/palette.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// Sections: 1. dialogs and files, 2. background tasks and the update restart, 3. the dispatch.

constexpr std::size_t kTaskStackBytes = 2u << 20;

// ---- 1. Dialogs and files ----

// The accepted extensions, in both cases: the desktop's dialogs match names exactly.
FileFilter audio_and_video_filter() {
    // Each of the 25 extensions becomes two patterns, lower case first and then upper case, 50 in
    // all: "flac" gives "*.flac" here and "*.FLAC" in the second loop.
    constexpr const char* kExtensions[] = {
        "wav", "wave", "bwf",  "aif", "aiff", "aifc", "caf", "flac", "mp3", "m4a",  "m4b", "aac", "alac",
        "ogg", "oga",  "opus", "wma", "mp4",  "m4v",  "mov", "mkv",  "mka", "webm", "avi", "wmv"};
    FileFilter filter{"Audio and video", {}};
    for (const char* extension : kExtensions) filter.patterns.push_back(std::string("*.") + extension);
    for (const char* extension : kExtensions) {
        std::string upper = std::string("*.") + extension;
        // g_ascii_toupper changes only the ASCII letters a to z, so the "*." prefix and any digits
        // stay: "*.mp3" becomes "*.MP3".
        for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
        filter.patterns.push_back(std::move(upper));
    }
    return filter;
}

// The chosen paths; empty when cancelled. A desktop that could not show any dialog is told to the
// user, as the dialog's control would otherwise do nothing at all.
std::vector<fs::path> pick(EffectExecutor& executor, EffectHost& host, ChooserRequest request,
                           const char* notice = kNoFileDialogNotice) {
    // The parent window is filled in here for every caller, so none of the request builders sets
    // it.
    request.parent_window = host.parent_window();
    // No value means no dialog could be shown, while a cancel gives an empty list; the chooser
    // gets host.while_dialog_open to call while it waits.
    auto paths = choose_files(executor.bus, request, [&host] { host.while_dialog_open(); });
    if (!paths) {
        // After the notice the caller gets an empty list, the same answer as a cancel, so each
        // caller handles a single empty case.
        host.show_notice(notice);
        return {};
    }
    return std::move(*paths);
}

// The folders flag picks a folder dialog with no filters; otherwise the file dialog offers the
// audio and video filter first, then an "All files" filter of "*".
void pick_audio_files(EffectExecutor& executor, EffectHost& host, const ui::PickAudioFiles& effect) {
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
    // FilesPicked is delivered even with an empty list, so the controller also hears of a cancel
    // or a failed dialog.
    host.deliver(ui::event::FilesPicked{pick(executor, host, std::move(request))});
}

// When no save dialog can be shown, kNoSaveDialogNotice is used instead of the default notice.
void pick_export_path(EffectExecutor& executor, EffectHost& host, const ui::PickExportPath& effect) {
    ChooserRequest request;
    request.mode = ChooserMode::save_file;
    request.title = "Export Results";
    request.accept_label = "Export";
    request.filters = {{"CSV (comma separated)", {"*.csv"}}};
    request.current_name = effect.file_name;
    request.default_extension = "csv";
    auto paths = pick(executor, host, std::move(request), kNoSaveDialogNotice);
    std::optional<fs::path> path;
    // Only the first path is used; with none the optional stays empty, which ExportPathPicked
    // carries for both a cancel and a missing dialog.
    if (!paths.empty()) path = std::move(paths.front());
    host.deliver(ui::event::ExportPathPicked{std::move(path)});
}

void locate_file(EffectExecutor& executor, EffectHost& host, const ui::LocateFile& effect) {
    ChooserRequest request;
    request.mode = ChooserMode::open_file;
    request.title = locate_dialog_title(effect.file_name);
    request.accept_label = "Locate";
    request.current_name = effect.file_name;
    std::error_code ec;
    // The error_code overload keeps an unreadable folder from throwing; such a folder, or an empty
    // one, is simply not proposed.
    if (!effect.folder.empty() && fs::is_directory(effect.folder, ec)) request.current_folder = effect.folder;
    auto paths = pick(executor, host, std::move(request));
    std::optional<fs::path> path;
    if (!paths.empty()) path = std::move(paths.front());
    // effect.file_id goes back with the answer so it can be matched to the file asked about; the
    // path is empty on a cancel.
    host.deliver(ui::event::LocatePicked{effect.file_id, std::move(path)});
}

std::string_view bytes_of(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Without a Downloads folder nothing is written and DownloadsSaved carries no path, the same as a
// save that gave none.
void save_export(EffectHost& host, const ui::SaveToDownloads& effect) {
    std::optional<fs::path> saved;
    if (const auto folder = downloads_folder())
        saved = kestrune::save_to_downloads(*folder, effect.file_name, bytes_of(effect.bytes));
    host.deliver(ui::event::DownloadsSaved{std::move(saved)});
}

// ---- 2. Background tasks and the update restart ----

// Starts a detached, unnamed thread; a thread that cannot be started drops its work.
void start_task(std::function<void()> body) { spawn_detached("", kTaskStackBytes, std::move(body)); }

// Nothing is measured without an app. The folder and the sink are captured by value, so the
// thread, with its 2 << 20 = 2,097,152 byte stack, uses nothing of the host.
void cache_task(EffectHost& host, bool clear) {
    ui::App* app = host.app();
    if (app == nullptr) return;
    start_task([folder = cache_dir(app->data_folder), sink = host.event_sink(), clear] {
        const CacheMeasure measure = clear ? clear_cache(folder) : measure_cache(folder);
        sink(ui::event::CacheMeasured{measure.files, measure.bytes});
    });
}

// The options reach the updater only when the app, the updater and its shared state all exist;
// otherwise the effect does nothing.
void apply_update_options(EffectHost& host) {
    ui::App* app = host.app();
    UpdaterHandle* updater = host.updater();
    if (app == nullptr || updater == nullptr || !updater->shared) return;
    set_update_options(*updater->shared, updater->sink, update_channel(app->channel_file),
                       app->prefs.automaticallyChecks, app->prefs.automaticallyDownloads);
}

// The order matters: the close writes the window's state, the queued effects are dropped, the
// ready update is copied, and only a successful swap destroys the window.
void install_update(EffectHost& host) {
    ui::App* app = host.app();
    if (app == nullptr) return;
    host.request_close();  // the placement, the saved list and the settings are written
    app = host.app();
    if (app == nullptr) return;
    app->effects.clear();  // the close's own DestroyWindow included
    UpdaterHandle* updater = host.updater();
    if (updater == nullptr || !updater->shared) return;
    std::optional<ReadyUpdate> ready;
    {
        // ready_update is shared under this mutex, so it is copied out and the lock is released
        // before the swap starts.
        std::lock_guard lock(updater->shared->mutex);
        ready = updater->shared->ready_update;
    }
    if (!ready) return;
    // The launcher handed to swap_in_update: false only when the spawn failed; a started child's
    // pid goes to reap_in_background.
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
            // On success the window is destroyed directly, as the close's own DestroyWindow was
            // cleared above.
            host.run_window_effect(ui::DestroyWindow{});
            return;
        }
        message = swapped.error();
    } else {
        message = os_error_text(ENOENT);
    }
    // On any failure the sink, when set, first hears that no update is offered and then a failed
    // check, and the reason goes to standard error.
    if (updater->sink) {
        updater->sink(UpdateInfo::none());
        updater->sink(UpdateStatus{UpdateStatus::Kind::CheckFailed, {}});
    }
    std::fprintf(stderr, "update failed: %s\n", message.c_str());
}

StemSink stem_sink(EffectHost& host) {
    return [sink = host.event_sink()](StemSplitterStatus status) {
        sink(ui::event::StemSplitterStatus{std::move(status)});
    };
}

// ---- 3. The dispatch ----

template <class>
inline constexpr bool kWindowKind = false;
// kWindowKind is false for every type except those specialised here; those go unchanged to
// host.run_window_effect.
template <>
inline constexpr bool kWindowKind<ui::Minimize> = true;
template <>
inline constexpr bool kWindowKind<ui::ToggleMaximize> = true;
template <>
inline constexpr bool kWindowKind<ui::Close> = true;
template <>
inline constexpr bool kWindowKind<ui::DestroyWindow> = true;
template <>
inline constexpr bool kWindowKind<ui::ShowContextMenu> = true;
template <>
inline constexpr bool kWindowKind<ui::ListOutputDevices> = true;
template <>
inline constexpr bool kWindowKind<ui::CheckForUpdates> = true;

}  // namespace

void EffectHost::show_notice(std::string text) {
    if (ui::App* a = app()) ui::show_notice(*a, std::move(text));
}

EffectExecutor::~EffectExecutor() { cancel_stem_job(*stem_job, stem_stop_grace); }

std::string locate_dialog_title(const std::string& file_name) {
    // The name sits between the curly quotes U+201C and U+201D: "a.wav" gives Where is “a.wav”
    // now?
    return "Where is \u201c" + file_name + "\u201d now?";
}

void execute_effect(EffectExecutor& executor, EffectHost& host, ui::Effect effect) {
    // Each branch is chosen at compile time from the effect's type; a type with no branch reaches
    // the final static_assert, which fails the build because kWindowKind is false for it.
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (kWindowKind<E>) {
                host.run_window_effect(std::move(e));
            } else if constexpr (std::is_same_v<E, ui::PickAudioFiles>) {
                pick_audio_files(executor, host, e);
            } else if constexpr (std::is_same_v<E, ui::PickExportPath>) {
                pick_export_path(executor, host, e);
            } else if constexpr (std::is_same_v<E, ui::SaveToDownloads>) {
                save_export(host, e);
            } else if constexpr (std::is_same_v<E, ui::WriteFile>) {
                write_user_file(e.path, bytes_of(e.bytes));
            } else if constexpr (std::is_same_v<E, ui::LocateFile>) {
                locate_file(executor, host, e);
            } else if constexpr (std::is_same_v<E, ui::CopyText>) {
                // Said after whatever the copy announced, so a copy that did not take never
                // reads as done.
                if (!host.set_clipboard_text(e.text)) host.show_notice(kCopyFailedNotice);
            } else if constexpr (std::is_same_v<E, ui::PasteText>) {
                if (auto text = host.clipboard_text()) {
                    // Invalid UTF-8 is replaced; the glib string is newly allocated, so it is
                    // copied and freed with g_free. Nothing is delivered when the clipboard gives
                    // no text.
                    gchar* valid = g_utf8_make_valid(text->data(), static_cast<gssize>(text->size()));
                    std::string out(valid);
                    g_free(valid);
                    host.deliver(ui::event::TextInput{std::move(out)});
                }
            } else if constexpr (std::is_same_v<E, ui::OpenUrl>) {
                open_web_address(e.url);
            } else if constexpr (std::is_same_v<E, ui::RevealInExplorer>) {
                // A false answer from show_in_folder becomes a notice.
                if (!show_in_folder(executor.bus, e.paths)) host.show_notice(kNoFileManagerNotice);
            } else if constexpr (std::is_same_v<E, ui::ApplyUpdateOptions>) {
                apply_update_options(host);
            } else if constexpr (std::is_same_v<E, ui::InstallUpdate>) {
                install_update(host);
            } else if constexpr (std::is_same_v<E, ui::MeasureCache>) {
                cache_task(host, false);
            } else if constexpr (std::is_same_v<E, ui::ClearCache>) {
                cache_task(host, true);
            } else if constexpr (std::is_same_v<E, ui::SetTaskbarProgress>) {
                if (host.app() != nullptr) set_launcher_progress(executor.bus, e.progress);
            } else if constexpr (std::is_same_v<E, ui::ShowToast>) {
                // The window is flashed first; the notification follows only with an app, with
                // Kestrune.png from its data folder as the icon.
                host.flash();
                if (ui::App* app = host.app())
                    show_notification(executor.bus, e.title, e.body, app->data_folder / "Kestrune.png");
            } else if constexpr (std::is_same_v<E, ui::Nothing>) {
            } else if constexpr (std::is_same_v<E, ui::SetAppearance>) {
                // For "system", palette_for asks the Settings portal, which can block for about a
                // second.
                host.deliver(ui::event::PaletteChanged{palette_for(e.appearance)});
            } else if constexpr (std::is_same_v<E, ui::Beep>) {
                host.beep();
            } else if constexpr (std::is_same_v<E, ui::OpenEditor>) {
                if (auto failure = launch_editor(std::nullopt))
                    host.deliver(ui::event::EditorFailed{std::move(*failure)});
            } else if constexpr (std::is_same_v<E, ui::OpenTestSong>) {
                ui::App* app = host.app();
                if (app == nullptr) return;
                // ensure_test_song answers with a path or an error; failing to make the song or to
                // start the editor both come back as EditorFailed.
                auto song = ensure_test_song(app->data_folder);
                if (!song) {
                    host.deliver(ui::event::EditorFailed{song.error()});
                } else if (auto failure = launch_editor(*song)) {
                    host.deliver(ui::event::EditorFailed{std::move(*failure)});
                }
            } else if constexpr (std::is_same_v<E, ui::BuildEditor>) {
                host.deliver(ui::event::EditorFailed{"only a development build builds it"});
            } else if constexpr (std::is_same_v<E, ui::QueryEditorPresence>) {
                host.deliver(ui::event::EditorPresence{false});
            } else if constexpr (std::is_same_v<E, ui::QueryStemSplitter>) {
                // Each stem branch does nothing without an app. The setup is read from the
                // environment on this thread and handed to the task.
                if (host.app() == nullptr) return;
                start_task([setup = stem_splitter_from_environment(), sink = stem_sink(host)] {
                    query_stem_splitter_task(setup, sink);
                });
            } else if constexpr (std::is_same_v<E, ui::InstallStemSplitter>) {
                if (host.app() == nullptr) return;
                // The generation is taken on the UI thread before the task starts and travels with
                // a copy of the executor's stem_job handle.
                const auto generation = begin_stem_download(*executor.stem_job, executor.stem_stop_grace);
                start_task(
                    [setup = stem_splitter_from_environment(), job = executor.stem_job, generation,
                     sink = stem_sink(host)] { install_stem_splitter_task(setup, job, generation, sink); });
            } else if constexpr (std::is_same_v<E, ui::CancelStemJob>) {
                if (host.app() == nullptr) return;
                cancel_stem_job(*executor.stem_job, executor.stem_stop_grace);
            } else if constexpr (std::is_same_v<E, ui::RemoveStemSplitter>) {
                if (host.app() == nullptr) return;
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

}  // namespace kestrune
