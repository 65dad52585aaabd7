// What SDL reports turned into the controller's events: window changes, the pointer, keys, typed
// text, drops and drags, the title bar's own clicks, the open menu's input and the hit test.
#include "platform/window/window.hpp"

#include <string>
#include <utility>

#include "platform/window/drag_over.hpp"
#include "platform/window/exposed_area.hpp"
#include "platform/window/window_manager.hpp"
#include "platform/window/window_parts.hpp"

namespace kestrune::platform {

namespace {

SDL_HitTestResult to_sdl(FrameHit hit) {
    switch (hit) {
        case FrameHit::Client: return SDL_HITTEST_NORMAL;
        case FrameHit::Caption: return SDL_HITTEST_DRAGGABLE;
        case FrameHit::ResizeTopLeft: return SDL_HITTEST_RESIZE_TOPLEFT;
        case FrameHit::ResizeTop: return SDL_HITTEST_RESIZE_TOP;
        case FrameHit::ResizeTopRight: return SDL_HITTEST_RESIZE_TOPRIGHT;
        case FrameHit::ResizeRight: return SDL_HITTEST_RESIZE_RIGHT;
        case FrameHit::ResizeBottomRight: return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
        case FrameHit::ResizeBottom: return SDL_HITTEST_RESIZE_BOTTOM;
        case FrameHit::ResizeBottomLeft: return SDL_HITTEST_RESIZE_BOTTOMLEFT;
        case FrameHit::ResizeLeft: return SDL_HITTEST_RESIZE_LEFT;
    }
    return SDL_HITTEST_NORMAL;
}

// What is under a point of the window (window units): the caption's drag area moves the window,
// the edges resize it, everything else is the program's own.
FrameHit frame_hit_at(Window& window, int x, int y) {
    CaptionHit caption = CaptionHit::NoAnswer;
    const float f = dip_factor(window);
    if (can_deliver(window)) {
        DeliveryGuard guard;
        const app::App& app = window.state->app;
        caption = classify_caption_point(app.caption_regions, app.hit_regions, static_cast<float>(x) * f,
                                         static_cast<float>(y) * f);
    }
    if (caption == CaptionHit::NoAnswer) caption = CaptionHit::Client;
    int w = 0, h = 0;
    SDL_GetWindowSize(window.sdl, &w, &h);
    const FrameSize frame = frame_bands(w, h, 96.0f / f, sdl_maximised(window.sdl));
    return frame_hit_test(frame, x, y, caption);
}

void deliver_worker_events(Window& window) {
    // While a delivery runs the events stay queued for the next message.
    if (!can_deliver(window)) return;
    DeliveryGuard guard;
    WindowState& s = *window.state;
    for (app::UiEvent& event : s.worker_events->take_all()) {
        if (window.handle(s.app, std::move(event), ui_time(s))) s.invalid = true;
    }
}

// Tells the controller where the pointer is now, read from SDL rather than from an event: after a
// menu had the pointer, or when it comes back into the window. Outside the window it has left.
void deliver_pointer_position(Window& window) {
    if (SDL_GetMouseFocus() != window.sdl) {
        deliver_event(window, app::event::PointerLeft{});
        return;
    }
    int x = 0, y = 0;
    SDL_GetMouseState(&x, &y);
    const float f = dip_factor(window);
    deliver_event(window, app::event::PointerMoved{static_cast<float>(x) * f, static_cast<float>(y) * f});
}

// A button on the title bar's drag area: a right click there opens the caption menu at the
// pointer (on the release, as a desktop's title bar does); the second press of a double click (let
// through by the hit test) maximises or restores. The controller never hears of either. True when
// the event was the caption's.
bool caption_button(Window& window, const SDL_MouseButtonEvent& e) {
    if (!window.state) return false;
    CaptionInput& c = window.state->caption;
    const bool down = e.type == SDL_MOUSEBUTTONDOWN;
    if (e.button == SDL_BUTTON_RIGHT) {
        if (down) {
            c.right_pressed = frame_hit_at(window, e.x, e.y) == FrameHit::Caption;
            return c.right_pressed;
        }
        if (!std::exchange(c.right_pressed, false)) return false;
        if (frame_hit_at(window, e.x, e.y) == FrameHit::Caption) {
            const float f = dip_factor(window);
            show_caption_menu(window, static_cast<float>(e.x) * f, static_cast<float>(e.y) * f);
        }
        return true;  // a press on the caption is not the controller's, wherever it is let go
    }
    if (e.button != SDL_BUTTON_LEFT) return false;
    if (!down) return std::exchange(c.left_taken, false);
    const bool second = std::exchange(c.double_click, false);
    if (!second || frame_hit_at(window, e.x, e.y) != FrameHit::Caption) return false;
    c.clicks.forget();  // a third press starts a move again
    c.left_taken = true;
    window.run_command(window, sdl_maximised(window.sdl) ? WindowCommand::Restore : WindowCommand::Maximise);
    return true;
}

// SDL reports that the hit test gave a press to the window manager. If the last answer was the
// drag area, that press may be the first of a double click; a resize press is not.
void caption_press_taken(Window& window) {
    if (!window.state) return;
    CaptionInput& c = window.state->caption;
    if (c.drag_answer) {
        c.clicks.pressed(*c.drag_answer);
    } else {
        c.clicks.forget();
    }
    c.drag_answer.reset();
}

void window_event(Window& window, const SDL_WindowEvent& e) {
    switch (e.event) {
        case SDL_WINDOWEVENT_CLOSE: request_close(window); break;
        case SDL_WINDOWEVENT_MOVED: record_normal_rect(window); break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_MINIMIZED:
        case SDL_WINDOWEVENT_RESTORED: {
            record_normal_rect(window);
            if (!can_deliver(window)) break;
            // Every change of size draws at once, also while the user drags an edge.
            DeliveryGuard guard;
            WindowState& s = *window.state;
            const bool maximised = sdl_maximised(window.sdl);
            if (maximised != s.maximised) {
                s.maximised = maximised;
                if (window.handle(s.app, app::event::MaximisedChanged{maximised}, ui_time(s)))
                    s.invalid = true;
            }
            paint_frame(window);
            break;
        }
        case SDL_WINDOWEVENT_DISPLAY_CHANGED: refresh_dpi(window); break;
        case SDL_WINDOWEVENT_EXPOSED:
            // The window system lost pixels. On X11 the areas came just before (SDL_SYSWMEVENT) and
            // the next frame puts them again from the back buffer; without them it is drawn whole,
            // even if unchanged.
            if (window.state) {
                if (window.state->exposed.empty() && window.state->renderer)
                    window.state->renderer->last_commands.reset();
                window.state->invalid = true;
            }
            break;
        case SDL_WINDOWEVENT_LEAVE: deliver_event(window, app::event::PointerLeft{}); break;
        case SDL_WINDOWEVENT_ENTER: deliver_pointer_position(window); break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            if (window.state) window.state->text_input_on.reset();
            deliver_event(window, app::event::WindowActivated{true});
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST: deliver_event(window, app::event::WindowActivated{false}); break;
        case SDL_WINDOWEVENT_HIT_TEST: caption_press_taken(window); break;
        default: break;
    }
}

struct Modifiers {
    bool ctrl, shift, alt;
};
Modifiers modifiers_of(Uint16 m) {
    return {(m & KMOD_CTRL) != 0, (m & KMOD_SHIFT) != 0, (m & KMOD_ALT) != 0};
}
Modifiers modifiers() { return modifiers_of(static_cast<Uint16>(SDL_GetModState())); }

bool is_caption_menu(const PopupMenu& menu) {
    return !menu.levels.empty() && !menu.levels[0].commands.empty();
}

}  // namespace

void close_menu(Window& window, MenuStep step) {
    if (!step.closed || !window.state) return;
    const bool caption = window.state->menu && is_caption_menu(*window.state->menu);
    window.state->menu.reset();
    window.state->invalid = true;
    if (!caption) {
        deliver_event(window, app::event::MenuChosen{std::move(step.chosen)});
    } else if (step.command) {
        // The controller never asked for the caption menu: the window carries its choice out.
        window.run_command(window, *step.command);
    }
    // The menu kept the pointer's moves to itself: hover, tooltips and the next click must not act
    // on where the pointer was before it opened.
    if (window.state) deliver_pointer_position(window);
}

namespace {

// While a menu is open, the pointer, the wheel and the keys work the menu and nothing else; true
// when the event was the menu's.
bool menu_input(Window& window, const SDL_Event& e) {
    if (!window.state || !window.state->menu) return false;
    WindowState& s = *window.state;
    PopupMenu& menu = *s.menu;
    const float w = s.app.viewport_size.w, h = s.app.viewport_size.h;
    ui::TextMeasure& measure = *s.app.measure;
    const float f = dip_factor(window);
    switch (e.type) {
        case SDL_MOUSEMOTION:
            menu_pointer_moved(menu, static_cast<float>(e.motion.x) * f, static_cast<float>(e.motion.y) * f,
                               w, h, measure);
            s.invalid = true;
            return true;
        case SDL_MOUSEBUTTONDOWN:
            close_menu(window, menu_button_down(menu, static_cast<float>(e.button.x) * f,
                                                static_cast<float>(e.button.y) * f));
            return true;
        case SDL_MOUSEBUTTONUP: {
            const MenuStep step = menu_button_up(menu, static_cast<float>(e.button.x) * f,
                                                 static_cast<float>(e.button.y) * f, w, h, measure);
            s.invalid = true;
            close_menu(window, step);
            return true;
        }
        case SDL_KEYDOWN:
            if (const auto key = key_class_for(e.key.keysym.sym, false)) {
                const MenuStep step = menu_key(menu, *key, w, h, measure);
                s.invalid = true;
                close_menu(window, step);
            }
            return true;
        case SDL_MOUSEWHEEL:
        case SDL_TEXTINPUT: return true;
        case SDL_WINDOWEVENT:
            // Like a system menu, it closes when the window loses the focus.
            if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST)
                close_menu(window, MenuStep{true, std::nullopt, std::nullopt});
            return false;
        default: return false;
    }
}

}  // namespace

