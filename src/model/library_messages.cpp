#include "model/library_messages.hpp"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "model/analysis_queue.hpp"
#include "model/cached_lookup.hpp"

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
void apply_answer(Library& library, std::uint64_t file_id, FileState state) {
    if (LibraryFile* row = find_row(library, file_id)) row->state = std::move(state);
    pump_analysis_queue(library);
}

PathKeyIds known_path_keys(const Library& library) {
    PathKeyIds keys;
    keys.reserve(library.rows.size());
    for (const LibraryFile& row : library.rows) keys.insert_or_assign(path_compare_key(row.path), row.id);
    return keys;
}

void apply_scan(Library& library, std::vector<ScannedFile>& scanned) {
    const PathKeyIds known = known_path_keys(library);

    // Files listed already whose rows went missing are looked for again, not added again.
    std::vector<std::uint64_t> found_again;
    for (const ScannedFile& file : scanned) {
        const auto key = known.find(path_compare_key(file.path));
        if (key == known.end()) continue;
        const LibraryFile* row = find_row(library, key->second);
        if (row != nullptr && row->state.is(FileStateKind::Missing)) found_again.push_back(key->second);
    }
    start_analysis(library, std::move(found_again), /*look_up_first=*/true);

    std::vector<ScannedFile> fresh = skip_known_paths(scanned, known);
    if (fresh.empty()) {
        if (scanned.empty()) {
            library.pending_notice = "No audio files found.";
        } else {
            library.pending_notice.reset();
            // Dropping a file that is listed already selects it.
            const auto first = known.find(path_compare_key(scanned.front().path));
            if (first != known.end()) select_only(library, first->second);
        }
        return;
    }
    if (fresh.size() > kMaxNewRowsPerScan) {
        library.pending_notice = "Analysing the first " + std::to_string(kMaxNewRowsPerScan) + " of " +
                                 std::to_string(fresh.size()) + " files.";
        fresh.resize(kMaxNewRowsPerScan);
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

    // One new file takes the selection; several join a selection that exists or start an empty one
    // with the first of them.
    if (library.selection.empty() || added.size() == 1) select_only(library, added.front());

    enqueue_for_analysis(library, std::move(to_queue));
    library.dirty = true;
}

// A lookup's answer counts only for rows still waiting: a row removed, or meanwhile analysing,
// answered or missing, keeps what it has.
void apply_cached_readings(Library& library, CachedReadings& answer) {
    std::vector<std::uint64_t> misses;
    for (auto& [file_id, lookup] : answer.lookups) {
        ++library.rows_version;
        LibraryFile* row = find_row(library, file_id);
        if (row == nullptr || !row->state.is(FileStateKind::Queued)) continue;
        if (std::optional<FileState> state = state_from_cache(std::move(lookup))) {
            row->state = std::move(*state);
        } else {
            misses.push_back(file_id);
        }
    }
    enqueue_for_analysis(library, std::move(misses));
}

}  // namespace

bool poll_library_channel(Library& library) {
    bool took_any = false;
    while (true) {
        auto [status, message] = library.results.try_recv();
        if (status != RecvStatus::ok || !message) break;
        took_any = true;
        ++library.rows_version;
        std::visit(
            [&library](auto& m) {
                using Kind = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<Kind, Analysed>) {
                    if (!take_current_job(library, m.file_id, m.job_number)) return;
                    apply_answer(
                        library, m.file_id,
                        FileState::analysed(std::make_shared<const AnalysisResult>(std::move(m.result))));
                } else if constexpr (std::is_same_v<Kind, Failed>) {
                    if (!take_current_job(library, m.file_id, m.job_number)) return;
                    apply_answer(library, m.file_id, state_after_failure(m.kind));
                } else if constexpr (std::is_same_v<Kind, ScanResult>) {
                    apply_scan(library, m.files);
                } else {
                    static_assert(std::is_same_v<Kind, CachedReadings>);
                    apply_cached_readings(library, m);
                }
            },
            *message);
    }
    return took_any;
}

std::vector<ScannedFile> skip_known_paths(std::span<const ScannedFile> files, const PathKeyIds& known_keys) {
    std::vector<ScannedFile> unknown;
    for (const ScannedFile& file : files) {
        if (!known_keys.contains(path_compare_key(file.path))) unknown.push_back(file);
    }
    return unknown;
}

}  // namespace kestrune
