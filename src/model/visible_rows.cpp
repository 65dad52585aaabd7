// The rows the sidebar list and the table show: filtered by the search, the table's sorted.
#include "model/visible_rows.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/huge_pages.hpp"
#include "base/natural_order.hpp"
#include "base/natural_sort_key.hpp"
#include "engine/key_names.hpp"
#include "model/tempo_factor.hpp"

namespace kestrune {
namespace {

const RowReading* reading_of(const LibraryFile& row) { return row.state.reading(); }

std::optional<MusicalKey> key_of(const LibraryFile& row) {
    const RowReading* reading = reading_of(row);
    return reading != nullptr ? reading->key() : std::nullopt;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The bytes of the path's file stem: its last name, trailing "/" aside, without the part from its
// last "." on (a name whose only "." leads it, and "..", stay whole).
std::string_view stem_bytes(const RowPath& path) {
    std::string_view view(path.native());
    while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
    const std::size_t slash = view.rfind('/');
    std::string_view name = slash == std::string_view::npos ? view : view.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (name != ".." && dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
    return name;
}

bool is_ascii(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Plain byte order: the bytes of the shorter length, then the shorter text first.
bool byte_less(const std::string& a, const std::string& b) { return a < b; }

// Pairs each position with its key, computed once per row, sorts the pairs stably and writes the
// positions back. Descending swaps the arguments of `less`, so equal keys keep list order.
template <class KeyFn, class Less>
void sort_by_key(std::vector<std::size_t>& positions, const std::vector<LibraryFile>& rows, bool ascending,
                 KeyFn key_of_row, Less less) {
    using Key = decltype(key_of_row(rows.front()));
    std::vector<std::pair<Key, std::size_t>> pairs;
    pairs.reserve(positions.size());
    for (const std::size_t p : positions) pairs.emplace_back(key_of_row(rows[p]), p);
    std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
        return ascending ? less(a.first, b.first) : less(b.first, a.first);
    });
    for (std::size_t i = 0; i < pairs.size(); ++i) positions[i] = pairs[i].second;
}

constexpr std::int32_t kNoCamelot = std::numeric_limits<std::int32_t>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Fewer entries than this are ordered by comparing them: a radix pass costs its counts.
constexpr std::size_t kRadixFrom = 256;

// The sorts below order entries of one 64-bit word each: the key's leading bits above a tag that
// names the row. At 200,000 rows the UI thread pays more for the pages a sort touches first than
// for most of its work (some 15 µs a page here), so an entry is no wider than a row's place in
// the order, and where that order is in list order already, its room is the second buffer of the
// radix passes.
static_assert(std::is_same_v<std::size_t, std::uint64_t>, "a row's place holds an entry");

// Orders `items[0, n)` stably by their values, a byte at a time from the least significant one,
// passing over every byte that all the items have alike (tempos in whole beats differ in two
// bytes of eight) and the bytes below `from_bit` (a tag, in its own order already). `room` holds
// as many items. Returns the buffer that holds the order.
std::uint64_t* radix_sort(std::uint64_t* items, std::uint64_t* room, std::size_t n, int from_bit) {
    if (n < 2) return items;
    std::array<std::array<std::uint32_t, 256>, 8> counts{};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = items[i];
        for (std::size_t b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xFF];
    }
    std::uint64_t* from = items;
    std::uint64_t* to = room;
    for (std::size_t b = static_cast<std::size_t>(from_bit) / 8; b < 8; ++b) {
        std::array<std::uint32_t, 256>& count = counts[b];
        if (count[(items[0] >> (8 * b)) & 0xFF] == n) continue;
        std::uint32_t sum = 0;
        for (std::uint32_t& c : count) sum += std::exchange(c, sum);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t k = from[i];
            to[count[(k >> (8 * b)) & 0xFF]++] = k;
        }
        std::swap(from, to);
    }
    return from;
}

// How the entries of one sort name their rows: by the row itself where the positions come in list
// order (ties then keep list order by the tag's own order, and the positions' room is free for
// the radix passes), else by the place in `positions`.
struct EntryTags {
    explicit EntryTags(const std::vector<std::size_t>& positions)
        : by_row(std::is_sorted(positions.begin(), positions.end())),
          bits(std::bit_width(by_row ? positions.back() : positions.size() - 1)),
          mask(bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1) {}
    bool by_row;
    int bits;
    std::uint64_t mask;
    std::uint64_t tag(const std::vector<std::size_t>& positions, std::size_t i) const {
        return by_row ? positions[i] : i;
    }
};

// The second buffer of the radix passes, and the order written back into `positions`.
struct EntryRoom {
    EntryRoom(std::vector<std::size_t>& positions, const EntryTags& tags)
        : entries(new std::uint64_t[positions.size()]),
          fresh(tags.by_row ? nullptr : new std::uint64_t[positions.size()]),
          spare(tags.by_row ? positions.data() : fresh.get()) {}
    // Puts the rows of the entries at `sorted` (one of the two buffers) into `positions`.
    void write_back(std::vector<std::size_t>& positions, const EntryTags& tags, const std::uint64_t* sorted) {
        const std::size_t n = positions.size();
        if (tags.by_row) {
            for (std::size_t i = 0; i < n; ++i) positions[i] = sorted[i] & tags.mask;
            return;
        }
        std::uint64_t* rows = sorted == spare ? entries.get() : spare;
        for (std::size_t i = 0; i < n; ++i) rows[i] = positions[sorted[i] & tags.mask];
        std::copy(rows, rows + n, positions.begin());
    }
    std::unique_ptr<std::uint64_t[]> entries;  // written before they are read: no page touched twice
    std::unique_ptr<std::uint64_t[]> fresh;
    std::uint64_t* spare;
};

// A number key as an unsigned integer that orders as the signed one does.
std::uint64_t unsigned_order(std::int64_t key) {
    return static_cast<std::uint64_t>(key) ^ (std::uint64_t{1} << 63);
}

// Orders `positions` by the number key of each one's row (`key_of(row)`), equal keys in the order
// they come. The entries hold the key's bits from the highest that differs between two rows down
// to as many as the tag leaves room for (all of them for tempos in whole beats); where those tie
// and bits below them differ, the tied rows are ordered again by those bits.
template <class KeyOfRow>
void sort_positions_by_number_keys(std::vector<std::size_t>& positions, bool ascending, KeyOfRow key_of) {
    const std::size_t n = positions.size();
    if (n < 2) return;
    const std::uint64_t first = unsigned_order(key_of(positions[0]));
    std::uint64_t differ = 0;
    for (const std::size_t p : positions) differ |= unsigned_order(key_of(p)) ^ first;
    if (differ == 0) return;  // one key: the order stays, both ways
    const EntryTags tags(positions);
    EntryRoom room(positions, tags);
    const int high = 63 - std::countl_zero(differ);
    const int low = std::countr_zero(differ);
    const int width = std::min(high - low + 1, 64 - tags.bits);
    const int shift = high + 1 - width;
    const std::uint64_t head_mask = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    std::uint64_t* entries = room.entries.get();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t head = (unsigned_order(key_of(positions[i])) >> shift) & head_mask;
        if (!ascending) head = ~head & head_mask;
        entries[i] = (tags.bits >= 64 ? 0 : head << tags.bits) | tags.tag(positions, i);
    }
    std::uint64_t* sorted = radix_sort(entries, room.spare, n, tags.bits);
    if (shift > low) {
        // The bits below `shift` order the rows whose leading bits tie, in a second pass of the
        // same kind over each such run: they fit beside the tag, as the key is 64 bits at most.
        std::uint64_t* other = sorted == entries ? room.spare : entries;
        const std::uint64_t low_mask = (std::uint64_t{1} << shift) - 1;
        for (std::size_t begin = 0; begin < n;) {
            std::size_t end = begin + 1;
            while (end < n && (sorted[end] >> tags.bits) == (sorted[begin] >> tags.bits)) ++end;
            if (end - begin > 1) {
                for (std::size_t i = begin; i < end; ++i) {
                    const std::uint64_t tag = sorted[i] & tags.mask;
                    std::uint64_t rest =
                        unsigned_order(key_of(tags.by_row ? tag : positions[tag])) & low_mask;
                    if (!ascending) rest = ~rest & low_mask;
                    sorted[i] = (rest << tags.bits) | tag;
                }
                // Whole words compared: the tag below the bits keeps equal keys in their order.
                if (end - begin < kRadixFrom) {
                    std::sort(sorted + begin, sorted + end);
                } else {
                    const std::uint64_t* run =
                        radix_sort(sorted + begin, other + begin, end - begin, tags.bits);
                    if (run != sorted + begin) std::copy(run, run + (end - begin), sorted + begin);
                }
            }
            begin = end;
        }
    }
    room.write_back(positions, tags, sorted);
}

