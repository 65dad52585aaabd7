/*
 * Builds a Library on a fresh analysis-job channel but keeps that channel's receiving end, so a
 * test reads the jobs the library sends instead of workers taking them. The public constructor
 * makes the channel and delegates to the private one, which splits the pair between jobs_rx and
 * the library's setup.
 */
#pragma once
// A Library whose job channel's receiving end the test holds in place of the workers.
#include <filesystem>
#include <memory>
#include <utility>

#include "model/library.hpp"

namespace kestrune::testing {

struct HeldJobs {
    // No cache folder: a cached-readings lookup finds nothing.
    HeldJobs(std::uint64_t workers, std::shared_ptr<const std::filesystem::path> cache_dir, TempoRange range)
        : HeldJobs(make_channel<AnalysisJob>(), workers, std::move(cache_dir), range) {}

    Receiver<AnalysisJob> jobs_rx;
    Library library;

   private:
    // The pair comes in as one argument so both halves come from the single make_channel call in
    // the delegating constructor.
    HeldJobs(std::pair<Sender<AnalysisJob>, Receiver<AnalysisJob>> jobs, std::uint64_t workers,
             std::shared_ptr<const std::filesystem::path> cache_dir, TempoRange range)
        : jobs_rx(std::move(jobs.second)),
          library(setup(std::move(jobs.first), workers, std::move(cache_dir), range)) {}

    static LibrarySetup setup(Sender<AnalysisJob> job_tx, std::uint64_t workers,
                              std::shared_ptr<const std::filesystem::path> cache_dir, TempoRange range) {
        // The library gets both ends of a new result channel, so messages sent on that sender come
        // back through its own receiver.
        auto [result_tx, result_rx] = make_channel<LibraryMessage>();
        return LibrarySetup{std::move(job_tx),
                            std::move(result_rx),
                            std::move(result_tx),
                            std::move(cache_dir),
                            [] {},
                            range,
                            workers};
    }
};

}  // namespace kestrune::testing
