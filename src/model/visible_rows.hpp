#pragma once
// The rows the two lists show: the sidebar list beside the one-file view and the table of the whole
// list. Both keep the rows that match the search text; the table also sorts them by one of its
// columns. A memo per list keeps the ordinary frame to a comparison of the inputs; the row that a
// keyboard command or a new selection names is scrolled into view in that list's order.
//
// Sections:
//   1. Columns, sort order and view mode
//   2. Texts derived from a row
//   3. Search
//   4. Sort keys
//   5. Visible order with its memo
//   6. Scrolling a row into view
//
// The application state owns the inputs (the search field's text, the Library, the table sort, the
// view mode, the memo cells, the scroll states); the functions here take them as parameters, so the
// application state's own wrappers pass its fields. UI thread only.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/library.hpp"
#include "engine/records.hpp"

namespace kestrune {

// ---- 1. Columns, sort order and view mode ----

// The table's columns, each also a sort column.
enum class TableColumn : std::uint8_t {
    DateAdded = 0,
    Name = 1,
    Camelot = 2,
    Key = 3,
    Bpm = 4,
    Loudness = 5,
    Range = 6,
    TruePeak = 7,
    Length = 8,
    Format = 9,
    Delivery = 10,
};

// The table's sort; the application state holds an optional one, none meaning list order (and
// Date Added ascending is stored as none).
struct SortOrder {
    TableColumn column = TableColumn::DateAdded;
    bool ascending = true;
    bool operator==(const SortOrder&) const = default;
};

// The view shown, which also names the list: the one-file view shows the sidebar list, the whole
// list is the table.
enum class ViewMode : std::uint8_t { OneFile = 0, WholeList = 1 };

// ---- 2. Texts derived from a row ----

// The last name of the path without the part from its last "." on, as text with U+FFFD for invalid
// bytes. A name whose only "." leads it (".hidden"), the name ".." and a name without "." stay
// whole; a trailing "/" is ignored; a path without a last name (empty, a root) gives empty text.
std::string file_stem_text(const std::filesystem::path& path);
std::string file_stem_text(const RowPath& path);

// The Key column's sort text: the long key text; "~" for a row without a key, which sorts after
// every key text.
std::string key_sort_text(const LibraryFile& row);

// The Format column's sort text: the codec, one space, the bit depth in decimal or 0 when it is not
// known ("WAV 24", "MP3 0"); "~" for a row without a format.
std::string format_sort_text(const LibraryFile& row);

// ---- 3. Search ----

// The text lower-cased by the Unicode lower-case mapping (no locale tailoring), then every "♯" as
// "#" and every "♭" as "b", so "D♭" and "C♯m" become "db" and "c#m".
std::string normalise_key_for_search(std::string_view text);

// The query a search text asks for: Unicode white space removed at both ends, then lower-cased by
// the Unicode lower-case mapping. Empty when the text holds only white space.
std::string search_query(std::string_view search_text);

// Whether the row matches the query (trimmed, lower-cased, not empty): its lower-cased file stem
// contains the query; or, for an analysed row with a key only, the normalised long key text contains
// it ("minor", "c#"), its lower-cased Camelot code equals it ("8a") or its normalised short key name
// equals it ("db", "c#m"). No other reading is searched.
bool search_matches(const LibraryFile& row, std::string_view query);

// ---- 4. Sort keys ----

// The tempo the BPM column sorts by: the reading's bpm when the tempo factor is exactly 1, otherwise
// bpm × factor rounded to hundredths (halves away from zero). None without an analysed tempo.
std::optional<double> scaled_bpm(const LibraryFile& row);

// Orders `positions` (indices into `rows`) by the sort, stably: rows with equal keys keep their
// relative order in both directions. Date Added and Delivery keep list order, reversed when
// descending. Rows without the value take the column's stand-in key (see the table of the source
// file); numbers compare by IEEE 754 totalOrder.
void sort_row_positions(std::vector<std::size_t>& positions, const std::vector<LibraryFile>& rows,
                        SortOrder sort);

// ---- 5. Visible order with its memo ----

// What one list's visible order was computed from, and the order itself.
struct VisibleRowsMemo {
    std::string search_text;  // as typed, untrimmed
    std::uint64_t rows_version = 0;
    std::size_t row_count = 0;
    std::optional<SortOrder> sort;         // always none for the sidebar list
    std::vector<std::size_t> row_indices;  // positions in the Library's rows, in visible order
    std::uint64_t paths_version = 0;       // the Name column's order hangs on the paths
    std::uint64_t rows_moved = 0;
    std::vector<std::int64_t> keys;        // a number column's keys by row, without a query
    // Every row in list order (reversed when `reversed`): the order is the rows themselves, and
    // `row_indices` holds none of it (only its room, where a search left one). At 50,000 rows a
    // written-out order of the sidebar list held 0.4 MB for as long as the list lived.
    bool whole_list = false;
    bool reversed = false;
};

// The application state's two memo cells, empty at start. The application state holds them as a
// mutable member so that a view drawing from a read-only state can still fill them.
struct VisibleRowsMemos {
    std::optional<VisibleRowsMemo> sidebar_rows_memo;
    std::optional<VisibleRowsMemo> table_rows_memo;
    // The rows whose file stem another row shares, kept up to date row by row: the restore adds a
    // list of 100,000 rows a part at a time, and each part is taken alone rather than the whole list
    // again. Made anew only when a path changed in place or rows were moved or removed.
    struct RepeatedStems {
        std::uint64_t paths_version = 0;
        std::uint64_t rows_moved = 0;
        // The ids of the rows taken, in list order, as runs of consecutive ids: a list's rows take
        // their ids one after another, and at 50,000 rows the ids one by one held 0.4 MB.
        class IdRuns {
            struct Run {
                std::uint64_t first = 0;
                std::uint64_t count = 0;
            };

