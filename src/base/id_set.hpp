#pragma once
// A set of row ids kept as bits, a page of 4,096 ids at a time. Rows take their ids counting up,
// in at most a few dense blocks, so a selection of 200,000 rows is about 50 pages (26 KB) set in
// one pass. A hashed set made a node per id: Ctrl+A over 200,000 rows spent most of its 40 ms on
// the UI thread allocating them and touching fresh pages.
//
// Iteration gives the ids in increasing order. Pages left empty are dropped, so two sets holding
// the same ids are equal member for member.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace kestrune {

class IdSet {
    static constexpr unsigned kPageShift = 12;
    static constexpr std::size_t kWords = (std::size_t{1} << kPageShift) / 64;
    struct Page {
        std::array<std::uint64_t, kWords> words{};
        std::uint32_t count = 0;
        bool operator==(const Page&) const = default;
    };

   public:
    using value_type = std::uint64_t;
    using size_type = std::size_t;

    class iterator {
       public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::uint64_t;
        using difference_type = std::ptrdiff_t;
        using reference = std::uint64_t;
        using pointer = void;

        iterator() = default;
        std::uint64_t operator*() const {
            return set_->keys_[page_] + word_ * 64 + static_cast<std::uint64_t>(std::countr_zero(bits_));
        }
        iterator& operator++() {
            bits_ &= bits_ - 1;
            settle();
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const {
            return page_ == other.page_ && word_ == other.word_ && bits_ == other.bits_;
        }

       private:
        friend class IdSet;
        iterator(const IdSet* set, std::size_t page) : set_(set), page_(page) {
            if (page_ < set_->pages_.size()) bits_ = set_->pages_[page_].words[0];
            settle();
        }
        // Moves on to the next set bit from the current word on, or to the end.
        void settle() {
            while (bits_ == 0 && page_ < set_->pages_.size()) {
                if (++word_ == kWords) {
                    word_ = 0;
                    if (++page_ == set_->pages_.size()) break;
                }
                bits_ = set_->pages_[page_].words[word_];
            }
        }
        const IdSet* set_ = nullptr;
        std::size_t page_ = 0;
        std::size_t word_ = 0;
        std::uint64_t bits_ = 0;
    };
    using const_iterator = iterator;

    IdSet() = default;
    IdSet(const IdSet&) = default;
    IdSet& operator=(const IdSet&) = default;
    // A set moved from is empty and takes ids afresh: its count goes with its pages.
    IdSet(IdSet&& other) noexcept
        : keys_(std::exchange(other.keys_, {})),
          pages_(std::exchange(other.pages_, {})),
          size_(std::exchange(other.size_, 0)),
          last_(std::exchange(other.last_, 0)) {}
    IdSet& operator=(IdSet&& other) noexcept {
        if (this == &other) return *this;
        keys_ = std::exchange(other.keys_, {});
        pages_ = std::exchange(other.pages_, {});
        size_ = std::exchange(other.size_, 0);
        last_ = std::exchange(other.last_, 0);
        return *this;
    }
    IdSet(std::initializer_list<std::uint64_t> ids) : IdSet(ids.begin(), ids.end()) {}
    template <class It>
    IdSet(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }

    bool contains(std::uint64_t id) const {
        const std::size_t at = page_at(id);
        return at != kNone && bit_of(pages_[at], id);
    }
    std::size_t count(std::uint64_t id) const { return contains(id) ? 1 : 0; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, pages_.size()); }

    // Adds the id; false when it was there already.
    bool insert(std::uint64_t id);
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }
    // Takes the id out; 1 when it was there, else 0.
    std::size_t erase(std::uint64_t id);
    // Takes out every id the predicate holds for; gives how many.
    template <class Pred>
    std::size_t erase_if(Pred pred) {
        std::size_t taken = 0;
        for (std::size_t p = 0; p < pages_.size(); ++p) {
            Page& page = pages_[p];
            for (std::size_t w = 0; w < kWords; ++w) {
                for (std::uint64_t bits = page.words[w]; bits != 0; bits &= bits - 1) {
                    const unsigned bit = static_cast<unsigned>(std::countr_zero(bits));
                    if (!pred(keys_[p] + w * 64 + bit)) continue;
                    page.words[w] &= ~(std::uint64_t{1} << bit);
                    --page.count;
                    ++taken;
                }
            }
        }
        size_ -= taken;
        if (taken > 0) drop_empty_pages();
        return taken;
    }
    void clear();

    bool operator==(const IdSet& other) const { return keys_ == other.keys_ && pages_ == other.pages_; }

   private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    static std::uint64_t key_of(std::uint64_t id) { return id >> kPageShift << kPageShift; }
    static bool bit_of(const Page& page, std::uint64_t id) {
        const std::uint64_t offset = id & ((std::uint64_t{1} << kPageShift) - 1);
        return ((page.words[offset / 64] >> (offset % 64)) & 1) != 0;
    }
    std::size_t page_at(std::uint64_t id) const;
    void drop_empty_pages();

    std::vector<std::uint64_t> keys_;  // each page's first id, increasing
    std::vector<Page> pages_;          // beside its key
    std::size_t size_ = 0;
    std::size_t last_ = 0;  // the page the last insert or erase touched: runs of ids share a page
};

}  // namespace kestrune
