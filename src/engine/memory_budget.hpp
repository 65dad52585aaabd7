#pragma once
// The memory that the analysis workers' running jobs may hold together. A job claims what its
// file's stated length will cost before it decodes a sample, and waits while that would take the
// running jobs past the budget. Four long recordings decoded at once can otherwise hold more than
// the machine has, and the whole program goes down with them.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace kestrune {

class MemoryBudget {
   public:
    // A claim, given back when it goes away.
    class Claim {
       public:
        Claim() noexcept = default;
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() { release(); }

        bool held() const noexcept { return budget_ != nullptr; }
        void release() noexcept;

       private:
        friend class MemoryBudget;
        Claim(MemoryBudget* budget, std::uint64_t bytes) noexcept : budget_(budget), bytes_(bytes) {}
        MemoryBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    explicit MemoryBudget(std::uint64_t bytes) noexcept : limit_(bytes) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::uint64_t limit() const noexcept { return limit_; }

    // Waits, in the order the claims came, until `bytes` fits beside what the running claims hold,
    // or until no claim is held at all (a file larger than the whole budget then runs alone).
    // None when `cancel` is set meanwhile.
    std::optional<Claim> claim(std::uint64_t bytes, const std::atomic<bool>* cancel);
    // Waits, in the same order, until no other claim is held, and keeps every later claim waiting
    // until this one is given back: for a job that ran out of memory beside others.
    std::optional<Claim> claim_alone(const std::atomic<bool>* cancel);

    // Bytes and number of claims held now.
    std::uint64_t held_bytes() const;
    std::uint32_t held_claims() const;
    // Claims waiting for their turn now.
    std::size_t waiting_claims() const;

   private:
    std::optional<Claim> wait_for_turn(std::uint64_t bytes, bool alone, const std::atomic<bool>* cancel);
    void give_back(std::uint64_t bytes) noexcept;

    const std::uint64_t limit_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t held_ = 0;
    std::uint32_t claims_ = 0;
    bool alone_held_ = false;
    std::uint64_t next_ticket_ = 0;     // handed to each claim as it comes
    std::deque<std::uint64_t> waiting_;  // the tickets of the waiting claims, first come first
};

// The budget of the analysis workers together: half of the machine's physical memory, and no more
// than half of the address space the process may use when that is limited (a job's room is set
// aside in address space before it is written). The other half is left to the window, the player
// and the rest of the system.
std::uint64_t default_memory_budget();

// The ring of blocks between the decoder and the stage threads of a one-pass analysis: blocks of
// kStreamBlockFrames frames (128 KiB in stereo: handing one over costs nothing beside the work on
// it), and how many of them for `channels` channels: 8 MiB for one or two channels, no fewer than 32
// blocks for more. The decoder fills 8 MiB in some 20 ms, which lets a stage thread that a loaded
// machine holds off for a few time slices catch up without holding the decoder back.
inline constexpr std::size_t kStreamBlockFrames = 16384;
std::size_t stream_ring_blocks(std::size_t channels);

// What analysing a file of `frames` frames of `channels` channels at `rate_hz` in one pass over the
// decoder holds at its peak: the key's band spectra, tempo's and key's working room beside them, and
// the blocks in flight between the decoder and the stages. Neither the decoded samples nor the
// analysis signal are ever held whole.
std::uint64_t job_memory_estimate(std::uint64_t frames, std::uint32_t channels, double rate_hz);

}  // namespace kestrune
