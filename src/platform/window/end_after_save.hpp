#pragma once
// Once a close has saved the list and the settings, nothing may keep the process alive: not a
// window-system call that waits for an answer that never comes (the window of a close that another
// program destroyed, a server that stopped answering), not a thread that does not end. A process
// that lingers holds the single-instance lock, and every launch meanwhile is refused.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace kestrune::platform {

// How long the way out may take once the close has saved: the window's destruction, the sound's
// fade (at most 800 ms) and the stop of the listening end take far less.
inline constexpr std::chrono::milliseconds kEndAfterSaveBound{1000};

// What the close that ends the process got onto disk. A close that could not save says so and is
// turned down once; the next close quits without it, as the user asked.
enum class CloseSaved : std::uint8_t { everything, not_the_list, not_the_settings, neither };

// Ends the file dialogs open now (`end_open_dialogs`), and any still open at the end. From now on
// SIGTERM and SIGINT end the process at once, and so does the bound's expiry, each with exit code
// 0: the close has saved what it could, and the lock and the socket go with the process. An end
// that takes too long says so on the error stream, with what the close saved. Safe to call more
// than once: the first call's bound holds. The calls it makes are async-signal-safe.
void end_process_within(std::chrono::milliseconds bound, CloseSaved saved = CloseSaved::everything);

// The longest the process's end waits for a close's fade to be heard.
inline constexpr std::chrono::milliseconds kFadeHeardBound{300};

// Where a close's fade says when it has been heard (the steady clock in ns since its epoch; 0:
// nothing to wait for; below 0: not yet known). Every end of the process after a close (a signal,
// the bound's expiry, `wait_for_fade_heard`) waits for it first, at most `kFadeHeardBound`, so that
// the sound is never cut at full level. Null: none.
void end_waits_for_fade(const std::atomic<std::int64_t>* heard_by);

// Waits until the close's fade has been heard, at most `kFadeHeardBound`. Async-signal-safe.
void wait_for_fade_heard();

}  // namespace kestrune::platform
