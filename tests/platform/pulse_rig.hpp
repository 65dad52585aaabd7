#pragma once
// The program heard through a real sound server, for the listening checks: a PulseAudio server of
// its own with one null sink (48 kHz float stereo), a virtual X display, the sink's monitor
// recorded with parec into a raw float file, and the program on that display with its own HOME,
// data folder and runtime folder.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::testing {

// The programs the rig needs, or the first one missing.
inline std::optional<std::string> missing_pulse_tool() {
    for (const char* p : {"pulseaudio", "pactl", "parec", "Xvfb", "xdotool"})
        if (!on_path(p)) return std::string(p);
    return std::nullopt;
}

// Waits at most `limit` for the condition, asked every 20 ms.
template <class Pred>
bool soon(std::chrono::milliseconds limit, Pred pred) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A 48 kHz 32-bit float stereo WAV file of the samples (interleaved).
inline void write_float_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
    const auto data = static_cast<std::uint32_t>(samples.size() * 4);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4), u32(36 + data), out.write("WAVEfmt ", 8), u32(16);
    u16(3), u16(2), u32(48000), u32(48000 * 8), u16(8), u16(32);
    out.write("data", 4), u32(data);
    out.write(reinterpret_cast<const char*>(samples.data()), data);
}

// A sine of `hz` at the amplitude on both sides, `seconds` long, at 48 kHz, interleaved.
inline std::vector<float> sine_samples(double amplitude, double hz, double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    std::vector<float> s(2 * frames);
    for (std::size_t i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000));
    return s;
}

// Keys pressed (and the pointer's button clicked) on a display from this process through the XTEST
// extension, so that a bench knows when a key or a click went: a spawned xdotool takes 20 to 150 ms to start on a loaded machine, which is no
// part of the program's response. The libraries are loaded at run time, so the rig needs no
// development files; `ready()` is false where they are missing. (Xlib's own header is left out:
// its macros, Bool among them, would clash with the test framework.)
class DirectKeys {
    using Display = void;
    using KeySym = unsigned long;
    using KeyCode = unsigned char;
    using Bool = int;

   public:
    explicit DirectKeys(const std::string& display) {
        x11_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        xtst_ = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (x11_ == nullptr || xtst_ == nullptr) return;
        open_ = reinterpret_cast<Display* (*)(const char*)>(::dlsym(x11_, "XOpenDisplay"));
        close_ = reinterpret_cast<int (*)(Display*)>(::dlsym(x11_, "XCloseDisplay"));
        keysym_ = reinterpret_cast<KeySym (*)(const char*)>(::dlsym(x11_, "XStringToKeysym"));
        keycode_ = reinterpret_cast<KeyCode (*)(Display*, KeySym)>(::dlsym(x11_, "XKeysymToKeycode"));
        sync_ = reinterpret_cast<int (*)(Display*, Bool)>(::dlsym(x11_, "XSync"));
        fake_ = reinterpret_cast<int (*)(Display*, unsigned, Bool, unsigned long)>(::dlsym(xtst_, "XTestFakeKeyEvent"));
        button_ = reinterpret_cast<int (*)(Display*, unsigned, Bool, unsigned long)>(::dlsym(xtst_, "XTestFakeButtonEvent"));
        if (!open_ || !close_ || !keysym_ || !keycode_ || !sync_ || !fake_ || !button_) return;
        display_ = open_(display.c_str());
    }
    ~DirectKeys() {
        if (display_ != nullptr) close_(display_);
        if (xtst_ != nullptr) ::dlclose(xtst_);
        if (x11_ != nullptr) ::dlclose(x11_);
    }
    DirectKeys(const DirectKeys&) = delete;
    DirectKeys& operator=(const DirectKeys&) = delete;

