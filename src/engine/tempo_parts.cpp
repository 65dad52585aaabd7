// Sharing the work of one tempo detection out over threads.
#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "engine/tempo.hpp"

namespace kestrune {

unsigned tempo_parts(std::size_t samples) {
    // About 95 s at 22.05 kHz: below it the threads cost more than they save.
    constexpr std::size_t kSplitFrom = std::size_t{1} << 21;
    if (samples < kSplitFrom) return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

void run_indexed(unsigned parts, std::size_t count, const std::function<void(unsigned, std::size_t)>& work) {
    if (parts <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) work(0, i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failures(parts);
    const auto worker = [&](unsigned part) {
        try {
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(part, i);
        } catch (...) {
            failures[part] = std::current_exception();
            next.store(count, std::memory_order_relaxed);  // the others take no new index
        }
    };
    {
        // Joined when the block ends, before `next` and `failures` go away.
        std::vector<std::jthread> threads;
        threads.reserve(parts - 1);
        const unsigned wanted = static_cast<unsigned>(std::min<std::size_t>(parts, count));
        for (unsigned part = 1; part < wanted; ++part) {
            try {
                threads.emplace_back([&worker, part] { worker(part); });
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the calling thread takes their share
            }
        }
        worker(0);
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace kestrune
