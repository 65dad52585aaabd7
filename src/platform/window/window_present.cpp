// Presenting: one frame of the controller drawn and shown, the cursor, the text input and the
// frame timer armed for the next deadline.
#include "platform/window/window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/frame.hpp"
#include "platform/window/desktop_dpi.hpp"
#include "platform/window/exposed_area.hpp"
#include "platform/window/window_parts.hpp"
#include "platform/window/x11_shared_pixels.hpp"
#include "render/presenter.hpp"

namespace kestrune::platform {

namespace {

SDL_Cursor* cursor_for(Window& window, ui::CursorShape shape) {
    static constexpr SDL_SystemCursor kSystem[] = {SDL_SYSTEM_CURSOR_ARROW, SDL_SYSTEM_CURSOR_HAND,
                                                   SDL_SYSTEM_CURSOR_IBEAM, SDL_SYSTEM_CURSOR_SIZEWE};
    auto index = static_cast<std::size_t>(shape);
    if (index >= window.cursors.size()) index = 0;  // an unknown shape shows the arrow
    if (window.cursors[index] == nullptr) window.cursors[index] = SDL_CreateSystemCursor(kSystem[index]);
    return window.cursors[index];
}

// The earliest time something on screen changes by itself: a pending save of the list, the end of
// the notice's fade, a tooltip's delay, or a time the frame asked for.
std::optional<double> next_deadline(const app::App& app) {
    std::optional<double> tooltip;
    if (app.pointer) {
        for (auto it = app.hit_regions.rbegin(); it != app.hit_regions.rend(); ++it) {
            if (!it->rect.contains(app.pointer->x, app.pointer->y)) continue;
            if (it->tooltip) tooltip = app.hover_since + 0.6 + 0.01;
            break;
        }
    }
    const std::optional<double> notice =
        app.notice ? std::optional(app.notice_until + 0.6 + 0.05) : std::optional<double>();
    const std::optional<double> deadlines[] = {app.library_save_at, notice, tooltip, app.wake_at};
    // What the frame at `app.now` has drawn is not due again: a shown tooltip, say, would otherwise
    // keep an idle window drawing every 10 ms while the pointer rests on it.
    return earliest_deadline_after(deadlines, app.now);
}

// Text input runs while typing reaches something. SDL 2 starts it by itself on X11 but not on
// Wayland, so it is started here whenever the state is unknown; stopped, no key types and an input
// method stays closed. The caret (DIPs) goes to the input method in window units.
void sync_text_input(WindowState& s, const std::optional<ui::RectF>& caret, float units_per_dip) {
    if (!caret) {
        if (s.text_input_on != false) SDL_StopTextInput();
        s.text_input_on = false;
        s.text_input_rect.reset();
        return;
    }
    if (s.text_input_on != true) {
        SDL_StartTextInput();
        s.text_input_on = true;
        s.text_input_rect.reset();
    }
    SDL_Rect r{static_cast<int>(std::lround(caret->x * units_per_dip)),
               static_cast<int>(std::lround(caret->y * units_per_dip)),
               std::max(1, static_cast<int>(std::lround(caret->w * units_per_dip))),
               std::max(1, static_cast<int>(std::lround(caret->h * units_per_dip)))};
    if (!s.text_input_rect || s.text_input_rect->x != r.x || s.text_input_rect->y != r.y ||
        s.text_input_rect->w != r.w || s.text_input_rect->h != r.h) {
        SDL_SetTextInputRect(&r);
        s.text_input_rect = r;
    }
}

// With KESTRUNE_FRAME_LOG set, every frame presented writes one line to standard error: the size,
// the time taken to build the draw list, to follow a change of size, to draw and to put it to the
// window, and what was drawn and put.
bool frame_log_on() {
    static const bool on = [] {
        const char* value = std::getenv("KESTRUNE_FRAME_LOG");
        return value != nullptr && *value != '\0';
    }();
    return on;
}

std::string rects_text(const std::vector<render::DeviceRect>& rects) {
    std::string text;
    for (const render::DeviceRect& r : rects) {
        if (!text.empty()) text += "; ";
        text += std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" + std::to_string(r.h);
    }
    return text.empty() ? "nothing" : text;
}

void log_frame(const render::Renderer& renderer, bool again, double build_ms, double resize_ms) {
    const render::PresentReport& p = renderer.last_present;
    const std::string drew = again       ? "nothing"
                             : p.whole   ? "whole"
                                         : std::to_string(p.rects.size()) + " rects" + (p.reused ? " (the rest moved)" : "");
    const std::string put = p.whole_window ? "whole" : (again ? "again " : "") + rects_text(p.put);
    std::fprintf(stderr, "frame: %ux%u build %.1f ms, resize %.1f ms, draw %.1f ms, put %.1f ms; drew %s; put %s\n",
                 renderer.pixel_size.width, renderer.pixel_size.height, build_ms, resize_ms, p.draw_ms, p.put_ms,
                 drew.c_str(), put.c_str());
}

// The areas lost since the last frame in device pixels, less those a whole put after the loss
// covered.
std::vector<render::DeviceRect> take_exposed(WindowState& s, int pw, int ww) {
    std::vector<render::DeviceRect> rects;
    const double ratio = ww > 0 ? static_cast<double>(pw) / ww : 1.0;
    for (const ExposedArea& a : s.exposed) {
        if (a.serial < s.whole_put_serial) continue;
        const int x0 = static_cast<int>(std::floor(a.x * ratio)), y0 = static_cast<int>(std::floor(a.y * ratio));
        const int x1 = static_cast<int>(std::ceil((a.x + a.w) * ratio)),
                  y1 = static_cast<int>(std::ceil((a.y + a.h) * ratio));
        if (x1 > x0 && y1 > y0) rects.push_back({x0, y0, x1 - x0, y1 - y0});
    }
    s.exposed.clear();
    return rects;
}

}  // namespace

// One frame, inside the guard.
void paint_frame(Window& window) {
    WindowState& s = *window.state;
    const auto started = std::chrono::steady_clock::now();
    int pw = 1, ph = 1, ww = 1, wh = 1;
    SDL_GetWindowSizeInPixels(window.sdl, &pw, &ph);
    SDL_GetWindowSize(window.sdl, &ww, &wh);
    const render::PixelSize pixels{static_cast<std::uint32_t>(std::max(pw, 1)),
                                   static_cast<std::uint32_t>(std::max(ph, 1))};
    s.dpi = window_dpi(pw, ww, window.desktop_dpi);

    if (!s.renderer) {
        if (auto made = render::create_renderer(s.dpi)) {
            s.renderer = std::move(made).value();
            if (!render::attach_to_window(*s.renderer, window.sdl, pixels, render::WindowPresent::rectangles,
                                          make_x11_shared_pixels(window.sdl)))
                s.renderer.reset();
        }
    }

    const float scale = s.dpi / 96.0f;
    const app::WindowMetrics metrics{static_cast<float>(pixels.width) / scale,
                                    static_cast<float>(pixels.height) / scale, s.maximised, true};
    const double now = ui_time(s);
    app::FrameOutput frame = app::run_frame(s.app, metrics, now);
    if (s.menu) draw_popup_menu(*s.menu, s.app.palette, frame.draw_list);
    const ui::Rgba clear = s.app.palette[ui::Slot::window_background];
    const std::vector<render::DeviceRect> exposed = take_exposed(s, pw, ww);
    // Without a renderer nothing is drawn and no timer armed: the next event that asks for a frame
    // tries again.
    if (!s.renderer) return;
    const auto built = std::chrono::steady_clock::now();

    if (render::needs_resize(*s.renderer, pixels, s.dpi)) {
        if (!render::resize_renderer(*s.renderer, pixels, s.dpi)) {
            s.renderer.reset();
            return;
        }
    }
    const auto resized = std::chrono::steady_clock::now();
    const bool unchanged = !frame.animating && s.last_clear_colour == clear && s.renderer->last_commands &&
                           ui::draw_lists_equal(*s.renderer->last_commands, frame.draw_list);
    const unsigned long serial = x11_next_request(window.sdl);
    bool presented = false;
    if (!unchanged) {
        s.last_clear_colour = clear;
        if (render::draw_and_present(*s.renderer, std::move(frame.draw_list), clear, exposed)) {
            ++s.frames_drawn;
            presented = true;
        } else {
            s.renderer.reset();
        }
    } else if (!exposed.empty()) {
        // Nothing changed: what the window lost is still in the back buffer.
        if (render::present_again(*s.renderer, exposed)) {
            presented = true;
        } else {
            s.renderer.reset();
        }
    }
    if (presented) {
        if (s.renderer->last_present.whole_window) s.whole_put_serial = serial;
        if (frame_log_on()) {
            using Ms = std::chrono::duration<double, std::milli>;
            log_frame(*s.renderer, unchanged, Ms(built - started).count(), Ms(resized - built).count());
        }
    }

    sync_text_input(s, frame.text_input, scale * static_cast<float>(ww) / static_cast<float>(std::max(pw, 1)));
    // Once the window has shown a frame and holds still, the dialogs' texts are measured ahead of
    // their opening (once; milliseconds after a frame the user already sees).
    if (presented && !frame.animating) app::measure_dialogs_ahead(s.app, metrics);
    // Once it has also kept its size a while, the panels of the dialogs a key opens are drawn
    // ahead on the renderer's build thread (again after the theme changed or one was opened), so
    // that no opening spends its first frames drawing its panel beside the window's.
    if (presented && !frame.animating && s.renderer && !s.app.dialog) {
        const render::PanelsAheadFor ahead{s.renderer->pixel_size, s.renderer->dpi, app::dialog_panels_key(s.app)};
        if (render::panels_ahead_due(*s.renderer, ahead))
            render::draw_panels_ahead(*s.renderer, app::dialog_panels_ahead(s.app, metrics), ahead);
    }
    if (s.renderer && frame_log_on()) {
        const render::LayerCache& layers = s.renderer->layer_cache;
        if (const std::uint64_t seen = layers.drawn_ahead * 1000003 + layers.taken_ahead; seen != s.panels_ahead_logged) {
            s.panels_ahead_logged = seen;
            std::fprintf(stderr, "panels ahead: %llu drawn, %llu taken by openings, %zu kept\n",
                         static_cast<unsigned long long>(layers.drawn_ahead),
                         static_cast<unsigned long long>(layers.taken_ahead), layers.ahead.size());
        }
    }

    if (frame.cursor != s.cursor_shape) {
        s.cursor_shape = frame.cursor;
        if (SDL_Cursor* cursor = cursor_for(window, frame.cursor)) SDL_SetCursor(cursor);
    }
    if (const auto deadline = next_deadline(s.app)) {
        s.frame_timer = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(frame_timer_delay_ms(*deadline, now));
    } else {
        s.frame_timer.reset();
    }
    if (frame.animating) {
        // A present that waits for vertical sync paces the next frame; one that does not (the
        // window's surface) has the next frame wait for the display's next refresh.
        const auto interval = s.renderer ? render::pacing_interval(*s.renderer) : std::chrono::microseconds{0};
        if (interval.count() == 0) {
            s.invalid = true;
        } else if (const auto next = started + interval; !s.frame_timer || next < *s.frame_timer) {
            s.frame_timer = next;
        }
    }
}

void guarded_paint(Window& window) {
    if (!can_deliver(window)) return;
    DeliveryGuard guard;
    paint_frame(window);
}

// ---- 2. Frame painting ----

void paint_now(Window& window) { guarded_paint(window); }

WindowPlacement current_window_placement(const Window& window) {
    IntRect r = window.state ? window.state->normal_rect : IntRect{};
    if (r.w <= 0 || r.h <= 0) {
        SDL_GetWindowPosition(window.sdl, &r.x, &r.y);
        SDL_GetWindowSize(window.sdl, &r.w, &r.h);
    }
    return WindowPlacement{r.x, r.y, r.w, r.h, sdl_maximised(window.sdl)};
}

}  // namespace kestrune::platform
