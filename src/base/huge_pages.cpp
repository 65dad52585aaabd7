#include "base/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace kestrune {

void advise_huge_pages(const void* at, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    const auto from = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t begin = (from + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (from + bytes) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace kestrune
