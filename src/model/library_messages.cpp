// Applying the workers', scans' and lookups' answers to the file list.
#include "model/library_messages.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/threads.hpp"
#include "model/analysis_queue.hpp"
#include "model/cached_lookup.hpp"
#include "model/saved_list.hpp"
#include "model/visible_rows.hpp"

namespace kestrune {

namespace {

// The row's state after a current job failed. Missing is its own state, so that the views offer to
// locate the file; a current job that was nevertheless given up leaves the row waiting, outside the
// queue.
FileState state_after_failure(FailureKind kind) {
    switch (kind) {
        case FailureKind::missing: return FileState::missing();
        case FailureKind::cancelled: return FileState::queued();
        case FailureKind::unreadable:
        case FailureKind::notAudio:
        case FailureKind::unsupported:
        case FailureKind::damaged:
        case FailureKind::protected_:
        case FailureKind::noAudioTrack:
        case FailureKind::empty: return FileState::failed(kind);
    }
    // A byte outside the kinds cannot come from a worker; the file counts as unreadable.
    return FileState::failed(FailureKind::unreadable);
}

// A worker's answer counts only while its job is still the file's running job: then the job is
// forgotten and true returned. A stale answer changes nothing, and the pump does not run for it.
bool take_current_job(Library& library, std::uint64_t file_id, std::uint64_t job_number) {
    const auto entry = library.running.find(file_id);
    if (entry == library.running.end() || entry->second.job_number != job_number) return false;
    library.running.erase(entry);
    ++library.rows_version;
    return true;
}

// The row (when it still exists) takes the answer; the freed worker slot is filled, or the batch
// closed, by the pump.
// A size the answer read (a job's stamp) replaces the row's: the file may have been missing, or
// changed, when the row last learnt it.
void apply_answer(Library& library, std::uint64_t file_id, FileState state, std::uint64_t size) {
    if (LibraryFile* row = find_row(library, file_id)) {
        row->state = std::move(state);
        if (size != 0) row->size = size;
    }
    pump_analysis_queue(library);
}

// Listed rows looked at again (by the restore, or by a scan of a folder that holds them) take what was
// found: a file gone is missing; a file found elsewhere takes its new path, unless another row holds
// that path, when this row gives way to it; a found file takes its cached readings or is analysed
// again. With `restoring` only rows still waiting for the restore take an answer; otherwise only
// rows no job runs or waits for.
void apply_rechecked(Library& library, std::vector<RecheckedFile>& files, bool restoring) {
    std::unordered_set<std::uint64_t> waiting;
    if (!restoring) waiting.insert(library.queue.begin(), library.queue.end());
    std::vector<std::uint64_t> to_queue;
    for (RecheckedFile& file : files) {
        if (restoring && library.restoring.erase(file.id) == 0) continue;
        LibraryFile* row = find_row(library, file.id);
        if (row == nullptr || library.running.contains(file.id) || waiting.contains(file.id)) continue;
        // A row the restore has not answered yet is the restore's to fill.
        if (!restoring && library.restoring.contains(file.id)) continue;
        if (restoring && !row->state.is(FileStateKind::Queued)) continue;
        ++library.rows_version;
        if (!file.found) {
            row->state = FileState::missing();
            row->size = file.size;
            continue;
        }
        if (*file.found != row->path) {
            const std::optional<std::uint64_t> holder =
                listed_path_holder(library, path_compare_key(*file.found));
            if (holder && *holder != file.id) {
                give_way_to_listed_row(library, file.id, *holder);
                continue;
            }
            row->path = std::move(*file.found);
            note_path_changed(library, *row);
            library.dirty = true;
        }
        row->size = file.size;
        // Unchanged since the row's reading was made: it keeps it. A row that is no longer analysed
        // was taken in hand meanwhile, by what changed it.
        if (file.unchanged) continue;
        if (std::optional<FileState> state = state_from_cache(std::move(file.lookup))) {
            row->state = std::move(*state);
        } else {
            row->state = FileState::queued();
            to_queue.push_back(file.id);
        }
    }
    enqueue_for_analysis(library, std::move(to_queue));
    // The restore is over: its table, made for every listed row, would keep its room for good.
    if (restoring && library.restoring.empty() && !library.list_loading)
        std::unordered_set<std::uint64_t>().swap(library.restoring);
}

// A whole reading fetched for the one-file page counts while the row has the same path and a
// reading it matches; otherwise (or when the cache no longer held it) the row's own reading is kept
// in its place, so that the page does not ask again.
void apply_full_reading(Library& library, FullReading& answer) {
    library.full_requests.erase(answer.id);
    const LibraryFile* row = find_row(library, answer.id);
    if (row == nullptr || row->path != answer.path || !row->state.is(FileStateKind::Analysed)) return;
    const RowReading& own = *row->state.reading();
    if (answer.result && RowReading(*answer.result) == own) {
        keep_full_reading(library, answer.id,
                          std::make_shared<const AnalysisResult>(std::move(*answer.result)));
    } else {
        keep_full_reading(library, answer.id, std::make_shared<const AnalysisResult>(own.whole()));
    }
}

void apply_made_tokens(Library& library, MadeTokens& answer) {
    for (const std::uint64_t id : answer.asked) library.token_requests.erase(id);
    for (MadeToken& made : answer.tokens) {
        LibraryFile* row = find_row(library, made.id);
        // A row relinked or renamed meanwhile waits for a token of its new path.
        if (row == nullptr || row->bookmark || row->path != made.path) continue;
        row->bookmark = std::move(made.token);
        library.dirty = true;
    }
}

// A part of the saved list: its rows go after the list's rows already there and before rows added
// meanwhile, each waiting for the restore. An entry whose path a row added meanwhile holds is
// dropped: it is the same file, so that row takes what the list recorded for it (its tempo factor,
// the tag record, the token) wherever it holds nothing of its own since, and its selection joins
// that row's. The remembered selection counts only while nothing else was selected since the
// start: a file added meanwhile took the selection, and joined by the remembered rows it would turn
// the next command on the whole list into one on those few, as the restore happened to come after
// it or before. The last part ends the reading and asks again for a save that had to wait for it.
void apply_listed_rows(Library& library, SavedRows& part) {
    const auto listed = [&library](std::uint64_t id) {
        return id >= library.listed_first && id < library.listed_end;
    };
    const bool remembered_selection = std::all_of(library.selection.begin(), library.selection.end(), listed);
    // The list's room is made once, for all its parts: grown part by part it would leave behind
    // the blocks it outgrew.
    if (library.rows.capacity() < library.rows.size() + part.rows_left) {
        library.rows.reserve(library.rows.size() + part.rows_left);
        // So are the tables that take every listed row: grown part by part, each would be hashed
        // anew over the rows taken so far, a whole table's pages touched within one part.
        library.restoring.reserve(library.restoring.size() + part.rows_left);
        if (!library.row_index.rising) library.row_index.at.reserve(library.rows.capacity());
    }
    // Looked for from the end, past the few rows added meanwhile: from the front, each part would
    // pass every listed row before it.
    auto at = library.rows.end();
    while (at != library.rows.begin() && !listed(std::prev(at)->id)) --at;
    // The rows stay where they are until the part's rows are inserted, after the entries below.
    std::unordered_map<std::string, LibraryFile*> others;
    for (auto row = at; row != library.rows.end(); ++row) others.try_emplace(path_compare_key(row->path), &*row);
    // Where no row was added meanwhile (the usual case) the rows are made in place at the end;
    // otherwise aside, and inserted before the rows added meanwhile.
    const bool at_end = at == library.rows.end();
    const auto first = static_cast<std::size_t>(at - library.rows.begin());
    std::vector<LibraryFile> aside;
    std::vector<LibraryFile>& rows = at_end ? library.rows : aside;
    if (!at_end) rows.reserve(part.rows.size());
    for (SavedRow& entry : part.rows) {
        if (!others.empty()) {
            if (const auto holder = others.find(path_compare_key(entry.path)); holder != others.end()) {
                LibraryFile& row = *holder->second;
                if (take_recorded_fields(row, entry.tempo_factor, entry.tag, FileToken(entry.bookmark)))
                    library.dirty = true;
                if (entry.selected && remembered_selection) library.selection.insert(row.id);
                continue;
            }
        }
        LibraryFile& row = rows.emplace_back();
        row.id = entry.id;
        // Copied rather than taken: the row's strings live as long as the row, and left where the
        // list's thread made them they would hold on to every page of its arena they sit on, among
        // the list's text and the restore's answers freed around them. Made here, they lie together
        // in this thread's, and that arena goes back to the system whole once the restore is over.
        row.path = entry.path;
        row.bookmark = entry.bookmark;
        row.batch = kNeverQueued;
        row.tempo_factor = entry.tempo_factor;
        row.tag = entry.tag;
        row.state = FileState::queued();
        if (entry.selected && remembered_selection) library.selection.insert(row.id);
        library.restoring.insert(row.id);
    }
    const std::size_t count = at_end ? library.rows.size() - first : aside.size();
    if (!at_end) {
        library.rows.insert(library.rows.begin() + static_cast<std::ptrdiff_t>(first),
                            std::make_move_iterator(aside.begin()), std::make_move_iterator(aside.end()));
    }
    // The index takes each part and the few rows added meanwhile after it: made anew for each of
    // a hundred parts, it would cost the list's length a hundred times.
    note_rows_inserted(library, first, count);
    ++library.rows_version;
    library.listed_entries_read = part.entries_through;
    if (!part.last) return;
    library.list_loading = false;
    library.close_list_entries.reset();  // only a close before the end of the reading needs them
    // The ids the list did not use go back when no other row took one meanwhile.
    if (library.next_file_id == library.listed_end) {
        std::uint64_t end = library.listed_first;
        for (const LibraryFile& row : library.rows) {
            if (row.id >= library.listed_first && row.id < library.listed_end)
                end = std::max(end, row.id + 1);
        }
        for (const SavedRow& entry : part.rows) end = std::max(end, entry.id + 1);
        library.next_file_id = library.listed_end = end;
    }
    if (part.damaged) library.list_damaged = true;
    if (part.newer) library.list_newer = true;
    library.list_on_disk = !part.damaged;
    if (library.save_after_list) {
        library.save_after_list = false;
        library.dirty = true;
    }
}

// `query`: the search in force (`search_query`), empty for none.
void apply_scan(Library& library, ScanResult& scan, std::string_view query) {
    // A scan a close has listed already adds nothing.
    bool user_chose = false;
    if (scan.scan != 0) {
        const auto running = library.scans_running.find(scan.scan);
        if (running == library.scans_running.end()) return;
        // A folder on a slow share answers minutes later: a selection the user made meanwhile is
        // what the next Delete or Export acts on, and the answer does not take it away.
        user_chose = running->second.selection_choices != library.selection_choices;
        if (!scan.partial) library.scans_running.erase(running);
    }
    // A row the search hides is never selected: the user would act on a row they cannot see. The
    // scan's own selecting is no choice of the user's, which another scan still running must tell.
    const auto shown = [&query](const LibraryFile& row) { return query.empty() || search_matches(row, query); };
    const auto select_new = [&library, &shown](std::uint64_t id) {
        const LibraryFile* row = find_row(library, id);
        if (row == nullptr || !shown(*row)) return false;
        const std::uint64_t choices = library.selection_choices;
        select_only(library, id);
        library.selection_choices = choices;
        return true;
    };
    std::vector<ScannedFile>& scanned = scan.files;
    // The listed rows the scan covers first, so that a file renamed in place is followed by its row
    // rather than listed a second time.
    apply_rechecked(library, scan.rechecked, /*restoring=*/false);
    if (scan.partial) return;

    // Each file is looked for in the path index: a re-add of the folder that holds every row costs
    // the files its scan found, not the list's length.
    std::vector<ScannedFile> fresh = skip_known_paths(scanned, library);
    if (fresh.empty()) {
        if (scanned.empty()) {
            library.pending_notice = "No audio files found.";
        } else {
            library.pending_notice.reset();
            // Dropping a file that is listed already selects it.
            const auto first = listed_path_holder(library, path_compare_key(scanned.front().path));
            if (first && !user_chose) select_new(*first);
        }
        return;
    }
    const std::uint64_t unlisted = fresh.size() + scan.left_out;
    if (unlisted > kMaxNewRowsPerScan) {
        fresh.resize(std::min(fresh.size(), kMaxNewRowsPerScan));
        library.pending_notice = "Analysing the first " + std::to_string(fresh.size()) + " of " +
                                 std::to_string(unlisted) + " files. Add the folder again for the next ones.";
    }

    std::vector<std::uint64_t> added;
    std::vector<std::uint64_t> to_queue;
    added.reserve(fresh.size());
    for (ScannedFile& file : fresh) {
        std::optional<FileState> known_state = state_from_cache(std::move(file.lookup));
        const bool queued = !known_state.has_value();
        const std::uint64_t id = append_row(
            library, std::move(file.path), queued ? FileState::queued() : std::move(*known_state), file.size);
        added.push_back(id);
        if (queued) to_queue.push_back(id);
    }

    // One new file takes the selection; several leave a selection that exists as it is, or start an
    // empty one with the first of them the search shows.
    if (!user_chose && library.selection.empty()) {
        for (const std::uint64_t id : added)
            if (select_new(id)) break;
    } else if (!user_chose && added.size() == 1) {
        select_new(added.front());
    }

    enqueue_for_analysis(library, std::move(to_queue));
    library.dirty = true;
}

// A lookup's answer counts only for rows still waiting: a row removed, or meanwhile analysing,
// answered or missing, keeps what it has.
void apply_cached_readings(Library& library, CachedReadings& answer) {
    std::vector<std::uint64_t> misses;
    for (std::size_t i = 0; i < answer.lookups.size(); ++i) {
        auto& [file_id, lookup] = answer.lookups[i];
        ++library.rows_version;
        LibraryFile* row = find_row(library, file_id);
        if (row == nullptr || !row->state.is(FileStateKind::Queued)) continue;
        if (i < answer.sizes.size() && answer.sizes[i] != 0) row->size = answer.sizes[i];
        if (std::optional<FileState> state = state_from_cache(std::move(lookup))) {
            row->state = std::move(*state);
        } else {
            misses.push_back(file_id);
        }
    }
    enqueue_for_analysis(library, std::move(misses));
}

// The rows a message brings or answers, as a wake-up counts its work: at least one.
std::size_t message_rows(const LibraryMessage& message) {
    const std::size_t rows = std::visit(
        [](const auto& m) -> std::size_t {
            using Kind = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<Kind, SavedRows>) {
                return m.rows.size();
            } else if constexpr (std::is_same_v<Kind, RestoredFiles>) {
                return m.files.size();
            } else if constexpr (std::is_same_v<Kind, ScanResult>) {
                return m.files.size() + m.rechecked.size();
            } else if constexpr (std::is_same_v<Kind, CachedReadings>) {
                return m.lookups.size();
            } else {
                return 1;
            }
        },
        message);
    return std::max<std::size_t>(rows, 1);
}

// The answers whose remains (lists, paths not kept) are freed off the UI thread: the ones that bring
// or answer many rows at a time.
bool made_elsewhere(const LibraryMessage& message) {
    return std::holds_alternative<SavedRows>(message) || std::holds_alternative<RestoredFiles>(message) ||
           std::holds_alternative<ScanResult>(message) || std::holds_alternative<CachedReadings>(message);
}

// The restore's answers were made on its threads and are freed off this thread: once it is over,
// the memory they and its threads left free goes back, after they are freed, so that what they held
// goes back too. The same after a scan: its answer was made on the scan's thread.
void free_spent_answers(Library& library, std::vector<LibraryMessage> spent, bool give_back) {
    if (spent.empty() && !give_back) return;
    if (library.spent_answers) {
        library.spent_answers(std::move(spent), give_back);
        return;
    }
    // Held by the thread alone once it runs; when it cannot start, all is done here.
    auto held = std::make_shared<std::vector<LibraryMessage>>(std::move(spent));
    const auto work = [held, give_back] {
        held->clear();
        if (give_back) return_free_memory();
    };
    if (!spawn_detached(give_back ? "" : "kestrune-spent", std::nullopt, work)) work();
}

// Applies one message; `give_back` is set by the restore's last word and by a scan's answer.
void apply_message(Library& library, LibraryMessage& message, bool& give_back, std::string_view query = {}) {
    ++library.rows_version;
    std::visit(
        [&library, &give_back, query](auto& m) {
            using Kind = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<Kind, Analysed>) {
                if (!take_current_job(library, m.file_id, m.job_number)) return;
                // The row keeps what the table needs; the whole reading stays at hand for the
                // one-file page, which shows the file analysed last more often than any other.
                auto full = std::make_shared<const AnalysisResult>(std::move(m.result));
                FileState analysed = FileState::analysed(*full, m.stamp);
                keep_full_reading(library, m.file_id, std::move(full));
                const std::uint64_t size = m.stamp ? m.stamp->size : 0;
                apply_answer(library, m.file_id, std::move(analysed), size);
            } else if constexpr (std::is_same_v<Kind, Failed>) {
                if (!take_current_job(library, m.file_id, m.job_number)) return;
                apply_answer(library, m.file_id, state_after_failure(m.kind), m.size);
            } else if constexpr (std::is_same_v<Kind, ScanResult>) {
                apply_scan(library, m, query);
                give_back = give_back || !m.partial;
            } else if constexpr (std::is_same_v<Kind, RestoredFiles>) {
                apply_rechecked(library, m.files, /*restoring=*/true);
                give_back = give_back || m.files.empty();  // the restore's last word
            } else if constexpr (std::is_same_v<Kind, MadeTokens>) {
                apply_made_tokens(library, m);
            } else if constexpr (std::is_same_v<Kind, SavedRows>) {
                apply_listed_rows(library, m);
            } else if constexpr (std::is_same_v<Kind, FullReading>) {
                apply_full_reading(library, m);
            } else {
                static_assert(std::is_same_v<Kind, CachedReadings>);
                apply_cached_readings(library, m);
            }
        },
        message);
}

}  // namespace

