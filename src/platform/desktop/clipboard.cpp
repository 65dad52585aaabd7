// Setting the clipboard's text and knowing whether it took, on X11 and Wayland.
#include "platform/desktop/clipboard.hpp"

#include <SDL.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/companions/child_process.hpp"

namespace kestrune::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHelperLimit = std::chrono::seconds(3);
constexpr auto kSelectionNewsLimit = std::chrono::milliseconds(1500);
// Longer texts go by SDL only: an argument of wl-copy must stay under the kernel's limit.
constexpr std::size_t kLongestFallbackText = 100'000;

bool on_wayland() {
    const char* driver = SDL_GetCurrentVideoDriver();
    return driver != nullptr && std::strcmp(driver, "wayland") == 0;
}

bool on_path(const char* name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        if (!folder.empty()) {
            const std::string candidate = std::string(folder) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return true;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// Waits for the helper to end within the limit; its exit status, or none (it is then killed).
std::optional<int> finish_helper(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        if (done < 0) return std::nullopt;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        // The compositor may ask this program for its own selection meanwhile: SDL answers while
        // it pumps its events, so they keep flowing while the helper runs.
        SDL_PumpEvents();
        ::usleep(5'000);
    }
}

// The clipboard as the compositor hands it to another client.
std::optional<std::string> read_through_wl_paste() {
    SpawnOptions options;
    options.input = ChildStream::null;
    options.output = ChildStream::pipe;
    options.errors = ChildStream::null;
    options.search_path = true;
    auto child = spawn_child("wl-paste", {"--no-newline"}, options);
    if (!child) return std::nullopt;
    const auto deadline = Clock::now() + kHelperLimit;
    std::string text;
    char buffer[4096];
    for (bool open = true; open && Clock::now() < deadline;) {
        SDL_PumpEvents();
        pollfd fd{child->output_fd, POLLIN, 0};
        if (::poll(&fd, 1, 10) <= 0) continue;
        const ssize_t n = ::read(child->output_fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            open = false;
        }
    }
    ::close(child->output_fd);
    const auto status = finish_helper(child->pid, deadline);
    if (status != 0) return std::nullopt;  // also "nothing is copied"
    return text;
}

bool copy_with_wl_copy(const std::string& text) {
    if (text.size() > kLongestFallbackText) return false;
    SpawnOptions options;
    options.input = ChildStream::null;
    options.output = ChildStream::null;
    options.errors = ChildStream::null;
    options.search_path = true;
    // wl-copy serves the text from a process of its own and returns once the selection is set.
    auto child = spawn_child("wl-copy", {"--", text}, options);
    if (!child) return false;
    return finish_helper(child->pid, Clock::now() + kHelperLimit) == 0;
}

// Whether the compositor announced a new selection within the limit. On Wayland it tells the
// focused window of every selection it takes, this window's own included, and ignores a selection
// set without a fresh input serial: then nothing comes.
bool await_selection_news() {
    const auto deadline = Clock::now() + kSelectionNewsLimit;
    SDL_Event event;
    while (Clock::now() < deadline) {
        SDL_PumpEvents();
        if (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_CLIPBOARDUPDATE, SDL_CLIPBOARDUPDATE) > 0)
            return true;
        ::usleep(5'000);
    }
    return false;
}

}  // namespace

std::optional<std::string> sdl_clipboard_text() {
    if (SDL_HasClipboardText() != SDL_TRUE) return std::nullopt;
    char* text = SDL_GetClipboardText();
    if (text == nullptr) return std::nullopt;
    std::string copy(text);
    SDL_free(text);
    return copy;
}

bool copy_and_check(const std::string& text, const ClipboardAccess& access) {
    if (access.set(text) && access.read() == text) return true;
    return access.fallback && access.fallback(text) && access.read() == text;
}

ClipboardAccess sdl_clipboard_access() {
    ClipboardAccess access;
    access.set = [](const std::string& text) { return SDL_SetClipboardText(text.c_str()) == 0; };
    const bool wayland = on_wayland();
    if (!wayland) {
        access.read = sdl_clipboard_text;
    } else if (on_path("wl-paste")) {
        access.read = read_through_wl_paste;
        if (on_path("wl-copy")) access.fallback = copy_with_wl_copy;
    } else {
        // Without wl-paste SDL reads back its own text whether or not the compositor took it, so
        // only the compositor's word that the selection changed counts as the copy taking.
        auto taken = std::make_shared<bool>(false);
        access.set = [taken](const std::string& text) {
            SDL_FlushEvent(SDL_CLIPBOARDUPDATE);
            *taken = SDL_SetClipboardText(text.c_str()) == 0 && await_selection_news();
            return *taken;
        };
        access.read = [taken]() { return *taken ? sdl_clipboard_text() : std::nullopt; };
        if (on_path("wl-copy"))
            access.fallback = [taken](const std::string& text) {
                SDL_FlushEvent(SDL_CLIPBOARDUPDATE);
                *taken = copy_with_wl_copy(text) && await_selection_news();
                return *taken;
            };
    }
    return access;
}

}  // namespace kestrune::platform
