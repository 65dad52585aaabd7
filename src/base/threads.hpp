#pragma once
// Named background threads, and the figures of the machine that size the worker pool.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kestrune {

// Starts a detached thread running `body`. The name is cut to the 15 bytes Linux allows (empty: the
// thread is not named); a stack size of nothing means the default. False when the thread could not
// be started (`body` is then dropped without running).
bool spawn_detached(const std::string& name, std::optional<std::size_t> stack_bytes, std::function<void()> body);

// The machine figures that size the worker pool: processor count and memory size.
struct MachineFigures {
    std::uint32_t cpu_count = 4;  // 4 when the system does not say
    std::uint64_t ram_gib = 8;    // whole GiB; 8 when the system does not say
};
MachineFigures read_machine_figures();

// The machine's figures one by one: online processors (4 when the system says 0 or nothing) and
// physical memory in whole GiB, rounded down (8 when the system does not say).
std::uint64_t processor_count();

// Gives the memory the allocator holds free back to the system, after a burst of work on many
// threads (the restore of a long list) freed far more than it keeps: the free pages of every arena,
// and the free end of the calling thread's own, which a thread that did such work calls before it
// ends. The first call fixes the allocator's thresholds where they stay afterwards.
// `still_in_use`: what the thread made for another is still in use there; its arena's free end
// goes back again at the next call that says `freed` (the other thread's, once done with it).
enum class HandedOver : std::uint8_t { freed, still_in_use };
// `own_arena`: only the calling thread's arena gives back its free end; the pass over the free pages
// of every arena, which takes each arena's lock in turn (the UI thread's too), is left to a later
// call that reaches the whole heap, once for a burst of threads rather than once per thread.
enum class Reach : std::uint8_t { whole_heap, own_arena };
void return_free_memory(HandedOver handed_over = HandedOver::freed, Reach reach = Reach::whole_heap);
std::uint64_t physical_memory_gib();
// The same rules over what sysconf answered (-1 for no answer).
std::uint64_t processor_count_from(long online);
std::uint64_t memory_gib_from(long pages, long page_size);

// Analysis workers for a machine: half the processors or half the GiB of memory, whichever is
// fewer, but at least 4 and at most 8.
std::uint32_t analysis_worker_count(const MachineFigures& figures);

}  // namespace kestrune