// The file stem as `file_stem_text` gives it, in `room` only where the name is not ASCII (nearly
// never): a sort by name and the repeated names, counted again after any path changed, take every
// row's stem, and a text made for each held the frame.
std::string_view stem_text(const RowPath& path, std::string& room) {
    const std::string_view name = stem_bytes(path);
    if (is_ascii(name)) return name;
    room = utf8_lossy(name);
    return room;
}

// `format_sort_text`, in `room`.
std::string_view format_text(const LibraryFile& row, std::string& room) {
    const RowReading* reading = reading_of(row);
    if (reading == nullptr || reading->codec() == nullptr) return "~";
    room.assign(*reading->codec());
    room += ' ';
    char digits[16];
    const auto made = std::to_chars(std::begin(digits), std::end(digits), reading->bit_depth().value_or(0));
    room.append(digits, made.ptr);
    return room;
}

// The keys of a natural-order sort, made once per row into one block whose room is reserved
// untouched (a `std::string` grown to fit writes every byte it grows by), each found by its start
// in 4 bytes. False from `fits` once the keys outgrew what 4 bytes can reach.
class NaturalKeys {
   public:
    explicit NaturalKeys(std::size_t rows) : room_(rows * 32 + 64), block_(new char[room_]) {
        advise_huge_pages(block_.get(), room_);
        starts_.reserve(rows + 1);
        advise_huge_pages(starts_.data(), starts_.capacity() * sizeof(std::uint32_t));
    }
    void add(std::string_view text) {
        starts_.push_back(static_cast<std::uint32_t>(used_));
        if (is_ascii(text)) {
            fit(ascii_natural_sort_key_room(text));
            used_ = static_cast<std::size_t>(write_ascii_natural_sort_key(block_.get() + used_, text) -
                                             block_.get());
        } else {
            scratch_.clear();
            append_natural_sort_key(scratch_, text);
            fit(scratch_.size());
            std::memcpy(block_.get() + used_, scratch_.data(), scratch_.size());
            used_ += scratch_.size();
        }
        fits_ = fits_ && used_ <= std::numeric_limits<std::uint32_t>::max();
    }
    void close() { starts_.push_back(static_cast<std::uint32_t>(used_)); }
    bool fits() const { return fits_; }
    std::string_view operator[](std::size_t i) const {
        return {block_.get() + starts_[i], starts_[i + 1] - starts_[i]};
    }

   private:
    void fit(std::size_t bytes) {
        if (used_ + bytes <= room_) return;
        room_ = std::max(room_ * 2, used_ + bytes);
        std::unique_ptr<char[]> grown(new char[room_]);
        std::memcpy(grown.get(), block_.get(), used_);
        block_ = std::move(grown);
    }
    std::size_t used_ = 0;
    std::size_t room_ = 0;
    std::unique_ptr<char[]> block_;
    std::vector<std::uint32_t> starts_;
    std::string scratch_;
    bool fits_ = true;
};

// Orders by a text in natural order, equal texts in list order. Comparing two names by
// `natural_compare` decodes and lower-cases both at every one of the n log n comparisons: at
// 200,000 rows that held the UI thread for well over 100 ms. Here each row's text is made once
// into a key whose bytes order as `natural_compare` orders the texts, and an entry holds as many
// of its bytes after the part every key shares as the tag leaves room for (5 at 200,000 rows):
// radix passes order the entries, and only the rows whose bytes tie look at the next bytes.
template <class TextFn>
class NaturalTextSort {
   public:
    NaturalTextSort(std::vector<std::size_t>& positions, const std::vector<LibraryFile>& rows, bool ascending,
                    TextFn text_of_row)
        : positions_(positions),
          rows_(rows),
          ascending_(ascending),
          text_of_row_(text_of_row),
          n_(positions.size()),
          bits_(std::bit_width(n_ - 1)),
          mask_((std::uint64_t{1} << bits_) - 1),
          width_(static_cast<std::size_t>(64 - bits_) / 8),
          keys_(n_) {}

    // `room`: a block of at least as many words whose pages are touched already, or null.
    void run(std::uint64_t* room) {
        std::string text_room;
        for (const std::size_t p : positions_) keys_.add(text_of_row_(rows_[p], text_room));
        keys_.close();
        if (!keys_.fits() || width_ == 0) {
            std::stable_sort(positions_.begin(), positions_.end(), [this](std::size_t a, std::size_t b) {
                std::string room_a, room_b;
                const int c = natural_compare(text_of_row_(rows_[a], room_a), text_of_row_(rows_[b], room_b));
                return ascending_ ? c < 0 : c > 0;
            });
            return;
        }
        std::size_t shared = keys_[0].size();
        for (std::size_t i = 1; i < n_ && shared > 0; ++i) {
            const std::string_view first = keys_[0], k = keys_[i];
            std::size_t m = 0;
            while (m < shared && m < k.size() && first[m] == k[m]) ++m;
            shared = m;
        }
        // Every row in list order (the table without a query) names itself, and the order's own
        // room is the radix passes' second buffer.
        bool identity = true;
        for (std::size_t i = 0; i < n_ && identity; ++i) identity = positions_[i] == i;
        const std::unique_ptr<std::uint64_t[]> own(room != nullptr ? nullptr : new std::uint64_t[n_]);
        const std::unique_ptr<std::uint64_t[]> fresh(identity ? nullptr : new std::uint64_t[n_]);
        advise_huge_pages(own.get(), own ? n_ * sizeof(std::uint64_t) : 0);
        advise_huge_pages(fresh.get(), fresh ? n_ * sizeof(std::uint64_t) : 0);
        std::uint64_t* const entries = room != nullptr ? room : own.get();
        std::uint64_t* const spare = identity ? positions_.data() : fresh.get();
        for (std::size_t i = 0; i < n_; ++i) entries[i] = i;
        order(entries, spare, n_, shared);
        if (identity) {
            for (std::size_t i = 0; i < n_; ++i) positions_[i] = entries[i] & mask_;
        } else {
            for (std::size_t i = 0; i < n_; ++i) spare[i] = positions_[entries[i] & mask_];
            std::copy(spare, spare + n_, positions_.begin());
        }
    }

