// Closing and confirming the open dialog: the tour's pages, the update restart and the rename run.
#include "app/dialog_flow.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/export_commands.hpp"
#include "app/removal.hpp"
#include "app/renames/journal_recovery.hpp"
#include "app/renames/undo_redo.hpp"
#include "base/atomic_write.hpp"
#include "base/threads.hpp"
#include "model/saved_list.hpp"
#include "model/settings.hpp"
#include "model/tag_run.hpp"

namespace kestrune::app {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kReleaseNotesArea = 5;
constexpr std::uint8_t kShortcutsArea = 6;
constexpr std::uint8_t kTourPages = 4;
// From this many renamed rows on, their former paths are freed on a thread.
constexpr std::size_t kPathsFreedAway = 10000;

std::string plural_files(std::size_t n) { return n == 1 ? "file" : "files"; }

// The renames go to a thread; the dialog shows the plan and waits, and renames nothing more. The
// thread shares the plan the dialog shows and picks the rows to rename itself.
void run_renames(App& app, TagFilenamesDialog& dialog) {
    if (dialog.work != TagFilenamesDialog::Work::none) return;
    dialog.work = TagFilenamesDialog::Work::renaming;
    dialog.ticket = ++app.tag_tickets;
    // An Undo pressed meanwhile, the dialog closed, takes back this run once it has answered.
    renames_started(app, dialog.ticket);
    std::optional<fs::path> journal;
    if (!app.data_folder.empty()) journal = app.data_folder / kTagJournalName;
    push_effect(app,
                RunTagRenames{app.tag_tickets, dialog.plan.shared(), tag_cache(app), std::move(journal)});
}

void confirm_restart(App& app) {
    save_list(app, SaveWhy::update_restart);
    app.prefs.restoreListOnce = true;
    write_app_settings(app);
    if (app.update_info.kind == UpdateInfo::Kind::Ready) {
        UpdateInfo installing;
        installing.kind = UpdateInfo::Kind::Installing;
        installing.version = app.update_info.version;
        app.update_info = std::move(installing);
        app.release_notes.clear();
    }
    app.dialog.reset();
    push_effect(app, InstallUpdate{});
}

}  // namespace

void close_dialog(App& app) {
    if (app.dialog && std::holds_alternative<TourDialog>(*app.dialog) && !app.prefs.toured) {
        app.prefs.toured = true;
        write_app_settings(app);
    }
    free_tag_plan_away(app);
    app.dialog.reset();
    ui::anim_store_remove(app.animations, ui::anim_id("dialog-in"));
    app.scroll.erase(kReleaseNotesArea);
    app.scroll.erase(kShortcutsArea);
}

void confirm_dialog(App& app) {
    if (!app.dialog) {
        close_dialog(app);
        return;
    }
    if (auto* tagging = std::get_if<TagFilenamesDialog>(&*app.dialog)) {
        // Run after them, this plan would rename by names that are no longer there, or undo the
        // very undo; beside them, two threads would rename the same files. Their answer plans the
        // dialog again, and the user renames by what it then shows.
        if (tagging->work == TagFilenamesDialog::Work::none && app.renames_under_way) {
            tagging->message =
                "Files are still being renamed: the list is checked again once that\u2019s done.";
            return;
        }
        run_renames(app, *tagging);
        return;
    }
    const Dialog dialog = *app.dialog;  // the step may replace the open dialog
    if (const auto* tour = std::get_if<TourDialog>(&dialog)) {
        if (tour->step + 1 < kTourPages)
            app.dialog = TourDialog{static_cast<std::uint8_t>(tour->step + 1)};
        else
            close_dialog(app);
    } else if (std::holds_alternative<RestartToUpdateDialog>(dialog)) {
        confirm_restart(app);
    } else {
        close_dialog(app);
    }
}

void build_tag_preview(App& app) {
    if (!app.dialog) return;
    const auto* tagging = std::get_if<TagFilenamesDialog>(&*app.dialog);
    // A run under way is not planned over: its answer rebuilds the list.
    if (tagging == nullptr || tagging->work == TagFilenamesDialog::Work::renaming) return;
    request_tag_plan(app, 1);
}

