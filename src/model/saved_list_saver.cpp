// The saved list's own writing thread.
#include "model/saved_list_saver.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "base/huge_pages.hpp"
#include "model/cached_lookup.hpp"
#include "model/saved_list.hpp"

namespace kestrune {

namespace fs = std::filesystem;

// Well under the soonest a save armed by a change is handed over.
constexpr std::chrono::milliseconds kRoomAfter{50};

SavedListSnapshot take_saved_list_snapshot(const Library& library, SavedListSnapshot room) {
    SavedListSnapshot snapshot = std::move(room);
    snapshot.entries.clear();
    snapshot.listed_text = std::string();
    snapshot.listed_text_at = 0;
    snapshot.entries.reserve(library.rows.size());
    const bool none_selected = library.selection.empty();
    for (const LibraryFile& row : library.rows) {
        snapshot.entries.push_back({row.path, row.bookmark, static_cast<double>(row.tempo_factor),
                                    !none_selected && library.selection.contains(row.id), row.tag});
    }
    return snapshot;
}

SavedListSaver::SavedListSaver(UiWaker waker, Write write)
    : waker_(std::move(waker)),
      write_(write != nullptr ? write
                              : Write{[](const fs::path& file, const SavedListSnapshot& snapshot,
                                         std::string& text, const RenameGate& gate) {
                                    return write_saved_list(file, snapshot, text, gate);
                                }}) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        fail_to_spawn_thread();
    }
}

SavedListSaver::~SavedListSaver() {
    std::optional<Job> dropped;
    {
        const std::lock_guard held(lock_);
        stopping_ = true;
        dropped = std::exchange(waiting_, std::nullopt);
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t SavedListSaver::save(fs::path file, SavedListSnapshot snapshot) {
    std::optional<Job> dropped;
    std::uint64_t generation = 0;
    {
        const std::lock_guard held(lock_);
        generation = next_generation_++;
        // The snapshot a newer one replaces is freed outside the lock.
        dropped = std::exchange(waiting_, Job{std::move(file), std::move(snapshot), generation});
    }
    changed_.notify_all();
    return generation;
}

std::error_code SavedListSaver::remove_list(const fs::path& file) {
    std::optional<Job> dropped;
    {
        const std::lock_guard held(lock_);
        dropped = std::exchange(waiting_, std::nullopt);
        removed_through_ = next_generation_ - 1;
    }
    changed_.notify_all();
    // A write that renamed before the lock was taken above is removed here; one that had not is
    // turned down at its rename.
    std::error_code ec;
    fs::remove(file, ec);
    return ec;
}

void SavedListSaver::flush() {
    std::unique_lock held(lock_);
    changed_.wait(held, [this] { return !writing_ && !waiting_; });
}

SavedListSnapshot SavedListSaver::take_room() {
    const std::lock_guard held(lock_);
    room_in_place_ = false;
    return std::exchange(room_, {});
}

void SavedListSaver::make_room(std::size_t entries) {
    {
        const std::lock_guard held(lock_);
        room_wanted_ = entries;
    }
    changed_.notify_all();
}

std::optional<SavedListSaver::Result> SavedListSaver::take_result() {
    const std::lock_guard held(lock_);
    return std::exchange(result_, std::nullopt);
}

void SavedListSaver::run() {
    std::unique_lock held(lock_);
    while (true) {
        changed_.wait(held, [this] { return stopping_ || waiting_ || room_wanted_ != 0; });
        if (stopping_) return;
        if (!waiting_) {
            // Room is asked for as a change is made: its pages are put in place a moment later, so
            // that faulting them in does not contend with the UI thread's own work on that change.
            // A save handed over meanwhile goes first.
            if (changed_.wait_for(held, kRoomAfter, [this] { return stopping_ || waiting_.has_value(); })) continue;
            const std::size_t wanted = std::exchange(room_wanted_, 0);
            if (room_in_place_ && room_.entries.capacity() >= wanted) continue;
            // Taken out while its pages are put in place: a snapshot taken meanwhile makes its own.
            SavedListSnapshot room = std::exchange(room_, {});
            held.unlock();
            // The text is made a piece at a time, whatever the list's length.
            if (text_.capacity() < kSavedListTextPiece) {
                text_.resize(kSavedListTextPiece);
                text_.clear();
            }
            if (room.entries.capacity() < wanted) room = {};
            // Made and dropped again: the storage stays, with every page of it in place.
            room.entries.resize(wanted);
            room.entries.clear();
            held.lock();
            if (room.entries.capacity() > room_.entries.capacity()) {
                std::swap(room_, room);
                room_in_place_ = true;
            }
            held.unlock();
            room = {};
            held.lock();
            continue;
        }
        Job job = std::move(*std::exchange(waiting_, std::nullopt));
        writing_ = true;
        held.unlock();
        const std::uint64_t generation = job.generation;
        const auto began = std::chrono::steady_clock::now();
        const std::error_code ec =
            write_(job.file, job.snapshot, text_, [this, generation](const auto& rename) {
                const std::lock_guard gate(lock_);
                if (generation <= removed_through_) return false;
                rename();
                return true;
            });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // The rows' paths are let go here, off the UI thread; the storage stays for the next one,
        // its pages given back until a change asks for them again (`make_room`): between saves a
        // long list would hold them for nothing.
        job.snapshot.entries.clear();
        job.snapshot.listed_text = std::string();
        SavedListSnapshot room = std::move(job.snapshot);
        job = {};
        give_back_pages(room.entries.data(), room.entries.capacity() * sizeof(SavedListSnapshot::Entry));
        held.lock();
        if (room.entries.capacity() > room_.entries.capacity()) {
            std::swap(room_, room);
            room_in_place_ = false;
        }
        writing_ = false;
        result_ = Result{generation, ec, seconds};
        changed_.notify_all();
        if (waker_) {
            held.unlock();
            waker_();
            held.lock();
        }
    }
}

}  // namespace kestrune