   private:
    // The key's `width_` bytes from `depth` on, zero past its end, as an integer that orders as
    // they do (the other way when descending).
    std::uint64_t head(std::string_view k, std::size_t depth) const {
        std::uint64_t h = 0;
        if (depth + 8 <= k.size()) {
            std::memcpy(&h, k.data() + depth, 8);
            if constexpr (std::endian::native == std::endian::little) h = __builtin_bswap64(h);
            h >>= 8 * (8 - width_);
        } else {
            for (std::size_t b = 0; b < width_; ++b)
                h = (h << 8) | (depth + b < k.size() ? static_cast<unsigned char>(k[depth + b]) : 0u);
        }
        return ascending_ ? h : ~h & ((std::uint64_t{1} << (8 * width_)) - 1);
    }

    // Orders entries whose keys agree before `depth`, in tag order, equal keys as they come.
    void order(std::uint64_t* entries, std::uint64_t* spare, std::size_t n, std::size_t depth) {
        if (n < 2) return;
        if (n < kRadixFrom) {
            compare(entries, n, depth);
            return;
        }
        std::size_t longest = 0, shortest = std::numeric_limits<std::size_t>::max();
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t tag = entries[i] & mask_;
            const std::string_view k = keys_[tag];
            longest = std::max(longest, k.size());
            shortest = std::min(shortest, k.size());
            entries[i] = (head(k, depth) << bits_) | tag;
        }
        if (longest <= depth) {
            // Every key ended before: equal where all are as long, and in tag order already.
            if (shortest != longest) compare(entries, n, depth);
            return;
        }
        const std::uint64_t* sorted = radix_sort(entries, spare, n, bits_);
        if (sorted != entries) std::copy(sorted, sorted + n, entries);
        for (std::size_t begin = 0; begin < n;) {
            std::size_t end = begin + 1;
            while (end < n && (entries[end] >> bits_) == (entries[begin] >> bits_)) ++end;
            order(entries + begin, spare + begin, end - begin, depth + width_);
            begin = end;
        }
    }

    // Orders a few entries whose keys agree before `depth` by comparing the rest, equal keys in tag
    // order.
    void compare(std::uint64_t* entries, std::size_t n, std::size_t depth) {
        for (std::size_t i = 0; i < n; ++i) entries[i] &= mask_;
        std::sort(entries, entries + n, [this, depth](std::uint64_t a, std::uint64_t b) {
            const std::string_view ka = keys_[a], kb = keys_[b];
            const int c =
                ka.substr(std::min(depth, ka.size())).compare(kb.substr(std::min(depth, kb.size())));
            if (c != 0) return ascending_ ? c < 0 : c > 0;
            return a < b;
        });
    }

    std::vector<std::size_t>& positions_;
    const std::vector<LibraryFile>& rows_;
    bool ascending_;
    TextFn text_of_row_;
    std::size_t n_;
    int bits_;
    std::uint64_t mask_;
    std::size_t width_;  // key bytes an entry holds
    NaturalKeys keys_;
};

template <class TextFn>
void sort_by_natural_text(std::vector<std::size_t>& positions, const std::vector<LibraryFile>& rows,
                          bool ascending, TextFn text_of_row, std::uint64_t* room) {
    if (positions.size() < 2) return;
    NaturalTextSort<TextFn>(positions, rows, ascending, text_of_row).run(room);
}

// The Key column's order (`key_sort_text` in byte order, equal texts in list order) without a text
// per row: there are 24 keys and "~", so each row takes the rank of its text among those 25, and
// the rows are dealt out by rank in one pass. A key outside the 24 (a tonic out of range) takes
// the sort by texts.
void sort_by_key_text(std::vector<std::size_t>& positions, const std::vector<LibraryFile>& rows,
                      bool ascending) {
    constexpr std::size_t kNone = 24;
    static const std::array<std::uint8_t, kNone + 1> rank_of_slot = [] {
        std::array<std::string, kNone + 1> texts;
        for (std::int32_t tonic = 0; tonic < 12; ++tonic)
            for (const KeyMode mode : {KeyMode::major, KeyMode::minor}) {
                const MusicalKey key{tonic, mode};
                texts[static_cast<std::size_t>(tonic) * 2 + (mode == KeyMode::minor ? 1 : 0)] =
                    long_key_text(key);
            }
        texts[kNone] = "~";
        std::array<std::uint8_t, kNone + 1> ranks{};
        for (std::size_t i = 0; i <= kNone; ++i)
            for (const std::string& other : texts) ranks[i] += other < texts[i] ? 1 : 0;
        return ranks;
    }();
    std::vector<std::uint8_t> ranks;
    ranks.reserve(positions.size());
    std::array<std::size_t, kNone + 2> starts{};
    for (const std::size_t p : positions) {
        const std::optional<MusicalKey> key = key_of(rows[p]);
        if (key && (key->tonic < 0 || key->tonic > 11)) {
            sort_by_key(positions, rows, ascending, key_sort_text, byte_less);
            return;
        }
        const std::uint8_t rank = rank_of_slot[key ? static_cast<std::size_t>(key->tonic) * 2 +
                                                         (key->mode == KeyMode::minor ? 1 : 0)
                                                   : kNone];
        // Descending deals the ranks out from the last: equal texts keep list order both ways.
        ranks.push_back(ascending ? rank : static_cast<std::uint8_t>(kNone - rank));
        ++starts[ranks.back() + 1];
    }
    for (std::size_t r = 1; r < starts.size(); ++r) starts[r] += starts[r - 1];
    std::vector<std::size_t> sorted(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) sorted[starts[ranks[i]]++] = positions[i];
    positions = std::move(sorted);
}

// Orders all rows, `positions` in list order, by their number keys; equal keys keep list order both
// ways.
void sort_by_number_keys(std::vector<std::size_t>& positions, const std::vector<std::int64_t>& keys,
                         bool ascending) {
    sort_positions_by_number_keys(positions, ascending, [&keys](std::size_t p) { return keys[p]; });
}

// The key a number column sorts by, as an integer that orders as the key does (numbers by IEEE 754
// totalOrder), with the stand-ins of `sort_row_positions`. One function per column, chosen once
// for all the rows.
using NumberKeyFn = std::int64_t (*)(const LibraryFile& row);

