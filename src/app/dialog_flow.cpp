// Closing and confirming the open dialog: the tour's pages, the update restart and the rename run.
#include "app/dialog_flow.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "app/export_commands.hpp"
#include "app/removal.hpp"
#include "base/atomic_write.hpp"
#include "model/tag_run.hpp"
#include "model/saved_list.hpp"
#include "model/settings.hpp"

namespace kestrune::app {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kReleaseNotesArea = 5;
constexpr std::uint8_t kShortcutsArea = 6;
constexpr std::uint8_t kTourPages = 4;

std::string plural_files(std::size_t n) { return n == 1 ? "file" : "files"; }

// The renames go to a thread; the dialog shows the plan and waits, and renames nothing more.
void run_renames(App& app, TagFilenamesDialog& dialog) {
    if (dialog.work != TagFilenamesDialog::Work::none) return;
    std::vector<TagRunRow> plan;
    plan.reserve(dialog.plan.size());
    const bool stamped = dialog.made_of.size() == dialog.plan.size();
    for (std::size_t i = 0; i < dialog.plan.size(); ++i) {
        // Only the rows to rename travel: the others the answer gives back as they are.
        if (dialog.plan[i].status != TagPlanStatus::Rename) continue;
        plan.push_back({dialog.plan[i], stamped ? dialog.made_of[i] : std::nullopt});
    }
    dialog.work = TagFilenamesDialog::Work::renaming;
    dialog.ticket = ++app.tag_tickets;
    std::optional<fs::path> journal;
    if (!app.data_folder.empty()) journal = app.data_folder / kTagJournalName;
    push_effect(app, RunTagRenames{app.tag_tickets, std::move(plan), tag_cache(app), std::move(journal)});
}

void confirm_restart(App& app) {
    save_app_library(app, true);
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

void tag_plan_made(App& app, event::TagPlanMade made) {
    if (!app.dialog) return;
    auto* tagging = std::get_if<TagFilenamesDialog>(&*app.dialog);
    if (tagging == nullptr || tagging->ticket != made.ticket || tagging->work != TagFilenamesDialog::Work::planning)
        return;
    tagging->plan = std::move(made.plan);
    tagging->made_of = std::move(made.made_of);
    tagging->work = TagFilenamesDialog::Work::none;
}

void tag_renames_done(App& app, event::TagRenamesDone done) {
    TagRunOutcome& outcome = done.outcome;
    // The files are renamed whether or not the dialog is still open: the rows follow them, and the
    // run is one undo step.
    std::vector<RenameEntry> renamed = std::move(outcome.renamed);
    follow_renamed_files(app.library, renamed);
    const std::size_t done_count = renamed.size();
    if (!renamed.empty()) {
        app.undo.emplace_back(RenamedFiles{std::move(renamed)});
        app.redo.clear();
    }
    arm_library_save(app);

    TagFilenamesDialog* tagging = app.dialog ? std::get_if<TagFilenamesDialog>(&*app.dialog) : nullptr;
    const bool shown = tagging != nullptr && tagging->ticket == done.ticket;
    if (outcome.failed > 0) {
        const std::string message = "Renamed " + std::to_string(done_count) + ". " +
                                    std::to_string(outcome.failed) + " couldn\u2019t be renamed.";
        if (shown) {
            // The list shows every row as it now stands: the renamed ones as tagged, the others
            // with why they were not renamed.
            std::size_t next = 0;
            for (TagPlanRow& row : tagging->plan) {
                if (row.status != TagPlanStatus::Rename || next >= outcome.rows.size()) continue;
                row = std::move(outcome.rows[next++]);
            }
            tagging->message = message;
            tagging->work = TagFilenamesDialog::Work::none;
        } else {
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

namespace {

// A journal that could not be read is kept aside, and said, as damaged settings are.
void set_aside_broken_journal(App& app, const fs::path& journal, const std::string& problem) {
    fs::path kept;
    const std::error_code ec = keep_damaged_copy(journal, 3, &kept);
    std::string text = "Couldn\u2019t read " + journal.string() + ": " + problem + ". No renames were taken from it.";
    struct stat st {};
    const bool still_there = ::lstat(journal.c_str(), &st) == 0;
    if (ec)
        text += " It couldn\u2019t be kept aside: " + ec.message() + ".";
    else if (still_there)
        text += " A copy of it is kept as " + kept.string() + ".";
    else if (!kept.empty())
        text += " It was moved aside to " + kept.string() + ".";
    std::error_code ignored;
    fs::remove(journal, ignored);
    std::fprintf(stderr, "%s\n", text.c_str());
    show_failure(app, std::move(text));
}

// What the next start says of renames cut short: how far they got and which key carries on.
std::string cut_short_text(TagRenameWay way, std::size_t done, std::size_t total) {
    const std::string n = std::to_string(done);
    switch (way) {
        case TagRenameWay::undo:
            return "Undo of Tag Filenames was cut short with " + n + " of " + std::to_string(total) + " " +
                   plural_files(total) + " renamed back. Ctrl+Z finishes it.";
        case TagRenameWay::redo:
            return "Redo of Tag Filenames was cut short with " + n + " of " + std::to_string(total) + " " +
                   plural_files(total) + " renamed again. Ctrl+Shift+Z finishes it.";
        default:
            if (done == 0) return "Tag Filenames was cut short before it renamed any file.";
            return "Tag Filenames was cut short after renaming " + n + " " + plural_files(done) +
                   ". Ctrl+Z undoes it.";
    }
}

void take_journal(App& app, const fs::path& file) {
    TagJournalRead read = read_tag_journal(file);
    if (read.kind == TagJournalRead::Kind::none) return;
    if (read.kind == TagJournalRead::Kind::broken) return set_aside_broken_journal(app, file, read.problem);
    TagJournal& journal = read.journal;
    // Only an entry whose very file is under one of its two names is taken; any other is left alone.
    std::vector<RenameEntry> taken;
    std::size_t before = 0, after = 0, left = journal.unfit;
    for (TagRename& r : journal.renames) {
        const TagRenameState state = tag_rename_state(r);
        if (state == TagRenameState::other) {
            ++left;
            continue;
        }
        (state == TagRenameState::before ? before : after) += 1;
        // Of a run, only what it renamed is its undo step.
        if (journal.way != TagRenameWay::run || state == TagRenameState::after) taken.push_back(std::move(r));
    }
    std::error_code ignored;
    fs::remove(file, ignored);

    std::string text;
    bool said = true;
    switch (journal.way) {
        case TagRenameWay::run:
            if (!taken.empty()) {
                app.undo.emplace_back(RenamedFiles{std::move(taken)});
                app.redo.clear();
            }
            text = cut_short_text(journal.way, after, after);
            break;
        case TagRenameWay::undo:
            // What is still to put back stays to undo; an undo that got through is a step to redo.
            said = after > 0;
            if (said)
                app.undo.emplace_back(RenamedFiles{std::move(taken)});
            else if (!taken.empty())
                app.redo.emplace_back(RenamedFiles{std::move(taken)});
            text = cut_short_text(journal.way, before, before + after);
            break;
        case TagRenameWay::redo:
            said = before > 0;
            if (said)
                app.redo.emplace_back(RenamedFiles{std::move(taken)});
            else if (!taken.empty())
                app.undo.emplace_back(RenamedFiles{std::move(taken)});
            text = cut_short_text(journal.way, after, before + after);
            break;
    }
    if (left > 0) {
        std::string skipped = std::to_string(left) + (left == 1 ? " entry" : " entries") + " of its journal " +
                              (left == 1 ? "doesn\u2019t" : "don\u2019t") +
                              " match the files on disk and " + (left == 1 ? "was" : "were") + " left alone.";
        if (!said)
            text = journal.way == TagRenameWay::undo ? "Undo of Tag Filenames was cut short."
                                                     : "Redo of Tag Filenames was cut short.";
        text += " " + skipped;
        std::fprintf(stderr, "%s\n", text.c_str());
        show_failure(app, std::move(text));
    } else if (said) {
        std::fprintf(stderr, "%s\n", text.c_str());
        show_notice(app, std::move(text));
    }
}

}  // namespace

void take_interrupted_tag_run(App& app) {
    if (app.data_folder.empty()) return;
    take_journal(app, app.data_folder / kTagJournalName);
    take_journal(app, app.data_folder / kTagUndoJournalName);
}

void complete_tag_work(App& app) {
    for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < app.effects.size(); ++i) {
            Effect effect = app.effects[i];
            if (auto* plan = std::get_if<PlanTagRenames>(&effect)) {
                app.effects.erase(app.effects.begin() + static_cast<std::ptrdiff_t>(i));
                std::vector<TagPlanRow> rows = plan_tag_renames(plan->targets, plan->options);
                tag_plan_made(app, {plan->ticket, std::move(rows), take_made_of(plan->targets)});
            } else if (auto* run = std::get_if<RunTagRenames>(&effect)) {
                app.effects.erase(app.effects.begin() + static_cast<std::ptrdiff_t>(i));
                tag_renames_done(app, {run->ticket, run_tag_plan(std::move(run->plan), run->cache, run->journal)});
            } else if (auto* move = std::get_if<MoveTagRenames>(&effect)) {
                app.effects.erase(app.effects.begin() + static_cast<std::ptrdiff_t>(i));
                tag_renames_moved(app, {move->ticket, move_tag_renames(move->renames, move->way, move->cache, move->journal)});
            } else {
                continue;
            }
            more = true;
            break;
        }
    }
}

}  // namespace kestrune::app
