#pragma once
// How other threads reach the UI thread. The window's event loop sleeps in SDL's event queue, so
// each wake-up is a registered SDL user event, pushed with SDL_PushEvent (safe from any thread):
//   Wake          a `UiWaker` call: results wait on the file list's and the player's channels;
//   WorkerEvents  a `UiEventSink` call: ready-made events wait in the worker-event queue;
//   Destroy       the window is to go (the DestroyWindow effect);
//   HandOver      a second launch handed its paths or a settings request to this window;
//   ThemeChanged  the desktop's colour scheme or its animations switch changed.
//
// The waker coalesces: any number of calls before the UI thread handles Wake push one event. The
// UI thread clears the pending flag before it delivers Wake, so a call made while the controller
// polls pushes a new one and nothing is lost. When a push fails (SDL's queue is full) the flag is
// cleared again at once, so the next call tries again instead of wake-ups stopping for good.
#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/analysis_workers.hpp"

namespace kestrune::platform {

// The SDL event types of the window's private messages.
struct AppMessages {
    std::uint32_t wake = 0;
    std::uint32_t worker_events = 0;
    std::uint32_t destroy = 0;
    std::uint32_t hand_over = 0;
    std::uint32_t theme_changed = 0;
};

// Registers the five event types once per process (SDL's event subsystem must be up); nothing when
// SDL has no user event numbers left.
std::optional<AppMessages> register_app_messages();

// Pushes one event of `type` with no payload; true when SDL queued it.
bool push_app_message(std::uint32_t type);

// Posts one wake-up; true when it was queued.
using PostWake = std::function<bool()>;

// A waker around `pending` that posts through `post` only when no wake-up is pending.
UiWaker make_ui_waker(std::shared_ptr<std::atomic<bool>> pending, PostWake post);

// A queue of values under a lock, filled from any thread and taken whole by the UI thread. Each
// `post` posts a WorkerEvents message, also after a failed post of an earlier one (the events then
// wait for the next message).
template <class Event>
class WorkerEventQueue {
   public:
    explicit WorkerEventQueue(PostWake post) : post_(std::move(post)) {}

    void post(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        if (post_) post_();
    }

    std::vector<Event> take_all() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

   private:
    std::mutex mutex_;
    std::vector<Event> events_;
    PostWake post_;
};

}  // namespace kestrune::platform