// Flipping the magnitude bits of a negative number makes the signed integers order as the floats
// do under totalOrder: −NaN < −∞ < ... < −0 < +0 < ... < +∞ < +NaN.
std::int64_t ordered(double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

NumberKeyFn number_key_fn(TableColumn column) {
    switch (column) {
        case TableColumn::Camelot:
            return [](const LibraryFile& row) -> std::int64_t {
                const std::optional<MusicalKey> key = key_of(row);
                if (!key) return kNoCamelot;
                const CamelotCode code = camelot_code(*key);
                return 2 * code.number + (code.major ? 1 : 0);
            };
        case TableColumn::Bpm:
            return [](const LibraryFile& row) { return ordered(scaled_bpm(row).value_or(kInfinity)); };
        case TableColumn::Loudness:
            return [](const LibraryFile& row) {
                const RowReading* reading = reading_of(row);
                return ordered(reading != nullptr ? reading->loudness().value_or(-kInfinity) : -kInfinity);
            };
        case TableColumn::Range:
            return [](const LibraryFile& row) {
                const RowReading* reading = reading_of(row);
                return ordered(reading != nullptr ? reading->loudness_range().value_or(-kInfinity)
                                                  : -kInfinity);
            };
        case TableColumn::TruePeak:
            return [](const LibraryFile& row) {
                const RowReading* reading = reading_of(row);
                return ordered(reading != nullptr ? reading->true_peak() : -kInfinity);
            };
        case TableColumn::Length:
            return [](const LibraryFile& row) {
                const RowReading* reading = reading_of(row);
                return ordered(reading != nullptr ? reading->duration() : 0.0);
            };
        case TableColumn::DateAdded:
        case TableColumn::Name:
        case TableColumn::Key:
        case TableColumn::Format:
        case TableColumn::Delivery: break;
    }
    return nullptr;
}

}  // namespace

// ---- 2. Texts derived from a row ----

std::string file_stem_text(const std::filesystem::path& path) { return file_stem_text(RowPath(path)); }

std::string file_stem_text(const RowPath& path) { return utf8_lossy(stem_bytes(path)); }

std::string key_sort_text(const LibraryFile& row) {
    const std::optional<MusicalKey> key = key_of(row);
    return key ? long_key_text(*key) : std::string("~");
}

std::string format_sort_text(const LibraryFile& row) {
    const RowReading* reading = reading_of(row);
    if (reading == nullptr || reading->codec() == nullptr) return "~";
    std::string text = *reading->codec();
    text += ' ';
    text += std::to_string(reading->bit_depth().value_or(0));
    return text;
}

// ---- 3. Search ----

std::string normalise_key_for_search(std::string_view text) {
    const std::string lower = lowercase_text(text);
    std::string out;
    out.reserve(lower.size());
    constexpr std::string_view kSharp = "\u266F";
    constexpr std::string_view kFlat = "\u266D";
    for (std::size_t i = 0; i < lower.size();) {
        const std::string_view rest = std::string_view(lower).substr(i);
        if (rest.starts_with(kSharp)) {
            out += '#';
            i += kSharp.size();
        } else if (rest.starts_with(kFlat)) {
            out += 'b';
            i += kFlat.size();
        } else {
            out += lower[i++];
        }
    }
    return out;
}

std::string search_query(std::string_view search_text) {
    return lowercase_text(trim_white_space(search_text));
}

namespace {

// A query that reads as a tempo: digits, then at most one dot with digits after it. The value and
// the number of decimals it was typed with.
std::optional<std::pair<double, int>> tempo_query(std::string_view query) {
    const std::size_t dot = query.find('.');
    const std::string_view whole = query.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view{} : query.substr(dot + 1);
    const auto digits = [](std::string_view s) {
        return !s.empty() && s.size() <= 6 &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(whole) || (dot != std::string_view::npos && !digits(fraction))) return std::nullopt;
    double value = 0.0;
    for (const char c : whole) value = value * 10.0 + (c - '0');
    double scale = 1.0;
    for (const char c : fraction) value += (c - '0') * (scale /= 10.0);
    return std::pair{value, static_cast<int>(fraction.size())};
}

// The row's tempo, as its cell shows it, rounded to the decimals the query was typed with: "128"
// finds 127.6 and 128.49, "128.5" finds 128.50.
bool tempo_matches(const LibraryFile& row, std::pair<double, int> query) {
    const auto bpm = scaled_bpm(row);
    if (!bpm || !std::isfinite(*bpm)) return false;
    const double scale = std::pow(10.0, query.second);
    return std::llround(*bpm * scale) == std::llround(query.first * scale);
}

}  // namespace

bool search_matches(const LibraryFile& row, std::string_view query) {
    if (contains(lowercase_text(file_stem_text(row.path)), query)) return true;
    if (const auto tempo = tempo_query(query); tempo && tempo_matches(row, *tempo)) return true;
    const std::optional<MusicalKey> key = key_of(row);
    if (!key) return false;
    if (contains(normalise_key_for_search(long_key_text(*key)), query)) return true;
    if (lowercase_text(fmt_camelot_code(camelot_code(*key))) == query) return true;
    return normalise_key_for_search(key_name(*key)) == query;
}

namespace {

// What a query asks of a row besides its file stem, worked out once for the query rather than for
// every row: the tempo it reads as, and for each of the 24 keys whether a row in it matches.
struct QueryTests {
    std::string query;
    std::optional<std::pair<double, int>> tempo;
    std::array<bool, 24> key{};
};

std::size_t key_slot(const MusicalKey& key) {
    return static_cast<std::size_t>(key.tonic) * 2 + (key.mode == KeyMode::minor ? 1 : 0);
}

QueryTests query_tests(std::string query) {
    QueryTests tests;
    tests.tempo = tempo_query(query);
    for (std::int32_t tonic = 0; tonic < 12; ++tonic) {
        for (const KeyMode mode : {KeyMode::major, KeyMode::minor}) {
            const MusicalKey key{tonic, mode};
            tests.key[key_slot(key)] = contains(normalise_key_for_search(long_key_text(key)), query) ||
                                       lowercase_text(fmt_camelot_code(camelot_code(key))) == query ||
                                       normalise_key_for_search(key_name(key)) == query;
        }
    }
    tests.query = std::move(query);
    return tests;
}

// Whether every row that matches `narrower` matches `wider` too, so that a search narrowed by a
// letter need look only at the rows the last one kept: the stem and long key tests only tighten as
// the query grows around the old one, but a tempo, a Camelot code or a short key name must equal
// the query, and may match the longer query where they did not match the shorter.
bool narrows(const QueryTests& narrower, const QueryTests& wider) {
    if (wider.query.empty() || narrower.query.find(wider.query) == std::string::npos || narrower.tempo)
        return false;
    for (std::size_t k = 0; k < narrower.key.size(); ++k)
        if (narrower.key[k] && !wider.key[k]) return false;
    return true;
}

// The row's file stem lower-cased as `search_matches` lowers it, in `room`: a name of ASCII alone,
// the usual one, without a text made from it on the way.
std::string_view lowered_stem(const RowPath& path, std::string& room) {
    const std::string_view name = stem_bytes(path);
    if (!is_ascii(name)) {
        room = lowercase_text(utf8_lossy(name));
        return room;
    }
    room.assign(name);
    for (char& c : room)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return room;
}

// `search_matches` with the query's own tests made once.
bool matches_query(const LibraryFile& row, const QueryTests& tests, std::string& room) {
    if (contains(lowered_stem(row.path, room), tests.query)) return true;
    if (tests.tempo && tempo_matches(row, *tests.tempo)) return true;
    const std::optional<MusicalKey> key = key_of(row);
    return key && tests.key[key_slot(*key)];
}

}  // namespace

