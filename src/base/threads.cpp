// Naming background threads and reading the machine's figures that size the worker pool.
#include "base/threads.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrune {
namespace {

// The allocator's thresholds (see `return_free_memory`).
[[maybe_unused]] constexpr std::size_t kTrimThresholdAtRest = std::size_t{128} << 10;
[[maybe_unused]] constexpr std::size_t kTrimThresholdAtWork = std::size_t{8} << 20;
[[maybe_unused]] constexpr std::size_t kMmapThresholdAtWork = std::size_t{4} << 20;
// Larger than the allocator's thread caches and fast lists take, smaller than any threshold for
// mapping a block alone: it is carved from the arena and, freed, merges with its free end.
[[maybe_unused]] constexpr std::size_t kTrimmingBlockBytes = std::size_t{64} << 10;

struct Start {
    std::string name;
    std::function<void()> body;
};

void* run_body(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    // Named from inside, so the name is in place before the body runs; an unnamed thread keeps the
    // name it inherited.
    if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.c_str());
    start->body();
    return nullptr;
}

}  // namespace

bool spawn_detached(const std::string& name, std::optional<std::size_t> stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_bytes && pthread_attr_setstacksize(&attr, *stack_bytes) != 0) {
        pthread_attr_destroy(&attr);
        return false;
    }
    // Linux allows 15 bytes and a terminating zero; a longer name is cut, never refused.
    auto* start = new Start{name.substr(0, 15), std::move(body)};
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, run_body, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return false;
    }
    return true;
}

std::uint64_t processor_count_from(long online) {
    return online > 0 ? static_cast<std::uint64_t>(online) : 4;
}

std::uint64_t memory_gib_from(long pages, long page_size) {
    if (pages <= 0 || page_size <= 0) return 8;
    return (static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)) >> 30;
}

std::uint64_t processor_count() { return processor_count_from(sysconf(_SC_NPROCESSORS_ONLN)); }

std::uint64_t physical_memory_gib() {
    return memory_gib_from(sysconf(_SC_PHYS_PAGES), sysconf(_SC_PAGESIZE));
}

MachineFigures read_machine_figures() {
    MachineFigures figures;
    figures.cpu_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(processor_count(), UINT32_MAX));
    figures.ram_gib = physical_memory_gib();
    return figures;
}

std::uint32_t analysis_worker_count(const MachineFigures& figures) {
    const std::uint64_t by_cpu = figures.cpu_count / 2;
    const std::uint64_t by_ram = figures.ram_gib / 2;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(std::min(by_cpu, by_ram), 4), 8));
}

#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_HEAP_IS_THE_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_HEAP_IS_THE_SANITIZERS 1
#endif
#endif

void return_free_memory(HandedOver handed_over, Reach reach) {
#if defined(KESTRUNE_HEAP_IS_THE_SANITIZERS)
    (void)handed_over;
    (void)reach;
    // Under AddressSanitizer the C library's allocator holds nothing to give back, and it was never
    // set up: two threads trimming at once would both set it up, racing each other.
#else
    // The thresholds are the allocator's own for the whole process: one thread at a time sets them.
    // Neither this lock nor the list below is ever destroyed: a detached thread may give memory
    // back while the process ends and its statics are destroyed.
    static std::mutex& setting = *new std::mutex;
    // A large block left in the arena of each thread that gave memory back while what it made
    // for another thread was still in use there (see below).
    static std::vector<void*>& left_in_arenas = *new std::vector<void*>;
    const std::lock_guard<std::mutex> lock(setting);
    // A thread's own arena gives back its free end only when a large block freed into it reaches
    // it, and only while that end exceeds the trim threshold, which the allocator raises as it
    // frees large blocks (to twice the largest, up to 64 MiB). After a burst of many small blocks
    // (a long list's restore, a scan) that end is most of what the thread used, and a trim leaves
    // it with the process. So first a large block is taken from this thread's arena (which merges
    // the small blocks freed last into its free end) and freed there with the threshold low.
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThresholdAtRest));
    void* volatile block = std::malloc(kTrimmingBlockBytes);
    std::free(block);
    // What a thread made for another (a restore's answers, taken by the file list) is freed into
    // the maker's arena once the taker is done with it, after the maker gave back what it could:
    // a block left in that arena, freed then, gives back its free end in the same way.
    if (handed_over == HandedOver::still_in_use) {
        if (void* left = std::malloc(kTrimmingBlockBytes)) left_in_arenas.push_back(left);
    } else {
        for (void* left : left_in_arenas) std::free(left);
        left_in_arenas.clear();
    }
    // Then fixed where the allocator's own rise would otherwise take them: blocks of a few MiB
    // (an analysis's buffers) come from the arenas and are used again without being faulted in
    // anew, larger ones are mapped alone; an arena keeps a free end of up to 8 MiB.
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThresholdAtWork));
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThresholdAtWork));
    // Last the trim: the free pages among the blocks of every arena (below the few blocks a
    // thread's cache still holds, which keep the free end from reaching further down), and the
    // free end of the main one. Before the large block it would give back pages that block then
    // takes again.
    if (reach == Reach::whole_heap) (void)::malloc_trim(0);
#endif
}

}  // namespace kestrune
