// Filling the process-wide hooks with this platform's functions.
#include "platform/start/platform_hooks_linux.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/start/file_token_search.hpp"
#include "engine/platform_hooks.hpp"
#include "platform/audio/fallback_decoder.hpp"

namespace kestrune::platform {

int lower_calling_thread_priority() {
    // On Linux the nice value belongs to the thread id, so this lowers only the calling thread.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0) return errno;
    const int lowered = current + 5 > 19 ? 19 : current + 5;
    if (setpriority(PRIO_PROCESS, tid, lowered) != 0) return errno;
    return 0;
}

void install_platform_hooks() {
    PlatformHooks hooks;
    hooks.decoder = decode_with_fallback;
    hooks.make_token = make_file_bookmark;
    hooks.resolve_token = resolve_file_bookmark;
    hooks.resolve_tokens = [](std::span<const TokenQuery> queries) { return resolve_file_bookmarks(queries); };
    hooks.lower_thread_priority = lower_calling_thread_priority;
    set_platform_hooks(hooks);
}

}  // namespace kestrune::platform