// ---- 4. Sort keys ----

std::optional<double> scaled_bpm(const LibraryFile& row) {
    const RowReading* reading = reading_of(row);
    if (reading == nullptr || !reading->bpm()) return std::nullopt;
    return bpm_at_factor(*reading->bpm(), row.tempo_factor);
}

// Keys and the stand-ins of rows without the value:
//   Name      file stem, natural order             (a path without a name: empty text)
//   Camelot   2 × number + 1 for B, 0 for A        2147483647, after all
//   Key       long key text, byte order            "~", after all
//   Bpm       scaled_bpm                           +∞, after all
//   Loudness  LUFS                                 −∞, before all
//   Range     rangeHigh − rangeLow                 −∞, before all
//   TruePeak  dBTP                                 −∞, before all
//   Length    seconds                              0, among the rows of 0 s
//   Format    format_sort_text, natural order      "~", after texts beginning with a letter or digit
namespace {

// `sort_row_positions`; `room`, where not null, a block of as many words as positions whose pages are
// touched already, for the Name and Format columns' entries.
void sort_positions(std::vector<std::size_t>& positions, const std::vector<LibraryFile>& rows, SortOrder sort,
                    std::uint64_t* room) {
    const bool up = sort.ascending;
    switch (sort.column) {
        case TableColumn::DateAdded:
        case TableColumn::Delivery:
            if (!up) std::reverse(positions.begin(), positions.end());
            return;
        case TableColumn::Name:
            sort_by_natural_text(
                positions, rows, up,
                [](const LibraryFile& row, std::string& text_room) { return stem_text(row.path, text_room); },
                room);
            return;
        case TableColumn::Key: sort_by_key_text(positions, rows, up); return;
        case TableColumn::Camelot:
        case TableColumn::Bpm:
        case TableColumn::Loudness:
        case TableColumn::Range:
        case TableColumn::TruePeak:
        case TableColumn::Length: {
            // Each row's key made once: the rows whose leading bits tie look at it again, in sorted
            // order. Only the pages of the rows sorted are touched.
            const NumberKeyFn key = number_key_fn(sort.column);
            const std::unique_ptr<std::int64_t[]> keys(new std::int64_t[rows.size()]);
            for (const std::size_t p : positions) keys[p] = key(rows[p]);
            sort_positions_by_number_keys(positions, up, [&keys](std::size_t p) { return keys[p]; });
            return;
        }
        case TableColumn::Format: sort_by_natural_text(positions, rows, up, format_text, room); return;
    }
}

}  // namespace

void sort_row_positions(std::vector<std::size_t>& positions, const std::vector<LibraryFile>& rows,
                        SortOrder sort) {
    sort_positions(positions, rows, sort, nullptr);
}

// ---- 5. Visible order with its memo ----

VisibleRows visible_rows(const Library& library, std::string_view search_text,
                         const std::optional<SortOrder>& table_sort, ViewMode list, VisibleRowsMemos& memos) {
    const bool table = list == ViewMode::WholeList;
    const std::optional<SortOrder> sort = table ? table_sort : std::nullopt;
    std::optional<VisibleRowsMemo>& cell = table ? memos.table_rows_memo : memos.sidebar_rows_memo;
    const std::vector<LibraryFile>& rows = library.rows;

    const std::string query = search_query(search_text);
    // Without a query the order is every row in list order (reversed, by Date Added descending),
    // whatever state the rows are in: a new rows version with the same count keeps it. The restore
    // and the analysis change the rows' states at nearly every frame, and a list of 100,000 rows
    // would be walked again each time. The Name column's order hangs on the paths alone.
    const TableColumn column = sort ? sort->column : TableColumn::DateAdded;
    const bool by_name = query.empty() && column == TableColumn::Name;
    const bool in_list_order = column == TableColumn::DateAdded || column == TableColumn::Delivery;
    const bool states_matter = !query.empty() || !(in_list_order || by_name);
    const bool same_inputs =
        cell && cell->row_count == rows.size() && cell->search_text == search_text && cell->sort == sort;
    bool valid = same_inputs && (!states_matter || cell->rows_version == library.rows_version) &&
                 (!by_name ||
                  (cell->paths_version == library.paths_version && cell->rows_moved == library.rows_moved));
    // A number column without a query: the rows whose keys changed since (a few at each frame while
    // the list fills) leave the order and go back where their new keys put them; the rest keep it.
    const bool by_number = query.empty() && column != TableColumn::Key && column != TableColumn::Format &&
                           !in_list_order && !by_name;
    std::vector<std::int64_t> keys;
    if (by_number && !valid) {
        keys.reserve(rows.size());
        const NumberKeyFn key = number_key_fn(column);
        for (const LibraryFile& row : rows) keys.push_back(key(row));
    }
    if (!valid && by_number && same_inputs && !cell->whole_list && cell->rows_moved == library.rows_moved &&
        cell->keys.size() == rows.size()) {
        std::vector<bool> moved(rows.size(), false);
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (keys[i] == cell->keys[i]) continue;
            moved[i] = true;
            changed.push_back(i);
        }
        if (changed.size() <= rows.size() / 8) {
            // Equal keys keep list order in both directions, as the stable sort leaves them.
            const bool up = sort->ascending;
            const auto before = [&keys, up](std::size_t a, std::size_t b) {
                if (keys[a] != keys[b]) return up ? keys[a] < keys[b] : keys[b] < keys[a];
                return a < b;
            };
            if (!changed.empty()) {
                ++memos.visible_rows_merged;
                std::vector<std::size_t> kept;
                kept.reserve(rows.size());
                for (const std::size_t p : cell->row_indices)
                    if (!moved[p]) kept.push_back(p);
                std::sort(changed.begin(), changed.end(), before);
                std::vector<std::size_t> order(rows.size());
                std::merge(kept.begin(), kept.end(), changed.begin(), changed.end(), order.begin(), before);
                cell->row_indices = std::move(order);
                cell->keys = std::move(keys);
            }
            cell->rows_version = library.rows_version;
            valid = true;
        }
    }
    if (!valid && query.empty() && in_list_order) {
        // Every row in list order, or its reverse: the rows themselves, with no order written out.
        // A long list fills a part at a time, and nothing is made at each part; the room a search
        // left stays for the next one.
        ++memos.visible_rows_made;
        if (!cell) cell.emplace();
        cell->row_indices.clear();
        cell->whole_list = true;
        cell->reversed = sort && !sort->ascending;
        cell->search_text.assign(search_text);
        cell->rows_version = library.rows_version;
        cell->row_count = rows.size();
        cell->sort = sort;
        cell->paths_version = library.paths_version;
        cell->rows_moved = library.rows_moved;
        cell->keys.clear();
        valid = true;
    }
    if (!valid) {
        ++memos.visible_rows_made;
        std::vector<std::size_t> positions;
        const QueryTests tests = query_tests(query);
        std::string room;
        // A letter typed onto the query of the same rows: only the rows it kept can match, and
        // they are in the order the sort gives them already.
        const bool narrowed = !query.empty() && cell && cell->row_count == rows.size() &&
                              cell->rows_version == library.rows_version &&
                              cell->paths_version == library.paths_version &&
                              cell->rows_moved == library.rows_moved && cell->sort == sort &&
                              narrows(tests, query_tests(search_query(cell->search_text)));
        if (narrowed) {
            const VisibleRows before{&rows, cell->whole_list ? nullptr : &cell->row_indices, rows.size(),
                                     cell->reversed};
            positions.reserve(before.size());
            for (std::size_t i = 0; i < before.size(); ++i) {
                const std::size_t p = static_cast<std::size_t>(before[i] - rows.data());
                if (matches_query(rows[p], tests, room)) positions.push_back(p);
            }
        } else {
            // The memo's old order gives its room: its pages are touched already.
            if (cell) positions = std::move(cell->row_indices);
            positions.clear();
            positions.reserve(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (query.empty() || matches_query(rows[i], tests, room)) positions.push_back(i);
            }
            if (sort && by_number && keys.size() == rows.size()) {
                // The keys made above order every row already: sorting by them spares reading each
                // row's figures a second time, and the pairs a stable sort would move.
                sort_by_number_keys(positions, keys, sort->ascending);
            } else if (sort) {
                // The last order's number keys, where it had them, give the entries their room: its
                // pages are touched already.
                std::vector<std::int64_t> room;
                if (cell) room = std::move(cell->keys);
                sort_positions(positions, rows, *sort,
                               room.size() >= positions.size() ? reinterpret_cast<std::uint64_t*>(room.data())
                                                               : nullptr);
            }
        }
        cell = VisibleRowsMemo{std::string(search_text), library.rows_version,  rows.size(),
                               sort,                     std::move(positions),  library.paths_version,
                               library.rows_moved,       std::move(keys),       false,
                               false};
    }

    // The memo matches the row count, so every position is a row.
    if (cell->whole_list) return VisibleRows{&rows, nullptr, rows.size(), cell->reversed};
    return VisibleRows{&rows, &cell->row_indices, 0, false};
}

