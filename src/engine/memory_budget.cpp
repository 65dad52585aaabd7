// The memory budget that running analysis jobs claim before they decode.
#include "engine/memory_budget.hpp"

#include "engine/analyzer.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace kestrune {

MemoryBudget::Claim::Claim(Claim&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
    other.budget_ = nullptr;
}

MemoryBudget::Claim& MemoryBudget::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
    }
    return *this;
}

void MemoryBudget::Claim::release() noexcept {
    if (budget_ != nullptr) budget_->give_back(bytes_);
    budget_ = nullptr;
}

std::optional<MemoryBudget::Claim> MemoryBudget::claim(std::uint64_t bytes, const std::atomic<bool>* cancel) {
    return wait_for_turn(bytes, false, cancel);
}

std::optional<MemoryBudget::Claim> MemoryBudget::claim_alone(const std::atomic<bool>* cancel) {
    return wait_for_turn(0, true, cancel);
}

std::optional<MemoryBudget::Claim> MemoryBudget::wait_for_turn(std::uint64_t bytes, bool alone,
                                                               const std::atomic<bool>* cancel) {
    std::unique_lock lock(lock_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    while (true) {
        if (waiting_.front() == ticket && !alone_held_) {
            const bool fits = alone ? claims_ == 0 : claims_ == 0 || held_ + bytes <= limit_;
            if (fits) {
                waiting_.pop_front();
                held_ += bytes;
                ++claims_;
                alone_held_ = alone;
                changed_.notify_all();  // the next in line may fit as well
                return Claim(this, bytes);
            }
        }
        if (cancel != nullptr && cancel->load()) {
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
            changed_.notify_all();
            return std::nullopt;
        }
        // Nothing tells a waiting job that the file list cancelled it: it looks now and then.
        changed_.wait_for(lock, std::chrono::milliseconds(25));
    }
}

void MemoryBudget::give_back(std::uint64_t bytes) noexcept {
    {
        std::lock_guard lock(lock_);
        held_ -= bytes;
        --claims_;
        if (claims_ == 0) alone_held_ = false;
    }
    changed_.notify_all();
}

std::uint64_t MemoryBudget::held_bytes() const {
    std::lock_guard lock(lock_);
    return held_;
}

std::uint32_t MemoryBudget::held_claims() const {
    std::lock_guard lock(lock_);
    return claims_;
}

std::size_t MemoryBudget::waiting_claims() const {
    std::lock_guard lock(lock_);
    return waiting_.size();
}

std::uint64_t default_memory_budget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
    if (pages > 0 && page_size > 0)
        budget = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 2;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        budget = std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(limit.rlim_cur) / 2);
    return budget;
}

std::size_t stream_ring_blocks(std::size_t channels) {
    constexpr std::size_t kRingBytes = std::size_t{8} << 20;
    const std::size_t block = kStreamBlockFrames * sizeof(float) * std::max<std::size_t>(channels, 1);
    return std::clamp<std::size_t>(kRingBytes / block, 32, 64);
}

std::uint64_t job_memory_estimate(std::uint64_t frames, std::uint32_t channels, double rate_hz) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t z = std::max<std::uint64_t>(decimation_factor(rate_hz), 1);
    const std::uint64_t outputs = frames / z;
    if (outputs > kMax / 16) return kMax / 2;
    // The key's band spectra (1.4 to 1.5 bytes for each sample of the analysis signal), and tempo's
    // and key's room beside them: 0.45 of the spectra, as measured on an hour and on two hours of
    // stereo at 44.1 kHz (peaks of 186 and 350 MiB, 0.15 of the decoded size).
    const std::uint64_t spectra = outputs / 2 * 3;
    const std::uint64_t room = spectra / 20 * 9;
    // The ring of blocks between the decoder and the stages, the analysis signal's ring on to the
    // thread that measures it (16 MiB), the stages' own buffers, the decoder.
    const std::uint64_t ring = stream_ring_blocks(channels) * kStreamBlockFrames * sizeof(float) *
                               static_cast<std::uint64_t>(std::max<std::uint32_t>(channels, 1));
    const std::uint64_t blocks = ring + (std::uint64_t{32} << 20);
    return spectra + room + blocks;
}

}  // namespace kestrune
