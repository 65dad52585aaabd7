// Loads a library that the program links on demand at the first call of one of its functions.
#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>

extern "C" {
extern const char* const kestrune_on_demand_libraries[];
extern void* kestrune_on_demand_handles[];
extern const char kestrune_on_demand_names[];
extern const unsigned kestrune_on_demand_name_at[];
extern const unsigned char kestrune_on_demand_library_of[];
extern void* kestrune_on_demand_slots[];
__attribute__((visibility("hidden"))) void* kestrune_on_demand_resolve(std::size_t index);
}

namespace {

std::mutex loading;

[[noreturn]] void cannot_load(const char* library, const char* function, const char* why) {
    std::fprintf(stderr, "Kestrune: couldn't load %s for %s: %s\n", library, function,
                 why != nullptr ? why : "unknown error");
    std::abort();
}

}  // namespace

// The address of function `index`, its library loaded if it wasn't. The stand-ins read their
// slot without a lock; it is written once, whole, after the library is in place.
void* kestrune_on_demand_resolve(std::size_t index) {
    std::lock_guard held(loading);
    if (void* known = __atomic_load_n(&kestrune_on_demand_slots[index], __ATOMIC_ACQUIRE)) return known;
    const std::size_t library = kestrune_on_demand_library_of[index];
    const char* function_name = kestrune_on_demand_names + kestrune_on_demand_name_at[index];
    const char* name = kestrune_on_demand_libraries[library];
    void*& handle = kestrune_on_demand_handles[library];
    // Never closed: the program holds what it loaded to its end, as it would have linked it.
    if (handle == nullptr) handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) cannot_load(name, function_name, ::dlerror());
    ::dlerror();
    void* function = ::dlsym(handle, function_name);
    if (function == nullptr) cannot_load(name, function_name, ::dlerror());
    __atomic_store_n(&kestrune_on_demand_slots[index], function, __ATOMIC_RELEASE);
    return function;
}

// A stand-in's first call: its number is on the stack above the caller's return address. Every
// register that may carry an argument (and %rax, the vector count of a variadic call) is kept
// across the loading, then the call goes on to the function as if it had been made to it.
asm(R"(
    .text
    .globl kestrune_on_demand_first_call
    .hidden kestrune_on_demand_first_call
    .type kestrune_on_demand_first_call, @function
kestrune_on_demand_first_call:
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %r8
    pushq %r9
    pushq %rax
    subq $136, %rsp
    movdqu %xmm0, 0(%rsp)
    movdqu %xmm1, 16(%rsp)
    movdqu %xmm2, 32(%rsp)
    movdqu %xmm3, 48(%rsp)
    movdqu %xmm4, 64(%rsp)
    movdqu %xmm5, 80(%rsp)
    movdqu %xmm6, 96(%rsp)
    movdqu %xmm7, 112(%rsp)
    movq 192(%rsp), %rdi
    call kestrune_on_demand_resolve
    movq %rax, %r11
    movdqu 0(%rsp), %xmm0
    movdqu 16(%rsp), %xmm1
    movdqu 32(%rsp), %xmm2
    movdqu 48(%rsp), %xmm3
    movdqu 64(%rsp), %xmm4
    movdqu 80(%rsp), %xmm5
    movdqu 96(%rsp), %xmm6
    movdqu 112(%rsp), %xmm7
    addq $136, %rsp
    popq %rax
    popq %r9
    popq %r8
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    addq $8, %rsp
    jmpq *%r11
    .size kestrune_on_demand_first_call, .-kestrune_on_demand_first_call
)");