std::vector<const LibraryFile*> filter_and_sort_rows(const Library& library, std::string_view search_text,
                                                     const std::optional<SortOrder>& table_sort,
                                                     ViewMode list, VisibleRowsMemos& memos) {
    const VisibleRows visible = visible_rows(library, search_text, table_sort, list, memos);
    std::vector<const LibraryFile*> shown;
    shown.reserve(visible.size());
    for (std::size_t i = 0; i < visible.size(); ++i) shown.push_back(visible[i]);
    return shown;
}

std::vector<std::uint64_t> visible_row_ids(const Library& library, std::string_view search_text,
                                           const std::optional<SortOrder>& table_sort, ViewMode view_mode,
                                           VisibleRowsMemos& memos) {
    const VisibleRows visible = visible_rows(library, search_text, table_sort, view_mode, memos);
    std::vector<std::uint64_t> ids;
    ids.reserve(visible.size());
    for (std::size_t i = 0; i < visible.size(); ++i) ids.push_back(visible[i]->id);
    return ids;
}

// ---- 6. Scrolling a row into view ----

RowListGeometry row_list_geometry(ViewMode view_mode, bool compact) {
    if (view_mode == ViewMode::WholeList) return {2, compact ? 24.0f : 30.0f, 4.0f};
    return {0, compact ? 31.0f : 47.0f, 0.0f};
}

float offset_showing_row(std::size_t position, const RowListGeometry& geometry, float offset,
                         float viewport_height) {
    const float top = static_cast<float>(position) * geometry.row_height + geometry.top_pad;
    float target = offset;
    if (offset > top) {
        target = top;
    } else if (top + geometry.row_height > offset + viewport_height) {
        // The row's bottom ends 8 DIPs above the viewport's bottom.
        target = top + geometry.row_height - viewport_height + 8.0f;
    }
    return std::max(target, 0.0f);
}

namespace {

namespace fs = std::filesystem;

// The file name as a list shows it: the last step, trailing separators aside, invalid bytes as U+FFFD.
std::string shown_file_name(const RowPath& path) {
    std::string_view view(path.native());
    while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
    const std::size_t slash = view.rfind('/');
    return utf8_lossy(slash == std::string_view::npos ? view : view.substr(slash + 1));
}

// The folders of the path, nearest first, as shown.
std::vector<std::string> folders_nearest_first(const fs::path& path) {
    std::vector<std::string> folders;
    for (const fs::path& step : path.parent_path().relative_path()) {
        if (step.native().empty()) continue;
        folders.push_back(utf8_lossy(step.native()));
    }
    std::reverse(folders.begin(), folders.end());
    return folders;
}

// The last `count` folders joined as a path ("Live/2019").
std::string last_folders(const std::vector<std::string>& nearest_first, std::size_t count) {
    std::string out;
    for (std::size_t i = std::min(count, nearest_first.size()); i-- > 0;) {
        out += nearest_first[i];
        if (i > 0) out += '/';
    }
    return out;
}

// For rows that share one file name: each row's shortest end of its folder that no other row of
// the group has. An end that is the whole folder starts at the root ("/Live"). Each length of end
// is counted over the group once, so a name shared by hundreds of rows costs as many looks.
void tell_apart(const std::vector<const LibraryFile*>& group,
                std::unordered_map<std::uint64_t, std::string>& out) {
    std::vector<std::vector<std::string>> folders;
    folders.reserve(group.size());
    std::size_t deepest = 0;
    for (const LibraryFile* row : group) {
        folders.push_back(folders_nearest_first(row->path));
        deepest = std::max(deepest, folders.back().size());
    }
    const auto shown = [&folders](std::size_t i, std::size_t count) {
        const std::string text = last_folders(folders[i], count);
        return count >= folders[i].size() ? std::string("/").append(text) : text;
    };
    std::vector<bool> told(group.size(), false);
    std::size_t left = group.size();
    for (std::size_t count = 1; count < deepest && left > 0; ++count) {
        std::vector<std::string> texts;
        texts.reserve(group.size());
        std::unordered_map<std::string_view, std::size_t> seen;
        for (std::size_t i = 0; i < group.size(); ++i) texts.push_back(shown(i, count));
        for (const std::string& text : texts) ++seen[text];
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (told[i] || seen[texts[i]] != 1) continue;
            told[i] = true;
            --left;
            out.insert_or_assign(group[i]->id, std::move(texts[i]));
        }
    }
    for (std::size_t i = 0; i < group.size(); ++i)
        if (!told[i]) out.insert_or_assign(group[i]->id, shown(i, std::max<std::size_t>(deepest, 1)));
}

