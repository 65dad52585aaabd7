// The UI thread's side of the analysis workers: the waiting files and the jobs in flight.
#include "model/analysis_queue.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_set>
#include <utility>

namespace kestrune {

namespace {

bool is_idle(const Library& library) { return library.running.empty() && library.queue.empty(); }

bool is_done(const FileState& state) {
    return state.is(FileStateKind::Analysed) || state.is(FileStateKind::Failed) ||
           state.is(FileStateKind::Missing);
}

std::uint64_t rows_in_current_batch(const Library& library) {
    return static_cast<std::uint64_t>(
        std::count_if(library.rows.begin(), library.rows.end(),
                      [&](const LibraryFile& row) { return row.batch == library.batch; }));
}

void close_batch_when_idle(Library& library) {
    if (!is_idle(library) || !library.batch_open) return;
    library.batch_open = false;
    BatchFinished finished;
    for (const auto& row : library.rows) {
        if (row.batch != library.batch) continue;
        ++finished.files;
        if (is_flagged(row)) ++finished.flagged;
    }
    library.batch_events.emplace_back(finished);
}

}  // namespace

std::vector<std::uint64_t> ids_not_waiting_or_running(const Library& library,
                                                      const std::vector<std::uint64_t>& ids) {
    std::vector<std::uint64_t> kept;
    // An id listed twice would otherwise enter the queue twice and be sent to two workers.
    std::unordered_set<std::uint64_t> seen;
    // Looked up once per call: a restore queues a long list a run at a time.
    std::unordered_set<std::uint64_t> waiting;
    if (!ids.empty()) waiting.insert(library.queue.begin(), library.queue.end());
    for (const std::uint64_t id : ids) {
        if (library.running.contains(id)) continue;
        if (waiting.contains(id)) continue;
        if (!seen.insert(id).second) continue;
        kept.push_back(id);
    }
    return kept;
}

void enqueue_for_analysis(Library& library, std::vector<std::uint64_t> ids) {
    const std::vector<std::uint64_t> kept = ids_not_waiting_or_running(library, ids);
    if (kept.empty()) return;
    if (is_idle(library)) ++library.batch;
    library.batch_open = true;
    for (const std::uint64_t id : kept) {
        ++library.rows_version;
        LibraryFile* row = find_row(library, id);
        if (row == nullptr) continue;
        row->state = FileState::queued();  // releases the reading of an analysed row
        row->batch = library.batch;
        library.queue.push_back(id);
    }
    library.batch_events.emplace_back(BatchStarted{rows_in_current_batch(library)});
    pump_analysis_queue(library);
}

void pump_analysis_queue(Library& library) {
    while (library.running.size() < library.worker_count && !library.queue.empty()) {
        const std::uint64_t id = library.queue.front();
        library.queue.pop_front();
        const TempoRange tempo = library.tempo_range();
        ++library.rows_version;
        LibraryFile* row = find_row(library, id);
        if (row == nullptr) continue;
        const std::uint64_t job_number = library.next_job_number++;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        // A send fails only when no worker is left to receive. No answer would ever come, so the job
        // is not recorded as running and the row does not wait for it: it ends as a file that could
        // not be read, and the batch can finish.
        if (!library.job_sender.send(AnalysisJob{row->path, cancel, id, job_number, tempo})) {
            row->state = FileState::failed(FailureKind::unreadable);
            continue;
        }
        row->state = FileState::analysing();
        library.running.insert_or_assign(id, RunningJob{std::move(cancel), job_number});
    }
    close_batch_when_idle(library);
}

bool is_flagged(const LibraryFile& row) {
    if (row.state.is(FileStateKind::Failed)) return true;
    if (!row.state.is(FileStateKind::Analysed)) return false;
    const RowReading& reading = *row.state.reading();
    const bool unsure_key = reading.key_confidence() == ConfidenceLevel::unsure;
    const bool unsure_tempo = reading.tempo_confidence() == ConfidenceLevel::unsure;
    return unsure_key || unsure_tempo;
}

BatchProgress batch_progress(const Library& library) {
    // Every change of a row (its state, size or batch) adds to the rows version.
    auto& memo = library.progress_memo;
    if (memo.rows_version == library.rows_version && memo.batch == library.batch && memo.rows == library.rows.size())
        return BatchProgress{memo.finished, memo.files, memo.fraction};
    BatchProgress progress;
    std::uint64_t weight_done = 0;
    std::uint64_t weight_all = 0;
    for (const auto& row : library.rows) {
        if (row.batch != library.batch) continue;
        const std::uint64_t weight = std::max<std::uint64_t>(row.size, 1);
        ++progress.files;
        weight_all += weight;
        if (is_done(row.state)) {
            ++progress.finished;
            weight_done += weight;
        }
    }
    if (weight_all > 0)
        progress.fraction = static_cast<double>(weight_done) / static_cast<double>(weight_all);
    memo = {library.rows_version, library.batch, library.rows.size(), progress.finished, progress.files,
            progress.fraction, memo.made + 1};
    return progress;
}

bool cancel_analysis_job(Library& library, std::uint64_t file_id) {
    const auto entry = library.running.find(file_id);
    if (entry == library.running.end()) return false;
    const std::shared_ptr<std::atomic<bool>> cancel = std::move(entry->second.cancel);
    library.running.erase(entry);
    // The worker reads the flag before it starts the file and again after decoding; the flag orders
    // nothing else.
    cancel->store(true, std::memory_order_relaxed);
    return true;
}

}  // namespace kestrune
