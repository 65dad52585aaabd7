// The process-wide hook slots, each set at most once by the program's entry.
#include "engine/platform_hooks.hpp"

#include <atomic>

namespace kestrune {

namespace {

// A set-once cell: the first non-null store wins, loads never block.
template <class Fn>
std::atomic<Fn>& slot() {
    static std::atomic<Fn> cell{nullptr};
    return cell;
}

template <class Fn>
void fill_once(Fn fn) {
    if (fn == nullptr) return;
    Fn expected = nullptr;
    slot<Fn>().compare_exchange_strong(expected, fn, std::memory_order_acq_rel);
}

}  // namespace

void set_platform_hooks(const PlatformHooks& hooks) {
    fill_once(hooks.decoder);
    fill_once(hooks.make_token);
    fill_once(hooks.resolve_token);
    fill_once(hooks.resolve_tokens);
    fill_once(hooks.lower_thread_priority);
    fill_once(hooks.lower_named_threads);
}

DecoderHook decoder_hook() { return slot<DecoderHook>().load(std::memory_order_acquire); }
MakeTokenHook make_token_hook() { return slot<MakeTokenHook>().load(std::memory_order_acquire); }
ResolveTokenHook resolve_token_hook() { return slot<ResolveTokenHook>().load(std::memory_order_acquire); }
ResolveTokensHook resolve_tokens_hook() { return slot<ResolveTokensHook>().load(std::memory_order_acquire); }
LowerPriorityHook lower_priority_hook() { return slot<LowerPriorityHook>().load(std::memory_order_acquire); }
LowerNamedThreadsHook lower_named_threads_hook() {
    return slot<LowerNamedThreadsHook>().load(std::memory_order_acquire);
}

}  // namespace kestrune
