// The file list: adding, selecting and looking up files and their analysis bookkeeping.
#include "model/library.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <ostream>
#include <system_error>
#include <utility>

#include "base/natural_order.hpp"

namespace kestrune {

namespace fs = std::filesystem;

// ---- 1. Rows and their states ----

FileState FileState::analysed(RowReading reading, const std::optional<FileStamp>& stamp) {
    FileState state(FileStateKind::Analysed);
    state.reading_ = std::move(reading);
    if (stamp) {
        state.has_stamp_ = true;
        state.stamp_ = ReadingStamp{stamp->size, stamp->modified};
    }
    return state;
}

FileState FileState::failed(FailureKind kind) {
    assert(kind != FailureKind::missing && kind != FailureKind::cancelled && "not a stored failure");
    FileState state(FileStateKind::Failed);
    state.failure_ = kind;
    return state;
}

std::optional<FailureKind> FileState::failure() const {
    if (kind_ != FileStateKind::Failed) return std::nullopt;
    return failure_;
}

// A block: its holders' count (8 bytes, of which an atomic u32 is used), then the path's length (a
// count under 255 takes one byte; a longer one follows a 255 in 8 bytes), the bytes and a zero.
constexpr unsigned char kLongCount = 255;
constexpr std::size_t kHoldersBytes = 8;

namespace {
std::atomic<std::uint32_t>& holders(char* block) {
    return *std::launder(reinterpret_cast<std::atomic<std::uint32_t>*>(block));
}
}  // namespace

char* RowPath::make_block(std::string_view text) {
    if (text.empty()) return nullptr;
    const std::size_t count = text.size();
    const std::size_t head = count < kLongCount ? 1 : 1 + sizeof(std::size_t);
    char* block = new char[kHoldersBytes + head + count + 1];
    new (block) std::atomic<std::uint32_t>(1);
    char* length = block + kHoldersBytes;
    if (count < kLongCount) {
        length[0] = static_cast<char>(count);
    } else {
        length[0] = static_cast<char>(kLongCount);
        std::memcpy(length + 1, &count, sizeof count);
    }
    std::memcpy(length + head, text.data(), count);
    length[head + count] = '\0';
    return block;
}

char* RowPath::share(char* block) noexcept {
    if (block != nullptr) holders(block).fetch_add(1, std::memory_order_relaxed);
    return block;
}

void RowPath::release(char* block) noexcept {
    if (block != nullptr && holders(block).fetch_sub(1, std::memory_order_acq_rel) == 1) delete[] block;
}

void RowPath::assign(std::string_view text) {
    // Made before the old block goes: the text may lie in it.
    char* block = make_block(text);
    release(block_);
    block_ = block;
}

std::string_view RowPath::native() const {
    if (block_ == nullptr) return {};
    const char* length = block_ + kHoldersBytes;
    const auto first = static_cast<unsigned char>(length[0]);
    if (first < kLongCount) return {length + 1, first};
    std::size_t count = 0;
    std::memcpy(&count, length + 1, sizeof count);
    return {length + 1 + sizeof count, count};
}

std::ostream& operator<<(std::ostream& out, const RowPath& path) { return out << path.fs(); }

std::optional<FileStamp> reading_file_stamp(const LibraryFile& row) {
    const std::optional<ReadingStamp> made_of = row.state.reading_stamp();
    if (!made_of || !row.state.is(FileStateKind::Analysed)) return std::nullopt;
    return FileStamp{row.path.string(), made_of->size, made_of->modified};
}

// ---- 2. The record ----

Library::Library(LibrarySetup setup)
    : job_sender(std::move(setup.job_sender)),
      results(std::move(setup.results)),
      result_sender(std::move(setup.result_sender)),
      cache_folder(std::move(setup.cache_folder)),
      waker(std::move(setup.waker)),
      tempo_low(setup.tempo_range.first),
      tempo_high(setup.tempo_range.second),
      worker_count(setup.worker_count) {}

// ---- 3. Rows ----

namespace {

bool ids_rise(const std::vector<LibraryFile>& rows, std::size_t from) {
    for (std::size_t i = std::max<std::size_t>(from, 1); i < rows.size(); ++i) {
        if (rows[i - 1].id >= rows[i].id) return false;
    }
    return true;
}

void index_rows(const Library& library) {
    Library::RowIndex& index = library.row_index;
    index.rising = ids_rise(library.rows, 0);
    if (index.rising) {
        std::unordered_map<std::uint64_t, std::size_t>().swap(index.at);
    } else {
        index.at.clear();
        // Room for the rows still to come of a list that arrives in parts (see `apply_listed_rows`).
        index.at.reserve(library.rows.capacity());
        for (std::size_t i = 0; i < library.rows.size(); ++i) index.at.try_emplace(library.rows[i].id, i);
    }
    index.rows = library.rows.size();
    index.moves = library.rows_moved;
    ++index.made;
}

// Where the rising ids hold the id. Each id is at least one above the one before, so the row with
// the id is no further along than the id's distance from the first: that is where it is when no
// row before it was removed, and the search is among the rows up to there otherwise.
std::optional<std::size_t> rising_position(const std::vector<LibraryFile>& rows, std::uint64_t id) {
    if (rows.empty() || id < rows.front().id) return std::nullopt;
    const std::uint64_t distance = id - rows.front().id;
    const std::size_t last = distance < rows.size() ? static_cast<std::size_t>(distance) : rows.size() - 1;
    if (rows[last].id == id) return last;
    const auto end = rows.begin() + static_cast<std::ptrdiff_t>(last);
    const auto found =
        std::lower_bound(rows.begin(), end, id, [](const LibraryFile& row, std::uint64_t want) { return row.id < want; });
    if (found == end || found->id != id) return std::nullopt;
    return static_cast<std::size_t>(found - rows.begin());
}

std::optional<std::size_t> row_position(const Library& library, std::uint64_t id) {
    const Library::RowIndex& index = library.row_index;
    const auto look = [&library, &index, id]() -> std::optional<std::size_t> {
        if (index.rising) return rising_position(library.rows, id);
        const auto found = index.at.find(id);
        if (found == index.at.end()) return std::nullopt;
        return found->second;
    };
    const bool current = index.rows == library.rows.size() && index.moves == library.rows_moved;
    if (current) {
        const std::optional<std::size_t> at = look();
        // A position that no longer holds the id means the rows changed unannounced.
        if (!at || (*at < library.rows.size() && library.rows[*at].id == id)) return at;
    }
    index_rows(library);
    return look();
}

using PathIndex = Library::PathIndex;
using PathSlot = PathIndex::Slot;

constexpr std::size_t kNotCovered = std::numeric_limits<std::size_t>::max();

std::uint32_t path_tag(const PathIndex& index, std::string_view path) {
    const std::uint64_t hash = index.hash != nullptr ? index.hash(path) : std::hash<std::string_view>{}(path);
    return static_cast<std::uint32_t>(hash >> 32) ^ static_cast<std::uint32_t>(hash);
}

// Where a tag's search starts: the top bits of its product with an odd constant, so that tags that
// differ anywhere spread over the table.
std::size_t home_slot(std::uint32_t tag, std::size_t size) {
    const int bits = std::countr_zero(size);
    return static_cast<std::size_t>((std::uint64_t{tag} * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

void place(std::vector<PathSlot>& slots, PathSlot slot) {
    const std::size_t mask = slots.size() - 1;
    std::size_t at = home_slot(slot.tag, slots.size());
    while (slots[at].at != 0) at = (at + 1) & mask;
    slots[at] = slot;
}

// The fewest slots, a power of two and at least 16, that hold `count` at most 7/8 full.
std::size_t slots_for(std::size_t count) {
    std::size_t size = 16;
    while (count > size / 8 * 7) size *= 2;
    return size;
}

// A row's position is kept in 32 bits: a list of 2^32 rows would take a terabyte.
void index_path(PathIndex& index, std::string_view path, std::size_t position) {
    if (slots_for(index.used + 1) > index.slots.size()) {
        // Placed again by their tags alone: no row's path is read.
        std::vector<PathSlot> old = std::exchange(index.slots, std::vector<PathSlot>(slots_for(index.used + 1)));
        for (const PathSlot& slot : old) {
            if (slot.at != 0) place(index.slots, slot);
        }
    }
    place(index.slots, {path_tag(index, path), static_cast<std::uint32_t>(position + 1)});
    ++index.used;
}

bool path_index_current(const Library& library) {
    const PathIndex& index = library.path_index;
    return index.rows == library.rows.size() && index.moves == library.rows_moved &&
           index.paths == library.paths_version;
}

void index_paths_anew(const Library& library) {
    PathIndex& index = library.path_index;
    // Made to the list's length: after many rows were removed, the room they took goes back.
    std::vector<PathSlot>(slots_for(library.rows.size())).swap(index.slots);
    for (std::size_t i = 0; i < library.rows.size(); ++i) {
        place(index.slots, {path_tag(index, library.rows[i].path.native()), static_cast<std::uint32_t>(i + 1)});
    }
    index.used = library.rows.size();
    index.stale = 0;
    index.rows = library.rows.size();
    index.moves = library.rows_moved;
    index.paths = library.paths_version;
    ++index.made;
}

// Rows appended since are taken alone; anything else makes the index anew.
void bring_path_index_up_to_date(const Library& library) {
    PathIndex& index = library.path_index;
    if (index.moves != library.rows_moved || index.paths != library.paths_version ||
        index.rows > library.rows.size()) {
        index_paths_anew(library);
        return;
    }
    for (std::size_t i = index.rows; i < library.rows.size(); ++i) index_path(index, library.rows[i].path.native(), i);
    index.rows = library.rows.size();
}

}  // namespace

void note_row_erased(Library& library, std::size_t position) {
    PathIndex& index = library.path_index;
    // Called once the row is gone: the index covered one row more.
    const bool current = index.rows == library.rows.size() + 1 && index.moves == library.rows_moved &&
                         index.paths == library.paths_version && position <= library.rows.size();
    note_rows_moved(library);
    if (!current) return;
    // The rows after it moved up by one; the erased row's slots are stale.
    for (PathSlot& slot : index.slots) {
        if (slot.at == 0) continue;
        if (slot.at - 1 == position) ++index.stale;
        else if (slot.at - 1 > position) --slot.at;
    }
    index.rows = library.rows.size();
    index.moves = library.rows_moved;
    if (index.stale > index.used / 2) index.rows = kNotCovered;
}

void note_path_changed(Library& library, const LibraryFile& row) {
    const bool current = path_index_current(library);
    ++library.paths_version;
    PathIndex& index = library.path_index;
    if (!current || &row < library.rows.data() || &row >= library.rows.data() + library.rows.size()) return;
    // The slot of the old path stays, stale, until the index is made anew.
    index_path(index, row.path.native(), static_cast<std::size_t>(&row - library.rows.data()));
    ++index.stale;
    index.paths = library.paths_version;
    if (index.stale > index.used / 2) index.rows = kNotCovered;
}

void note_path_replaced(Library& library, const LibraryFile& row, RowPath before) {
    // Enough for the relinks of a session; a relink of more rows than this is counted anew whole,
    // which costs no more than the changes taken one by one.
    constexpr std::size_t kMostPathChanges = 4096;
    std::vector<Library::PathChange>& changes = library.path_changes;
    if (library.path_changes_from + changes.size() != library.paths_version ||
        changes.size() >= kMostPathChanges) {
        changes.clear();
        library.path_changes_from = library.paths_version;
    }
    changes.push_back({row.id, std::move(before)});
    note_path_changed(library, row);
}

std::optional<std::uint64_t> listed_path_holder(const Library& library, std::string_view path_key) {
    bring_path_index_up_to_date(library);
    const PathIndex& index = library.path_index;
    if (index.used == 0) return std::nullopt;
    const std::uint32_t tag = path_tag(index, path_key);
    const std::size_t mask = index.slots.size() - 1;
    // Every slot of the run is looked at: of two rows with the path, the later one answers.
    std::optional<std::size_t> last;
    for (std::size_t at = home_slot(tag, index.slots.size()); index.slots[at].at != 0; at = (at + 1) & mask) {
        const PathSlot& slot = index.slots[at];
        if (slot.tag != tag) continue;
        const std::size_t position = slot.at - 1;
        if (position >= library.rows.size() || (last && position <= *last)) continue;
        if (library.rows[position].path.native() == path_key) last = position;
    }
    if (!last) return std::nullopt;
    return library.rows[*last].id;
}

LibraryFile* find_row(Library& library, std::uint64_t id) {
    const std::optional<std::size_t> at = row_position(library, id);
    return at ? &library.rows[*at] : nullptr;
}

const LibraryFile* find_row(const Library& library, std::uint64_t id) {
    const std::optional<std::size_t> at = row_position(library, id);
    return at ? &library.rows[*at] : nullptr;
}

bool any_row_analysed(const Library& library) {
    auto& memo = library.analysed_memo;
    if (memo.witness != 0) {
        const LibraryFile* row = find_row(library, memo.witness);
        if (row != nullptr && row->state.is(FileStateKind::Analysed)) return true;
        memo.witness = 0;
    } else if (memo.rows_version == library.rows_version && memo.rows == library.rows.size() &&
               memo.moves == library.rows_moved) {
        return false;
    }
    ++memo.walks;
    const auto found = std::find_if(library.rows.begin(), library.rows.end(), [](const LibraryFile& row) {
        return row.state.is(FileStateKind::Analysed);
    });
    if (found != library.rows.end()) {
        memo.witness = found->id;
        return true;
    }
    memo.rows_version = library.rows_version;
    memo.rows = library.rows.size();
    memo.moves = library.rows_moved;
    return false;
}

bool take_recorded_fields(LibraryFile& row, TempoFactor tempo_factor, WrittenTag tag, const FileToken& bookmark) {
    bool took = false;
    if (!row.tempo_factor.is_chosen() && row.tempo_factor == 1.0 && tempo_factor != 1.0) {
        row.tempo_factor = tempo_factor;
        took = true;
    }
    if (!row.tag && tag) {
        row.tag = tag;
        took = true;
    }
    if (!row.bookmark && bookmark) {
        row.bookmark = bookmark;
        took = true;
    }
    return took;
}

std::uint64_t append_row(Library& library, fs::path path, FileState state, std::uint64_t size,
                         std::optional<std::string> bookmark) {
    const std::uint64_t id = library.next_file_id++;
    library.rows.push_back(LibraryFile{
        .state = std::move(state),
        .tempo_factor = 1.0,
        .tag = {},
        .id = id,
        .size = size,
        .batch = kNeverQueued,
        .path = std::move(path),
        .bookmark = std::move(bookmark),
    });
    // So does the path index.
    PathIndex& paths = library.path_index;
    if (paths.rows + 1 == library.rows.size() && paths.moves == library.rows_moved &&
        paths.paths == library.paths_version) {
        index_path(paths, library.rows.back().path.native(), library.rows.size() - 1);
        paths.rows = library.rows.size();
    }
    // An index that covered every row before covers the new one too.
    Library::RowIndex& index = library.row_index;
    if (index.rows + 1 == library.rows.size() && index.moves == library.rows_moved) {
        if (index.rising && !ids_rise(library.rows, library.rows.size() - 1)) {
            index.rows = std::numeric_limits<std::size_t>::max();  // made again when next asked
            return id;
        }
        if (!index.rising) index.at.try_emplace(id, library.rows.size() - 1);
        index.rows = library.rows.size();
    } else {
        index.rows = std::numeric_limits<std::size_t>::max();  // made again when next asked
    }
    return id;
}

void note_rows_inserted(Library& library, std::size_t first, std::size_t count) {
    // The path index takes rows that went in at the end; rows inserted before others move those,
    // and it is made anew at its next use.
    PathIndex& paths = library.path_index;
    if (paths.rows + count == library.rows.size() && first == paths.rows && paths.moves == library.rows_moved &&
        paths.paths == library.paths_version) {
        for (std::size_t i = first; i < library.rows.size(); ++i) index_path(paths, library.rows[i].path.native(), i);
        paths.rows = library.rows.size();
    } else {
        paths.rows = kNotCovered;
    }
    Library::RowIndex& index = library.row_index;
    if (index.rows + count != library.rows.size() || index.moves != library.rows_moved) {
        index.rows = std::numeric_limits<std::size_t>::max();  // made again when next asked
        return;
    }
    if (index.rising) {
        // Still rising where the rows went in and after them: nothing else to do.
        if (!ids_rise(library.rows, first)) index.rows = std::numeric_limits<std::size_t>::max();
        else index.rows = library.rows.size();
        return;
    }
    for (std::size_t i = first; i < library.rows.size(); ++i) index.at.insert_or_assign(library.rows[i].id, i);
    index.rows = library.rows.size();
}

// ---- 4. Selection ----

void select_only(Library& library, std::uint64_t id) {
    ++library.selection_choices;
    library.selection.clear();
    library.selection.insert(id);
    library.anchor = id;
    library.current = id;
    library.dirty = true;
}

void toggle_file_selection(Library& library, std::uint64_t id) {
    ++library.selection_choices;
    if (library.selection.erase(id) == 0) library.selection.insert(id);
    library.anchor = id;
    library.current = id;
    library.dirty = true;
}

void select_range(Library& library, std::uint64_t id, const std::vector<std::uint64_t>& visible_ids) {
    const auto begin = visible_ids.begin();
    const auto end = visible_ids.end();
    const auto anchor_at = library.anchor ? std::find(begin, end, *library.anchor) : end;
    const std::uint64_t pivot = anchor_at != end ? *library.anchor : id;
    const auto i = std::find(begin, end, pivot);
    const auto j = std::find(begin, end, id);
    if (i == end || j == end) {
        select_only(library, id);
        return;
    }
    ++library.selection_choices;
    library.selection.clear();
    library.selection.insert(std::min(i, j), std::max(i, j) + 1);
    library.current = id;
    library.dirty = true;
}

void set_selection(Library& library, const std::vector<std::uint64_t>& ids) {
    ++library.selection_choices;
    library.selection = IdSet(ids.begin(), ids.end());
    library.dirty = true;
}

std::vector<std::uint64_t> selected_ids_in_order(const Library& library) {
    std::vector<std::uint64_t> ids;
    if (library.selection.empty()) return ids;
    for (const auto& row : library.rows) {
        if (library.selection.contains(row.id)) ids.push_back(row.id);
    }
    return ids;
}

const LibraryFile* single_selected_file(const Library& library) {
    if (library.selection.size() != 1) return nullptr;
    return find_row(library, *library.selection.begin());
}

// ---- 5. Opening a file and following the selection ----

OpenFileOutcome open_file(Library& library, std::uint64_t id, bool show) {
    if (show) {
        select_only(library, id);
        return ShowOneFileView{};
    }
    const LibraryFile* row = find_row(library, id);
    if (row == nullptr) return std::monostate{};
    switch (row->state.kind()) {
        case FileStateKind::Missing:
            return LocateMissingFile{file_name_text(row->path), nearest_existing_folder(row->path), id};
        case FileStateKind::Analysed: return TogglePlayback{id};
        case FileStateKind::Queued:
        case FileStateKind::Analysing:
        case FileStateKind::Failed: break;
    }
    return std::monostate{};
}

SelectionFollowUp sync_player_to_selection(Library& library, const PlayerFacts& player) {
    SelectionFollowUp follow_up;
    if (library.dirty) {
        library.dirty = false;
        follow_up.arm_save = true;
    }
    if (!player.playing || library.selection.size() != 1) return follow_up;
    const std::uint64_t id = *library.selection.begin();
    const LibraryFile* row = find_row(library, id);
    if (row == nullptr || player.current_track == id) return follow_up;
    if (row->state.is(FileStateKind::Analysed)) {
        follow_up.player = TogglePlayback{id};
    } else {
        follow_up.player = StopPlayback{};
    }
    return follow_up;
}

std::string file_name_text(const fs::path& path) {
    const std::string& bytes = path.native();
    std::string_view view(bytes);
    // A trailing separator does not end the name: "/music/song.wav/" names song.wav.
    while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
    const std::size_t slash = view.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? view : view.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    return utf8_lossy(name);
}

std::string path_compare_key(const fs::path& path) { return path.native(); }

fs::path nearest_existing_folder(const fs::path& path) {
    fs::path child = path;
    // "/music/album/" stands for /music/album, whose first ancestor is /music.
    if (!child.has_filename() && child.has_relative_path()) child = child.parent_path();
    while (true) {
        fs::path parent = child.parent_path();
        if (parent.empty() || parent == child) return {};
        std::error_code ec;
        if (fs::is_directory(parent, ec)) return parent;
        child = std::move(parent);
    }
}

}  // namespace kestrune
