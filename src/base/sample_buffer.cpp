// The growing float sample run, chunk by chunk, without copying what it holds.
#include "base/sample_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace kestrune {
namespace {

// Below this a run stays on the heap: a mapping costs a system call and at least a page.
constexpr std::size_t kMapFromBytes = std::size_t{1} << 20;
// From this size on, huge pages save a fault per 4 KiB of a buffer that is written front to back.
constexpr std::size_t kHugePagesFromBytes = std::size_t{4} << 20;

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// The whole mapping is advised, not only its aligned 2 MiB pages as advise_huge_pages does: advice
// on part of it would split it in the kernel's books, and mremap grows only a mapping in one piece.
void advise_huge_mapping(void* at, std::size_t bytes) {
    if (bytes >= kHugePagesFromBytes) ::madvise(at, bytes, MADV_HUGEPAGE);  // advice only
}

}  // namespace

SampleBuffer::SampleBuffer(std::size_t count) { resize(count); }

SampleBuffer::SampleBuffer(std::size_t count, float value) {
    resize_for_overwrite(count);
    std::fill_n(data_, count, value);
}

SampleBuffer::SampleBuffer(std::initializer_list<float> values) : SampleBuffer(std::span(values)) {}

SampleBuffer::SampleBuffer(std::span<const float> values) {
    reserve(values.size());
    append(values.data(), values.size());
}

SampleBuffer::SampleBuffer(const std::vector<float>& values) : SampleBuffer(std::span(values)) {}

SampleBuffer::SampleBuffer(const SampleBuffer& other) : SampleBuffer(std::span<const float>(other)) {}

SampleBuffer::SampleBuffer(SampleBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), mapped_bytes_(other.mapped_bytes_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = other.mapped_bytes_ = 0;
}

SampleBuffer& SampleBuffer::operator=(const SampleBuffer& other) {
    if (this != &other) {
        SampleBuffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SampleBuffer& SampleBuffer::operator=(SampleBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        mapped_bytes_ = other.mapped_bytes_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = other.mapped_bytes_ = 0;
    }
    return *this;
}

SampleBuffer::~SampleBuffer() { release(); }

void SampleBuffer::release() noexcept {
    if (mapped_bytes_ > 0) {
        ::munmap(data_, mapped_bytes_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = mapped_bytes_ = 0;
}

void SampleBuffer::discard_front(std::size_t count) noexcept {
    if (mapped_bytes_ == 0) return;
    const std::size_t page = page_size();
    const std::size_t bytes = std::min(count, size_) * sizeof(float) / page * page;
    if (bytes > 0) ::madvise(data_, bytes, MADV_DONTNEED);  // advice only: the pages stay mapped
}

bool SampleBuffer::try_reserve(std::size_t count) noexcept {
    if (count <= capacity_) return true;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(float) - page_size()) return false;
    const std::size_t bytes = count * sizeof(float);
    if (bytes < kMapFromBytes) {
        // Only a heap run can be this small and need more room.
        void* grown = std::realloc(data_, bytes);
        if (grown == nullptr) return false;
        data_ = static_cast<float*>(grown);
        capacity_ = count;
        return true;
    }
    const std::size_t page = page_size();
    const std::size_t map_bytes = (bytes + page - 1) / page * page;
    void* at = nullptr;
    if (mapped_bytes_ > 0) {
        at = ::mremap(data_, mapped_bytes_, map_bytes, MREMAP_MAYMOVE);
        if (at == MAP_FAILED) return false;
    } else {
        // NORESERVE: room that is never written is never counted against the system's memory.
        at = ::mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
        if (at == MAP_FAILED) return false;
        if (size_ > 0) std::memcpy(at, data_, size_ * sizeof(float));
        std::free(data_);
    }
    advise_huge_mapping(at, map_bytes);
    data_ = static_cast<float*>(at);
    mapped_bytes_ = map_bytes;
    capacity_ = map_bytes / sizeof(float);
    return true;
}

void SampleBuffer::reserve(std::size_t count) {
    if (!try_reserve(count)) throw std::bad_alloc();
}

void SampleBuffer::grow_for(std::size_t count) {
    if (count <= capacity_) return;
    const std::size_t doubled =
        capacity_ > std::numeric_limits<std::size_t>::max() / 2 ? count : 2 * capacity_;
    if (try_reserve(std::max<std::size_t>({count, doubled, 16}))) return;
    reserve(count);
}

void SampleBuffer::append(const float* values, std::size_t count) {
    if (count == 0) return;
    if (count > std::numeric_limits<std::size_t>::max() - size_) throw std::bad_alloc();
    grow_for(size_ + count);
    std::memcpy(data_ + size_, values, count * sizeof(float));
    size_ += count;
}

void SampleBuffer::resize(std::size_t count) {
    const std::size_t before = size_;
    resize_for_overwrite(count);
    if (count > before) std::fill(data_ + before, data_ + count, 0.0f);
}

void SampleBuffer::resize_for_overwrite(std::size_t count) {
    if (count > capacity_) reserve(count);
    size_ = count;
}

void SampleBuffer::erase(std::size_t at, std::size_t count) noexcept {
    if (at >= size_) return;
    count = std::min(count, size_ - at);
    std::memmove(data_ + at, data_ + at + count, (size_ - at - count) * sizeof(float));
    size_ -= count;
}

bool operator==(const SampleBuffer& a, const SampleBuffer& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool operator==(const SampleBuffer& a, const std::vector<float>& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

RoomToucher::RoomToucher(std::span<SampleBuffer> buffers) {
    // Below this the faults cost too little to be worth a thread.
    constexpr std::size_t kWorthFromBytes = std::size_t{64} << 20;
    if (buffers.empty()) return;
    room_ = buffers.front().capacity();
    for (SampleBuffer& b : buffers) {
        room_ = std::min(room_, b.capacity());
        starts_.push_back(b.data());
    }
    if (room_ * sizeof(float) < kWorthFromBytes) return;
    // One thread zeroes pages about as fast as the decoder fills them on this kind of machine; two
    // stay ahead.
    for (std::size_t lane = 0; lane < threads_.size(); ++lane) {
        try {
            threads_[lane] = std::jthread([this, lane](std::stop_token stop) { run(stop, lane); });
        } catch (...) {
            // Without a thread the writer simply meets the faults itself.
        }
    }
}

void RoomToucher::stop() noexcept {
    for (std::jthread& t : threads_) t.request_stop();
    for (std::jthread& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void RoomToucher::run(std::stop_token stop, std::size_t lane) {
    constexpr std::size_t kStep = std::size_t{1} << 20;    // samples (4 MiB) per buffer at a time
    constexpr std::size_t kAhead = std::size_t{16} << 20;  // at most this far past the writer
    const std::size_t page = page_size();
    std::size_t touched = lane * kStep;  // the start of this lane's next step
    while (!stop.stop_requested() && touched < room_) {
        const std::size_t limit = std::min(room_, written_.load(std::memory_order_relaxed) + kAhead);
        if (touched >= limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        const std::size_t count = std::min(kStep, room_ - touched);
        // The mapping starts on a page and every step is a whole number of pages but the last,
        // which the mapping's own page rounding covers.
        const std::size_t bytes = (count * sizeof(float) + page - 1) / page * page;
        for (float* start : starts_) {
            if (::madvise(start + touched, bytes, MADV_POPULATE_WRITE) != 0) return;  // a kernel without it
        }
        touched += threads_.size() * kStep;
    }
}

}  // namespace kestrune
