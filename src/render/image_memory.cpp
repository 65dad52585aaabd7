// Big buffers in huge pages.
#include "render/image_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "base/huge_pages.hpp"

namespace kestrune::render {

namespace {

// Rounds up to a whole number of system pages, using 4096 when sysconf reports no page size; for
// example 5000 bytes with 4096-byte pages gives 8192. For sizes near the top of size_t the sum
// wraps to a smaller value, which map_huge tests for.
std::size_t page_rounded(std::size_t bytes) {
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
    return (bytes + p - 1) / p * p;
}

// Pairs a mapped pixel buffer with its byte count so the surface's destroy callback can unmap
// exactly what was mapped; once attached as user data, the surface owns it.
struct Mapping {
    void* address = nullptr;
    std::size_t bytes = 0;
};

// Destroy callback for the surface's user data: unmaps with the recorded size, then frees the
// record itself.
void unmap_image(void* data) {
    auto* mapping = static_cast<Mapping*>(data);
    unmap_huge(mapping->address, mapping->bytes);
    delete mapping;
}

// Only its address matters, since cairo tells user data apart by the key's address.
const cairo_user_data_key_t kMappingKey{};

}  // namespace

void* map_huge(std::size_t bytes) {
    const std::size_t length = page_rounded(bytes);
    // Refuses a size whose rounding wrapped, or one where adding the 2 MiB of alignment room would
    // overflow.
    if (length < bytes || length > static_cast<std::size_t>(-1) - kHugeBufferBytes) return nullptr;
    // Room to start on a 2 MiB boundary (only whole aligned huge pages can back the buffer); the
    // ends beyond it are given back at once.
    void* wide = mmap(nullptr, length + kHugeBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Without room for the wider mapping, a plain page-aligned one is tried, and it gets no
    // huge-page advice.
    if (wide == MAP_FAILED) {
        void* plain = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return plain == MAP_FAILED ? nullptr : plain;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(wide);
    // Rounds the start up to the next 2 MiB multiple; for example a mapping at 0x7f0000100000 is
    // used from 0x7f0000200000, and the 1 MiB before it is unmapped next.
    const std::uintptr_t aligned = (start + kHugeBufferBytes - 1) & ~(std::uintptr_t{kHugeBufferBytes} - 1);
    if (aligned > start) munmap(wide, aligned - start);
    if (const std::uintptr_t end = start + length + kHugeBufferBytes; end > aligned + length)
        munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    advise_huge_pages(reinterpret_cast<void*>(aligned), length);
    return reinterpret_cast<void*>(aligned);
}

void unmap_huge(void* address, std::size_t bytes) {
    // Rounds the size the same way map_huge did, so the whole mapping is released; a null address
    // is ignored.
    if (address != nullptr) munmap(address, page_rounded(bytes));
}

SurfacePtr create_image(int width, int height) {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    // Invalid sizes go to cairo's own constructor, whose surface then carries the error status.
    if (width <= 0 || height <= 0 || stride <= 0)
        return SurfacePtr(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    const std::size_t bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    // Images under 2 MiB keep cairo's own allocation.
    if (bytes < kHugeBufferBytes) return SurfacePtr(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    // A fresh mapping reads as zeros, which is transparent.
    void* pixels = map_huge(bytes);
    if (pixels == nullptr) return SurfacePtr(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    SurfacePtr image(cairo_image_surface_create_for_data(static_cast<unsigned char*>(pixels), CAIRO_FORMAT_ARGB32,
                                                         width, height, stride));
    auto* mapping = new Mapping{pixels, bytes};
    // If the surface failed or the callback could not be attached, cairo never took the record, so
    // the surface is dropped first and the buffer unmapped here before falling back to an ordinary
    // image.
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_set_user_data(image.get(), &kMappingKey, mapping, unmap_image) != CAIRO_STATUS_SUCCESS) {
        image.reset();
        unmap_image(mapping);
        return SurfacePtr(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    }
    return image;
}

}  // namespace kestrune::render
