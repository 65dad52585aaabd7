#pragma once
// Memory for the big buffers a frame draws with (the window's back buffer, the page under a dialog,
// a dialog's panel, a large shadow's blur): a 4K window's image is 33 MB, and faulting that in one
// 4 KiB page at a time costs a fresh buffer tens of milliseconds (over a hundred on a virtual
// machine) before a pixel is drawn. Big buffers are asked of the kernel in 2 MiB huge pages
// instead, where it has them; smaller ones come from the usual heap.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "render/renderer.hpp"

namespace kestrune::render {

// Buffers of at least this many bytes are laid in huge pages.
inline constexpr std::size_t kHugeBufferBytes = std::size_t{2} << 20;

// `bytes` of zeroed memory, from the kernel: starting on a 2 MiB boundary and advised into huge
// pages where the address space allows, else merely page-aligned; nullptr when there is no memory.
// Returned with unmap_huge and the same size.
void* map_huge(std::size_t bytes);
void unmap_huge(void* address, std::size_t bytes);

// A transparent ARGB32 image of `width` x `height` pixels (device scale 1). Its status tells
// whether it could be made, as for cairo_image_surface_create.
SurfacePtr create_image(int width, int height);

// An allocator for containers that may grow big: huge pages from kHugeBufferBytes on.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < kHugeBufferBytes) return std::allocator<T>().allocate(n);
        if (void* p = map_huge(n * sizeof(T))) return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    void deallocate(T* p, std::size_t n) {
        if (n * sizeof(T) < kHugeBufferBytes)
            std::allocator<T>().deallocate(p, n);
        else
            unmap_huge(p, n * sizeof(T));
    }
    template <class U>
    bool operator==(const HugePageAllocator<U>&) const {
        return true;
    }
};

}  // namespace kestrune::render