           public:
            class iterator {
               public:
                using iterator_category = std::forward_iterator_tag;
                using value_type = std::uint64_t;
                using difference_type = std::ptrdiff_t;
                using reference = std::uint64_t;
                using pointer = void;
                iterator() = default;
                iterator(const Run* run, std::uint64_t step) : run_(run), step_(step) {}
                std::uint64_t operator*() const { return run_->first + step_; }
                iterator& operator++() {
                    if (++step_ == run_->count) {
                        ++run_;
                        step_ = 0;
                    }
                    return *this;
                }
                bool operator==(const iterator&) const = default;

               private:
                const Run* run_ = nullptr;
                std::uint64_t step_ = 0;
            };
            iterator begin() const { return {runs_.data(), 0}; }
            iterator end() const { return {runs_.data() + runs_.size(), 0}; }
            std::size_t size() const { return size_; }
            bool empty() const { return size_ == 0; }
            std::uint64_t front() const { return runs_.front().first; }
            std::uint64_t back() const { return runs_.back().first + runs_.back().count - 1; }
            void push_back(std::uint64_t id) {
                if (!runs_.empty() && runs_.back().first + runs_.back().count == id) {
                    ++runs_.back().count;
                } else {
                    runs_.push_back({id, 1});
                }
                ++size_;
            }
            void clear() {
                runs_.clear();
                size_ = 0;
            }
            template <class Pred>
            void erase_if(Pred gone) {
                IdRuns kept;
                for (const std::uint64_t id : *this)
                    if (!gone(id)) kept.push_back(id);
                *this = std::move(kept);
            }