// ---- 4. What SDL reports ----

namespace {

// The overlay goes: the drag left, ended, or its source is gone.
void end_drag_over(WindowState& s, Window& window) {
    if (s.dragging_over) deliver_event(window, app::event::DragLeft{});
    s.dragging_over = false;
    s.drag_files = false;
}

}  // namespace

void drag_over(Window& window, const DragOverMessage& drag) {
    if (!window.state) return;
    WindowState& s = *window.state;
    switch (drag.kind) {
        case DragOverMessage::Kind::enter:
        case DragOverMessage::Kind::position: {
            if (drag.kind == DragOverMessage::Kind::enter) {
                // Only an offer of files shows "Add to Kestrune": an image or a page's text is not
                // taken, and a drop of it brings no files to end the overlay.
                end_drag_over(s, window);
                s.drag_files = drag.files;
                s.drag_source = drag.source;
            }
            if (!s.drag_files) break;
            s.drag_heard = std::chrono::steady_clock::now();
            // Screen to client DIPs; an XdndEnter carries no position, so the pointer's own is taken.
            int rx = drag.root_x, ry = drag.root_y;
            if (drag.kind == DragOverMessage::Kind::enter) SDL_GetGlobalMouseState(&rx, &ry);
            int wx = 0, wy = 0;
            SDL_GetWindowPosition(window.sdl, &wx, &wy);
            const float f = dip_factor(window);
            const float x = static_cast<float>(rx - wx) * f, y = static_cast<float>(ry - wy) * f;
            if (!s.dragging_over) {
                s.dragging_over = deliver_event(window, app::event::DragEntered{true, x, y});
            } else if (drag.kind == DragOverMessage::Kind::position) {
                deliver_event(window, app::event::DragMoved{x, y});
            }
            break;
        }
        case DragOverMessage::Kind::leave:
        case DragOverMessage::Kind::drop:
            // A drop ends the drag here whether or not it brings files: SDL's drop events follow
            // only when it does, and the overlay must not wait for them.
            end_drag_over(s, window);
            break;
        case DragOverMessage::Kind::none: break;
    }
}

