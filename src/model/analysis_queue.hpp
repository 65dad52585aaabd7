#pragma once
// The UI-thread side of the analysis workers: the files that wait for a worker, first in first out;
// at most one job per worker in flight, each remembered under its file id with its number and
// cancel flag; the batches that group the files queued while the machinery is busy, with their
// start and end events; and the size-weighted progress of the current batch.
//
// Everything here runs on the UI thread on the `Library`. The only state shared with a worker while
// a job runs is the job's cancel flag.
//
// Batches: the machinery is idle when nothing runs and nothing waits. Files queued while it is idle
// open the next batch; files queued while it is busy join the current one. The pump that finds it
// idle again with a batch open closes that batch with `BatchFinished`.
#include <cstdint>
#include <vector>

#include "model/library.hpp"

namespace kestrune {

// Progress of the current batch. `fraction` weighs each row by its size in bytes (at least 1), so it
// grows with the bytes done, not the files done.
struct BatchProgress {
    std::uint64_t finished = 0;  // rows of the batch that are analysed, failed or missing
    std::uint64_t files = 0;     // rows of the batch
    double fraction = 0.0;       // 0 to 1; 0 when the batch has no rows
    bool operator==(const BatchProgress&) const = default;
};

// Queues the files for analysis, in the order given, and sends what the workers can take. Ids that
// wait or run already, or appear earlier in `ids`, are left out; when none is left nothing changes
// and no event is added. Otherwise the files open a new batch (the machinery was idle) or join the
// current one, `BatchStarted` reports the rows of the batch, and the queue is pumped. An id without
// a row is not queued.
void enqueue_for_analysis(Library& library, std::vector<std::uint64_t> ids);

// Sends jobs, oldest waiting file first, while fewer than `worker_count` run; a waiting id whose row
// has gone is dropped, and a job no worker is left to take (the send fails) is not recorded: its
// row fails as unreadable. When nothing runs and nothing waits while a batch is open, the batch closes
// with `BatchFinished`. Call it after every answer applied and after rows were removed.
void pump_analysis_queue(Library& library);

// Whether the row is worth a second look once its batch is done: it failed, or its reading has an
// unsure key or an unsure tempo. An absent key or tempo flags nothing.
bool is_flagged(const LibraryFile& row);

BatchProgress batch_progress(const Library& library);

// Forgets the file's running job and asks its worker to give it up: the entry leaves `running`
// first, then the flag is set, so any later answer of the job is stale. The row is left as it is for
// the caller to remove, queue again or hand to a lookup; the caller then pumps or queues, which fills
// the freed worker slot. False when no job ran for the file.
bool cancel_analysis_job(Library& library, std::uint64_t file_id);

// The ids, in order and each once, that neither wait in `queue` nor run: those that queueing (or a
// cached-readings lookup) takes on.
std::vector<std::uint64_t> ids_not_waiting_or_running(const Library& library,
                                                      const std::vector<std::uint64_t>& ids);

}  // namespace kestrune
