// Registering and posting the SDL user events through which other threads wake the UI thread.
#include "platform/window/wake.hpp"

namespace kestrune::platform {

std::optional<AppMessages> register_app_messages() {
    // Registering twice would leave the first numbers unanswered; one set serves the process.
    static const std::optional<AppMessages> messages = []() -> std::optional<AppMessages> {
        const Uint32 first = SDL_RegisterEvents(5);
        if (first == static_cast<Uint32>(-1)) return std::nullopt;
        return AppMessages{first, first + 1, first + 2, first + 3, first + 4};
    }();
    return messages;
}

bool push_app_message(std::uint32_t type) {
    SDL_Event event{};
    event.type = type;
    return SDL_PushEvent(&event) == 1;
}

UiWaker make_ui_waker(std::shared_ptr<std::atomic<bool>> pending, PostWake post) {
    return [pending = std::move(pending), post = std::move(post)] {
        if (pending->exchange(true)) return;  // a wake-up is on its way
        if (!post()) pending->store(false);
    };
}

}  // namespace kestrune::platform