// Takes the rows of `added` (rows of the list) into the memo: their stems are counted, a stem
// met a second time marks both rows, and the names that gained a row are told apart again.
using StemSlot = VisibleRowsMemos::RepeatedStems::StemSlot;
constexpr std::uint64_t kStemRepeats = std::uint64_t{1} << 63;
// The slot of a stem whose one row was removed: passed over by the search, never matched.
constexpr std::uint64_t kStemGone = kStemRepeats;

// Room in the stems' slots for `rows` stems at most 7/8 used: the slots are placed anew by the
// hashes they keep. A stem is looked for once as its row is taken, so a long probe costs little;
// a slot unused costs 16 bytes for as long as the list lives.
void reserve_stems(VisibleRowsMemos::RepeatedStems& memo, std::size_t rows) {
    std::size_t size = 16;
    while (size / 8 * 7 < rows) size *= 2;
    if (size <= memo.stem_slots.size()) return;
    std::vector<StemSlot> old = std::exchange(memo.stem_slots, std::vector<StemSlot>(size));
    memo.stems_used = 0;
    for (const StemSlot& slot : old) {
        if (slot.first == 0 || slot.first == kStemGone) continue;
        std::size_t at = slot.hash & (size - 1);
        while (memo.stem_slots[at].first != 0) at = (at + 1) & (size - 1);
        memo.stem_slots[at] = slot;
        ++memo.stems_used;
    }
}

// Counts `row`'s stem (`stem`, as `stem_text` gives it, and its `hash`; the slots have room
// for it): the first row that has it, and which row with it this one is: 1 (the first), 2 (the
// second) or 3 (a later one).
std::pair<std::uint64_t, int> count_stem(const Library& library, const LibraryFile& row,
                                         std::string_view stem, std::uint64_t hash,
                                         VisibleRowsMemos::RepeatedStems& memo) {
    const std::size_t mask = memo.stem_slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        StemSlot& slot = memo.stem_slots[at];
        if (slot.first == 0) {
            slot = StemSlot{hash, row.id};
            ++memo.stems_used;
            return {row.id, 1};
        }
        if (slot.hash != hash || slot.first == kStemGone) continue;
        const std::uint64_t first = slot.first & ~kStemRepeats;
        const LibraryFile* first_row = find_row(library, first);
        std::string first_room;
        if (first_row != nullptr && stem_text(first_row->path, first_room) == stem) {
            const bool before = (slot.first & kStemRepeats) != 0;
            slot.first |= kStemRepeats;
            return {first, before ? 3 : 2};
        }
        break;  // another stem with the same hash
    }
    auto& alike = memo.stems_alike.try_emplace(std::string(stem), 0, row.id).first->second;
    ++alike.first;
    return {alike.second, static_cast<int>(std::min<std::size_t>(alike.first, 3))};
}

