#pragma once
// A run of float samples that grows at its end without copying what it holds.
//
// A decoded hour of stereo audio is over a gigabyte. A std::vector that outgrows its room moves
// every sample to a new block, briefly holding both, and a vector sized up front writes zeros over
// memory that the decoder then writes again. Here a large run lives in an anonymous mapping of its
// own: room set aside costs address space, not memory, until it is written; growing past it asks
// the kernel to extend or move the mapping, which moves page tables, not samples; and new room is
// never zero-filled unless asked for. Small runs stay on the heap, where copying costs nothing.
#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <thread>
#include <vector>

namespace kestrune {

class SampleBuffer {
   public:
    SampleBuffer() noexcept = default;
    // `count` zeros.
    explicit SampleBuffer(std::size_t count);
    SampleBuffer(std::size_t count, float value);
    SampleBuffer(std::initializer_list<float> values);
    SampleBuffer(std::span<const float> values);
    // Copies a vector's samples; implicit so that code building channels from vectors reads plainly.
    SampleBuffer(const std::vector<float>& values);  // NOLINT(google-explicit-constructor)
    SampleBuffer(const SampleBuffer& other);
    SampleBuffer(SampleBuffer&& other) noexcept;
    SampleBuffer& operator=(const SampleBuffer& other);
    SampleBuffer& operator=(SampleBuffer&& other) noexcept;
    ~SampleBuffer();

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return capacity_; }
    float* data() noexcept { return data_; }
    const float* data() const noexcept { return data_; }
    float* begin() noexcept { return data_; }
    float* end() noexcept { return data_ + size_; }
    const float* begin() const noexcept { return data_; }
    const float* end() const noexcept { return data_ + size_; }
    std::reverse_iterator<const float*> rbegin() const noexcept { return std::reverse_iterator(end()); }
    std::reverse_iterator<const float*> rend() const noexcept { return std::reverse_iterator(begin()); }
    float& operator[](std::size_t i) noexcept { return data_[i]; }
    const float& operator[](std::size_t i) const noexcept { return data_[i]; }
    float& front() noexcept { return data_[0]; }
    const float& front() const noexcept { return data_[0]; }
    float& back() noexcept { return data_[size_ - 1]; }
    const float& back() const noexcept { return data_[size_ - 1]; }
    operator std::span<const float>() const noexcept { return {data_, size_}; }  // NOLINT
    operator std::span<float>() noexcept { return {data_, size_}; }              // NOLINT

    // Sets room aside for `count` samples in all. False, with nothing changed, when the system
    // refuses even the address space: a header claiming an absurd length is then simply not believed.
    [[nodiscard]] bool try_reserve(std::size_t count) noexcept;
    // try_reserve that throws std::bad_alloc when refused.
    void reserve(std::size_t count);
    void append(const float* values, std::size_t count);
    void push_back(float value) { append(&value, 1); }
    // Cuts to `count`, or grows with zeros.
    void resize(std::size_t count);
    // Cuts to `count`, or grows leaving the new samples unwritten, for a caller that writes them all.
    void resize_for_overwrite(std::size_t count);
    // Removes `count` samples from `at` on; what follows moves up.
    void erase(std::size_t at, std::size_t count) noexcept;
    void clear() noexcept { size_ = 0; }
    // Gives all memory back.
    void release() noexcept;
    // Gives the memory under the first `count` samples back to the system, whole pages of a mapping
    // only, for a reader that is done with them: they read as zeros afterwards (or keep their values,
    // on the heap or in a partial page). The size stays.
    void discard_front(std::size_t count) noexcept;

    friend bool operator==(const SampleBuffer& a, const SampleBuffer& b) noexcept;
    friend bool operator==(const SampleBuffer& a, const std::vector<float>& b) noexcept;

   private:
    // Grows the room to at least `count`, at least doubling it, so that appends cost amortised O(1)
    // even on the heap.
    void grow_for(std::size_t count);

    float* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t mapped_bytes_ = 0;  // length of the mapping holding the samples; 0: on the heap
};

// Touches the room set aside in buffers that one writer fills front to back at one pace, a stretch
// ahead of the writer and on two threads of its own. The first touch of fresh memory costs a fault and
// the kernel's zeroing of the page; for an hour of audio that takes about as long as decoding it,
// and here it runs beside the decoding instead of inside it. Only room already set aside is
// touched, and never more than a bounded stretch past what is written, so a header that claims
// too much costs little. The buffers must not grow, move or go away while it runs: stop it first.
class RoomToucher {
   public:
    explicit RoomToucher(std::span<SampleBuffer> buffers);
    RoomToucher(const RoomToucher&) = delete;
    RoomToucher& operator=(const RoomToucher&) = delete;
    ~RoomToucher() { stop(); }

    // The writer has filled this many samples of each buffer.
    void written(std::size_t samples) noexcept { written_.store(samples, std::memory_order_relaxed); }
    // Ends the touching; returns once the thread has ended. Safe to call more than once.
    void stop() noexcept;

   private:
    void run(std::stop_token stop, std::size_t lane);

    std::vector<float*> starts_;
    std::size_t room_ = 0;  // samples set aside in every buffer
    std::atomic<std::size_t> written_{0};
    std::array<std::jthread, 2> threads_;  // lane k touches steps k, k + 2, ...
};

}  // namespace kestrune
