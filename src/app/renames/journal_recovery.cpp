// The renames of Tag Filenames that a crash or a kill cut short, taken up at the next start.
#include "app/renames/journal_recovery.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/undo.hpp"

namespace kestrune::app {

namespace {

std::string plural_files(std::size_t n) { return n == 1 ? "file" : "files"; }

void say(App& app, std::string text, bool failure) {
    std::fprintf(stderr, "%s\n", text.c_str());
    if (failure)
        show_failure(app, std::move(text));
    else
        show_notice(app, std::move(text));
}

void say_broken(App& app, const TagJournalFinding& f) {
    std::string text =
        "Couldn\u2019t read " + f.file.string() + ": " + f.problem + ". No renames were taken from it.";
    switch (f.aside) {
        case TagJournalAside::moved: text += " It was moved aside to " + f.kept.string() + "."; break;
        case TagJournalAside::copied:
            text += " A copy of it is kept as " + f.kept.string() + ".";
            if (!f.aside_error.empty()) text += " It couldn\u2019t be removed: " + f.aside_error + ".";
            break;
        case TagJournalAside::left:
            text += " It couldn\u2019t be moved aside (" + f.aside_error + ") and was left where it is.";
            break;
    }
    say(app, std::move(text), true);
}

// When the step goes under `newer` steps of this window, its key reaches it only after them.
std::string once_newer_taken(std::size_t newer, const char* taken) {
    if (newer == 0) return ".";
    if (newer == 1) return std::string(" once the newer step is ") + taken + ".";
    return " once the " + std::to_string(newer) + " newer steps are " + taken + ".";
}

// What the next start says of renames cut short: how far they got and which key carries on.
std::string cut_short_text(TagRenameWay way, std::size_t done, std::size_t total, std::size_t newer = 0) {
    const std::string n = std::to_string(done);
    switch (way) {
        case TagRenameWay::undo:
            return "Undo of Tag Filenames was cut short with " + n + " of " + std::to_string(total) + " " +
                   plural_files(total) + " renamed back. Ctrl+Z finishes it" + once_newer_taken(newer, "undone");
        case TagRenameWay::redo:
            return "Redo of Tag Filenames was cut short with " + n + " of " + std::to_string(total) + " " +
                   plural_files(total) + " renamed again. Ctrl+Shift+Z finishes it" +
                   once_newer_taken(newer, "redone");
        default:
            if (done == 0) return "Tag Filenames was cut short before it renamed any file.";
            return "Tag Filenames was cut short after renaming " + n + " " + plural_files(done) +
                   ". Ctrl+Z undoes it" + once_newer_taken(newer, "undone");
    }
}

std::string cut_short_alone(TagRenameWay way) {
    switch (way) {
        case TagRenameWay::undo: return "Undo of Tag Filenames was cut short.";
        case TagRenameWay::redo: return "Redo of Tag Filenames was cut short.";
        default: return "Tag Filenames was cut short.";
    }
}

// Renames whose folder is away may have been done or not: nothing is said of how far they got.
std::string away_text(TagRenameWay way, std::size_t away, bool all) {
    std::string text;
    if (all)
        text = away == 1 ? "Its rename is" : "Its " + std::to_string(away) + " renames are";
    else
        text = std::to_string(away) + (away == 1 ? " of its renames is" : " of its renames are");
    text += " on a folder that isn\u2019t there now; its journal is kept, and ";
    switch (way) {
        case TagRenameWay::undo: text += "Ctrl+Z finishes it"; break;
        case TagRenameWay::redo: text += "Ctrl+Shift+Z finishes it"; break;
        default: text += "Ctrl+Z is offered"; break;
    }
    return text + " once the folder is back.";
}

// A step of an earlier window goes under this window's own steps, which are newer: the user's undo
// and redo stacks stay as they are, and their keys reach it once this window's steps are taken.
void offer_below(App& app, std::vector<UndoRecord>& stack, std::vector<RenameEntry> renames) {
    stack.insert(stack.begin(), RenamedFiles{std::move(renames)});
    // A step an Undo or Redo took from this stack goes back one higher, if it comes back.
    std::optional<App::RenamesStepAway>& away = app.renames_step_away;
    if (away && &stack == (away->from_undo ? &app.undo : &app.redo)) ++away->below;
}

// A run's entries know the tag each new name holds, not what the row recorded before: the row
// still records that, as the run that was cut short never told it. A row under the new name
// records what the name holds now.
void recover_records(Library& library, std::vector<RenameEntry>& renames) {
    if (renames.empty()) return;
    std::unordered_map<std::string_view, std::size_t> rows;
    rows.reserve(library.rows.size());
    for (std::size_t i = 0; i < library.rows.size(); ++i) rows.emplace(library.rows[i].path.native(), i);
    for (RenameEntry& e : renames) {
        auto it = rows.find(e.after.native());
        const bool at_new_name = it != rows.end();
        if (!at_new_name) it = rows.find(e.before.native());
        if (it == rows.end()) continue;
        LibraryFile& row = library.rows[it->second];
        if (!e.tag_before) e.tag_before = row.tag;
        if (at_new_name && e.tag && row.tag != e.tag) {
            row.tag = e.tag;
            library.dirty = true;
        }
    }
}

void take_finding(App& app, TagJournalFinding& f, bool at_start) {
    if (f.broken) return say_broken(app, f);
    const std::size_t settled = f.matched.size() + f.other;
    // A later look says only what came back.
    if (!at_start && settled == 0) return;
    std::vector<RenameEntry> taken;
    std::size_t before = 0, after = 0;
    for (TagJournalEntry& e : f.matched) {
        (e.state == TagRenameState::before ? before : after) += 1;
        // Of a run, only what it renamed is its undo step.
        if (f.way != TagRenameWay::run || e.state == TagRenameState::after)
            taken.push_back(std::move(e.rename));
    }

    std::string text;
    bool said = true;
    switch (f.way) {
        case TagRenameWay::run: {
            recover_records(app.library, taken);
            const std::size_t newer = app.undo.size();
            if (!taken.empty()) offer_below(app, app.undo, std::move(taken));
            // With renames away, none renamed here does not mean none renamed at all.
            text = after == 0 && f.away > 0 ? cut_short_alone(f.way) : cut_short_text(f.way, after, after, newer);
            break;
        }
        case TagRenameWay::undo:
            // What is still to put back stays to undo; an undo that got through is a step to redo.
            said = after > 0;
            text = cut_short_text(f.way, before, before + after, app.undo.size());
            if (said)
                offer_below(app, app.undo, std::move(taken));
            else if (!taken.empty())
                offer_below(app, app.redo, std::move(taken));
            break;
        case TagRenameWay::redo:
            said = before > 0;
            text = cut_short_text(f.way, after, before + after, app.redo.size());
            if (said)
                offer_below(app, app.redo, std::move(taken));
            else if (!taken.empty())
                offer_below(app, app.undo, std::move(taken));
            break;
    }
    bool failure = false;
    if (!said && (f.other > 0 || f.away > 0)) text = cut_short_alone(f.way);
    if (f.other > 0) {
        const std::size_t left = f.other;
        text += ' ';
        text += std::to_string(left);
        text += left == 1 ? " entry of its journal doesn\u2019t" : " entries of its journal don\u2019t";
        text += " match the files on disk and ";
        text += left == 1 ? "was left alone." : "were left alone.";
        failure = true;
    }
    if (f.away > 0) {
        text += ' ';
        text += away_text(f.way, f.away, settled == 0);
        failure = true;
    }
    if (!said && !failure) return;
    if (!at_start) {
        std::string back = "A folder of renames cut short is back. ";
        back += text;
        text = std::move(back);
    }
    say(app, std::move(text), failure);
}

}  // namespace

void check_tag_journals_at_start(App& app) {
    if (app.data_folder.empty() || app.read_only_reason) return;
    app.tag_journals_checking = true;
    push_effect(app, CheckTagJournals{app.data_folder, true});
}

void tag_journals_checked(App& app, event::TagJournalsChecked checked) {
    app.tag_journals_checking = false;
    for (TagJournalFinding& f : checked.found.findings) take_finding(app, f, checked.at_start);
    arm_library_save(app);  // rows under a recovered name record what it holds
    if (checked.found.away > 0)
        app.tag_journal_recheck_at = app.now + kTagJournalRecheck_s;
    else
        app.tag_journal_recheck_at.reset();
}

void recheck_tag_journals_when_due(App& app) {
    if (!app.tag_journal_recheck_at || app.tag_journals_checking) return;
    const double due = *app.tag_journal_recheck_at;
    if (app.now < due) {
        app.wake_at = app.wake_at ? std::min(*app.wake_at, due) : due;
        return;
    }
    app.tag_journal_recheck_at.reset();
    app.tag_journals_checking = true;
    push_effect(app, CheckTagJournals{app.data_folder, false});
}

}  // namespace kestrune::app
