#pragma once
// The window room: the SDL window, its loop, input, presenting, menus, DPI and the single instance.
//
// The program's window: one borderless, resizable SDL window that draws its own title bar, and the
// loop that carries everything that happens to it into the controller.
//
// Sections, by source file:
//   1. The window's state and the guarded delivery (window.cpp)
//   2. Frame painting and the frame timer (window_present.cpp)
//   3. The effect drain (window_drain.cpp)
//   4. What SDL reports, turned into events (window_events.cpp)
//   5. Hand-overs from a second launch (window.cpp)
//   6. The loop (window.cpp)
//
// Everything here runs on the UI thread. One delivery never starts inside another: a call into the
// controller (an event, an action, a frame) or the hit test that finds one running does not happen,
// and what it carried is dropped. The controller's queued effects run after every SDL event, with no
// delivery running; an effect's own result is delivered before the next effect runs.
#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/app.hpp"
#include "app/ui_event.hpp"
#include "platform/updates/updater.hpp"
#include "platform/window/caption_menu.hpp"
#include "platform/window/end_after_save.hpp"
#include "platform/window/exposed_area.hpp"
#include "platform/window/popup_menu.hpp"
#include "platform/window/single_instance.hpp"
#include "platform/window/wake.hpp"
#include "platform/window/window_geometry.hpp"
#include "platform/window/window_input.hpp"
#include "render/renderer.hpp"

namespace kestrune::platform {

// ---- 1. The window's state and the guarded delivery ----

// Requests handed over by a second launch. The listening thread holds them here and wakes the UI
// thread; they wait until the window's state exists, so a launch that comes while this one is still
// starting is not lost.
struct HandOverInbox {
    std::mutex mutex;
    std::vector<HandOverRequest> held;
    bool closing = false;  // the window is closing: what comes now would be lost, so it is refused
    // The window is on screen. Until then a launch whose request is taken learns that the window
    // it went to is not shown yet.
    bool on_screen = false;
};

// A window the window manager has not shown yet (slow, stopped, or it lost the request). The loop
// runs meanwhile: it looks now and then whether the window is mapped, and asks for the map again,
// less often as time goes on. Once mapped, the window is put where the start placed it.
struct PendingShow {
    std::optional<IntRect> placed;  // where the start placed it; none: where it is
    bool maximise = false;
    std::chrono::steady_clock::time_point next_look;
    std::chrono::steady_clock::time_point next_ask;
    std::chrono::milliseconds ask_every{0};
};

// Everything the window keeps for its life, with the App first. Only the UI thread touches it.
struct WindowState {
    WindowState(app::App app_, UpdaterHandle updater_, std::shared_ptr<WorkerEventQueue<app::UiEvent>> events)
        : app(std::move(app_)),
          updater(std::move(updater_)),
          start(std::chrono::steady_clock::now()),
          worker_events(std::move(events)) {}

