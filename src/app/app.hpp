#pragma once
// The application state: the one record that holds everything the user interface knows — the
// settings, the file list, the player, undo and redo, the open dialog, the notice, the view state,
// the last frame's regions, the effects queued for the window layer, and the animation and scroll
// stores — and its construction at start-up.
//
// It lives here, beside the toolkit, because it holds toolkit state (the animation and scroll
// stores, the regions, the palette, the text measurer) next to the model of src/core; the views and
// the controller above read and change it, the window layer below owns it.
//
// Sections:
//   1. What the window layer hands over
//   2. The record
//   3. Building it and queueing effects
//   4. Small steps the controller's commands share
//
// The App is used on the UI thread only. Background threads never see it: they reach it through the
// file list's result channel and the waker. Dropping it drops the file list's channel ends, so the
// analysis workers end once they are done with the job in hand; no thread is joined.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "app/dialog.hpp"
#include "app/effect.hpp"
#include "app/undo.hpp"
#include "model/audio_output.hpp"
#include "model/library.hpp"
#include "model/player.hpp"
#include "model/player_shared.hpp"
#include "model/saved_list.hpp"
#include "model/settings.hpp"
#include "model/stem_splitter_status.hpp"
#include "model/update_events.hpp"
#include "model/visible_rows.hpp"
#include "ui/animation.hpp"
#include "ui/frame_context.hpp"
#include "ui/palette.hpp"
#include "ui/text_field.hpp"
#include "ui/text_measure.hpp"
#include "ui/widget_id.hpp"

namespace kestrune::app {

// ---- 1. What the window layer hands over ----

struct SizeF {
    float w = 0, h = 0;
    bool operator==(const SizeF&) const = default;
};

struct AppConfig {
    std::filesystem::path data_folder;  // the per-user data folder
    std::string app_version;            // "3.6.0"
    std::string build_number;           // "2610231216"
    // Cloned into the file list, the player and every worker. It must stay callable for the life of
    // the process: a worker whose answer went out just before the App was dropped still calls it.
    UiWaker ui_waker;
    PlayerSharedHandle player_shared;           // shared with the audio output thread
    std::unique_ptr<AudioOutput> audio_output;  // a silent one in the snapshot mode
    std::shared_ptr<ui::TextMeasure> text_measure;
    std::uint32_t cpu_count = 4;   // logical processors; 4 when the system reports 0
    std::uint64_t memory_gib = 8;  // physical memory in whole GiB, rounded down; 8 when unknown
    double start_time = 0.0;       // UI seconds
    SizeF window_size;             // client area, DIPs
    bool window_maximised = false;
    bool caption_buttons = true;  // the main frame draws the window's own caption buttons
    ui::Palette palette;
    bool reduce_motion = false;  // the desktop switched animations off
    bool start_tour = false;     // the first start: open the tour once the window shows
    // This build builds the Editor from its own checkout (a build setting of the window layer).
    bool development_build = false;
    // This build knows an update service (its address and its publisher's key). A build without
    // one never checks and says so where updates are offered.
    bool updates_configured = true;
    // Another window holds the data folder: this one reads its files and neither writes nor deletes
    // any of them, from the start on (the reason is the notice it shows when it would have saved).
    std::optional<std::string> read_only_reason;
    // Stands in for reading library.json (tests make it slow); none: the file is read as it is.
    ReadListHook read_saved_list = nullptr;
};

// ---- 2. The record ----

// The pointer drag in progress and what it started from.
struct SidebarResizeDrag {
    float start_x = 0;      // pointer x at the press, DIPs
    float start_width = 0;  // the sidebar's width at the press, DIPs
    bool operator==(const SidebarResizeDrag&) const = default;
};
struct ScrollThumbDrag {
    std::uint8_t area = 0;
    float start_y = 0;       // pointer y at the press, DIPs
    float start_offset = 0;  // the area's offset at the press
    bool operator==(const ScrollThumbDrag&) const = default;
};
struct WaveformScrubDrag {
    std::uint64_t file_id = 0;
    ui::RectF rect;  // the pressed region
    bool operator==(const WaveformScrubDrag&) const = default;
};
struct TextSelectionDrag {
    std::uint8_t field = 0;
    bool operator==(const TextSelectionDrag&) const = default;
};
using Drag = std::variant<SidebarResizeDrag, ScrollThumbDrag, WaveformScrubDrag, TextSelectionDrag>;

struct PointF {
    float x = 0, y = 0;
    bool operator==(const PointF&) const = default;
};

// The readings cache as last measured.
struct CacheUsage {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool operator==(const CacheUsage&) const = default;
};

inline constexpr std::size_t kTextFieldCount = 3;
inline constexpr std::size_t kSearchField = 0;

// One of the user's own files as the program last met it.
struct StoredFileHealth {
    bool failing = false;   // the last write failed and was said; the next change writes again
    bool damaged = false;   // read in part only: a copy is kept beside before the first write over it
    bool held = false;      // could be neither read nor moved aside: never written over in this run
    std::string damage;     // what was wrong with a file read in part, said if no copy can be kept
    std::error_code error;  // the last write's, empty when it succeeded
};

struct App {
    App(Prefs prefs, Library library, Player player);