           private:
            std::vector<Run> runs_;
            std::size_t size_ = 0;
        };
        IdRuns covered;
        // Each stem as shown, by its hash: the first row that has it, and whether another has it
        // too. The stems' own texts are not kept: at 50,000 rows their nodes held 3 MB, where these
        // slots hold 1. A stem whose hash another stem holds (told apart by the first row's stem)
        // is counted by its text in `stems_alike`.
        struct StemSlot {
            std::uint64_t hash = 0;
            // The first row's id, with the top bit set once another row has the stem too (ids
            // count up from 1 and never reach it); 0: an empty slot.
            std::uint64_t first = 0;
        };
        std::vector<StemSlot> stem_slots;  // open addressing, a power of two long, at most 7/8 used
        std::size_t stems_used = 0;
        std::unordered_map<std::string, std::pair<std::size_t, std::uint64_t>> stems_alike;
        std::unordered_set<std::uint64_t> ids;  // the rows whose stem repeats
        // Those rows by whole file name, and for each that shares it the end of its folder that
        // tells it apart from the others of that name.
        std::unordered_map<std::string, std::vector<std::uint64_t>> names;
        std::unordered_map<std::uint64_t, std::string> folders;
    };
    std::optional<RepeatedStems> repeated_stems_memo;
    // The stems' hash; tests set one that gives every stem the same hash.
    std::uint64_t (*stem_hash)(std::string_view stem) = nullptr;
    // How often the repeated names were found anew over every row, and how many rows were taken
    // into them in all (tests count them).
    std::uint64_t repeated_names_made = 0;
    std::uint64_t repeated_names_rows = 0;
    // How often the rows were walked to find the ones added among those taken (tests count them).
    std::uint64_t repeated_names_walks = 0;
    // How often a list's visible order was computed anew, and how often rows whose sort keys
    // changed were moved to their new places in it instead (tests count them).
    std::uint64_t visible_rows_made = 0;
    std::uint64_t visible_rows_merged = 0;
};

// Whether another row of the list has the same file stem (the .flac, .mp3 and .wav of one song), so
// the row's name alone does not tell it apart. Stems compare as shown (`file_stem_text`). Memoised:
// rows added since are taken alone; a path changed in place (`Library::paths_version`) or rows
// moved or removed make it anew.
bool stem_repeats(const Library& library, std::uint64_t row_id, VisibleRowsMemos& memos);

// The row's title in a list: its file stem, or its whole file name where the stem repeats; where the
// whole name repeats too (one name in two folders), followed by " — " and as many of the last
// folders of its path as tell it apart from the others of that name ("a.wav — Live/2019").
std::string row_title_text(const Library& library, const LibraryFile& row, VisibleRowsMemos& memos);

// The rows of one list in visible order: `OneFile` the sidebar list (never sorted), `WholeList` the
// table (sorted by `table_sort` when it holds one). Recomputes the list's memo when the row count,
// the search text (byte for byte) or the sort in force differ from the memo's, or, where a query or
// a sort makes the rows' states matter, the rows version does: without a query, the Name column's
// order is kept while no path changed and no row moved, and a number column's order while no row's
// key changed; the few rows whose keys changed are moved to their new places. The
// pointers point into `library.rows` and are valid until the rows change.
std::vector<const LibraryFile*> filter_and_sort_rows(const Library& library, std::string_view search_text,
                                                     const std::optional<SortOrder>& table_sort,
                                                     ViewMode list, VisibleRowsMemos& memos);

// The same rows without a pointer made per row, for a list drawn at every frame: row `i` is looked
// up when asked for. Valid until the rows change or the same list's order is asked for again.
struct VisibleRows {
    const std::vector<LibraryFile>* rows = nullptr;
    // Null: the first `count` rows in list order, reversed when `reversed`.
    const std::vector<std::size_t>* indices = nullptr;
    std::size_t count = 0;
    bool reversed = false;
    std::size_t size() const { return indices != nullptr ? indices->size() : count; }
    bool empty() const { return size() == 0; }
    const LibraryFile* operator[](std::size_t i) const {
        if (indices != nullptr) return &(*rows)[(*indices)[i]];
        return &(*rows)[reversed ? count - 1 - i : i];
    }
};
VisibleRows visible_rows(const Library& library, std::string_view search_text,
                         const std::optional<SortOrder>& table_sort, ViewMode list, VisibleRowsMemos& memos);

// The ids of the rows that `filter_and_sort_rows` gives for the current view, in the same order.
std::vector<std::uint64_t> visible_row_ids(const Library& library, std::string_view search_text,
                                           const std::optional<SortOrder>& table_sort, ViewMode view_mode,
                                           VisibleRowsMemos& memos);

// ---- 6. Scrolling a row into view ----

// Where one list's rows lie in its scroll area, in DIPs.
struct RowListGeometry {
    std::uint8_t scroll_area = 0;
    float row_height = 0;
    float top_pad = 0;
    bool operator==(const RowListGeometry&) const = default;
};

// The table: area 2, rows 24 (compact) or 30 high below a 4 DIP pad. The sidebar list: area 0, rows
// 31 (compact) or 47 high, no pad.
RowListGeometry row_list_geometry(ViewMode view_mode, bool compact);

// The target offset that shows the row at `position`: its top at the viewport's top when the offset
// lies below that top; its bottom 8 DIPs above the viewport's bottom when it ends below the
// viewport; otherwise the offset as it is. Never below 0.
float offset_showing_row(std::size_t position, const RowListGeometry& geometry, float offset,
                         float viewport_height);

// Scrolls the row at `position` of the current view's visible order into view: sets the target
// offset and `last_scrolled` (to `now`, UI seconds) of that list's scroll state. A list without a
// scroll state (not drawn yet) is left alone. `ScrollMap` maps a scroll-area id to a state with
// `offset`, `viewport_height` and `last_scrolled`, as the toolkit's scroll map does.
template <class ScrollMap>
void scroll_row_into_view(ScrollMap& scroll_states, ViewMode view_mode, bool compact, std::size_t position,
                          double now) {
    const RowListGeometry geometry = row_list_geometry(view_mode, compact);
    const auto found = scroll_states.find(geometry.scroll_area);
    if (found == scroll_states.end()) return;
    auto& state = found->second;
    state.offset = offset_showing_row(position, geometry, state.offset, state.viewport_height);
    state.last_scrolled = now;
}

}  // namespace kestrune
