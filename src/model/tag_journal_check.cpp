// The renaming journals a start finds, looked at on a thread of their own.
#include "model/tag_journal_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <system_error>

#include "base/atomic_write.hpp"
#include "base/file_rename.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// Of the journals moved aside, only the newest few stay: one that keeps coming back broken must not
// fill the folder.
constexpr std::size_t kKeepAside = 3;

std::error_code last_error() { return {errno, std::generic_category()}; }

// The aside names of settings and the saved list: "{name}.bad-{UTC time}", then "-1", "-2", ….
std::error_code move_to_bad_name(const fs::path& from, const fs::path& file, fs::path& moved_to) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::error_code ec;
    for (int n = 0; n < 100; ++n) {
        fs::path name = file;
        name += ".bad-";
        name += stamp;
        if (n > 0) {
            name += '-';
            name += std::to_string(n);
        }
        ec = rename_no_replace(from, name);
        if (ec != std::errc::file_exists) {
            if (!ec) moved_to = std::move(name);
            break;
        }
    }
    return ec;
}

// Only regular files are pruned: whatever else was moved aside (a folder, a FIFO) is the user's.
void prune_aside(const fs::path& file) {
    const std::string prefix = file.filename().native() + ".bad-";
    std::vector<std::string> copies;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
        const std::string name = e.path().filename().native();
        struct stat st {};
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            ::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            copies.push_back(name);
    }
    std::sort(copies.begin(), copies.end());
    for (std::size_t i = 0; i + kKeepAside < copies.size(); ++i)
        ::unlink((file.parent_path() / copies[i]).c_str());
}

// A journal that cannot be read goes out of the way by its name, which needs neither a read nor a
// write of its bytes, whatever it is and however large. Only where that is refused is a regular file
// copied (the copy is private and takes the aside name only once whole), then removed from its name.
TagJournalFinding set_aside(const fs::path& file, std::string problem) {
    TagJournalFinding f;
    f.file = file;
    f.broken = true;
    f.problem = std::move(problem);
    std::error_code ec = move_to_bad_name(file, file, f.kept);
    if (!ec) {
        f.aside = TagJournalAside::moved;
        prune_aside(file);
        return f;
    }
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        fs::path kept;
        if (!keep_damaged_copy(file, kKeepAside, &kept) && !kept.empty()) {
            f.aside = TagJournalAside::copied;
            f.kept = std::move(kept);
            if (::unlink(file.c_str()) != 0) {
                f.aside_error = last_error().message();
            }
            return f;
        }
    }
    f.aside = TagJournalAside::left;
    f.kept.clear();
    f.aside_error = ec.message();
    return f;
}

// Whether a name cannot be looked at for another reason than that nothing is there.
bool cannot_look(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno != ENOENT;
}

bool folder_away(const RenameEntry& r) {
    struct stat st {};
    // The folder itself, a link to it followed: a stick not plugged in, a share not mounted, and a
    // share that stopped answering (its FUSE process gone, EIO, a stale handle, its host down).
    // Only once the names can be looked at can the files under them be told apart; until then the
    // entry is kept, never counted as files that don't match.
    if (::stat(r.before.parent_path().c_str(), &st) != 0) return true;
    return cannot_look(r.before) || cannot_look(r.after);
}

// Looks at each entry of the journal at `file` and leaves on disk only what is still away. The
// renames a run did go to the run journal at `run_journal`, which keeps them until the saved list
// records their rows.
TagJournalFinding check_one(const fs::path& file, std::size_t unfit_before, const fs::path& run_journal) {
    TagJournalRead read = read_tag_journal(file);
    if (read.kind == TagJournalRead::Kind::none) return {};
    if (read.kind == TagJournalRead::Kind::broken) return set_aside(file, read.problem);
    TagJournalFinding f;
    f.file = file;
    f.way = read.journal.way;
    f.other = read.journal.unfit + unfit_before;
    std::vector<RenameEntry> away, looked;
    std::vector<TagRenameState> states;
    for (RenameEntry& r : read.journal.renames) {
        if (folder_away(r)) {
            away.push_back(std::move(r));
            continue;
        }
        states.push_back(tag_rename_state(r));
        looked.push_back(std::move(r));
    }
    // Runs that ended before the saved list recorded them share a journal: a file one renamed may
    // have been renamed on by the next.
    if (f.way == TagRenameWay::run) join_renames_on(looked, states);
    std::vector<RenameEntry> done;
    for (std::size_t k = 0; k < looked.size(); ++k) {
        if (states[k] == TagRenameState::other) {
            ++f.other;
            continue;
        }
        if (f.way == TagRenameWay::run && states[k] == TagRenameState::after) done.push_back(looked[k]);
        f.matched.push_back({std::move(looked[k]), states[k]});
    }
    f.away = away.size();
    if (!done.empty() && file == run_journal) {
        // Looked at in place (it could not be held): it keeps the renames done, and those away.
        done.insert(done.end(), away.begin(), away.end());
        (void)write_tag_journal(file, f.way, done);
        return f;
    }
    // Where they cannot be kept, this journal goes all the same, as nothing would tell a later look
    // in this window that they were offered already.
    if (!done.empty()) (void)keep_in_run_journal(run_journal, done);
    if (away.empty()) {
        ::unlink(file.c_str());
    } else if (!f.matched.empty() || f.other > 0) {
        // Only what is still away stays, so nothing settled now is offered twice. A failed write
        // keeps it whole: the settled entries are then found settled again later.
        (void)write_tag_journal(file, f.way, away);
    }
    return f;
}

// Moves the journal a run or an undo writes to its held name, so that this window's own runs never
// write over it; where a held journal of the same way is there already, the entries join it. The
// unfit entries, which are not written again, are counted in `unfit`. False when it stays where it
// is (it is then looked at there).
bool hold(const fs::path& live, const fs::path& held, const TagJournal& journal, std::size_t& unfit) {
    if (!rename_no_replace(live, held)) return true;
    const TagJournalRead there = read_tag_journal(held);
    if (there.kind != TagJournalRead::Kind::read || there.journal.way != journal.way) return false;
    std::vector<RenameEntry> joined = there.journal.renames;
    for (const RenameEntry& r : journal.renames)
        if (std::find(joined.begin(), joined.end(), r) == joined.end()) joined.push_back(r);
    if (write_tag_journal(held, journal.way, joined)) return false;
    ::unlink(live.c_str());
    unfit = journal.unfit + there.journal.unfit;
    return true;
}

}  // namespace

TagJournalsFound check_tag_journals(const fs::path& data_folder, bool at_start) {
    TagJournalsFound out;
    const std::pair<const char*, const char*> names[] = {{kTagJournalName, kTagHeldJournalName},
                                                         {kTagUndoJournalName, kTagUndoHeldJournalName}};
    for (const auto& [live_name, held_name] : names) {
        const fs::path live = data_folder / live_name, held = data_folder / held_name;
        std::size_t unfit = 0;
        fs::path look_at = held;
        if (at_start) {
            TagJournalRead read = read_tag_journal(live);
            if (read.kind == TagJournalRead::Kind::broken) {
                out.findings.push_back(set_aside(live, read.problem));
            } else if (read.kind == TagJournalRead::Kind::read && !hold(live, held, read.journal, unfit)) {
                // Looked at where it is; a held journal there already waits for a later start.
                look_at = live;
            }
        }
        TagJournalFinding f = check_one(look_at, look_at == held ? unfit : 0, data_folder / kTagJournalName);
        if (f.file.empty()) continue;
        out.away += f.away;
        out.findings.push_back(std::move(f));
    }
    return out;
}

}  // namespace kestrune