void plan_again_after_renames(App& app, std::uint64_t answered) {
    if (!app.dialog) return;
    const auto* tagging = std::get_if<TagFilenamesDialog>(&*app.dialog);
    if (tagging == nullptr || tagging->ticket == answered ||
        tagging->work == TagFilenamesDialog::Work::renaming)
        return;
    request_tag_plan(app, 1);
}

namespace {

// A plan's answer that is not kept: a long one is freed on a thread, as the dialog's own.
void free_answer_away(event::TagPlanMade& made) {
    if (made.plan.size() < 10000) return;
    auto held = std::make_shared<event::TagPlanMade>(std::move(made));
    const auto work = [held] {
        held->plan.clear();
        held->made_of.clear();
    };
    if (!spawn_detached("", std::nullopt, work)) work();
}

}  // namespace

void tag_plan_made(App& app, event::TagPlanMade made) {
    auto* tagging = app.dialog ? std::get_if<TagFilenamesDialog>(&*app.dialog) : nullptr;
    if (tagging == nullptr || tagging->ticket != made.ticket ||
        tagging->work != TagFilenamesDialog::Work::planning || tagging->gathering) {
        free_answer_away(made);
        return;
    }
    if (names_changed_since(app.library, *tagging)) {
        // A file was renamed, relinked or found elsewhere, or rows moved, while the plan was made:
        // it may name files by names they no longer have. Made again over the list as it is now.
        free_answer_away(made);
        request_tag_plan(app, 1);
        return;
    }
    free_plan_away(std::move(tagging->plan));
    tagging->plan = SharedTagPlan(std::move(made.plan), std::move(made.made_of));
    tagging->counts = made.counts ? *made.counts : count_tag_plan(tagging->plan);
    tagging->work = TagFilenamesDialog::Work::none;
    tagging->progress.reset();
}

void tag_plan_progress(App& app, const event::TagPlanProgress& progress) {
    auto* tagging = app.dialog ? std::get_if<TagFilenamesDialog>(&*app.dialog) : nullptr;
    if (tagging == nullptr || tagging->ticket != progress.ticket ||
        tagging->work != TagFilenamesDialog::Work::planning || progress.total == 0)
        return;
    tagging->progress =
        static_cast<float>(static_cast<double>(progress.done) / static_cast<double>(progress.total));
}

namespace {

// The dialog, still showing this run, shows every row as it now stands; else a notice tells.
void tell_run_outcome(App& app, std::uint64_t ticket, TagRunOutcome& outcome, std::size_t done_count) {
    TagFilenamesDialog* tagging = app.dialog ? std::get_if<TagFilenamesDialog>(&*app.dialog) : nullptr;
    const bool shown = tagging != nullptr && tagging->ticket == ticket;
    if (outcome.failed > 0) {
        const std::string message = "Renamed " + std::to_string(done_count) + ". " +
                                    std::to_string(outcome.failed) + " couldn\u2019t be renamed.";
        if (shown) {
            // The list shows every row as it now stands: the renamed ones as tagged, the others
            // with why they were not renamed.
            SharedTagPlan before = std::move(tagging->plan);
            if (outcome.plan_after) {
                // Made whole on the run's thread.
                tagging->plan = SharedTagPlan(std::move(outcome.plan_after));
            } else {
                std::vector<TagPlanRow> rows(before.begin(), before.end());
                std::size_t next = 0;
                for (TagPlanRow& row : rows) {
                    if (row.status != TagPlanStatus::Rename || next >= outcome.rows.size()) continue;
                    row = std::move(outcome.rows[next++]);
                }
                const std::span<const std::optional<FileStamp>> made_of = before.made_of();
                tagging->plan = SharedTagPlan(std::move(rows), {made_of.begin(), made_of.end()});
            }
            free_plan_away(std::move(before));
            tagging->counts = count_tag_plan(tagging->plan);
            // The run renamed files itself: its names are the list's own, not stale ones.
            tagging->paths_version = app.library.paths_version;
            tagging->rows_moved = app.library.rows_moved;
            tagging->message = message;
            tagging->work = TagFilenamesDialog::Work::none;
        } else {
            // The plan as it now stands is for the dialog alone; long, it is freed on a thread.
            free_plan_away(SharedTagPlan(std::move(outcome.plan_after)));
            show_notice(app, message);
        }
        return;
    }
    if (shown) {
        free_tag_plan_away(app);
        app.dialog.reset();
    }
    if (done_count > 0)
        show_notice(app, "Renamed " + std::to_string(done_count) + " " + plural_files(done_count) +
                             ". Ctrl+Z undoes it.");
}

}  // namespace

