// Filling the process-wide hooks with this platform's functions.
#include "platform/start/platform_hooks_linux.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

int lower_named_threads(const char* name) {
    // Each thread's name is in /proc/self/task/<tid>/comm; the nice value belongs to the thread id.
    int lowered = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        char comm[32] = {};
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // the thread has ended
        const ssize_t got = ::read(fd, comm, sizeof comm - 1);
        ::close(fd);
        if (got <= 0) continue;
        if (comm[got - 1] == '\n') comm[got - 1] = '\0';
        if (std::strcmp(comm, name) != 0) continue;
        const auto tid = static_cast<id_t>(std::strtol(entry->d_name, nullptr, 10));
        if (setpriority(PRIO_PROCESS, tid, 19) == 0) ++lowered;
    }
    ::closedir(tasks);
    return lowered;
}

void install_platform_hooks() {
    PlatformHooks hooks;
    hooks.decoder = decode_with_fallback;
    hooks.make_token = make_file_bookmark;
    hooks.resolve_token = resolve_file_bookmark;
    hooks.resolve_tokens = [](std::span<const TokenQuery> queries) { return resolve_file_bookmarks(queries); };
    hooks.lower_thread_priority = lower_calling_thread_priority;
    hooks.lower_named_threads = lower_named_threads;
    set_platform_hooks(hooks);
}

}  // namespace kestrune::platform
