#pragma once
// Advice to the system about a big buffer's pages. That it be backed by 2 MiB pages: written front to back it then comes in with a
// fault per 2 MiB instead of one per 4 KiB, and under a hypervisor the faults cost more than the
// writing. Only advice: without huge pages the buffer works the same, merely faulted in more slowly.
#include <cstddef>

namespace kestrune {

// Advises the 2 MiB pages wholly inside [at, at + bytes) (only those can be huge pages). Advice on
// part of a mapping splits it, so a mapping that must later grow by mremap is advised whole.
void advise_huge_pages(const void* at, std::size_t bytes);

// Gives the pages wholly inside [at, at + bytes) back to the system while the storage stays the
// caller's: it holds no memory until written again, and then reads as zeros. For storage kept for
// its address alone between uses, with no object alive in it.
void give_back_pages(void* at, std::size_t bytes);

}  // namespace kestrune