    Prefs prefs;
    Library library;
    Player player;
    std::optional<CacheUsage> cache_usage;  // none until a measure arrives
    std::optional<double> library_save_at;  // UI time of the next write of the saved list
    std::optional<double> library_unsaved_since;  // UI time of the first change not yet handed to a save
    std::filesystem::path data_folder;
    std::string app_version;
    std::string build_number;
    std::filesystem::path channel_file;  // the update-channel file, "access.json" in the data folder
    std::array<ui::TextField, kTextFieldCount> text_fields{};  // 0 is the search field
    std::vector<UndoRecord> undo;                              // the last is the next to undo
    std::vector<UndoRecord> redo;
    std::uint64_t tag_tickets = 0;  // numbers the tagging dialog's file work, so a stale answer is known
    // Renames under way on a thread (their ticket): a tagging run's, or an undo's or redo's of one;
    // and the Undo and Redo asked for meanwhile (true: Redo), carried out in order once answered.
    std::optional<std::uint64_t> renames_under_way;
    std::deque<bool> undo_waiting;
    // The step of renames an Undo or Redo moved to the other stack as its thread set out: its ticket,
    // which stack it came from (true: the undo stack) and how many steps lay under it there. An
    // answer that could do none of it (its folder is away) puts it back under the steps the user
    // took meanwhile, whatever became of the stack it went to.
    struct RenamesStepAway {
        std::uint64_t ticket = 0;
        bool from_undo = true;
        std::size_t below = 0;
        std::uint64_t recovered = 0;  // the step's `RenamedFiles::recovered`
    };
    std::optional<RenamesStepAway> renames_step_away;
    // The renaming journals are looked at on a thread, one look at a time; while the folder of one is
    // away, it is looked at again from this UI time on.
    bool tag_journals_checking = false;
    std::optional<double> tag_journal_recheck_at;
    // The run journal outlives its renames until the saved list on disk records the rows they moved
    // (a run of this window, or renames a look took from a journal): set while it may hold such
    // renames, to the list save asked last when that began (journal_recovery.hpp).
    std::optional<std::uint64_t> run_journal_kept_since;
    // A run taken from its journal owes each file it renamed the record of the tag the new name
    // holds; the rows of renames not settled when the journal answered (the list still being read,
    // or its rows still at their former names, waiting for the restore) are looked at again once
    // the rows changed, no sooner than `look_at`, a part at each frame (journal_recovery.hpp).
    struct OwedRecords {
        // A rename still owed: where it is in its step, and the row last seen under its former name
        // (0: none), with where that row was then.
        struct Rename {
            std::size_t at = 0;
            std::uint64_t row = 0;
            std::size_t position = 0;
        };
        struct Step {
            std::uint64_t recovered = 0;  // the step's `RenamedFiles::recovered`
            std::vector<Rename> renames;
        };
        // What a look at the rows depends on: a row's path changed, rows came or went, the list's
        // reading or the restore ended.
        struct Rows {
            std::uint64_t paths = 0;
            std::uint64_t moves = 0;
            std::uint64_t ids = 0;  // the next file id: rows added
            std::size_t count = 0;
            bool loading = false;
            bool restoring = false;
            bool operator==(const Rows&) const = default;
        };
        std::vector<Step> steps;
        std::uint64_t steps_recovered = 0;  // steps numbered so far
        double look_at = 0.0;               // UI time
        Rows seen;                          // the rows as the last look began
        // The look under way: the step and the rename it goes on from, whether rows came since the
        // look before (each rename is then looked for by its names, not only by its row), and
        // whether it gave a record.
        bool looking = false;
        bool rows_came = false;
        bool gave = false;
        std::size_t step_at = 0;
        std::size_t rename_at = 0;
    } owed_records;
    std::optional<std::string> notice;  // the status notice on screen
    double notice_until = 0.0;          // UI time; the notice fades out over the next 0.6 s
    bool notice_is_failure = false;     // the notice on screen says something failed
    // Notices that came while a failure was on screen: each is shown in turn once the one before
    // it has gone, so that failures that arrive together are all read.
    struct WaitingNotice {
        std::string text;
        bool failure = false;
    };
    std::deque<WaitingNotice> notices_waiting;
    // A close whose saving failed keeps the window once and says so; the next close quits anyway.
    bool close_kept = false;
    // A close asked for whose window is leaving the screen: its saving comes with `HiddenForClose`.
    bool close_hiding = false;
    UpdateInfo update_info;  // nothing pending
    // `update_info.notes` as display lines, converted when the report arrives: the notes come from
    // outside, may be large, and the dialog is drawn every frame.
    std::vector<views::NoteLine> release_notes;
    std::optional<Dialog> dialog;
    StemSplitterStatus stem_splitter = StemsNotChecked{};
    double now = 0.0;             // UI time of the current event or frame
    VisibleRowsMemos rows_memos;  // the sidebar list's and the table's visible order
    std::optional<std::chrono::system_clock::time_point> last_update_check;
    std::optional<PointF> drop_hover;  // where files are dragged over the window
    SizeF viewport_size;               // DIPs, replaced before every frame
    bool window_maximised = false;
    bool caption_buttons = true;
    ui::Palette palette;
    std::optional<SortOrder> table_sort;  // none: the list's own order
    bool window_active = true;
    ViewMode view_mode = ViewMode::OneFile;
    bool settings_open = false;
    bool file_list_shown = true;
    bool editor_present = false;
    bool development_build = false;            // fixed for the run; see AppConfig
    bool updates_configured = true;            // fixed for the run; see AppConfig
    bool tour_pending = false;                 // the first frame that can show the tour opens it
    bool settings_scroll_to_delivery = false;  // the settings page scrolls to its Delivery section once
    std::uint8_t report_tab = 0;               // the report section shown in the tabbed layout
    std::optional<double> wake_at;             // UI time the last frame asked to be redrawn at
    std::size_t draw_list_length = 0;          // the last frame's commands, reserved for the next
    std::optional<double> taskbar_progress;    // the fraction last sent to the taskbar
    // The CSV exports under way on threads: their count, the last one's ticket and how far it got
    // (shown on the launcher while no analysis is).
    struct Exports {
        std::size_t running = 0;
        std::uint64_t tickets = 0;
        std::optional<double> progress;
    } exports;
    std::vector<ui::HitRegion> hit_regions;        // the last frame's, topmost last
    std::vector<ui::CaptionRegion> caption_regions;
    std::vector<ui::ScrollRegion> scroll_regions;
    std::vector<Effect> effects;  // drained by the window layer after every event and frame
    ui::AnimationStore animations;
    std::optional<Drag> drag;
    ui::WidgetId hovered = ui::WidgetId::none();
    std::optional<ui::WidgetId> pressed;
    ui::ScrollStates scroll;
    std::shared_ptr<ui::TextMeasure> measure;
    bool dialogs_measured = false;  // measure_dialogs_ahead has run
    double hover_since = 0.0;       // UI time `hovered` last changed
    std::optional<PointF> pointer;  // inside the window
    bool library_loaded = false;
    std::uint8_t focused_field = ui::kNoFocusedField;
    // The update channel's name as last read from `channel_file`; none until a frame needs it.
    // The file changes only when someone sets up a channel, so it is read once, not every frame.
    std::optional<std::string> update_channel;
    // How the last writes of the user's own files went; a failure is said once until a write works.
    StoredFileHealth settings_file;
    StoredFileHealth library_file;
    // Set when another window holds the data folder: its files are read, never written, and this
    // notice is shown again whenever a change goes unsaved.
    std::optional<std::string> read_only_reason;
};

// ---- 3. Building it and queueing effects ----

// Builds the state, in this order: creates the data folder (errors ignored), reads settings.json,
// starts the one-shot cache pruner (a thread that cannot start ends the program), starts the
// analysis workers (clamp(min(cpu_count / 2, memory_gib / 2), 4, 8) of them; one that cannot start
// is skipped), builds the file list with the settings' tempo range and the player with the saved
// loudness matching and output device, restores the saved list, and queues the first effects: an
// automatic update check when the settings ask for one, then the listing of output devices. A bad
// settings file or a data folder that cannot be made never fails it.
App create_app_state(AppConfig config);

// Appends the effect to the App's queue.
void push_effect(App& app, Effect effect);

// ---- 4. Small steps the controller's commands share ----

// The notice becomes the text, shown until 4 s from the App's current time; any other is replaced,
// unless it says that something failed: the text then waits for its turn.
void show_notice(App& app, std::string text);
// A failure: shown as the notice (8 s) unless another failure is on screen, when it waits for its
// turn; a text already on screen or waiting is not said twice.
void show_failure(App& app, std::string text);
// Once the notice on screen has gone, the next one waiting takes its place (the frame driver).
void next_waiting_notice(App& app);

// Writes settings.json in the data folder from the App's settings. A failure is said once in a
// notice naming the file and the reason (and on standard error, for a close); the settings stay in
// memory and every later change writes them again. A saved list whose last write failed is written
// again too.
void write_app_settings(App& app);

// Saves the list (`save_library`) for the reason given; a failure is said once in a notice, as
// `write_app_settings` says it (a background save's when its result is taken), and the list is
// saved again at the next change. The settings are written again when their last write failed.
void save_list(App& app, SaveWhy why);

// Takes the result of the list's background write, when one finished: a failure is said once, as
// `save_list` says it, and the list is saved again at the next change.
void take_app_library_save(App& app);

// The saved list came back damaged (the list's reading thread said so): a copy is kept beside it
// now, or an unreadable one moved aside, and the user is told how many files could be read and
// where the copy is. Nothing when the list was read whole.
void take_list_damage(App& app);

// Says, once a run, that the readings cache could not be written, when a worker met that.
void report_cache_write_failure(App& app);

// When the file list changed since the last time: clears its mark and arms the write of the saved
// list 1 s from now, or sooner: early enough after the first change not yet saved (1.2 s at most,
// less by as long as the last write took) that the change is on disk within 2 s of it.
void arm_library_save(App& app);

// The search field's text (the visible rows filter by it).
inline const std::string& search_text(const App& app) { return app.text_fields[kSearchField].text; }

// The ids shown by the current view (the table in the whole-list view, else the sidebar list), in
// the order shown.
std::vector<std::uint64_t> visible_ids(App& app);

// The same rows read in place, without a list made of them: valid until the rows change or the
// current view's order is asked for again.
VisibleRows visible_rows_now(App& app);

// Scrolls the row at `position` of the current view's visible order into view.
void scroll_visible_row_into_view(App& app, std::size_t position);

}  // namespace kestrune::app
