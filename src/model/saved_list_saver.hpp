#pragma once
// The thread that writes the saved list, so that a long list never holds the window, and the one
// road by which the list file is written over or removed while the program runs.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/atomic_write.hpp"
#include "engine/analysis_workers.hpp"
#include "model/library.hpp"

namespace kestrune {

// What a save writes, taken on the UI thread in one pass over the rows. A row's path is shared with
// the row (its bytes are never copied here) and its token is copied as the row holds it, so that
// taking it costs a few milliseconds at 200,000 rows; the file's text is made on the saver's thread.
struct SavedListSnapshot {
    struct Entry {
        RowPath path;
        FileToken bookmark;
        double tempo_factor = 1.0;
        bool selected = false;
        WrittenTag tag{};  // the tag the program last wrote into the row's name
    };
    std::vector<Entry> entries;
    // A close before the list on disk was read whole: its entries not read yet, as the file holds
    // them (commas between them), written before entry `listed_text_at`. Empty otherwise.
    std::string listed_text;
    std::size_t listed_text_at = 0;
};

// The rows as they stand, in list order, written into `room`'s storage: a fresh block of 11 MB at
// 200,000 rows costs the UI thread some 60 ms of page faults alone (more on a loaded machine), so
// the saver hands back the storage of the snapshot it wrote last.
SavedListSnapshot take_saved_list_snapshot(const Library& library, SavedListSnapshot room = {});

// Saves are written in the order handed over, never two at once; one handed over while another is
// written waits, and a newer one takes its place (the latest state wins). A removal of the file
// drops the save waiting and calls off the one being written: whatever was handed over before it
// never lands after it.
class SavedListSaver {
   public:
    struct Result {
        std::uint64_t generation = 0;
        std::error_code error;  // operation_canceled for a write a removal called off
        double seconds = 0;     // how long the write took, text and flush included
    };
    // How a save is written: `write_saved_list`, unless a test holds the write where it wants.
    // `text` is the storage the file's text is made in, the saver's own from one write to the next.
    using Write = std::error_code (*)(const std::filesystem::path& file, const SavedListSnapshot& snapshot,
                                      std::string& text, const RenameGate& gate);
    explicit SavedListSaver(UiWaker waker, Write write = nullptr);
    // A save not begun is dropped; the one being written is waited for.
    ~SavedListSaver();
    SavedListSaver(const SavedListSaver&) = delete;
    SavedListSaver& operator=(const SavedListSaver&) = delete;

    // Hands a save over and gives its generation; the UI is woken once it is written.
    std::uint64_t save(std::filesystem::path file, SavedListSnapshot snapshot);
    // Removes the file now, on the calling thread: the save waiting is dropped and the one being
    // written renames nothing into place any more (at most one rename's wait). The removal's error;
    // a file that was not there is none.
    std::error_code remove_list(const std::filesystem::path& file);
    // Until nothing is being written or waits.
    void flush();
    // The newest finished write, once.
    std::optional<Result> take_result();
    // The storage of the last snapshot written, emptied, for the next one to be taken into.
    SavedListSnapshot take_room();
    // Readies storage for a snapshot of this many rows on the saver's thread, its pages touched,
    // so that the save a change asks for does not pay for them on the UI thread; and the storage
    // the text is made in, a piece at a time, so that the first write does not either. Asked for
    // at each change: a write gives the pages of the storage it kept back to the system.
    void make_room(std::size_t entries);

   private:
    struct Job {
        std::filesystem::path file;
        SavedListSnapshot snapshot;
        std::uint64_t generation = 0;
    };
    void run();
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<Job> waiting_;
    std::optional<Result> result_;
    SavedListSnapshot room_;
    bool room_in_place_ = false;  // `room_`'s pages are touched, not given back
    std::string text_;  // the saver thread's alone: one piece of the text (kSavedListTextPiece)
    std::size_t room_wanted_ = 0;
    std::uint64_t next_generation_ = 1;
    std::uint64_t removed_through_ = 0;  // saves up to this generation land nowhere
    bool writing_ = false;
    bool stopping_ = false;
    UiWaker waker_;
    Write write_;
    std::thread thread_;
};

}  // namespace kestrune
