// The renames of Tag Filenames that a crash or a kill cut short, taken up at the next start.
#include "app/renames/journal_recovery.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "app/app.hpp"
#include "app/dialog.hpp"
#include "app/dialog_flow.hpp"
#include "app/undo.hpp"
#include "base/threads.hpp"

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

// A run that did every rename it set out to, which the saved list did not record yet when the
// program stopped: it was not cut short.
std::string ended_text(std::size_t done, std::size_t newer) {
    return "Tag Filenames renamed " + std::to_string(done) + " " + plural_files(done) +
           " before Kestrune stopped. Ctrl+Z undoes it" + once_newer_taken(newer, "undone");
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
void offer_below(App& app, std::vector<UndoRecord>& stack, std::vector<RenameEntry> renames,
                 std::uint64_t recovered = 0) {
    stack.insert(stack.begin(), RenamedFiles{std::move(renames), recovered});
    // A step an Undo or Redo took from this stack goes back one higher, if it comes back.
    std::optional<App::RenamesStepAway>& away = app.renames_step_away;
    if (away && &stack == (away->from_undo ? &app.undo : &app.redo)) ++away->below;
}

// How often the renames still owed a record are looked at while the rows change: the restore of a
// long list moves rows for seconds.
constexpr double kOwedRecordsLook_s = 0.25;
// A look at 200,000 renames takes over 100 ms where it finds none of their rows yet: it goes in
// parts, one at each frame, each ended once this long has passed, well inside a frame's time.
constexpr auto kOwedRecordsPart = std::chrono::microseconds(3000);
// Renames looked at between two readings of the clock, and at the least in each part, so that a
// machine too slow for the time above still gets through them all.
constexpr std::size_t kOwedRecordsRun = 64;
// A rename settled during the look under way, taken out at its end.
constexpr std::size_t kSettled = std::numeric_limits<std::size_t>::max();

using OwedRows = App::OwedRecords::Rows;

OwedRows owed_rows_now(const Library& library) {
    return {library.paths_version, library.rows_moved,   library.next_file_id,
            library.rows.size(),   library.list_loading, !library.restoring.empty()};
}

// Rows came, or rows were moved about, since `seen`: a row under a rename's new name may then be
// another than the one seen under its former name.
bool rows_came_since(const OwedRows& seen, const OwedRows& now) {
    return now.count > seen.count || now.ids != seen.ids || now.moves != seen.moves ||
           now.loading != seen.loading;
}

// The step numbered so, wherever undo and redo have put it; null once it is gone (undone, then
// dropped by a newer step), and while an Undo or Redo that took it off every stack is under way.
RenamedFiles* recovered_step(App& app, std::uint64_t recovered) {
    for (std::vector<UndoRecord>* stack : {&app.undo, &app.redo}) {
        for (UndoRecord& record : *stack) {
            auto* renamed = std::get_if<RenamedFiles>(&record);
            if (renamed != nullptr && renamed->recovered == recovered) return renamed;
        }
    }
    return nullptr;
}

// The step is with an Undo or Redo on its thread: the answer puts it back where it was if its
// folder is away, and what it owes goes on with it.
bool recovered_step_away(const App& app, std::uint64_t recovered) {
    return app.renames_step_away && app.renames_step_away->recovered == recovered;
}

// The row last seen under the rename's former name, if it is still in the list.
LibraryFile* seen_row(Library& library, App::OwedRecords::Rename& r) {
    if (r.row == 0) return nullptr;
    std::vector<LibraryFile>& rows = library.rows;
    LibraryFile* row = r.position < rows.size() && rows[r.position].id == r.row ? &rows[r.position]
                                                                                : find_row(library, r.row);
    if (row == nullptr) {
        r.row = 0;
        return nullptr;
    }
    r.position = static_cast<std::size_t>(row - rows.data());
    return row;
}

// The row under the new name records the entry's tag. A row that records it already was brought
// there by a redo: it tells nothing of what it recorded before the run.
void give_record(Library& library, RenameEntry& e, LibraryFile& row, bool& gave) {
    if (!e.tag_before && row.tag != e.tag) e.tag_before = row.tag;
    if (e.tag && row.tag != e.tag) {
        row.tag = e.tag;
        library.dirty = true;
        gave = true;
    }
}

// A run's entry knows the tag its new name holds, not what the row recorded before: the journal does
// not keep that, and the row still records it, as the run that was cut short never told it. Rows
// follow a run only when it ends, so the saved list holds them under their former names, and the
// restore moves them to the new ones later. A row under the new name records the entry's tag; a row
// under the former name never does, as that name may hold the same text as the user's own, which
// the next run would then take away. True once the entry is settled: its row records the tag, or no
// row will come to the new name (the list is read whole, and no row under the former name waits
// for the restore).
//
// The row seen under the former name is remembered: while no rows came since it was seen, a look at
// it alone tells whether it moved, and the restore of a long list is looked at in a few milliseconds
// rather than by each rename's two names. It waits under its former name for as long as anything
// is restored.
bool settle_record(Library& library, RenameEntry& e, App::OwedRecords::Rename& r, bool rows_came,
                   bool& gave) {
    if (LibraryFile* row = seen_row(library, r)) {
        const std::string_view path = row->path.native();
        if (path == e.after.native()) {
            give_record(library, e, *row, gave);
            return true;
        }
        if (path == e.before.native()) {
            if (!rows_came && (library.list_loading || !library.restoring.empty())) return false;
        } else {
            r.row = 0;  // moved elsewhere
        }
    }
    if (const std::optional<std::uint64_t> id = listed_path_holder(library, e.after.native())) {
        give_record(library, e, *find_row(library, *id), gave);
        return true;
    }
    const std::optional<std::uint64_t> id = listed_path_holder(library, e.before.native());
    r.row = id.value_or(0);
    if (id) {
        LibraryFile* row = seen_row(library, r);
        if (!e.tag_before) e.tag_before = row->tag;
    }
    return !library.list_loading && !(id && library.restoring.contains(*id));
}

// Takes out the renames the look settled, and the steps that owe nothing more.
void drop_settled(App::OwedRecords& owed) {
    for (App::OwedRecords::Step& step : owed.steps)
        std::erase_if(step.renames, [](const App::OwedRecords::Rename& r) { return r.at == kSettled; });
    std::erase_if(owed.steps, [](const App::OwedRecords::Step& step) { return step.renames.empty(); });
}

// Looks at every rename still owed a record, from where the look under way stopped, until the
// part's time is up: true once the look is over.
bool look_on(App& app) {
    App::OwedRecords& owed = app.owed_records;
    const auto until = std::chrono::steady_clock::now() + kOwedRecordsPart;
    std::size_t looked = 0;
    for (; owed.step_at < owed.steps.size(); ++owed.step_at, owed.rename_at = 0) {
        App::OwedRecords::Step& step = owed.steps[owed.step_at];
        RenamedFiles* renamed = recovered_step(app, step.recovered);
        if (renamed == nullptr) {
            // Undone, its rows back under the former names with their files; unless it is away.
            if (!recovered_step_away(app, step.recovered)) step.renames.clear();
            continue;
        }
        while (owed.rename_at < step.renames.size()) {
            App::OwedRecords::Rename& r = step.renames[owed.rename_at++];
            if (r.at == kSettled) continue;
            assert(r.at < renamed->renames.size() && "a step's renames never change");
            if (settle_record(app.library, renamed->renames[r.at], r, owed.rows_came, owed.gave))
                r.at = kSettled;
            if (++looked % kOwedRecordsRun == 0 && std::chrono::steady_clock::now() >= until) return false;
        }
    }
    drop_settled(owed);
    owed.looking = false;
    return true;
}

// A look begins at the rows as they are now.
void begin_look(App& app, bool rows_came) {
    App::OwedRecords& owed = app.owed_records;
    owed.rows_came = rows_came;
    owed.seen = owed_rows_now(app.library);
    owed.look_at = app.now + kOwedRecordsLook_s;
    owed.looking = true;
    owed.gave = false;
    owed.step_at = owed.rename_at = 0;
}

// One part of the look under way. A tagging dialog planned from rows that had not had their records
// yet would write its tag beside the run's: it is planned again once the look is over. True while
// the look goes on, or that dialog takes its targets again: the next frame is wanted at once.
bool give_owed_records(App& app) {
    if (!look_on(app)) return true;
    if (!std::exchange(app.owed_records.gave, false)) return false;
    build_tag_preview(app);
    const auto* tagging = app.dialog ? std::get_if<TagFilenamesDialog>(&*app.dialog) : nullptr;
    return tagging != nullptr && tagging->gathering.has_value();
}

// The run's step goes under this window's own steps, and every file it renamed is owed the record of
// its new name.
void offer_recovered_run(App& app, std::vector<RenameEntry> renames) {
    App::OwedRecords& owed = app.owed_records;
    App::OwedRecords::Step step{++owed.steps_recovered, {}};
    step.renames.reserve(renames.size());
    for (std::size_t at = 0; at < renames.size(); ++at) step.renames.push_back({at});
    offer_below(app, app.undo, std::move(renames), step.recovered);
    owed.steps.push_back(std::move(step));
}

void take_finding(App& app, TagJournalFinding& f, bool at_start) {
    if (f.broken) return say_broken(app, f);
    const std::size_t settled = f.matched.size() + f.other;
    // A later look says only what came back.
    if (!at_start && settled == 0) return;
    std::vector<RenameEntry> taken;
    taken.reserve(f.matched.size());  // grown entry by entry, 200,000 would be moved over and over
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
            const std::size_t newer = app.undo.size();
            if (!taken.empty()) offer_recovered_run(app, std::move(taken));
            // Nothing left renamed and nothing else to tell: a run killed before its first rename,
            // or, far more often now that the journal outlives the run, one undone before its list
            // was saved. Either way there is nothing to take back.
            said = after > 0 || f.other > 0 || f.away > 0;
            // With renames away, none renamed here does not mean none renamed at all.
            if (after == 0 && f.away > 0)
                text = cut_short_alone(f.way);
            else if (at_start && after > 0 && before == 0 && f.other == 0 && f.away == 0)
                text = ended_text(after, newer);
            else
                text = cut_short_text(f.way, after, after, newer);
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
    const std::size_t steps = app.owed_records.steps.size();
    for (TagJournalFinding& f : checked.found.findings) {
        // The look put the renames of a run it found done in the run journal.
        if (!f.broken && f.way == TagRenameWay::run &&
            std::any_of(f.matched.begin(), f.matched.end(),
                        [](const TagJournalEntry& e) { return e.state == TagRenameState::after; }))
            keep_run_journal(app);
        take_finding(app, f, checked.at_start);
    }
    // A step taken now is looked for by its names, the rows that hold them now given their records;
    // while the list is read, the look waits for its end.
    // A look under way takes it too, its renames not seen under any name yet.
    if (app.owed_records.steps.size() > steps && !app.library.list_loading) {
        if (!app.owed_records.looking) begin_look(app, true);
        give_owed_records(app);
    }
    arm_library_save(app);  // rows under a recovered name record what it holds
    if (checked.found.away > 0)
        app.tag_journal_recheck_at = app.now + kTagJournalRecheck_s;
    else
        app.tag_journal_recheck_at.reset();
    let_go_of_run_journal(app);
}

void keep_run_journal(App& app) {
    if (app.data_folder.empty()) return;
    if (!app.run_journal_kept_since) app.run_journal_kept_since = app.library.list_save_asked;
}

void let_go_of_run_journal(App& app) {
    if (!app.run_journal_kept_since) return;
    // A run under way or a look may be putting renames in it; rows still owed a record are not on
    // disk under their new names with it.
    if (app.renames_under_way || app.tag_journals_checking || !app.owed_records.steps.empty()) return;
    const Library& library = app.library;
    if (app.prefs.remembersFiles && !app.read_only_reason) {
        // A change not saved yet, a list still being read or one that is never written over.
        if (library.dirty || app.library_save_at || library.list_loading || app.library_file.held) return;
        // A save asked since is waited for, and one that failed keeps the journal; with none asked,
        // the renames changed no row.
        if (library.list_save_asked != *app.run_journal_kept_since && !library.list_on_disk) return;
    }
    // The name is freed here; the file's blocks on a thread: a journal of 200,000 renames holds some
    // 40 MB, which took the file system 16 ms to free.
    const std::filesystem::path journal = app.data_folder / kTagJournalName;
    std::filesystem::path gone = journal;
    gone += ".let-go";
    std::error_code ec;
    std::filesystem::rename(journal, gone, ec);
    if (!ec) {
        const auto free = [gone] {
            std::error_code ignored;
            std::filesystem::remove(gone, ignored);
        };
        if (!spawn_detached("", std::nullopt, free)) free();
    } else if (ec != std::errc::no_such_file_or_directory) {
        std::filesystem::remove(journal, ec);
    }
    app.run_journal_kept_since.reset();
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

bool give_owed_records_when_due(App& app) {
    App::OwedRecords& owed = app.owed_records;
    if (owed.steps.empty()) return false;
    const bool was_looking = owed.looking;
    if (!was_looking) {
        // Nothing that may settle a rename changed since the last look, or the list is still being
        // read (a look at its end finds every row it brought): nothing to look at, nor to wake for.
        const OwedRows now = owed_rows_now(app.library);
        if (now == owed.seen || now.loading) return false;
        if (app.now < owed.look_at) {
            app.wake_at = app.wake_at ? std::min(*app.wake_at, owed.look_at) : owed.look_at;
            return false;
        }
        begin_look(app, rows_came_since(owed.seen, now));
    }
    const bool again = give_owed_records(app);
    arm_library_save(app);
    // A look that ended now after rows changed while it went on: the next one is due in its time.
    if (!again && was_looking && !owed.steps.empty() && owed_rows_now(app.library) != owed.seen)
        app.wake_at = app.wake_at ? std::min(*app.wake_at, owed.look_at) : owed.look_at;
    return again;
}

void settle_owed_records(App& app, std::uint64_t recovered) {
    App::OwedRecords& owed = app.owed_records;
    RenamedFiles* renamed = recovered_step(app, recovered);
    if (recovered == 0 || renamed == nullptr) return;
    const auto step = std::find_if(owed.steps.begin(), owed.steps.end(),
                                   [&](const App::OwedRecords::Step& s) { return s.recovered == recovered; });
    if (step == owed.steps.end()) return;
    // Rows that came since the look under way began, or since the one before it if that one has
    // not looked at them yet, may hold a new name.
    const bool rows_came =
        rows_came_since(owed.seen, owed_rows_now(app.library)) || (owed.looking && owed.rows_came);
    bool gave = false;
    for (App::OwedRecords::Rename& r : step->renames) {
        if (r.at != kSettled && settle_record(app.library, renamed->renames[r.at], r, rows_came, gave))
            r.at = kSettled;
    }
    if (!owed.looking) drop_settled(owed);
    if (gave) arm_library_save(app);
}

}  // namespace kestrune::app