    bool ready() const { return display_ != nullptr; }
    // Presses and releases the key; when the press reached the display server.
    std::optional<std::chrono::steady_clock::time_point> press(const char* name) {
        if (display_ == nullptr) return std::nullopt;
        const KeyCode code = keycode_(display_, keysym_(name));
        if (code == 0 || fake_(display_, code, 1, 0) == 0) return std::nullopt;
        sync_(display_, 0);  // the server has the press once its reply to the sync is back
        const auto at = std::chrono::steady_clock::now();
        fake_(display_, code, 0, 0);
        sync_(display_, 0);
        return at;
    }
    // Presses and releases the pointer's first button where the pointer is; when the press
    // reached the display server.
    std::optional<std::chrono::steady_clock::time_point> click() {
        if (display_ == nullptr || button_(display_, 1, 1, 0) == 0) return std::nullopt;
        sync_(display_, 0);
        const auto at = std::chrono::steady_clock::now();
        button_(display_, 1, 0, 0);
        sync_(display_, 0);
        return at;
    }

   private:
    void* x11_ = nullptr;
    void* xtst_ = nullptr;
    Display* display_ = nullptr;
    Display* (*open_)(const char*) = nullptr;
    int (*close_)(Display*) = nullptr;
    KeySym (*keysym_)(const char*) = nullptr;
    KeyCode (*keycode_)(Display*, KeySym) = nullptr;
    int (*sync_)(Display*, Bool) = nullptr;
    int (*fake_)(Display*, unsigned, Bool, unsigned long) = nullptr;
    int (*button_)(Display*, unsigned, Bool, unsigned long) = nullptr;
};

// Which frame of a recording sounded at a given moment, from how the file grows: parec writes in
// bursts up to 20 ms after the frames sounded, so the size of the file at a moment is behind by
// that much. The file is watched every 0.3 ms, and a moment's frame is taken from the least late
// burst of the 2 s before it.
class RecordingClock {
   public:
    explicit RecordingClock(std::filesystem::path file)
        : file_(std::move(file)), watcher_([this] { watch(); }) {}
    ~RecordingClock() {
        running_ = false;
        watcher_.join();
    }
    RecordingClock(const RecordingClock&) = delete;
    RecordingClock& operator=(const RecordingClock&) = delete;

    // The (fractional) frame heard at the moment, or nothing before the file grew.
    std::optional<double> frame_at(std::chrono::steady_clock::time_point at) {
        std::lock_guard hold(lock_);
        std::optional<double> best;
        for (const auto& [when, frames] : bursts_) {
            if (when > at || at - when > std::chrono::seconds(2)) continue;
            const double ms = std::chrono::duration<double, std::milli>(at - when).count();
            const double frame = static_cast<double>(frames) + 48.0 * ms;
            if (!best || frame > *best) best = frame;
        }
        return best;
    }

