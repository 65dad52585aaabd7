#pragma once
#include <optional>
// Applying what comes back to the file list from other threads: the analysis workers' answers, the
// folder scans' files and the cached-readings lookups' answers, all `LibraryMessage`s on the
// Library's result channel. The poll runs on the UI thread whenever the UI is woken; it tells the
// answers of jobs no longer wanted from current ones, turns a scan's files into rows (never a second
// row for a listed path, at most 500 at a time), decides the new rows' selection and queues the rows
// that still need an analysis.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/analysis_workers.hpp"
#include "model/library.hpp"

namespace kestrune {

// The most rows one scan adds; the rest of its new files are dropped with a notice.
inline constexpr std::size_t kMaxNewRowsPerScan = 500;

// Takes every message waiting on the Library's result channel without waiting and applies each in
// the order received; a closed channel counts as empty. True when at least one message was taken,
// also when it was then dropped as stale; false, with nothing changed, when none waited. Never blocks.
//
// What is left for the caller: `batch_events` (a batch's last answer is followed in the same poll by
// its `BatchFinished`), `pending_notice` ("No audio files found." or "Analysing the first 500 of {}
// files. Add the folder again for the next ones.", with the count of files not yet listed), `dirty`, and a changed `current` to scroll into view.
// With `until`, the poll stops once that time has passed (after one message at least) and calls the
// list's waker, so that the rest is taken at the next wake-up: a burst of answers never holds the
// UI thread for long. With `max_rows`, it also stops once its messages held that many rows (a part
// of the saved list, a restore's or a lookup's answer counts its rows, any other message one): on a
// busy machine the clock runs on while the UI thread waits for a processor, and the rows taken, not
// the time passed, bound what the wake-up and the frame after it have to do.
//
// A scan's new rows take the selection as the user would have them: one new row is selected alone,
// several start an empty selection with the first of them; but never a row that `search_text` (the
// search field's text) hides, and not at all when the user chose a selection after the scan
// started. A scan of listed files selects the first one's row by the same rules.
bool poll_library_channel(Library& library,
                          std::optional<std::chrono::steady_clock::time_point> until = std::nullopt,
                          std::optional<std::size_t> max_rows = std::nullopt,
                          std::string_view search_text = {});

// Where the Library's `spent_answers` go for as long as it lives: one thread, started now, frees
// what each poll hands on and gives memory back, in the order handed. Starting a thread maps its
// stack, which waits for the process's address-space lock while another thread holds it (one
// giving memory back, one faulting in its pages), on a busy machine for tens of milliseconds: a poll
// only queues. Empty when no thread could be started (the poll then starts one each time). The
// thread ends once the callable and its copies are gone.
std::function<void(std::vector<LibraryMessage>, bool give_back)> start_spent_answers_thread();

// For a close: while the saved list is still being read, waits at most `limit` for its messages
// and applies whatever arrives meanwhile, in order. True when the list is read whole.
bool finish_list_reading(Library& library, std::chrono::milliseconds limit);

// One row per file: the row `id`, whose file turned out to be the one the row `listed_id` holds,
// leaves the list. Its selection, anchor and current mark pass to the listed row, and so do its
// tempo factor, tag record and token wherever the listed row holds none of its own
// (`take_recorded_fields`); a job for it is cancelled and it leaves the queue. The list becomes
// dirty. An id without a row changes nothing.
void give_way_to_listed_row(Library& library, std::uint64_t id, std::uint64_t listed_id);

// The scanned files, in order, whose path key no row of the list holds (`listed_path_holder`); each
// a copy, its reading included. Two unknown files with the same key are both kept.
std::vector<ScannedFile> skip_known_paths(std::span<const ScannedFile> files, const Library& library);

}  // namespace kestrune
