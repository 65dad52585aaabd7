// The windowed start: from the command line to the end of the window's loop.
#include "platform/start/gui_start.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/handle_event.hpp"
#include "base/atomic_write.hpp"
#include "base/data_folder.hpp"
#include "base/threads.hpp"
#include "base/version.hpp"
#include "model/audio_thread.hpp"
#include "model/cached_lookup.hpp"
#include "model/update_channel.hpp"
#include "platform/window/desktop_dpi.hpp"
#include "platform/window/end_after_save.hpp"
#include "platform/desktop/desktop_entry.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "platform/start/list_fonts_ahead.hpp"
#include "platform/start/platform_hooks_linux.hpp"
#include "platform/audio/sdl_audio.hpp"
#include "platform/install/self_install.hpp"
#include "platform/install/shell_registration.hpp"
#include "platform/window/single_instance.hpp"
#include "platform/start/start_times.hpp"
#include "platform/window/window.hpp"
#include "platform/window/window_activation.hpp"
#include "platform/effects/window_effects.hpp"
#include "platform/window/x11_errors.hpp"
#include "render/text_layout.hpp"
#include "render/text_measurer.hpp"

namespace kestrune::platform {

namespace fs = std::filesystem;

namespace {

// How long after asking the desktop's look the first frame waits for the answer at most.
constexpr std::chrono::milliseconds kFirstLookWait{150};
// How long the start waits for the session bus to answer before SDL may connect to it too.
constexpr std::chrono::milliseconds kBusAnswerWait{300};
// How long a launch that finds the lock held waits in all for the window to take its request or
// for the lock to come free.
constexpr std::chrono::seconds kLockHolderWait{10};

int start_failed(const std::string& why) {
    std::fprintf(stderr, "Kestrune couldn't start: %s\n", why.c_str());
    return kExitFailed;
}

// Waits until the process ends or `wait_ms` passed; a process that is gone or not ours is not
// waited for.
void wait_for_process(std::uint32_t pid, int wait_ms) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, wait_ms) < 0 && errno == EINTR) {
        }
        ::close(fd);
        return;
    }
    if (errno != ENOSYS) return;  // no such process, or not ours to watch
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (::kill(static_cast<pid_t>(pid), 0) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::vector<IntRect> display_bounds() {
    std::vector<IntRect> displays;
    const int count = SDL_GetNumVideoDisplays();
    for (int i = 0; i < count; ++i) {
        SDL_Rect r;
        if (SDL_GetDisplayBounds(i, &r) == 0) displays.push_back({r.x, r.y, r.w, r.h});
    }
    return displays;
}

void place_window_initially(SDL_Window* window, float dpi) {
    const int display = SDL_GetWindowDisplayIndex(window);
    SDL_Rect work;
    if (display < 0 || SDL_GetDisplayUsableBounds(display, &work) != 0) return;
    const IntRect r = initial_placement({work.x, work.y, work.w, work.h}, dpi);
    SDL_SetWindowSize(window, r.w, r.h);
    SDL_SetWindowPosition(window, r.x, r.y);
}

// The registration thread of this start. A process that ends while the thread writes leaves its
// temporary file in the applications folder, so every way out of the start waits for the thread a
// while, then takes away what it may have left.
class RegistrationRun {
   public:
    explicit RegistrationRun(fs::path data) : data_(std::move(data)) {}
    RegistrationRun(const RegistrationRun&) = delete;
    RegistrationRun& operator=(const RegistrationRun&) = delete;
    bool start() {
        return spawn_detached("", std::size_t{2} << 20, [folder = data_, state = state_] {
            register_shell_integration_task(folder);
            std::lock_guard held(state->mutex);
            state->done = true;
            state->changed.notify_all();
        });
    }
    ~RegistrationRun() {
        std::unique_lock held(state_->mutex);
        if (!state_->changed.wait_for(held, std::chrono::seconds(5), [this] { return state_->done; }))
            remove_registration_temporaries(data_);
    }

   private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    fs::path data_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

void complete_update_handover_at(std::uint32_t pid, const fs::path& program, int wait_ms, int retry_ms) {
    wait_for_process(pid, wait_ms);
    fs::path old = program;
    old += ".old";
    for (int round = 0; round < 20; ++round) {
        std::error_code error;
        if (fs::remove(old, error) || !error) return;  // removed, or not there
        if (!fs::exists(fs::symlink_status(old, error))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(retry_ms));
    }
}

void complete_update_handover(std::uint32_t pid) {
    const auto program = running_program_path();
    if (!program) {
        wait_for_process(pid, 15'000);
        return;
    }
    complete_update_handover_at(pid, *program, 15'000, 250);
}

Result<GuiSession, std::string> open_window(const LaunchOptions& options, const fs::path& data,
                                            const std::optional<InstanceEndpoint>& endpoint,
                                            EventHandler handle, std::optional<std::string> read_only_reason,
                                            std::string install_entry_error) {
    // The window system. Without a display this is where the start ends.
    // A desktop window only: without a desktop session (a console, plain SSH) SDL would otherwise
    // take the whole screen through the kernel's display driver. SDL_VIDEODRIVER still overrides.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // The screen saver is the desktop's to run: SDL would otherwise inhibit it over the session bus
    // for as long as the window lives, a call on this thread that a bus which stopped answering
    // never returns from, and tickle it twice a minute.
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // The window's class and app id are those the desktop entries name. SDL 2 reads them from the
    // environment when its video starts; they are taken out again at once, so that programs started
    // from here (the Editor, the file dialog) keep their own. No other thread runs yet to read the
    // environment meanwhile.
    constexpr const char* kClassVariables[] = {"SDL_VIDEO_X11_WMCLASS", "SDL_VIDEO_WAYLAND_WMCLASS"};
    for (const char* name : kClassVariables) ::setenv(name, kWindowClass, 1);
    SDL_SetHint("SDL_APP_ID", kWindowClass);  // the name later SDL 2 releases read
    // SDL connects to the session bus as it starts (for the input method), waiting on this thread
    // for the bus's answer. The program's own connection is tried first on a thread of its own; a
    // bus that has not answered it in a moment (stopped, hung) or is not there is hidden from SDL,
    // which then starts without it (and without an input method over D-Bus) rather than waiting.
    auto executor = std::make_shared<EffectExecutor>();
    executor->bus.prepare();
    const bool bus_answers = executor->bus.connection_within(kBusAnswerWait) != nullptr;
    const char* bus_variable = "DBUS_SESSION_BUS_ADDRESS";
    std::optional<std::string> bus_address;
    if (const char* set = std::getenv(bus_variable)) bus_address = set;
    if (!bus_answers) ::setenv(bus_variable, "disabled:", 1);  // an address libdbus refuses at once
    start_mark(bus_answers ? "opening the window" : "opening the window without the session bus");
    const int video = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    for (const char* name : kClassVariables) ::unsetenv(name);
    if (!bus_answers) {
        if (bus_address) {
            ::setenv(bus_variable, bus_address->c_str(), 1);
        } else {
            ::unsetenv(bus_variable);
        }
    }
    if (video != 0) {
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
            return Err(
                std::string("no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set)"));
        return Err(std::string(SDL_GetError()));
    }
    // From here an X request that fails (a window of another program went away) is logged, never
    // the end of the program.
    start_mark("video started");
    install_x11_error_handler();
    const auto messages = register_app_messages();
    if (!messages) return Err(std::string(SDL_GetError()));

    // The desktop's look is asked for here and arrives when the portal answers, as a change of it
    // does later. The first frame waits a little for it (below); a later answer repaints. The wait
    // counts from the question, which goes out as the watch starts: connecting to the bus on a
    // busy machine must not use it up.
    // Until the portal answers, the theme is the one it last gave: a dark desktop whose portal
    // answers after the first frame does not get a light one.
    DesktopLook until_heard;
    until_heard.prefers_dark = last_desktop_dark(data).value_or(false);
    auto settings_watch = DesktopSettingsWatch::start(
        [type = messages->theme_changed, data, keep = !read_only_reason.has_value()] {
            if (keep) remember_desktop_dark(data, known_desktop_look().prefers_dark);
            push_app_message(type);
        },
        until_heard);
    const auto look_asked = std::chrono::steady_clock::now();

    // The settings, for the look and the saved placement. Settings never written mean the first
    // start, which opens the welcome tour unless it was already taken.
    std::error_code settings_error;
    const bool first_start = !std::filesystem::exists(settings_path(data), settings_error) && !settings_error;
    const Prefs prefs = read_settings(settings_path(data));
    const std::vector<IntRect> displays = display_bounds();
    const bool saved_usable = placement_usable(prefs.window, displays);

    // The window, hidden until its first frame is drawn.
    GuiSession session;
    session.settings_watch = std::move(settings_watch);
    session.run = window_effect_runner(std::move(executor));
    session.window = std::make_unique<Window>();
    Window& window = *session.window;
    window.messages = *messages;
    window.handle = std::move(handle);
    window.sdl = SDL_CreateWindow(
        "Kestrune", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 100, 100,
        SDL_WINDOW_BORDERLESS | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN | SDL_WINDOW_ALLOW_HIGHDPI);
    if (window.sdl == nullptr) return Err(std::string(SDL_GetError()));

    // From here a second launch finds the window: its requests are held until the App exists.
    window.hand_overs = std::make_shared<HandOverInbox>();
    if (endpoint) {
        session.server = InstanceServer::start(
            *endpoint, [inbox = window.hand_overs, type = messages->hand_over](HandOverRequest request) {
                {
                    std::lock_guard held(inbox->mutex);
                    // Refused, so that the launch that sent it opens a window of its own.
                    if (inbox->closing) throw std::runtime_error("the window is closing");
                    inbox->held.push_back(std::move(request));
                }
                push_app_message(type);
            },
            std::chrono::milliseconds(2000),
            [inbox = window.hand_overs] {
                std::lock_guard held(inbox->mutex);
                return inbox->on_screen;
            });
    }

    // Placement, then the DPI of the display it landed on. An X11 desktop's DPI comes from its
    // resources, which are watched from here on.
    watch_desktop_resources(window.sdl);
    window.desktop_dpi = read_desktop_dpi(window.sdl);
    int pw = 0, ph = 0, ww = 0, wh = 0;
    SDL_GetWindowSizeInPixels(window.sdl, &pw, &ph);
    SDL_GetWindowSize(window.sdl, &ww, &wh);
    float dpi = current_dpi(window);
    if (saved_usable) {
        const WindowPlacement fitted = fit_placement(*prefs.window, displays);
        SDL_SetWindowPosition(window.sdl, fitted.x, fitted.y);
        SDL_SetWindowSize(window.sdl, fitted.width, fitted.height);
    } else {
        // The work area is in window units: pixels on X11, scaled points where the drawable scales.
        const float ratio = ww > 0 && pw > 0 ? static_cast<float>(pw) / static_cast<float>(ww) : 1.0f;
        place_window_initially(window.sdl, dpi / ratio);
    }
    SDL_GetWindowSizeInPixels(window.sdl, &pw, &ph);
    dpi = current_dpi(window);
    apply_minimum_size(window.sdl, dpi);

    start_mark("window made and placed");
    // The waker and the worker-event queue.
    window.wake_pending = std::make_shared<std::atomic<bool>>(false);
    UiWaker waker =
        make_ui_waker(window.wake_pending, [type = messages->wake] { return push_app_message(type); });
    auto worker_events = std::make_shared<WorkerEventQueue<app::UiEvent>>(
        [type = messages->worker_events] { return push_app_message(type); });

    // Playback. The sound fades out from a close's start, while the close saves, and no way out of
    // the process cuts that fade short.
    AudioStartup audio = start_audio_output(waker);
    end_waits_for_fade(&audio.shared->closing_fade_heard_by());
    const PlayerSharedHandle closing_shared = audio.shared;

    start_mark("audio output started");
    // Text measuring.
    auto measurer = render::create_text_measurer();
    if (!measurer) return Err(measurer.error().message);
    start_mark("text measuring set up");
    // The application state.
    const float scale = dpi / 96.0f;
    const MachineFigures machine = read_machine_figures();
    app::AppConfig config;
    config.data_folder = data;
    config.app_version = kProgramVersion;
    config.build_number = kProgramBuildText;
    config.ui_waker = waker;
    config.player_shared = audio.shared;
    config.audio_output = std::move(audio.output);
    const auto text_measurer = std::make_shared<render::TextMeasurer>(std::move(measurer).value());
    config.text_measure = text_measurer;
    config.cpu_count = machine.cpu_count;
    config.memory_gib = machine.ram_gib;
    config.start_time = 0.0;
    config.window_size = {static_cast<float>(std::max(pw, 1)) / scale,
                          static_cast<float>(std::max(ph, 1)) / scale};
    config.window_maximised = false;
    config.caption_buttons = true;
    // A portal answers in a few tens of milliseconds: waiting that long (from the question, most of
    // it gone by now) spares a dark desktop a light first frame; a silent one costs no more.
    if (session.settings_watch && prefs.appearance == Appearance::system) {
        const bool heard = session.settings_watch->wait_for_first_answer(look_asked + kFirstLookWait);
        start_mark(heard ? "desktop look heard" : "desktop look not heard in time");
    }
    config.palette = palette_for(prefs.appearance);
    config.reduce_motion = known_desktop_look().animations_disabled;
    config.start_tour = first_start && !prefs.toured;
    config.updates_configured = update_service_configured(default_update_source());
    config.read_only_reason = std::move(read_only_reason);
    app::App app = app::create_app_state(std::move(config));

    start_mark("application state made");
    // The update checker, answering through the worker-event queue.
    UpdateSink sink = [worker_events](UpdateEvent update) {
        if (auto* info = std::get_if<UpdateInfo>(&update)) {
            worker_events->post(app::event::UpdateInfo{std::move(*info)});
        } else {
            worker_events->post(app::event::UpdateStatus{std::get<UpdateStatus>(update)});
        }
    };
    UpdaterHandle updater = start_updater(data, sink, update_channel(app.channel_file),
                                          app.prefs.automaticallyChecks, app.prefs.automaticallyDownloads);

    // The window's state; from here events are delivered.
    auto state = std::make_unique<WindowState>(std::move(app), std::move(updater), worker_events);
    state->dpi = dpi;
    state->maximised = saved_usable && prefs.window->maximised;
    attach_state(window, std::move(state));

    // The start-up requests, then whatever a second launch handed over meanwhile.
    if (!options.paths.empty()) ui_open_paths(window, options.paths);
    if (options.installed) ui_first_run_after_install(window, std::move(install_entry_error));
    if (options.settings) ui_show_settings(window, false);
    take_hand_overs(window, session.run);

    window.on_closing = [closing_shared](bool closing) { set_closing(*closing_shared, closing); };
    start_mark("start-up requests taken");
    // The first frame while hidden, then the window, then the queued effects.
    paint_now(window);
    start_mark("first frame drawn");
    // Only now: laid out beside the first frame, the styles' fonts made it wait on fontconfig and
    // took a processor from it. The list's first rows come later still.
    lay_out_list_styles_ahead(*text_measurer);
    const IntRect placed = window.state->normal_rect;
    if (show_window(window, placed, saved_usable && prefs.window->maximised)) {
        start_mark("window shown");
    } else {
        // A window manager that is slow or stopped maps the window when it can: the window's loop
        // runs meanwhile, taking hand-overs and saving, and asks again now and then; a close or a
        // SIGTERM saves as ever. Nothing the start was handed is dropped for the window's lateness.
        start_mark("window not shown yet");
    }
    run_pending_effects(window, session.run);
    return session;
}

int run_gui(const LaunchOptions& options) {
    start_mark("program started");
    // The build this one replaced has ended: its file goes.
    for (const std::uint32_t pid : options.after_update) complete_update_handover(pid);

    // A copy that is not the installed one hands over to it, or installs itself.
    // The launch then ends as the installed copy's start did.
    std::error_code entry_error;
    if (const auto code =
            install_or_hand_over(options.paths, options.installed, options.settings, &entry_error))
        return *code;

    // One window per user: a second launch hands its work to the first and ends. Only a lock that
    // another launch holds makes this one a second launch; without a private folder for the lock,
    // or with a lock that cannot be taken at all, the window opens without the service.
    auto endpoint = instance_endpoint();
    std::optional<InstanceLock> lock;
    // The launcher's activation: handed on by a second launch, used by the first for its window.
    const ActivationToken activation = take_activation_token_from_environment();
    if (!endpoint) {
        std::fprintf(stderr,
                     "Kestrune: no private runtime folder for the single-instance lock; this window opens "
                     "without it, and further launches open windows of their own.\n");
    } else {
        InstanceLockAttempt attempt = try_instance_lock(*endpoint);
        if (attempt.taken) {
            const auto until = std::chrono::steady_clock::now() + kLockHolderWait;
            HandOverAnswer answer = hand_over_second_launch(endpoint, options.paths, options.settings,
                                                            std::chrono::milliseconds(800), activation, until);
            // A window that refused (it is closing), or none that listens, leaves the request this
            // launch's own: it opens the window once the lock is free, and asks again meanwhile (a
            // close may be turned down). One that got the request and never answered is not asked
            // again: it may still take it, and the launch says only that.
            for (;;) {
                if (answer == HandOverAnswer::taken) return kExitOk;
                if (answer == HandOverAnswer::taken_unshown) {
                    // The user sees nothing of the request yet: say where it went.
                    const char* what = !options.paths.empty() ? "; the files were handed to it"
                                       : options.settings     ? "; it opens its settings once it shows"
                                                              : "";
                    std::fprintf(stderr, "Kestrune is still starting and its window isn't on screen yet%s.\n", what);
                    return kExitOk;
                }
                attempt = try_instance_lock(*endpoint);
                if (!attempt.taken) break;
                if (std::chrono::steady_clock::now() >= until) {
                    if (answer == HandOverAnswer::unanswered) {
                        std::fprintf(stderr,
                                     "Kestrune is already running but didn't answer; the files may still be "
                                     "added. If they aren't, end the process that holds %s and start Kestrune "
                                     "again.\n",
                                     endpoint->lock_path.c_str());
                    } else if (answer == HandOverAnswer::refused) {
                        std::fprintf(stderr,
                                     "Kestrune is closing and still holds %s; the files weren't added. Start "
                                     "Kestrune again once it has closed.\n",
                                     endpoint->lock_path.c_str());
                    } else {
                        std::fprintf(stderr,
                                     "Kestrune is already running but doesn't answer: the process that holds %s "
                                     "took nothing at %s. End that process and start Kestrune again.\n",
                                     endpoint->lock_path.c_str(), endpoint->socket_path.c_str());
                    }
                    return kExitFailed;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (answer != HandOverAnswer::unanswered)
                    answer = hand_over_second_launch(endpoint, options.paths, options.settings,
                                                     std::chrono::milliseconds(0), {}, until);
            }
        }
        if (!attempt.lock) {
            std::fprintf(stderr,
                         "Kestrune: couldn't take the single-instance lock %s (%s); this window opens "
                         "without it.\n",
                         endpoint->lock_path.c_str(), attempt.error.message().c_str());
            endpoint.reset();
        }
        lock = std::move(attempt.lock);
    }

    const auto data = data_folder();
    if (!data) return start_failed("no home folder to keep the program's data in");

    // Sessions that do not share a runtime folder (su, ssh -X, a home on a network share) find no
    // common single-instance lock; the data folder's own lock keeps them from writing its files
    // blind. A window that cannot have it reads the files and writes none of them.
    (void)create_folders(*data, Privacy::owner_only);
    DataFolderLockAttempt data_lock = lock_data_folder(*data);
    // Known before the App is made, whose start would otherwise tidy and delete in the folder.
    std::optional<std::string> read_only;
    if (data_lock.taken)
        read_only = "Another Kestrune window uses " + data->string() +
                    ". This one saves neither its file list nor its settings; close it and use the other.";

    // The platform's hooks, before any worker exists.
    install_platform_hooks();

    start_mark("instance lock and data folder taken");
    auto session = open_window(options, *data, endpoint, app::handle_event, read_only,
                               entry_error ? entry_error.message() : std::string());
    if (!session) return start_failed(session.error());
    report_start(kExitOk);  // the launch that installed this copy may end now

    // The desktop's file associations name this program; rewritten at every start whose window
    // opened (the window's start reads the environment alone, which this thread would too). The
    // window that holds the data folder has done so for a read-only one.
    std::optional<RegistrationRun> registration;
    if (!read_only) {
        registration.emplace(*data);
        if (!registration->start()) fail_to_spawn_thread();
    }
    activate_with_token(session->window->sdl, activation);
    if (read_only) {
        std::fprintf(stderr, "Kestrune: %s\n", read_only->c_str());
        set_data_read_only(*session->window, *read_only);
    }
    // Once the close has saved, the process ends within a bound whatever its way out meets, and a
    // SIGTERM ends it at once: a lingering process would hold the lock and refuse every launch.
    session->window->on_close_saved = [](CloseSaved saved) { end_process_within(kEndAfterSaveBound, saved); };
    run_event_loop(*session->window, session->run);
    // The window is gone and with it the player: its sound fades out and plays to its end (the
    // audio thread's queue and the sound server's buffer, some 300 ms at most) rather than being
    // cut off by the process's end. No other thread is waited for: the workers and the update
    // thread end with the process.
    wait_for_audio_output_end(std::chrono::milliseconds(800));
    wait_for_fade_heard();
    return kExitOk;
}

}  // namespace kestrune::platform
