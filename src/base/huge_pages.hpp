#pragma once
// Advice that a big buffer be backed by 2 MiB pages: written front to back it then comes in with a
// fault per 2 MiB instead of one per 4 KiB, and under a hypervisor the faults cost more than the
// writing. Only advice: without huge pages the buffer works the same, merely faulted in more slowly.
#include <cstddef>

namespace kestrune {

// Advises the 2 MiB pages wholly inside [at, at + bytes) (only those can be huge pages). Advice on
// part of a mapping splits it, so a mapping that must later grow by mremap is advised whole.
void advise_huge_pages(const void* at, std::size_t bytes);

}  // namespace kestrune