    app::App app;
    std::optional<render::Renderer> renderer;  // made by the first paint, again after a failure
    UpdaterHandle updater;
    std::chrono::steady_clock::time_point start;  // UI time 0
    std::shared_ptr<WorkerEventQueue<app::UiEvent>> worker_events;
    std::optional<ui::Rgba> last_clear_colour;
    float dpi = 96;
    bool maximised = false;  // as last reported to the controller
    ui::CursorShape cursor_shape = ui::CursorShape::Arrow;
    bool invalid = false;            // a frame is due as soon as the queue is empty
    std::uint64_t frames_drawn = 0;  // frames drawn and presented, not those skipped as unchanged
    std::uint64_t panels_ahead_logged =
        0;  // dialogs' panels drawn ahead and taken, as the frame log last said
    std::optional<std::chrono::steady_clock::time_point> frame_timer;
    DropCollector drop;
    std::vector<app::UiEvent> held_drops;              // drops that came while a delivery ran, in order
    bool dragging_over = false;                        // an XDND drag of files is over the window (X11)
    bool drag_files = false;                           // the drag that entered last offers files
    unsigned long drag_source = 0;                     // its source's window
    std::chrono::steady_clock::time_point drag_heard;  // its last message, or the last look at its source
    std::optional<PopupMenu> menu;  // open: it takes the pointer and the keys until it closes
    IntRect normal_rect;            // the last position and size while neither maximised nor minimised
    CaptionInput caption;           // the title bar's own clicks
    // The text input as last set: none until the first frame, and again after the window regains
    // the keyboard (a Wayland input method is enabled per focused surface); then on or off, with
    // the caret rectangle the input method was last told.
    std::optional<bool> text_input_on;
    std::optional<SDL_Rect> text_input_rect;
    // Areas the X server lost since the last frame, put again by the next one; and the number of
    // the first request of the last present that put the whole window (an area lost before it was
    // covered by it).
    std::vector<ExposedArea> exposed;
    unsigned long whole_put_serial = 0;
};

// The controller's entry: applies one event to the App at a UI time and answers whether the
// window must be drawn again.
using EventHandler = std::function<bool(app::App&, app::UiEvent, double)>;

struct Window;

// Carries out what the caption menu or a double click on the title bar asks: restore, minimise and
// maximise through SDL, move and size through the window manager's keyboard move, close as the
// close button does.
void carry_out_window_command(Window& window, WindowCommand command);

// The window and its loop. The state is absent until the start has built the App and again after
// the window was destroyed; SDL events then take the stateless path.
struct Window {
    SDL_Window* sdl = nullptr;
    AppMessages messages;
    std::shared_ptr<std::atomic<bool>> wake_pending;  // the flag of the waker this window answers
    std::shared_ptr<HandOverInbox> hand_overs;
    std::unique_ptr<WindowState> state;
    EventHandler handle;  // every delivery goes through it
    bool quit = false;    // the window is gone; the loop ends
    // The window system's window was destroyed by another program: the close that follows neither
    // hides nor shows it again, and nothing is drawn into it.
    bool destroyed_elsewhere = false;
    // A close asked from outside (a signal, the window's destruction) while a delivery ran, as
    // while a file dialog is open: carried out once the delivery is over.
    bool close_held = false;
    std::array<SDL_Cursor*, 4> cursors{};
    std::optional<float> desktop_dpi;  // an X11 desktop's Xft.dpi, read at the start and on changes
    // The modifiers of the last key that went down: the text it types follows it in the queue, by
    // when a key held for a moment only may be up again.
    std::uint16_t typing_mods = 0;
    // The activation a second launch handed on, used by the next raise of the window.
    std::optional<ActivationToken> activation;
    // The caption menu's and the title bar's commands go through here; a test may watch them.
    std::function<void(Window&, WindowCommand)> run_command = carry_out_window_command;
    // Told once, when the close has saved what it could and the window goes, with what that was:
    // from then on the start lets nothing hold the process's end. Empty: nobody listens (a test's
    // window).
    std::function<void(CloseSaved)> on_close_saved;
    // Told when a close starts, before its save (true), and when the controller turned it down
    // (false): the sound fades out while the close saves. Empty: nobody listens.
    std::function<void(bool)> on_closing;
    bool close_saved_told = false;
    // Asked to show, and not on screen yet.
    std::optional<PendingShow> unshown;
};

// UI seconds since the state's start.
double ui_time(const WindowState& state);

// Hands one event to the controller unless a delivery is running or there is no state (the event is
// then dropped); asks for a frame when the controller says so. True when it was delivered.
bool deliver_event(Window& window, app::UiEvent event);

// Makes the window's state current: lets the hit test see it. Call once, when the start built it.
void attach_state(Window& window, std::unique_ptr<WindowState> state);

// The start-up requests: paths to open, the first run after installing, the settings page (quietly,
// no repaint asked).
void ui_open_paths(Window& window, std::vector<std::filesystem::path> paths);
void ui_first_run_after_install(Window& window, std::string entry_error = {});
void ui_show_settings(Window& window, bool repaint);
// The text as the status notice, with a repaint.
void ui_show_notice(Window& window, std::string text);

// The window writes none of the user's files from now on (another window holds the data folder);
// the reason is shown now and again whenever a change goes unsaved.
void set_data_read_only(Window& window, std::string reason);

// The desktop's look changed: the palette for the appearance setting (for "system" the desktop's
// scheme as the settings watch last heard it) and then the animations switch are delivered, inside
// one guard. Dropped while a delivery runs.
void refresh_theme(Window& window);

// The window's DPI now: its drawable's scale, else the desktop's DPI (see `window_dpi`).
float current_dpi(const Window& window);

// The least window size, 820 x 560 DIPs at `dpi`, in the window's units.
void apply_minimum_size(SDL_Window* window, float dpi);

// Reads the desktop's DPI again (a move to another display, a change of the X resources), then
// takes the least size and draws a frame at the window's DPI.
void refresh_dpi(Window& window);

// Shows the window, waiting for the window manager's map at most `kWindowMapWait`, then puts it at
// `placed` (some window managers place a window anew when they first map it), with the least size,
// maximised when asked. A window not mapped by then is left to the loop (`unshown`), which does so
// once it is. True when it is on screen now.
bool show_window(Window& window, std::optional<IntRect> placed = std::nullopt, bool maximise = false);

// When the loop next looks whether the window has been shown; none while it is on screen.
std::optional<std::chrono::steady_clock::time_point> show_check_due(const Window& window);

// Looks whether the window has been shown once that is due: finishes the showing when it has, and
// asks for the map again when that is due.
void check_shown(Window& window);

// ---- 2. Frame painting and the frame timer ----

// Draws one frame if the renderer can be had, unless its commands and clear colour equal the last
// drawn frame's; asks for another at once while something animates, else arms the frame timer for
// the next deadline. Inside the guard: does nothing while a delivery runs.
void paint_now(Window& window);

// The window's placement for the settings: its last normal position and size, and whether it is
// maximised.
WindowPlacement current_window_placement(const Window& window);

// ---- 3. The effect drain ----

// Carries out one effect. The drain calls it with no delivery running; results go back through
// `deliver_event`.
using EffectRunner = std::function<void(Window&, app::Effect)>;

// Runs the App's effect queue to empty, effects queued by results included, in order. Stops at once
// when there is no state or a delivery runs.
void run_pending_effects(Window& window, const EffectRunner& run);

// The effects the window carries out itself: minimise, maximise or restore, close, destroy, and the
// output devices and update checks. Every other kind is left to the desktop's effect executor and
// dropped here.
void run_window_effect(Window& window, app::Effect effect);

// Opens a popup menu at a client point (DIPs), replacing one that is open (which answers as
// dismissed). Its answer comes back as MenuChosen when it closes.
void show_popup_menu(Window& window, std::vector<app::MenuItem> items, float x, float y);

// The close button's road: the placement stored in the settings, then CloseRequested; the window
// leaves the screen before the controller saves (`first`), or stays on it until it is destroyed
// (`never`: an update's restart, which may still fail and keep the window).
enum class CloseHiding : unsigned char { first, never };
void request_close(Window& window, CloseHiding hiding = CloseHiding::first);

// A close asked from outside the window's own controls: SIGTERM or SIGINT (SDL's quit), or the
// window system's window destroyed by another program. Saves and ends as the close button does;
// held while a delivery runs, and a window that is gone is destroyed even when the controller keeps
// it (a save that failed), since there is nothing left to show.
void close_from_outside(Window& window);

// Opens the caption menu at a client point (DIPs), as a popup menu of the window's own: its choice
// goes to `Window::run_command`, not to the controller.
void show_caption_menu(Window& window, float x, float y);

// ---- 4 and 5. What SDL reports; hand-overs ----

// Handles one SDL event, then drains the effects. A right click on the title bar's drag area opens
// the caption menu, as Alt+Space does at the top-left corner; a double click there maximises or
// restores.
void handle_sdl_event(Window& window, const SDL_Event& event, const EffectRunner& run);

// A drag's XDND message: files over the window (DragEntered, then DragMoved) or gone (DragLeft,
// also on a drop, taken or not). A drag that offers no files is not shown.
struct DragOverMessage;
void drag_over(Window& window, const DragOverMessage& drag);

// After this long without a word from a drag over the window, its source is looked at: when its
// window is gone the overlay goes.
inline constexpr std::chrono::milliseconds kDragSilence{1000};

// When the drag over the window is next looked at; none while no drag is over it.
std::optional<std::chrono::steady_clock::time_point> drag_check_due(const Window& window);

// Ends the drag over the window when it has been silent and its source is gone.
void check_drag_source(Window& window);

// Hands the held drops to the controller, in order, once no delivery runs.
void deliver_held_drops(Window& window);

// SDL's hit test for the window (set when the state is attached): what the window manager is told
// about a point, in window units. The second press of a double click on the drag area is answered
// as the program's own, so that it reaches the window instead of starting a move.
SDL_HitTestResult window_hit_test(SDL_Window* sdl, const SDL_Point* point, void* window);

// Takes the held hand-over requests and carries them out, once the state exists.
void take_hand_overs(Window& window, const EffectRunner& run);

// ---- 6. The loop ----

// Waits for events until the window is destroyed: sleeps in SDL's queue until something happens, a
// frame is due or the frame timer fires, and never longer than a minute.
void run_event_loop(Window& window, const EffectRunner& run);

// Destroys the window's state (the App with it) and the SDL window; the loop then ends. A window
// that another program destroyed is not asked of the window system again: SDL would wait for its
// unmapping, which never comes. Nor is one whose process ends next (`Window::on_close_saved` set):
// the process's end takes it from the window system without waiting on it.
void destroy_window(Window& window);

// Tells `Window::on_close_saved`, once: the close has saved and the window goes.
void close_has_saved(Window& window);

}  // namespace kestrune::platform