   private:
    void watch() {
        std::uintmax_t last = 0;
        while (running_) {
            std::error_code ec;
            const std::uintmax_t frames = std::filesystem::file_size(file_, ec) / 8;
            if (!ec && frames != last) {
                std::lock_guard hold(lock_);
                bursts_.emplace_back(std::chrono::steady_clock::now(), frames);
                last = frames;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }

    std::filesystem::path file_;
    std::mutex lock_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uintmax_t>> bursts_;
    std::atomic<bool> running_{true};
    std::thread watcher_;
};

struct PulseRig {
    TempDir dir{"kestrune-pulse"};
    std::string display;
    Child server, xvfb, parec, program;
    std::filesystem::path recording;
    std::ifstream grown;
    std::vector<float> heard;  // the recording as read so far, interleaved

    explicit PulseRig(bool match_loudness) {
        namespace fs = std::filesystem;
        kestrune::testing::make_program_home(dir.path(), match_loudness
                                                             ? R"({"automaticallyChecks": false, "matchLoudness": true})"
                                                             : R"({"automaticallyChecks": false, "matchLoudness": false})");
        fs::create_directories(dir / "music");
        recording = dir / "monitor.raw";
    }
    ~PulseRig() {
        program.stop();
        parec.stop();
        server.stop();
        xvfb.stop();
    }
    std::filesystem::path music() const { return dir / "music"; }
    std::filesystem::path cache_folder() const { return dir / "data" / "Kestrune" / "Cache"; }

    std::vector<std::string> env() const {
        return kestrune::testing::program_env(dir.path(), "pulseaudio", display);
    }
    bool run(std::vector<std::string> args) const {
        Child c = spawn_capturing(std::move(args), env(), "/dev/null");
        return c.wait(std::chrono::seconds(10)) == 0;
    }

    // The sound server, the display and the recorder; an empty text when all run.
    std::string start_server_and_display() {
        server = spawn_capturing({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                  "-L", "module-native-protocol-unix", "-L",
                                  "module-null-sink sink_name=kestrune_test format=float32le rate=48000 channels=2"},
                                 env(), dir / "pulse.log");
        if (!soon(std::chrono::seconds(20), [&] { return run({"pactl", "info"}); })) return "the sound server did not start";
        if (!run({"pactl", "set-default-sink", "kestrune_test"})) return "no default sink";
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
        xvfb = spawn_capturing({"Xvfb", "-noreset", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                               {"PATH=/usr/bin:/bin"}, "/dev/null", fds[1]);
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        std::string number;
        char c = 0;
        while (::poll(&p, 1, 60'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return "Xvfb did not start";
        display = ":" + number;
        parec = spawn_capturing({"parec", "--device=kestrune_test.monitor", "--format=float32le", "--rate=48000",
                                 "--channels=2", "--raw", "--latency-msec=20"},
                                env(), recording);
        grown.open(recording, std::ios::binary);
        return {};
    }

    // The program under test; KESTRUNE_PEER_PROGRAM runs another build in its place, to hear the
    // two side by side.
    static std::string program_path() {
        const char* peer = std::getenv("KESTRUNE_PEER_PROGRAM");
        return peer != nullptr && *peer != '\0' ? peer : KESTRUNE_PROGRAM;
    }

    // The program with the files, until its window shows and has the focus; an empty text then.
    std::string start_program(const std::vector<std::filesystem::path>& files) {
        std::vector<std::string> args{program_path()};
        for (const auto& f : files) args.push_back(f.string());
        program = spawn_capturing(std::move(args), env(), dir / "program.log");
        const auto window = [&] { return run({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"}); };
        if (!soon(std::chrono::seconds(60), window)) return "no window";
        if (!run({"xdotool", "search", "--onlyvisible", "--name", "^Kestrune$", "windowfocus", "--sync"}))
            return "the window took no focus";
        return {};
    }

    // Readings cache entries written so far: one per file analysed.
    std::size_t cache_entries() const {
        std::error_code ec;
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(cache_folder(), ec))
            n += e.path().extension() == ".json";
        return n;
    }

    bool key(const std::string& name) const { return run({"xdotool", "key", name}); }

    // Reads what the recording grew by; the frames recorded so far.
    std::size_t frames() {
        float frame[2];
        grown.clear();
        while (grown.read(reinterpret_cast<char*>(frame), sizeof frame)) {
            heard.push_back(frame[0]);
            heard.push_back(frame[1]);
        }
        grown.clear();
        return heard.size() / 2;
    }
    bool silent(std::size_t frame) const { return heard[2 * frame] == 0.0f && heard[2 * frame + 1] == 0.0f; }
    // Frames of sound (not exactly zero) from `from` on.
    std::size_t sounding_since(std::size_t from) {
        frames();
        std::size_t n = 0;
        for (std::size_t f = from; f < heard.size() / 2; ++f) n += !silent(f);
        return n;
    }

    // Presses Space until sound starts after frame `from` (a press before the file is ready does
    // nothing); the first sounding frame, or nothing.
    std::optional<std::size_t> play_from(std::size_t from) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            if (!key("space")) return std::nullopt;
            if (soon(std::chrono::seconds(5), [&] { return sounding_since(from) > 0; })) {
                for (std::size_t f = from; f < heard.size() / 2; ++f)
                    if (!silent(f)) return f;
            }
        }
        return std::nullopt;
    }
};

}  // namespace kestrune::testing