bool poll_library_channel(Library& library, std::optional<std::chrono::steady_clock::time_point> until,
                          std::optional<std::size_t> max_rows, std::string_view search_text) {
    const std::string query = search_query(search_text);
    bool took_any = false;
    bool give_back = false;
    std::size_t rows = 0;
    std::vector<LibraryMessage> spent;
    while (true) {
        if (took_any &&
            ((max_rows && rows >= *max_rows) || (until && std::chrono::steady_clock::now() >= *until))) {
            if (library.waker) library.waker();
            break;
        }
        auto [status, message] = library.results.try_recv();
        if (status != RecvStatus::ok || !message) break;
        took_any = true;
        rows += message_rows(*message);
        apply_message(library, *message, give_back, query);
        if (made_elsewhere(*message)) spent.push_back(std::move(*message));
    }
    free_spent_answers(library, std::move(spent), give_back);
    return took_any;
}

std::function<void(std::vector<LibraryMessage>, bool)> start_spent_answers_thread() {
    struct Queue {
        std::mutex mutex;
        std::condition_variable handed;
        std::vector<std::vector<LibraryMessage>> held;
        bool give_back = false;
        bool closed = false;
    };
    auto queue = std::make_shared<Queue>();
    const auto body = [queue] {
        std::unique_lock lock(queue->mutex);
        while (true) {
            queue->handed.wait(lock, [&q = *queue] { return q.closed || q.give_back || !q.held.empty(); });
            if (!queue->give_back && queue->held.empty()) return;  // closed, all freed
            std::vector<std::vector<LibraryMessage>> held = std::move(queue->held);
            queue->held.clear();
            const bool give_back = std::exchange(queue->give_back, false);
            lock.unlock();
            held.clear();
            if (give_back) return_free_memory();
            lock.lock();
        }
    };
    if (!spawn_detached("kestrune-spent", std::nullopt, body)) return {};
    // Shared by the callable's copies: the last one gone lets the thread end.
    const std::shared_ptr<void> closer(nullptr, [queue](void*) {
        {
            const std::lock_guard lock(queue->mutex);
            queue->closed = true;
        }
        queue->handed.notify_one();
    });
    return [queue, closer](std::vector<LibraryMessage> spent, bool give_back) {
        {
            const std::lock_guard lock(queue->mutex);
            if (!spent.empty()) queue->held.push_back(std::move(spent));
            queue->give_back = queue->give_back || give_back;
        }
        queue->handed.notify_one();
    };
}

