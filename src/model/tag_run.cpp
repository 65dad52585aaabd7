// Planning and carrying out the renames of Tag Filenames, off the UI thread.
#include "model/tag_run.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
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
    WrittenTag tag;                   // what the proposal writes
    bool found = false;
    bool link = false;
    std::optional<FileId> file;  // the file itself, a link followed
};

}  // namespace

// ---- 1. Planning ----

std::vector<TagPlanRow> plan_tag_renames(std::span<const TagTarget> targets, const TagOptions& options,
                                         const std::function<void(std::size_t)>& done) {
    // Each target is looked at twice (its name and its file, then its place in the plan): half its
    // worth each time.
    const auto tell = [&done, n = targets.size()](std::size_t pass, std::size_t i) {
        if (done && i % 1024 == 0) done((pass * n + i) / 2);
    };
    std::vector<Looked> looked(targets.size());
    std::set<FileId> linked;  // files that a listed link points at
    ExportRecord record;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        tell(0, i);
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
        std::optional<TaggedName> tagged =
            tag_file_name_recorded(targets[i].path, record, options, targets[i].written);
        if (!tagged) continue;
        l.name = std::move(tagged->name);
        if (fs::path(*l.name) == targets[i].path.filename()) continue;
        // Only what the run itself writes into the name is recorded: text the name already held
        // where the run writes is the user's, and a later run must leave it.
        l.tag = tagged->written;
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
    // The longest name, asked of each folder once: a list's files share few folders.
    std::unordered_map<std::string, std::size_t> limits;
    const auto limit_in = [&limits](const fs::path& folder) {
        const auto [at, fresh] = limits.try_emplace(folder.native(), 0);
        if (fresh) at->second = name_limit(folder);
        return at->second;
    };
    for (std::size_t i = 0; i < targets.size(); ++i) {
        tell(1, i);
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
        } else if (l.name->size() > limit_in(path.parent_path())) {
            cant(kTagTooLongReason);
        } else if (taken.count(renamed.native()) != 0 || !nothing_at(renamed)) {
            plan.push_back({path, renamed, TagPlanStatus::NameTaken});
        } else {
            taken.insert(renamed.native());
            plan.push_back({path, renamed, TagPlanStatus::Rename, {}, l.tag});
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

namespace {

// The run journal is written by a run's thread and by the look at the journals (the renames it takes
// from one): one at a time, so that neither writes over what the other has just put in.
std::mutex& run_journal_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

TagRunOutcome run_tag_plan(std::vector<TagRunRow> plan, const TagCache& cache,
                           const std::optional<fs::path>& journal) {
    TagRunOutcome out;
    // Best effort: a data folder that takes no journal does not stop the renames. A journal still
    // there holds renames whose rows the saved list may not record yet (an earlier run's, whose save
    // is not on disk): those done stay in it.
    bool journal_written = false;
    std::vector<RenameEntry> earlier;
    if (journal) {
        const std::lock_guard hold(run_journal_lock());
        earlier = done_tag_renames(*journal);
        journal_written = !write_tag_journal(*journal, plan, earlier);
    }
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
                // What an undo will look for under the new name: the file as it was renamed.
                out.renamed.push_back({row.current, row.renamed,
                                       renamed_file_id(row.renamed).value_or(RenamedFileId{}), row.tag});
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
    // The journal stays until the saved list records the renamed rows: the window lets it go. Of a
    // run that could not do every rename, it keeps those done, so that the next start tells a run
    // that ended from one cut short.
    if (journal_written && out.failed > 0) {
        const std::lock_guard hold(run_journal_lock());
        earlier.insert(earlier.end(), out.renamed.begin(), out.renamed.end());
        std::error_code ignored;
        if (earlier.empty())
            fs::remove(*journal, ignored);
        else
            (void)write_tag_journal(*journal, TagRenameWay::run, earlier);
    }
    return out;
}

TagRunOutcome run_tag_plan(const std::shared_ptr<const TagPlan>& plan, const TagCache& cache,
                           const std::optional<fs::path>& journal) {
    if (!plan) return {};
    const std::vector<TagPlanRow>& rows = plan->rows;
    const bool stamped = plan->made_of.size() == rows.size();
    std::vector<TagRunRow> picked;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Only the rows to rename are renamed: the others stay as the plan has them.
        if (rows[i].status != TagPlanStatus::Rename) continue;
        picked.push_back({rows[i], stamped ? plan->made_of[i] : std::nullopt});
    }
    TagRunOutcome out = run_tag_plan(std::move(picked), cache, journal);
    out.row_paths.reserve(out.renamed.size());
    for (const RenameEntry& e : out.renamed) out.row_paths.emplace_back(e.after);
    if (out.failed > 0) {
        // The whole plan as it now stands: each `Rename` row, in order, as the run left it.
        TagPlan after{rows, plan->made_of};
        std::size_t next = 0;
        for (TagPlanRow& row : after.rows) {
            if (row.status != TagPlanStatus::Rename || next >= out.rows.size()) continue;
            row = std::move(out.rows[next++]);
        }
        out.plan_after = std::make_shared<const TagPlan>(std::move(after));
    }
    out.rows.clear();
    return out;
}

// ---- 3. The journal ----

namespace {

// Version 3 adds each file's birth and generation and the tags the names hold; a journal of
// version 2, from an earlier build, is read as it was written.
constexpr const char* kJournalHeader = "kestrune tag renames 3\n";
constexpr const char* kJournalHeaderV2 = "kestrune tag renames 2\n";
// A journal of 200,000 renames with long paths stays well under this.
constexpr std::size_t kMaxJournalBytes = std::size_t{128} << 20;

const char* way_name(TagRenameWay way) {
    switch (way) {
        case TagRenameWay::undo: return "undo";
        case TagRenameWay::redo: return "redo";
        default: return "run";
    }
}

// A tag as the journal keeps it: "a" (after the title) or "b" (before it), where known "+" (an
// extension followed the title) or "-" (none), and its words; empty for none.
void add_tag(std::string& text, const WrittenTag& tag) {
    if (tag) {
        text += tag.place() == TagPlace::before ? 'b' : 'a';
        if (const std::optional<bool> extension = tag.extension_after()) text += *extension ? '+' : '-';
        text += tag.words();
    }
    text += '\0';
}

void add_entry(std::string& text, const RenameEntry& r) {
    text += r.before.native();
    text += '\0';
    text += r.after.native();
    text += '\0';
    text += std::to_string(static_cast<unsigned long long>(r.file.device)) + ' ' +
            std::to_string(static_cast<unsigned long long>(r.file.inode)) + ' ' +
            std::to_string(r.file.size) + ' ' + std::to_string(r.file.modified_ns) + ' ' +
            (r.file.born_ns ? std::to_string(*r.file.born_ns) : std::string("-")) + ' ' +
            (r.file.generation ? std::to_string(*r.file.generation) : std::string("-"));
    text += '\0';
    add_tag(text, r.tag);
    add_tag(text, r.tag_before);
}

// A tag field as `add_tag` wrote it; none for one that says no tag a run writes.
WrittenTag parse_tag(std::string_view text) {
    if (text.empty()) return {};
    const char place = text.front();
    if (place != 'a' && place != 'b') return {};
    text.remove_prefix(1);
    std::optional<bool> extension;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        extension = text.front() == '+';
        text.remove_prefix(1);
    }
    const WrittenTag tag = WrittenTag::of(text, place == 'b' ? TagPlace::before : TagPlace::after);
    return extension ? tag.with_extension_after(*extension) : tag;
}

// An entry fit to act on: two names of one folder, each a plain file name, that differ.
bool fit_entry(const RenameEntry& r) {
    const auto plain = [](const fs::path& p) {
        const fs::path name = p.filename();
        return p.is_absolute() && !name.empty() && name != "." && name != "..";
    };
    return plain(r.before) && plain(r.after) && r.before != r.after &&
           r.before.parent_path() == r.after.parent_path() &&
           r.before.parent_path().lexically_normal() == r.before.parent_path();
}

template <class N>
bool parse_number(std::string_view& text, N& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc{} || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

// A number that may be unknown ("-"), followed by a space unless it ends the text.
template <class N>
bool parse_maybe(std::string_view& text, std::optional<N>& out, bool last) {
    // A lone "-" is unknown; a birth before 1970 is a negative number.
    if (!text.empty() && text.front() == '-' && (text.size() == 1 || text[1] == ' ')) {
        text.remove_prefix(1);
    } else {
        N n{};
        if (!parse_number(text, n)) return false;
        out = n;
    }
    if (last) return text.empty();
    if (text.empty() || text.front() != ' ') return false;
    text.remove_prefix(1);
    return true;
}

std::optional<RenamedFileId> parse_identity(std::string_view text, bool with_birth) {
    RenamedFileId id;
    unsigned long long device = 0, inode = 0;
    if (!parse_number(text, device) || text.empty() || text.front() != ' ') return std::nullopt;
    text.remove_prefix(1);
    if (!parse_number(text, inode) || text.empty() || text.front() != ' ') return std::nullopt;
    text.remove_prefix(1);
    if (!parse_number(text, id.size) || text.empty() || text.front() != ' ') return std::nullopt;
    text.remove_prefix(1);
    if (!parse_number(text, id.modified_ns)) return std::nullopt;
    if (with_birth) {
        if (text.empty() || text.front() != ' ') return std::nullopt;
        text.remove_prefix(1);
        if (!parse_maybe(text, id.born_ns, false) || !parse_maybe(text, id.generation, true))
            return std::nullopt;
    } else if (!text.empty()) {
        return std::nullopt;
    }
    id.device = static_cast<dev_t>(device);
    id.inode = static_cast<ino_t>(inode);
    return id;
}

std::optional<TagJournal> parse_journal(std::string_view text) {
    const std::string_view header = kJournalHeader, header_v2 = kJournalHeaderV2;
    const bool v3 = text.substr(0, header.size()) == header;
    if (!v3 && text.substr(0, header_v2.size()) != header_v2) return std::nullopt;
    text.remove_prefix(header.size());
    const std::size_t line = text.find('\n');
    if (line == std::string_view::npos) return std::nullopt;
    TagJournal journal;
    const std::string_view way = text.substr(0, line);
    if (way == "run")
        journal.way = TagRenameWay::run;
    else if (way == "undo")
        journal.way = TagRenameWay::undo;
    else if (way == "redo")
        journal.way = TagRenameWay::redo;
    else
        return std::nullopt;
    text.remove_prefix(line + 1);
    const auto field = [&text](std::string_view& out) {
        const std::size_t end = text.find('\0');
        if (end == std::string_view::npos) return false;
        out = text.substr(0, end);
        text.remove_prefix(end + 1);
        return true;
    };
    while (!text.empty()) {
        std::string_view before, after, file, tag, tag_before;
        if (!field(before) || !field(after) || !field(file)) return std::nullopt;
        if (v3 && (!field(tag) || !field(tag_before))) return std::nullopt;
        const std::optional<RenamedFileId> id = parse_identity(file, v3);
        if (!id) return std::nullopt;
        RenameEntry r{fs::path(before), fs::path(after), *id, parse_tag(tag), parse_tag(tag_before)};
        if (fit_entry(r))
            journal.renames.push_back(std::move(r));
        else
            ++journal.unfit;
    }
    return journal;
}

}  // namespace

namespace {

// The generation number of a regular file's inode, where its file system keeps one. Opened without
// waiting and never through a link; nothing is read.
std::optional<std::uint32_t> inode_generation(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    long generation = 0;  // the kernel writes an int or a long, by file system
    const bool got = ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0;
    ::close(fd);
    if (!got) return std::nullopt;
    return static_cast<std::uint32_t>(generation);
}

}  // namespace

std::optional<RenamedFileId> renamed_file_id(const fs::path& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
        RenamedFileId id{::makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino),
                         sx.stx_size,
                         static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1'000'000'000 + sx.stx_mtime.tv_nsec};
        if ((sx.stx_mask & STATX_BTIME) != 0)
            id.born_ns =
                static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
        else if (S_ISREG(sx.stx_mode))
            id.generation = inode_generation(path);
        return id;
    }
    if (errno != ENOSYS) return std::nullopt;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return RenamedFileId{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::error_code write_tag_journal(const fs::path& journal, std::span<const TagRunRow> plan,
                                  std::span<const RenameEntry> earlier) {
    std::string text = kJournalHeader;
    text += "run\n";
    for (const RenameEntry& r : earlier) add_entry(text, r);
    for (const TagRunRow& r : plan) {
        if (r.row.status != TagPlanStatus::Rename) continue;
        // The file as it is now: it keeps its identity through the rename. The tag its new name
        // holds goes along; what its row recorded before, the recovery takes from the row.
        add_entry(text, {r.row.current, r.row.renamed, renamed_file_id(r.row.current).value_or(RenamedFileId{}),
                         r.row.tag});
    }
    return write_file_atomic(journal, text, Durability::durable);
}

std::error_code write_tag_journal(const fs::path& journal, TagRenameWay way,
                                  std::span<const RenameEntry> renames) {
    std::string text = kJournalHeader;
    text += way_name(way);
    text += '\n';
    for (const RenameEntry& r : renames) add_entry(text, r);
    return write_file_atomic(journal, text, Durability::durable);
}

TagJournalRead read_tag_journal(const fs::path& journal) {
    TagJournalRead out;
    // Never through a link, and a FIFO opens at once: nothing here waits for a writer.
    const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return out;
        out.kind = TagJournalRead::Kind::broken;
        out.problem =
            error == ELOOP ? "It is a link" : std::error_code(error, std::generic_category()).message();
        return out;
    }
    out.kind = TagJournalRead::Kind::broken;
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) != 0) {
        out.problem = std::error_code(errno, std::generic_category()).message();
    } else if (!S_ISREG(st.st_mode)) {
        out.problem = "It is not a regular file";
    } else if (static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes) {
        out.problem = "It is larger than 128 MiB";
    } else {
        // One byte more than its size, so that a journal that grew meanwhile is noticed.
        bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t have = 0;
        while (have < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                out.problem = std::error_code(errno, std::generic_category()).message();
                break;
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        if (out.problem.empty() && have > static_cast<std::size_t>(st.st_size))
            out.problem = "It changed while it was read";
        bytes.resize(have);
    }
    ::close(fd);
    if (!out.problem.empty()) return out;
    std::optional<TagJournal> parsed = parse_journal(bytes);
    if (!parsed) {
        out.problem = "It is not a renaming journal this version of Kestrune wrote";
        return out;
    }
    out.kind = TagJournalRead::Kind::read;
    out.journal = std::move(*parsed);
    return out;
}

bool file_system_keeps_identities(std::uint64_t fs_type) {
    constexpr std::uint64_t kMsdos = 0x4d44;      // FAT12, FAT16, FAT32 (msdos and vfat)
    constexpr std::uint64_t kExfat = 0x2011BAB0;  // exFAT, the kernel's own driver
    return fs_type != kMsdos && fs_type != kExfat;
}

bool folder_keeps_identities(const fs::path& folder) {
    struct statfs st {};
    if (::statfs(folder.empty() ? "." : folder.c_str(), &st) != 0) return true;
    return file_system_keeps_identities(static_cast<std::uint64_t>(st.f_type));
}

namespace {

// Whether two looks at an inode agree on its birth, as far as both tell it.
bool same_birth(const RenamedFileId& a, const RenamedFileId& b) {
    if (a.born_ns && b.born_ns && *a.born_ns != *b.born_ns) return false;
    return !(a.generation && b.generation && *a.generation != *b.generation);
}

}  // namespace

SameFile same_renamed_file(const RenamedFileId& renamed, const RenamedFileId& found,
                           const fs::path& in_folder, IdentityProbe probe) {
    if (found.inode == renamed.inode && same_birth(renamed, found)) return SameFile::yes;
    // The same number born anew is another file, wherever numbers are kept.
    if (probe(in_folder)) return SameFile::no;
    return found.size == renamed.size && found.modified_ns == renamed.modified_ns ? SameFile::yes
                                                                                  : SameFile::unknown;
}

namespace {

// Whether the very file is under the name.
bool holds_the_file(const fs::path& path, const RenamedFileId& file, IdentityProbe probe) {
    const std::optional<RenamedFileId> found = renamed_file_id(path);
    return found && same_renamed_file(file, *found, path.parent_path(), probe) == SameFile::yes;
}

}  // namespace

TagRenameState tag_rename_state(const RenameEntry& rename, IdentityProbe probe) {
    if (holds_the_file(rename.after, rename.file, probe) && nothing_at(rename.before))
        return TagRenameState::after;
    if (nothing_at(rename.after) && holds_the_file(rename.before, rename.file, probe))
        return TagRenameState::before;
    return TagRenameState::other;
}

void join_renames_on(std::vector<RenameEntry>& renames, std::vector<TagRenameState>& states) {
    // From the last entry back: each entry done so far, by the name it took its file from; the
    // nearest later one wins, as a file comes back to a name only through an undo.
    std::unordered_map<std::string, std::size_t> done_from;
    std::vector<bool> joined(renames.size(), false);
    for (std::size_t k = renames.size(); k-- > 0;) {
        const RenameEntry& r = renames[k];
        if (states[k] == TagRenameState::other) {
            const auto on = done_from.find(r.after.native());
            // The later entry looked at its file under this entry's new name.
            if (on != done_from.end() && renames[on->second].file.inode == r.file.inode &&
                same_birth(renames[on->second].file, r.file)) {
                const std::size_t later = on->second;
                done_from.erase(on);
                joined[k] = true;
                RenameEntry& whole = renames[later];
                whole.before = r.before;
                whole.tag_before = r.tag_before;
                // Renamed back to its first name: nothing of it is left renamed.
                if (whole.before == whole.after) {
                    joined[later] = true;
                    continue;
                }
                done_from[whole.before.native()] = later;
                continue;
            }
        }
        if (states[k] == TagRenameState::after) done_from[r.before.native()] = k;
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < renames.size(); ++k) {
        if (joined[k]) continue;
        if (kept != k) {
            renames[kept] = std::move(renames[k]);
            states[kept] = states[k];
        }
        ++kept;
    }
    renames.resize(kept);
    states.resize(kept);
}

std::vector<RenameEntry> done_tag_renames(const fs::path& journal, IdentityProbe probe) {
    TagJournalRead read = read_tag_journal(journal);
    if (read.kind != TagJournalRead::Kind::read || read.journal.way != TagRenameWay::run) return {};
    std::vector<RenameEntry>& renames = read.journal.renames;
    std::vector<TagRenameState> states;
    states.reserve(renames.size());
    for (const RenameEntry& r : renames) states.push_back(tag_rename_state(r, probe));
    join_renames_on(renames, states);
    std::vector<RenameEntry> done;
    for (std::size_t k = 0; k < renames.size(); ++k) {
        struct stat st {};
        // Undone, never done, or its file gone: let go. A folder not there now cannot tell.
        if (states[k] == TagRenameState::after || ::stat(renames[k].before.parent_path().c_str(), &st) != 0)
            done.push_back(std::move(renames[k]));
    }
    return done;
}

std::error_code keep_in_run_journal(const fs::path& journal, std::span<const RenameEntry> renames) {
    const std::lock_guard hold(run_journal_lock());
    // What is there is kept whole: a run under way still has renames to do by it.
    const TagJournalRead there = read_tag_journal(journal);
    if (there.kind == TagJournalRead::Kind::broken) return std::make_error_code(std::errc::invalid_argument);
    if (there.kind == TagJournalRead::Kind::read && there.journal.way != TagRenameWay::run)
        return std::make_error_code(std::errc::invalid_argument);
    std::vector<RenameEntry> joined(renames.begin(), renames.end());
    joined.insert(joined.end(), there.journal.renames.begin(), there.journal.renames.end());
    return write_tag_journal(journal, TagRenameWay::run, joined);
}

// ---- 4. Undo and redo of a run ----

namespace {

enum class Moved : std::uint8_t { moved, already, changed, unkept, taken, failed, away };

// Whether a name cannot be looked at for another reason than that nothing is there: its folder is
// not there now (a share whose server stopped answering, its FUSE process gone, a stale handle).
bool cannot_look(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno != ENOENT;
}

// The folder of a name is not there now: not found (a stick not plugged in), or not answering.
bool folder_not_there(const fs::path& path) {
    struct stat st {};
    return ::stat(path.parent_path().c_str(), &st) != 0;
}

bool same_inode(const RenamedFileId& a, const RenamedFileId& b) {
    return a.device == b.device && a.inode == b.inode && same_birth(a, b);
}

// Moves the very file from one name to the other, within one folder, never over anything.
Moved move_the_file(const fs::path& from, const fs::path& to, const RenamedFileId& file,
                    IdentityProbe probe) {
    const std::optional<RenamedFileId> at_from = renamed_file_id(from);
    if (!at_from && cannot_look(from)) return Moved::away;
    // Gone from this name: passed over when it is already where it goes.
    if (!at_from) return holds_the_file(to, file, probe) ? Moved::already : Moved::changed;
    switch (same_renamed_file(file, *at_from, from.parent_path(), probe)) {
        case SameFile::yes: break;
        case SameFile::no: return Moved::changed;
        case SameFile::unknown: return Moved::unkept;
    }
    if (!nothing_at(to)) return Moved::taken;
    // Once more right before the move, so another file put there meanwhile is not moved. From here
    // on the file is the one just found, on the device it is on now.
    const std::optional<RenamedFileId> again = renamed_file_id(from);
    if (!again || !same_inode(*again, *at_from)) return Moved::changed;
    if (const std::error_code error = rename_no_replace(from, to))
        return error == std::errc::file_exists ? Moved::taken : Moved::failed;
    const std::optional<RenamedFileId> moved = renamed_file_id(to);
    if (moved && same_inode(*moved, *at_from)) return Moved::moved;
    // Another file took the name between the look and the move: it goes back where it was.
    (void)rename_no_replace(to, from);
    return Moved::changed;
}

}  // namespace

TagRenamesBack move_tag_renames(std::span<const RenameEntry> renames, TagRenameWay way, const TagCache& cache,
                                const std::optional<fs::path>& journal, IdentityProbe probe) {
    TagRenamesBack out;
    out.way = way;
    out.entries = renames.size();
    const bool journal_written = journal && !write_tag_journal(*journal, way, renames);
    const bool undo = way == TagRenameWay::undo;
    fs::path folder_there;
    for (std::size_t k = 0; k < renames.size(); ++k) {
        const RenameEntry& r = renames[undo ? renames.size() - 1 - k : k];
        const fs::path& from = undo ? r.after : r.before;
        const fs::path& to = undo ? r.before : r.after;
        if (!fit_entry(r)) {
            ++out.changed;
            continue;
        }
        // A run's files share few folders: each is asked once while it answers.
        if (from.parent_path() != folder_there) {
            if (folder_not_there(from)) {
                ++out.away;
                continue;
            }
            folder_there = from.parent_path();
        }
        const std::optional<FileStamp> stamp = file_stamp(from);
        switch (move_the_file(from, to, r.file, probe)) {
            case Moved::moved:
                move_cache_entry(cache, stamp, to);
                out.moved.emplace_back(from, to);
                out.tags.push_back(undo ? r.tag_before : r.tag);
                break;
            case Moved::already: break;
            case Moved::changed: ++out.changed; break;
            case Moved::unkept: ++out.unkept; break;
            case Moved::taken: ++out.taken; break;
            case Moved::failed: ++out.failed; break;
            case Moved::away: ++out.away; break;
        }
    }
    if (journal_written) {
        std::error_code ignored;
        fs::remove(*journal, ignored);
    }
    return out;
}

}  // namespace kestrune