std::optional<std::chrono::steady_clock::time_point> drag_check_due(const Window& window) {
    if (!window.state || !window.state->dragging_over) return std::nullopt;
    return window.state->drag_heard + kDragSilence;
}

void check_drag_source(Window& window) {
    if (!window.state || !window.state->dragging_over) return;
    WindowState& s = *window.state;
    const auto now = std::chrono::steady_clock::now();
    if (now < s.drag_heard + kDragSilence) return;
    // A source that holds still sends nothing; one that went away sends nothing ever again.
    if (drag_source_gone(window.sdl, s.drag_source)) {
        end_drag_over(s, window);
    } else {
        s.drag_heard = now;
    }
}

void deliver_held_drops(Window& window) {
    while (can_deliver(window) && !window.state->held_drops.empty()) {
        app::UiEvent drop = std::move(window.state->held_drops.front());
        window.state->held_drops.erase(window.state->held_drops.begin());
        deliver_event(window, std::move(drop));
    }
}

void handle_sdl_event(Window& window, const SDL_Event& e, const EffectRunner& run) {
    const AppMessages& m = window.messages;
    if (menu_input(window, e)) {
        run_pending_effects(window, run);
        return;
    }
    switch (e.type) {
        case SDL_QUIT:
            // Only a signal (SIGINT, SIGTERM) asks this: close as the close button would, saving first.
            close_from_outside(window);
            break;
        case SDL_WINDOWEVENT:
            if (e.window.windowID == SDL_GetWindowID(window.sdl)) window_event(window, e.window);
            break;
        case SDL_DISPLAYEVENT:  // a display came, went or turned: the window's may be another now
            refresh_dpi(window);
            break;
        case SDL_SYSWMEVENT: {  // the desktop's resources changing, a drag over the window, an exposed area
            if (x11_window_destroyed(e, window.sdl)) {
                // Another program destroyed the window: the program ends as a close ends it.
                window.destroyed_elsewhere = true;
                close_from_outside(window);
                break;
            }
            if (const auto area = exposed_area(e)) {
                if (window.state && area->window == x11_window_of(window.sdl)) window.state->exposed.push_back(*area);
                break;
            }
            const DragOverMessage drag = drag_over_message(e);
            if (drag.kind == DragOverMessage::Kind::none) {
                refresh_dpi(window);
            } else {
                drag_over(window, drag);
            }
            break;
        }
        case SDL_MOUSEMOTION: {
            const float f = dip_factor(window);
            deliver_event(window, app::event::PointerMoved{static_cast<float>(e.motion.x) * f,
                                                          static_cast<float>(e.motion.y) * f});
            break;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            if (e.button.button != SDL_BUTTON_LEFT && e.button.button != SDL_BUTTON_RIGHT) break;
            if (caption_button(window, e.button)) break;
            const bool left = e.button.button == SDL_BUTTON_LEFT;
            const Modifiers mods = modifiers();
            const float f = dip_factor(window);
            const float x = static_cast<float>(e.button.x) * f, y = static_cast<float>(e.button.y) * f;
            const app::PointerButton button = left ? app::PointerButton::Left : app::PointerButton::Right;
            if (e.type == SDL_MOUSEBUTTONDOWN) {
                // The left button keeps the pointer while it is held, so a drag may leave the window.
                if (left) SDL_CaptureMouse(SDL_TRUE);
                deliver_event(window, app::event::ButtonDown{button, mods.ctrl, mods.shift, mods.alt, x, y,
                                                            left ? click_count(e.button.clicks) : 1u});
            } else {
                if (left) SDL_CaptureMouse(SDL_FALSE);
                deliver_event(window, app::event::ButtonUp{button, mods.ctrl, mods.shift, mods.alt, x, y});
            }
            break;
        }
        case SDL_MOUSEWHEEL: {
            const float f = dip_factor(window);
            deliver_event(
                window,
                wheel_event(e.wheel.preciseX, e.wheel.preciseY, e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED,
                            static_cast<float>(e.wheel.mouseX) * f, static_cast<float>(e.wheel.mouseY) * f));
            break;
        }
        case SDL_KEYDOWN: {
            const Modifiers mods = modifiers_of(e.key.keysym.mod);  // as they were when the key went down
            window.typing_mods = e.key.keysym.mod;
            if (const auto key = key_class_for(e.key.keysym.sym, mods.alt)) {
                deliver_event(window, app::event::KeyDown{mods.ctrl, mods.shift, mods.alt, *key});
            } else if (mods.alt && e.key.keysym.sym == SDLK_F4) {
                // Alt+F4 closes, also on a desktop whose window manager does not take it.
                request_close(window);
            } else if (mods.alt && e.key.keysym.sym == SDLK_SPACE) {
                // Alt+Space opens the caption menu at the top-left corner, where a window manager
                // that does not take the key itself would show its own.
                show_caption_menu(window, 0, 0);
            }
            break;
        }
        case SDL_TEXTINPUT: {
            // Ctrl and Alt shortcuts arrive as keys, never as text: Alt+letter types nothing. Only
            // the left Alt counts, since the right one is AltGr on the layouts that type with it.
            // The modifiers are those of the key that typed the text, not those held now: Ctrl+1
            // tapped quickly is up again before its text is read, and typed the digit.
            const Uint16 m = window.typing_mods;
            const bool shortcut =
                (m & KMOD_CTRL) != 0 || ((m & KMOD_LALT) != 0 && (m & (KMOD_RALT | KMOD_MODE)) == 0);
            for (std::string& text : typed_characters(e.text.text, shortcut))
                deliver_event(window, app::event::TextInput{std::move(text)});
            break;
        }
        case SDL_DROPBEGIN:
            if (window.state) window.state->drop.begin();
            break;
        case SDL_DROPFILE:
            if (window.state) window.state->drop.add(e.drop.file);
            SDL_free(e.drop.file);
            break;
        case SDL_DROPTEXT: SDL_free(e.drop.file); break;  // only files are taken
        case SDL_DROPCOMPLETE:
            if (window.state) {
                // A drop that arrives while a delivery runs (a file dialog pumping the queue) is held
                // and handed over as soon as the delivery has ended; a wake-up makes sure one comes.
                window.state->held_drops.push_back(window.state->drop.complete());
                if (!can_deliver(window)) {
                    SDL_Event wake{};
                    wake.type = m.wake;
                    SDL_PushEvent(&wake);
                }
            }
            break;
        default:
            if (e.type == m.wake) {
                // Cleared before the delivery, so a wake-up made while the controller polls is
                // posted anew; cleared even when the delivery does not happen.
                window.wake_pending->store(false);
                deliver_event(window, app::event::Wake{});
            } else if (e.type == m.worker_events) {
                deliver_worker_events(window);
            } else if (e.type == m.destroy) {
                destroy_window(window);
                return;
            } else if (e.type == m.hand_over) {
                take_hand_overs(window, run);
            } else if (e.type == m.theme_changed) {
                refresh_theme(window);
            }
            break;
    }
    deliver_held_drops(window);
    run_pending_effects(window, run);
}

SDL_HitTestResult window_hit_test(SDL_Window*, const SDL_Point* point, void* data) {
    Window& window = *static_cast<Window*>(data);
    // An open menu has the pointer, also where it lies over the title bar: a press there works the
    // menu (or dismisses it) instead of moving the window.
    if (window.state && window.state->menu) return SDL_HITTEST_NORMAL;
    const FrameHit hit = frame_hit_at(window, point->x, point->y);
    if (window.state) {
        CaptionInput& c = window.state->caption;
        c.drag_answer.reset();
        if (hit == FrameHit::Caption) {
            // On the screen: a quick press after dragging the window is no double click, even where
            // the pointer is back on the same spot of the moved window.
            int wx = 0, wy = 0;
            SDL_GetWindowPosition(window.sdl, &wx, &wy);
            const CaptionPress press{SDL_GetTicks(), wx + point->x, wy + point->y};
            if (c.clicks.is_second(press)) {
                c.double_click = true;
                return SDL_HITTEST_NORMAL;  // the press reaches the window, which maximises or restores
            }
            c.drag_answer = press;
        }
    }
    return to_sdl(hit);
}

}  // namespace kestrune::platform
