// Planning and carrying out the renames of Tag Filenames, off the UI thread.
#include "model/tag_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/atomic_write.hpp"
#include "base/file_rename.hpp"
#include "model/tagger.hpp"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

using FileId = std::pair<dev_t, ino_t>;

bool nothing_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether the file is still the one its reading was made of; a reading of unknown make is trusted.
bool still_the_file_read(const fs::path& path, const std::optional<FileStamp>& made_of) {
    if (!made_of) return true;
    const std::optional<FileStamp> now = file_stamp(path);
    return now && now->size == made_of->size && now->modified == made_of->modified;
}

// The longest name the folder takes, in bytes.
std::size_t name_limit(const fs::path& folder) {
    const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// What planning learnt of one target on disk.
struct Looked {
    std::optional<std::string> name;  // the proposal
    bool found = false;
    bool link = false;
    std::optional<FileId> file;  // the file itself, a link followed
};

}  // namespace

// ---- 1. Planning ----

std::vector<TagPlanRow> plan_tag_renames(std::span<const TagTarget> targets, const TagOptions& options) {
    std::vector<Looked> looked(targets.size());
    std::set<FileId> linked;  // files that a listed link points at
    ExportRecord record;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        Looked& l = looked[i];
        record.result.key.reset();
        record.result.tempo.reset();
        if (targets[i].key) {
            KeyReading key;
            key.key = *targets[i].key;
            record.result.key = key;
        }
        record.tempo_factor = targets[i].tempo_factor;
        if (targets[i].bpm) {
            TempoReading tempo;
            tempo.bpm = *targets[i].bpm;
            record.result.tempo = tempo_at_factor(tempo, targets[i].tempo_factor);
        }
        l.name = tag_file_name(targets[i].path, record, options);
        if (!l.name || fs::path(*l.name) == targets[i].path.filename()) continue;
        struct stat own {};
        if (::lstat(targets[i].path.c_str(), &own) != 0) continue;
        l.found = true;
        l.link = S_ISLNK(own.st_mode);
        struct stat followed {};
        if (!l.link)
            l.file = FileId{own.st_dev, own.st_ino};
        else if (::stat(targets[i].path.c_str(), &followed) == 0)
            l.file = FileId{followed.st_dev, followed.st_ino};
        if (l.link && l.file) linked.insert(*l.file);
    }

    std::unordered_set<std::string> taken;
    std::set<FileId> planned;
    std::vector<TagPlanRow> plan;
    plan.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const fs::path path = targets[i].path.fs();
        const Looked& l = looked[i];
        if (!l.name) {
            plan.push_back({path, path, TagPlanStatus::NothingToAdd});
            continue;
        }
        const fs::path renamed = path.parent_path() / fs::path(*l.name);
        const auto cant = [&](const char* reason) {
            plan.push_back({path, renamed, TagPlanStatus::CantRename, reason});
        };
        if (renamed.filename() == path.filename()) {
            plan.push_back({path, renamed, TagPlanStatus::AlreadyTagged});
        } else if (!l.found) {
            cant(kTagGoneReason);
        } else if (!still_the_file_read(path, targets[i].made_of)) {
            cant(kTagChangedReason);
        } else if (!l.link && l.file && linked.count(*l.file) != 0) {
            cant(kTagLinkedReason);
        } else if (!l.link && l.file && !planned.insert(*l.file).second) {
            cant(kTagTwiceReason);
        } else if (l.name->size() > name_limit(path.parent_path())) {
            cant(kTagTooLongReason);
        } else if (taken.count(renamed.native()) != 0 || !nothing_at(renamed)) {
            plan.push_back({path, renamed, TagPlanStatus::NameTaken});
        } else {
            taken.insert(renamed.native());
            plan.push_back({path, renamed, TagPlanStatus::Rename});
        }
    }
    return plan;
}

std::vector<std::optional<FileStamp>> take_made_of(std::vector<TagTarget>& targets) {
    std::vector<std::optional<FileStamp>> made_of;
    made_of.reserve(targets.size());
    for (TagTarget& t : targets) made_of.push_back(std::move(t.made_of));
    return made_of;
}

