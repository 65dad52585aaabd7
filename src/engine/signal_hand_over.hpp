#pragma once
// The analysis signal's way from the decimation to the thread that measures it, through a ring.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

namespace kestrune {

// The analysis signal on its way from the decimation to the tempo's onset curves and the key's
// tuning, which run on a thread of their own, through a ring of its own. Nothing after the pass
// reads the signal (the key keeps the band spectra the tuning measured), so only what the
// measuring thread has not yet read is held, in room reused throughout, where the whole signal of
// two hours is 606 MiB of fresh memory for the kernel to fault in and zero. The decimation waits
// when the ring is full, and through it the decoder.
class SignalHandOver {
   public:
    // `ring_samples` of room (at least 4): the default is 16 MiB, some three minutes of signal at
    // 22 kHz, so that a measuring thread held off by a loaded machine rarely holds the decoder back.
    explicit SignalHandOver(std::size_t ring_samples = std::size_t{1} << 22)
        : size_(std::max<std::size_t>(ring_samples, 4)),
          batch_(std::min(kBatch, size_ / 4)),
          ring_(std::make_unique_for_overwrite<float[]>(size_)) {}

    // Copies `samples` into the ring, waiting for room while the reader is a whole ring behind.
    void put(std::span<const float> samples) {
        while (!samples.empty()) {
            std::unique_lock lock(lock_);
            if (published_ - taken_ == size_ && !closed_) {
                const auto w0 = std::chrono::steady_clock::now();
                // A batch of room at once, so that the two threads do not wake each other for every piece.
                room_wanted_ = std::min(samples.size(), batch_);
                room_.wait(lock, [&] { return size_ - (published_ - taken_) >= room_wanted_ || closed_; });
                room_wanted_ = 0;
                full_wait_ += seconds_since(w0);
            }
            if (closed_) return;
            const std::size_t at = published_ % size_;
            const std::size_t n =
                std::min({samples.size(), size_ - (published_ - taken_), size_ - at});
            // The reader never reads past published_, nor does it hold what lies beyond it.
            lock.unlock();
            std::copy_n(samples.data(), n, ring_.get() + at);
            samples = samples.subspan(n);
            lock.lock();
            published_ += n;
            if (taker_waits_ && published_ - taken_ >= batch_) ready_.notify_one();
        }
    }

    // How long the decimation waited for room in the ring (read once it ended).
    double full_wait_seconds() const { return full_wait_; }

    // No more samples will be put.
    void end() {
        std::lock_guard lock(lock_);
        ended_ = true;
        ready_.notify_one();
    }

    // Ends the hand-over from either side: a waiting take or put returns at once.
    void close() {
        std::lock_guard lock(lock_);
        closed_ = true;
        ready_.notify_one();
        room_.notify_one();
    }

    // Waits for a batch (or the end) and hands `use` the oldest stretch not yet read, of at most
    // kMostAtOnce samples, in place. False at the end or once closed.
    template <class Use>
    bool take(Use&& use, double& waited) {
        std::unique_lock lock(lock_);
        const auto ready = [&] { return closed_ || published_ - taken_ >= batch_ || ended_; };
        if (!ready()) {
            const auto w0 = std::chrono::steady_clock::now();
            taker_waits_ = true;
            ready_.wait(lock, ready);
            taker_waits_ = false;
            waited += seconds_since(w0);
        }
        if (closed_ || published_ == taken_) return false;
        // The onsets and the tuning each copy what they are handed before they measure it: a reader
        // that fell behind takes its stretches in cache-sized pieces.
        const std::size_t at = taken_ % size_;
        const std::size_t n = std::min({published_ - taken_, kMostAtOnce, size_ - at});
        lock.unlock();
        use(std::span<const float>(ring_.get() + at, n));
        lock.lock();
        taken_ += n;
        if (room_wanted_ != 0 && size_ - (published_ - taken_) >= room_wanted_) room_.notify_one();
        return true;
    }

   private:
    static double seconds_since(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // Some of the decoder ring's blocks' worth at the usual rates: the measuring thread wakes a few
    // thousand times for a two-hour recording rather than once for each block.
    static constexpr std::size_t kBatch = 32768;
    static constexpr std::size_t kMostAtOnce = 4 * kBatch;

    const std::size_t size_;
    const std::size_t batch_;  // kBatch, or a quarter of a smaller ring
    std::unique_ptr<float[]> ring_;  // written only as far as the signal reaches: a short file touches little
    std::mutex lock_;
    std::condition_variable ready_;  // a batch was put, the end came or the hand-over closed
    std::condition_variable room_;   // the reader made room
    std::size_t published_ = 0;      // samples put in all
    std::size_t taken_ = 0;          // samples the reader is done with
    std::size_t room_wanted_ = 0;    // what the waiting decimation waits to be free (0: not waiting)
    bool ended_ = false, closed_ = false;
    bool taker_waits_ = false;
    double full_wait_ = 0.0;
};

}  // namespace kestrune