bool finish_list_reading(Library& library, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    bool give_back = false;
    while (library.list_loading) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        auto [status, message] = library.results.recv_timeout(left);
        if (status != RecvStatus::ok || !message) break;
        apply_message(library, *message, give_back);
    }
    free_spent_answers(library, {}, give_back);
    return !library.list_loading;
}

void give_way_to_listed_row(Library& library, std::uint64_t id, std::uint64_t listed_id) {
    const LibraryFile* row = find_row(library, id);
    if (row == nullptr) return;
    // It is the same file: what was recorded for it on the row that goes stays with the row the user
    // sees, under what that row learnt of the file itself.
    if (LibraryFile* listed = find_row(library, listed_id); listed != nullptr && listed != row)
        take_recorded_fields(*listed, row->tempo_factor, row->tag, row->bookmark);
    const auto position = static_cast<std::size_t>(row - library.rows.data());
    library.rows.erase(library.rows.begin() + static_cast<std::ptrdiff_t>(position));
    note_row_erased(library, position);
    ++library.rows_version;
    library.restoring.erase(id);
    library.token_requests.erase(id);
    if (library.selection.erase(id) != 0) library.selection.insert(listed_id);
    if (library.anchor == id) library.anchor = listed_id;
    if (library.current == id) library.current = listed_id;
    if (const auto job = library.running.find(id); job != library.running.end()) {
        job->second.cancel->store(true);
        library.running.erase(job);
    }
    std::erase(library.queue, id);
    library.dirty = true;
}

std::vector<ScannedFile> skip_known_paths(std::span<const ScannedFile> files, const Library& library) {
    std::vector<ScannedFile> unknown;
    for (const ScannedFile& file : files) {
        if (!listed_path_holder(library, path_compare_key(file.path))) unknown.push_back(file);
    }
    return unknown;
}

}  // namespace kestrune
