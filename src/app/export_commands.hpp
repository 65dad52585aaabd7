#pragma once
// The commands that hand readings to the outside: the CSV export, Copy Readings and the plan of
// Tag Filenames. All three work from `ExportRecord`s, made from analysed rows with the row's tempo
// factor applied; the text formats themselves are the readings table's and the tagger's.
//
// Sections:
//   1. Records and the rows they come from
//   2. The CSV export
//   3. Copy Readings
//   4. The Tag Filenames plan
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/ui_event.hpp"
#include "model/export_record.hpp"
#include "model/export_rows.hpp"
#include "model/tag_plan.hpp"
#include "model/tag_run.hpp"

namespace kestrune::app {

// ---- 1. Records and the rows they come from ----

// The record of an analysed row; none for any other.
std::optional<ExportRecord> export_record_from_row(const LibraryFile& row);

// The selected rows, in list order.
std::vector<const LibraryFile*> selected_rows(const Library& library);

// What Tag Filenames works on: the selected rows when two or more are selected, otherwise every
// row; only analysed rows, in list order. So with one file selected a run covers the whole list.
std::vector<ExportRecord> command_target_rows(const App& app);

// ---- 2. The CSV export ----

// The default name of the export file.
inline constexpr const char* kExportFileName = "Kestrune Analysis.csv";

// What the export writes, taken as the list is now: the analysed rows the table shows, as it shows
// them (the search applied, then its sort), whatever the view, with the settings' delivery target.
// Cheap enough for the UI thread at 200,000 rows; the file itself is made of it on a thread.
ExportRows export_rows(App& app);

// The export file's bytes made at once (`export_file_bytes` of `export_rows`): the UTF-8
// byte-order mark, then the readings table of those rows, judged against the delivery target.
std::string export_csv_text(App& app);

// What the export leaves out of the rows the table shows, as the clause its notice ends with:
// ", without 3 files still being analysed", ", without 2 files that have no readings" (failed or
// missing), or both ("…, and 2 that have no readings"); empty when every shown row is in it.
std::string export_left_out(App& app);

// The notice of an export saved in the Downloads folder: "Saved {name} in {folder}{left out}.",
// with the folder's own name (the desktop's download folder need not be called Downloads), or "your
// home folder" when it is `home`.
std::string downloads_saved_notice(const std::filesystem::path& saved, const std::string& left_out,
                                   const std::optional<std::filesystem::path>& home);
// The notice when it could not be saved in `folder` (none: there was no download folder to try),
// with the error `why` of the write that failed, if any.
std::string downloads_failed_notice(const std::optional<std::filesystem::path>& folder,
                                    const std::optional<std::filesystem::path>& home, const std::string& why = {});

// Saves the export in the Downloads folder, on a thread (`SaveToDownloads`).
void save_export_to_downloads(App& app);

// Saves the export to a path the user chose (replacing what is there: the save dialog asked), on a
// thread (`SaveExportTo`); its answer shows "Exported {name}{left out}." or "Couldn’t save the
// export: {error}".
void save_export_to_path(App& app, const std::filesystem::path& path);

// The work of `SaveExportTo`, on the calling thread: the file made and written whole (a durable
// atomic write), `done` told the rows in so far as with `export_file_bytes`.
event::ExportSaved write_export(const SaveExportTo& work, const std::function<void(std::size_t)>& done = {});

// The notice of an export saved to a chosen path, or of its failure.
void export_saved(App& app, const event::ExportSaved& saved);

// How far an export under way got: after its first second, said as the notice "Exporting {} of {}
// files…" (put back only while that notice is the one on screen) and on the launcher.
void export_progress(App& app, const event::ExportProgress& progress);

// An export's answer came: its progress ends with the last one running.
void export_answered(App& app);

// Carries out the queued `SaveExportTo` work on the calling thread and applies its answers, as the
// window does on a thread: for tests, which have no window.
void complete_export_work(App& app);

// ---- 3. Copy Readings ----

// One file's readings on one line: "8A · A minor · 128.00 BPM", the key part or the tempo part
// alone when the other reading is absent; none for a row that is not analysed or has neither.
std::optional<std::string> format_readings_line(const LibraryFile& row);

// The clipboard text for the rows with these ids: the readings line of a single row, else the
// tab-separated table of the analysed ones (no byte-order mark, no delivery verdict) in the order the
// list on screen shows them, as the CSV export follows the table; none when there is nothing to copy.
std::optional<std::string> copy_readings_text(App& app, std::span<const std::uint64_t> ids);

// ---- 4. The Tag Filenames plan ----

// The tagging options of the settings: the enabled words in the order Camelot, key, tempo; after
// the name unless `prefix`; the tempo's decimals.
TagOptions flags_to_indices(const TagPrefs& tag);

// What a run would do to each target file, in target order, planned on the calling thread
// (`plan_tag_renames`).
std::vector<TagPlanRow> tag_plan(const App& app);

// What planning takes of each target row: its path, key, tempo at the row's factor and the stamp of
// the file its reading was made of.
std::vector<TagTarget> tag_targets(const App& app);

// Opens the Tag Filenames dialog (replacing any dialog), its list at the top, waiting for its plan:
// the plan's file checks run away from the UI thread (`PlanTagRenames`).
void open_tag_filenames_dialog(App& app);

// Lets go of the open tagging dialog's plan, freed on a thread when it is long: the dialog is about
// to be closed or planned anew.
void free_tag_plan_away(App& app);

// Lets go of a plan: when it is long, on a thread (the last holder frees it, and a plan of 200,000
// rows takes a quarter of a second to free).
void free_plan_away(SharedTagPlan plan);

// Asks for a fresh plan of the open dialog's targets; the list keeps its scroll unless `keep_scroll`
// is 0. The targets are taken from the rows a step at a time (`take_tag_targets_step`), the first
// step here; once all are taken the plan is asked for (`PlanTagRenames`).
void request_tag_plan(App& app, std::size_t keep_scroll);

// Takes up to `most_rows` more rows' targets for the open dialog's plan, and asks for the plan once
// every row is looked at. Rows moved or a path changed meanwhile start the taking again. True while
// rows are left: the frame driver takes a step at each frame and asks for the next frame at once.
// A step is a few milliseconds of the UI thread's time.
inline constexpr std::size_t kTagTargetsPerStep = 8192;
bool take_tag_targets_step(App& app, std::size_t most_rows = kTagTargetsPerStep);

// Takes the rest at once (tests, and the snapshot mode's timing, which have no frames between).
void take_all_tag_targets(App& app);

// Whether the list's names changed since the dialog's targets were taken: a path changed in place,
// or rows moved or removed. A plan over those targets is one over stale names.
bool names_changed_since(const Library& library, const TagFilenamesDialog& dialog);

}  // namespace kestrune::app
