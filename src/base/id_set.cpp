/*
 * Finds pages by their key and keeps keys_ and pages_ in step, index for index: page_at looks a
 * page up, insert and erase set or clear bits and add or drop pages, and last_ remembers the page
 * most recently touched.
 */
#include "base/id_set.hpp"

#include <algorithm>

namespace kestrune {

std::size_t IdSet::page_at(std::uint64_t id) const {
    const std::uint64_t key = key_of(id);
    if (last_ < keys_.size() && keys_[last_] == key) return last_;
    // The pages of one block of ids follow each other: the page is found by its distance.
    if (!keys_.empty() && key >= keys_.front()) {
        // Keys differ by multiples of 4096, so with keys 0, 4096, 8192 the id 9000 has key 8192
        // and guess 2; a gap among the pages makes the check fail and the binary search decides.
        const std::uint64_t guess = (key - keys_.front()) >> kPageShift;
        if (guess < keys_.size() && keys_[static_cast<std::size_t>(guess)] == key)
            return static_cast<std::size_t>(guess);
    }
    const auto found = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (found == keys_.end() || *found != key) return kNone;
    return static_cast<std::size_t>(found - keys_.begin());
}

bool IdSet::insert(std::uint64_t id) {
    std::size_t at = page_at(id);
    if (at == kNone) {
        const std::uint64_t key = key_of(id);
        // The new page goes at its sorted place in both vectors, keeping keys_ increasing and each
        // page beside its key.
        at = static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), key) - keys_.begin());
        keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(at), key);
        pages_.insert(pages_.begin() + static_cast<std::ptrdiff_t>(at), Page{});
    }
    last_ = at;
    Page& page = pages_[at];
    const std::uint64_t offset = id - keys_[at];
    std::uint64_t& word = page.words[offset / 64];
    const std::uint64_t bit = std::uint64_t{1} << (offset % 64);
    if ((word & bit) != 0) return false;
    word |= bit;
    ++page.count;
    ++size_;
    return true;
}

std::size_t IdSet::erase(std::uint64_t id) {
    const std::size_t at = page_at(id);
    if (at == kNone || !bit_of(pages_[at], id)) return 0;
    Page& page = pages_[at];
    const std::uint64_t offset = id - keys_[at];
    page.words[offset / 64] &= ~(std::uint64_t{1} << (offset % 64));
    --size_;
    if (--page.count == 0) {
        keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(at));
        pages_.erase(pages_.begin() + static_cast<std::ptrdiff_t>(at));
        // The removed index may now be past the end or name another page, so the hint falls back
        // to 0; page_at checks any hint before trusting it.
        last_ = 0;
    } else {
        last_ = at;
    }
    return 1;
}

void IdSet::clear() {
    keys_.clear();
    pages_.clear();
    size_ = 0;
    last_ = 0;
}

void IdSet::drop_empty_pages() {
    std::size_t kept = 0;
    for (std::size_t p = 0; p < pages_.size(); ++p) {
        if (pages_[p].count == 0) continue;
        // Compacts in place, keeping the order of the surviving pages and their keys.
        if (kept != p) {
            keys_[kept] = keys_[p];
            pages_[kept] = pages_[p];
        }
        ++kept;
    }
    keys_.resize(kept);
    pages_.resize(kept);
    last_ = 0;
}

}  // namespace kestrune