void tag_renames_done(App& app, event::TagRenamesDone done) {
    TagRunOutcome& outcome = done.outcome;
    // The files are renamed whether or not the dialog is still open: the rows follow them, and the
    // run is one undo step.
    std::vector<RenameEntry> renamed = std::move(outcome.renamed);
    follow_renamed_files(app.library, renamed, outcome.row_paths);
    // The rows' former paths, traded for the new ones: a long run's are freed on a thread.
    if (outcome.row_paths.size() >= kPathsFreedAway) {
        auto held = std::make_shared<std::vector<RowPath>>(std::move(outcome.row_paths));
        const auto work = [held] { held->clear(); };
        if (!spawn_detached("", std::nullopt, work)) work();
    }
    const std::size_t done_count = renamed.size();
    if (!renamed.empty()) {
        app.undo.emplace_back(RenamedFiles{std::move(renamed)});
        // A long run undone before would be freed here, path by path: on a thread.
        std::size_t held_paths = 0;
        for (const UndoRecord& record : app.redo)
            if (const auto* renames = std::get_if<RenamedFiles>(&record))
                held_paths += renames->renames.size();
        if (held_paths < kPathsFreedAway) {
            app.redo.clear();
        } else {
            auto held = std::make_shared<std::vector<UndoRecord>>(std::move(app.redo));
            app.redo.clear();
            const auto work = [held] { held->clear(); };
            if (!spawn_detached("", std::nullopt, work)) work();
        }
    }
    arm_library_save(app);
    // Its journal stays until the saved list records the rows it renamed.
    keep_run_journal(app);
    tell_run_outcome(app, done.ticket, outcome, done_count);
    // Last: an Undo that waited for the run takes it back now.
    renames_answered(app, done.ticket);
    let_go_of_run_journal(app);
}

void complete_tag_work(App& app) {
    take_all_tag_targets(app);
    for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < app.effects.size(); ++i) {
            Effect effect = app.effects[i];
            if (auto* plan = std::get_if<PlanTagRenames>(&effect)) {
                app.effects.erase(app.effects.begin() + static_cast<std::ptrdiff_t>(i));
                std::vector<TagPlanRow> rows = plan_tag_renames(plan->targets, plan->options);
                tag_plan_made(app, {plan->ticket, std::move(rows), take_made_of(plan->targets)});
                // A plan dropped as stale asks for its targets again.
                take_all_tag_targets(app);
            } else if (auto* run = std::get_if<RunTagRenames>(&effect)) {
                app.effects.erase(app.effects.begin() + static_cast<std::ptrdiff_t>(i));
                tag_renames_done(app,
                                 {run->ticket, run_tag_plan(std::move(run->plan), run->cache, run->journal)});
            } else if (auto* move = std::get_if<MoveTagRenames>(&effect)) {
                app.effects.erase(app.effects.begin() + static_cast<std::ptrdiff_t>(i));
                TagRenamesBack back = move_tag_renames(move->renames, move->way, move->cache, move->journal);
                std::vector<RenameEntry> step;
                if (back.moved.empty()) step = std::move(move->renames);
                tag_renames_moved(app, {move->ticket, std::move(back), std::move(step)});
            } else if (auto* check = std::get_if<CheckTagJournals>(&effect)) {
                app.effects.erase(app.effects.begin() + static_cast<std::ptrdiff_t>(i));
                tag_journals_checked(
                    app, {check_tag_journals(check->data_folder, check->at_start), check->at_start});
            } else {
                continue;
            }
            more = true;
            break;
        }
    }
}

}  // namespace kestrune::app