void take_rows(const Library& library, const std::vector<const LibraryFile*>& added,
               VisibleRowsMemos::RepeatedStems& memo, std::uint64_t (*stem_hash)(std::string_view)) {
    std::unordered_set<std::string> touched;
    const auto mark = [&](const LibraryFile& row) {
        if (!memo.ids.insert(row.id).second) return;
        std::string name = shown_file_name(row.path);
        memo.names[name].push_back(row.id);
        touched.insert(std::move(name));
    };
    // A batch of rows at a time: their stems are hashed and their slots fetched ahead, so that the
    // slots' reads (each a miss in a table of megabytes) overlap rather than follow one another.
    // After a rename of the whole list of 200,000 rows they held the frame for 30 ms.
    constexpr std::size_t kBatch = 16;
    std::array<std::string_view, kBatch> stems;
    std::array<std::uint64_t, kBatch> hashes{};
    std::array<std::string, kBatch> rooms;
    for (std::size_t from = 0; from < added.size(); from += kBatch) {
        const std::size_t n = std::min(kBatch, added.size() - from);
        reserve_stems(memo, memo.stems_used + n);
        const std::size_t mask = memo.stem_slots.size() - 1;
        for (std::size_t i = 0; i < n; ++i) {
            stems[i] = stem_text(added[from + i]->path, rooms[i]);
            hashes[i] = stem_hash != nullptr ? stem_hash(stems[i]) : std::hash<std::string_view>{}(stems[i]);
            __builtin_prefetch(&memo.stem_slots[hashes[i] & mask]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const LibraryFile& row = *added[from + i];
            const auto [first, count] = count_stem(library, row, stems[i], hashes[i], memo);
            if (count < 2) continue;
            if (count == 2) {
                if (const LibraryFile* first_row = find_row(library, first)) mark(*first_row);
            }
            mark(row);
        }
    }
    for (const std::string& name : touched) {
        const std::vector<std::uint64_t>& ids = memo.names[name];
        if (ids.size() < 2) continue;
        std::vector<const LibraryFile*> group;
        group.reserve(ids.size());
        for (const std::uint64_t id : ids) {
            if (const LibraryFile* row = find_row(library, id)) group.push_back(row);
        }
        tell_apart(group, memo.folders);
    }
}

// Rows only removed since the rows taken (Remove from List): when none of them shared its stem with
// another row, no other row's title changes, and only their stems' slots go, rather than every
// stem of the list being counted again (at 200,000 rows, most of a removal's time on the UI
// thread). False, changing nothing, when rows came in or moved, or a removed row's stem repeated.
bool forget_removed_rows(const std::vector<LibraryFile>& rows, VisibleRowsMemos::RepeatedStems& memo) {
    if (!memo.stems_alike.empty()) return false;
    std::vector<std::uint64_t> removed;
    std::size_t next = 0;
    for (const std::uint64_t id : memo.covered) {
        if (next < rows.size() && rows[next].id == id) {
            ++next;
            continue;
        }
        if (memo.ids.contains(id)) return false;
        removed.push_back(id);
    }
    if (next != rows.size()) return false;
    // Ids as bits: every slot of the list's stems is tested, and a hash set's look-up for each cost
    // milliseconds at 200,000 rows. Not a bit for every id up to the largest: rows added while a
    // saved list is read take ids from 2^32 on.
    const IdSet gone(removed.begin(), removed.end());
    for (StemSlot& slot : memo.stem_slots) {
        if (slot.first != 0 && slot.first != kStemGone && gone.contains(slot.first & ~kStemRepeats))
            slot.first = kStemGone;
    }
    // The rows left are the ones taken less the removed, in the same order: walked above already.
    memo.covered.erase_if([&gone](std::uint64_t id) { return gone.contains(id); });
    return true;
}

// Paths changed in place since the rows taken, each with its path before (`Library::path_changes`;
// a relink): only those rows are counted again, rather than every stem of the list (at 200,000 rows
// the frame after a relink spent most of its time there). A row that keeps its stem and whose stem
// no other row shares changes nothing; one that keeps its whole name among rows of that name is
// told apart from them again; one whose stem changes, and whose old stem no other row shared, gives
// up its old stem's slot and is taken anew. False, with the memo to be made anew, when the changes
// are not all known, rows moved, or a row that shared its stem changes it.
bool take_path_changes(const Library& library, VisibleRowsMemos::RepeatedStems& memo,
                       std::uint64_t (*stem_hash)(std::string_view)) {
    const std::vector<LibraryFile>& rows = library.rows;
    const std::vector<Library::PathChange>& changes = library.path_changes;
    const auto& covered = memo.covered;
    if (memo.rows_moved != library.rows_moved || !memo.stems_alike.empty() ||
        memo.paths_version < library.path_changes_from ||
        library.path_changes_from + changes.size() != library.paths_version ||
        memo.paths_version > library.paths_version || covered.size() > rows.size() ||
        (!covered.empty() && (rows.front().id != covered.front() || rows[covered.size() - 1].id != covered.back())))
        return false;
    const auto hash_of = [stem_hash](std::string_view stem) {
        return stem_hash != nullptr ? stem_hash(stem) : std::hash<std::string_view>{}(stem);
    };
    // Each row's path as the memo took it: the first change of it since.
    std::unordered_map<std::uint64_t, const RowPath*> taken_as;
    for (std::size_t i = static_cast<std::size_t>(memo.paths_version - library.path_changes_from);
         i < changes.size(); ++i)
        taken_as.try_emplace(changes[i].id, &changes[i].before);
    std::vector<const LibraryFile*> retaken;
    std::unordered_set<std::string> retold;
    std::string old_room, new_room;
    for (const auto& [id, before] : taken_as) {
        const LibraryFile* row = find_row(library, id);
        // A row added since the memo is taken with the others added.
        if (row == nullptr || static_cast<std::size_t>(row - rows.data()) >= covered.size()) continue;
        const std::string_view old_stem = stem_text(*before, old_room);
        const bool repeats = memo.ids.contains(id);
        if (old_stem == stem_text(row->path, new_room)) {
            if (!repeats) continue;
            std::string name = shown_file_name(row->path);
            if (name != shown_file_name(*before)) return false;
            retold.insert(std::move(name));
            continue;
        }
        if (repeats) return false;
        // The old stem's slot names this row alone: it goes.
        const std::size_t mask = memo.stem_slots.size() - 1;
        bool found = false;
        for (std::size_t at = hash_of(old_stem) & mask; memo.stem_slots[at].first != 0; at = (at + 1) & mask) {
            if (memo.stem_slots[at].first != id) continue;
            memo.stem_slots[at].first = kStemGone;
            found = true;
            break;
        }
        if (!found) return false;
        retaken.push_back(row);
    }
    // In list order, as the rows were taken at first.
    std::sort(retaken.begin(), retaken.end());
    take_rows(library, retaken, memo, stem_hash);
    for (const std::string& name : retold) {
        const auto at = memo.names.find(name);
        if (at == memo.names.end() || at->second.size() < 2) continue;
        std::vector<const LibraryFile*> group;
        group.reserve(at->second.size());
        for (const std::uint64_t id : at->second) {
            if (const LibraryFile* row = find_row(library, id)) group.push_back(row);
        }
        tell_apart(group, memo.folders);
    }
    memo.paths_version = library.paths_version;
    return true;
}

const VisibleRowsMemos::RepeatedStems& repeated_names(const Library& library, VisibleRowsMemos& memos) {
    auto& memo = memos.repeated_stems_memo;
    const std::vector<LibraryFile>& rows = library.rows;
    if (memo && memo->paths_version != library.paths_version) take_path_changes(library, *memo, memos.stem_hash);
    if (memo && memo->paths_version == library.paths_version && memo->rows_moved == library.rows_moved &&
        memo->covered.size() == rows.size())
        return *memo;
    if (memo && memo->paths_version == library.paths_version && rows.size() < memo->covered.size() &&
        forget_removed_rows(rows, *memo)) {
        memo->rows_moved = library.rows_moved;
        return *memo;
    }
    // Rows only added since (the parts of the saved list, new files, rows put back): the rows taken
    // before are still there in the same order, and only the others are new.
    std::vector<const LibraryFile*> added;
    bool only_added =
        memo && memo->paths_version == library.paths_version && memo->covered.size() <= rows.size();
    // Rows only appended (the usual case while a long list fills): no row was moved or removed
    // since, so the rows taken are still the first ones unless rows were inserted among them, which
    // would have moved another row into the last place taken (ids are never shared). Only the new
    // rows are looked at: walking the whole list at every frame would cost its length each time.
    const auto* covered = memo ? &memo->covered : nullptr;
    if (only_added && memo->rows_moved == library.rows_moved &&
        (covered->empty() ||
         (rows.front().id == covered->front() && rows[covered->size() - 1].id == covered->back()))) {
        const std::size_t from = covered->size();
        added.reserve(rows.size() - from);
        for (std::size_t i = from; i < rows.size(); ++i) added.push_back(&rows[i]);
        memos.repeated_names_rows += added.size();
        take_rows(library, added, *memo, memos.stem_hash);
        for (const LibraryFile* row : added) memo->covered.push_back(row->id);
        return *memo;
    }
    if (only_added) {
        ++memos.repeated_names_walks;
        std::size_t next = 0;
        auto taken = memo->covered.begin();
        const auto taken_end = memo->covered.end();
        for (const LibraryFile& row : rows) {
            if (taken != taken_end && row.id == *taken) {
                ++taken;
                ++next;
            } else {
                added.push_back(&row);
            }
        }
        only_added = next == memo->covered.size();
    }
    if (!only_added) {
        ++memos.repeated_names_made;
        // The old slots keep their room: at 200,000 rows a fresh block for them was pages touched
        // anew on the UI thread, after every rename of the whole list.
        std::vector<StemSlot> slots;
        if (memo) {
            slots = std::move(memo->stem_slots);
            std::fill(slots.begin(), slots.end(), StemSlot{});
        }
        memo = VisibleRowsMemos::RepeatedStems{};
        memo->stem_slots = std::move(slots);
        // Room for the list the rows have room for (a saved list being restored reserves it at its
        // first part): grown part by part, the table would be hashed anew over every row many times.
        reserve_stems(*memo, rows.capacity());
        added.clear();
        added.reserve(rows.size());
        for (const LibraryFile& row : rows) added.push_back(&row);
    }
    memos.repeated_names_rows += added.size();
    take_rows(library, added, *memo, memos.stem_hash);
    memo->paths_version = library.paths_version;
    memo->rows_moved = library.rows_moved;
    // The ids taken, kept in the same room: a part added grows it in place.
    memo->covered.clear();
    for (const LibraryFile& row : rows) memo->covered.push_back(row.id);
    return *memo;
}

}  // namespace

bool stem_repeats(const Library& library, std::uint64_t row_id, VisibleRowsMemos& memos) {
    return repeated_names(library, memos).ids.contains(row_id);
}

std::string row_title_text(const Library& library, const LibraryFile& row, VisibleRowsMemos& memos) {
    if (!stem_repeats(library, row.id, memos)) return file_stem_text(row.path);
    std::string title = shown_file_name(row.path);
    const auto& folders = memos.repeated_stems_memo->folders;
    if (const auto at = folders.find(row.id); at != folders.end()) title += " \u2014 " + at->second;
    return title;
}

}  // namespace kestrune
