// The window as the effect executor's host.
#include "platform/effects/window_effects.hpp"

#include <SDL_syswm.h>

#include <cstdio>

#include "platform/desktop/clipboard.hpp"
#include "platform/window/window_manager.hpp"

namespace kestrune::platform {

namespace {

// Runs one effect through the executor with the window as its host.
struct ExecutorRunner {
    // Shared by every copy of the runner, including the copy each host keeps, so effects raised
    // while another is running reach the same bus, outbox, stem job and dialog flag.
    std::shared_ptr<EffectExecutor> executor;
    void operator()(Window& window, app::Effect effect) const;
};

// Built anew for each effect around a reference to the window, so it must not outlive the
// `execute_effect` call that uses it.
class WindowEffectHost final : public EffectHost {
   public:
    WindowEffectHost(Window& window, EffectRunner run) : window_(window), run_(std::move(run)) {}

    app::App* app() override { return window_.state ? &window_.state->app : nullptr; }
    bool deliver(app::UiEvent event) override { return deliver_event(window_, std::move(event)); }
    std::function<void(app::UiEvent)> event_sink() override {
        // The queue is looked up once, when the sink is made; a sink made while the window has no
        // state drops every event posted to it.
        auto queue = window_.state ? window_.state->worker_events : nullptr;
        return [queue](app::UiEvent event) {
            if (queue) queue->post(std::move(event));
        };
    }
    void run_window_effect(app::Effect effect) override {
        kestrune::platform::run_window_effect(window_, std::move(effect));
    }
    void request_close() override { kestrune::platform::request_close(window_, CloseHiding::never); }
    void show_notice(std::string text) override { ui_show_notice(window_, std::move(text)); }
    UpdaterHandle* updater() override { return window_.state ? &window_.state->updater : nullptr; }
    bool set_clipboard_text(const std::string& text) override {
        return copy_and_check(text, sdl_clipboard_access());
    }
    std::optional<std::string> clipboard_text() override { return sdl_clipboard_text(); }
    void beep() override { ring_bell(window_.sdl); }
    void flash() override {
        if (window_.sdl != nullptr) SDL_FlashWindow(window_.sdl, SDL_FLASH_UNTIL_FOCUSED);
    }
    std::string parent_window() override {
        SDL_SysWMinfo info;
        // SDL fills the system info only after the version field has been set here.
        SDL_VERSION(&info.version);
        if (window_.sdl == nullptr || SDL_GetWindowWMInfo(window_.sdl, &info) != SDL_TRUE) return {};
#if defined(SDL_VIDEO_DRIVER_X11)
        if (info.subsystem == SDL_SYSWM_X11) {
            // 32 bytes is enough for "x11:", the 16 hex digits of a 64-bit id and the terminator.
            char handle[32];
            std::snprintf(handle, sizeof handle, "x11:%lx", static_cast<unsigned long>(info.info.x11.window));
            return handle;
        }
#endif
        // Any other video subsystem gets no handle, so the portal dialog is not made modal to the
        // window.
        return {};
    }
    // The dialog's own loop leaves the window's events waiting: handle them and draw, as the loop
    // would, so the window stays alive behind the dialog.
    void while_dialog_open() override {
        SDL_Event event;
        while (!window_.quit && SDL_PollEvent(&event) != 0) handle_sdl_event(window_, event, run_);
        if (window_.state && window_.state->invalid) {
            // The flag is cleared before painting, so a change made during the paint asks for one
            // more paint.
            window_.state->invalid = false;
            paint_now(window_);
        }
    }

   private:
    Window& window_;
    EffectRunner run_;
};

void ExecutorRunner::operator()(Window& window, app::Effect effect) const {
    // The runner itself becomes the host's `run_`, which is how `while_dialog_open` reaches the
    // same executor.
    WindowEffectHost host(window, *this);
    execute_effect(*executor, host, std::move(effect));
}

}  // namespace

EffectRunner window_effect_runner(std::shared_ptr<EffectExecutor> executor) {
    return ExecutorRunner{std::move(executor)};
}

}  // namespace kestrune::platform