// ---- 2. The run ----

std::string tag_rename_failure_reason(std::error_code error) {
    if (error == std::errc::filename_too_long) return kTagTooLongReason;
    if (error == std::errc::no_such_file_or_directory) return kTagGoneReason;
    std::string text = error.message();
    return "Couldn\u2019t rename it: " + text + ".";
}

namespace {

std::string journal_text(std::span<const TagRunRow> plan) {
    std::string text = "kestrune tag renames 1\n";
    for (const TagRunRow& r : plan) {
        if (r.row.status != TagPlanStatus::Rename) continue;
        text += r.row.current.native();
        text += '\0';
        text += r.row.renamed.native();
        text += '\0';
    }
    return text;
}

// The readings-cache entry follows its file, as a rename on the UI thread moves it.
void move_cache_entry(const TagCache& cache, const std::optional<FileStamp>& before, const fs::path& to) {
    if (!cache.folder || !before) return;
    const std::optional<FileStamp> after = file_stamp(to);
    if (!after) return;
    const fs::path old_entry = *cache.folder / cache_entry_name(*before, cache.tempo_range);
    const fs::path new_entry = *cache.folder / cache_entry_name(*after, cache.tempo_range);
    struct stat st {};
    if (old_entry == new_entry || ::lstat(old_entry.c_str(), &st) != 0) return;
    std::error_code ignored;
    fs::remove(new_entry, ignored);
    fs::rename(old_entry, new_entry, ignored);
}

}  // namespace

TagRunOutcome run_tag_plan(std::vector<TagRunRow> plan, const TagCache& cache,
                           const std::optional<fs::path>& journal) {
    TagRunOutcome out;
    // Best effort: a data folder that takes no journal does not stop the renames.
    bool journal_written = false;
    if (journal) journal_written = !write_tag_journal(*journal, plan);
    for (TagRunRow& r : plan) {
        TagPlanRow row = std::move(r.row);
        if (row.status == TagPlanStatus::Rename) {
            const std::optional<FileStamp> before = file_stamp(row.current);
            std::error_code error;
            if (!still_the_file_read(row.current, r.made_of)) {
                row.status = TagPlanStatus::CantRename;
                row.reason = kTagChangedReason;
                ++out.failed;
                out.rows.push_back(std::move(row));
                continue;
            } else {
                error = rename_no_replace(row.current, row.renamed);
            }
            if (!error) {
                move_cache_entry(cache, before, row.renamed);
                out.renamed.emplace_back(row.current, row.renamed);
                row.current = row.renamed;
                row.status = TagPlanStatus::AlreadyTagged;
            } else if (error == std::errc::file_exists) {
                row.status = TagPlanStatus::NameTaken;
                ++out.failed;
            } else {
                row.status = TagPlanStatus::CantRename;
                row.reason = tag_rename_failure_reason(error);
                ++out.failed;
            }
        }
        out.rows.push_back(std::move(row));
    }
    if (journal_written) {
        std::error_code ignored;
        fs::remove(*journal, ignored);
    }
    return out;
}

// ---- 3. The journal ----

std::error_code write_tag_journal(const fs::path& journal, std::span<const TagRunRow> plan) {
    return write_file_atomic(journal, journal_text(plan), Durability::durable);
}

std::vector<std::pair<fs::path, fs::path>> read_tag_journal(const fs::path& journal) {
    std::vector<std::pair<fs::path, fs::path>> done;
    std::ifstream in(journal, std::ios::binary);
    if (!in) return done;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t start = text.find('\n');
    if (start == std::string::npos) return done;
    std::vector<std::string> paths;
    std::size_t at = start + 1;
    while (at < text.size()) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string::npos) break;
        paths.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    for (std::size_t i = 0; i + 1 < paths.size(); i += 2) {
        const fs::path from = paths[i];
        const fs::path to = paths[i + 1];
        struct stat st {};
        if (::lstat(to.c_str(), &st) == 0 && nothing_at(from)) done.emplace_back(from, to);
    }
    return done;
}

}  // namespace kestrune
