// The analysis worker pool: jobs taken from the shared channel, analysed, cached and reported.
#include "engine/analysis_workers.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>
#include <string>
#include <utility>

#include "engine/analyze_file.hpp"
#include "engine/analyzer.hpp"
#include "engine/decode.hpp"
#include "engine/platform_hooks.hpp"
#include "base/threads.hpp"

namespace kestrune {
namespace {

struct Outcome {
    std::variant<AnalysisResult, FailureKind> value;
    bool cacheable = true;  // false for a stopped analysis or a read error that may pass
    bool out_of_memory = false;
};

Outcome ran_out_of_memory() { return {FailureKind::cancelled, false, true}; }

// Thrown out of the decoder when the job is cancelled while it waits for memory.
struct CancelledWhileWaiting {};

// Runs one step of a job: its value, or what it threw as the job's outcome. A cancel while waiting
// for memory is a cancel, running out of memory is its own outcome (tried again, never cached),
// and anything else (a stage that failed, a decoder that threw before the file's end) is a
// failure that is tried again next time.
template <class Step>
std::variant<std::invoke_result_t<Step>, Outcome> run_step(Step&& step) {
    try {
        return step();
    } catch (const CancelledWhileWaiting&) {
        return Outcome{FailureKind::cancelled, false};
    } catch (const std::bad_alloc&) {
        return ran_out_of_memory();
    } catch (...) {
        // The failure's text is never shown or stored; the file list sees only the kind.
        return Outcome{FailureKind::damaged, false};
    }
}

// The failure a step reported, as the job's outcome: a cancel, a missing file or a read error that
// may pass is not cached.
Outcome step_failed(FailureKind kind, WorkerEnvironment& env) {
    if (kind == FailureKind::cancelled) return {kind, false};
    bool transient = false;
    if (env.steps.failure_was_transient) transient = env.steps.failure_was_transient();
    return {kind, kind != FailureKind::missing && !transient};
}

// One run of the job. `alone`: the caller holds the whole budget, so nothing is claimed here.
Outcome run_job(const AnalysisJob& job, WorkerEnvironment& env, bool alone) {
    // Declared before the decoded audio, so that the claim is given back only once the audio is.
    std::optional<MemoryBudget::Claim> claim;
    const BeforeDecoding before = [&](std::uint64_t bytes) {
        if (alone) return;
        claim = env.budget->claim(bytes, job.cancel.get());
        if (!claim) throw CancelledWhileWaiting{};
    };
    if (env.steps.analyze_file) {
        auto analysed = run_step([&] {
            return env.steps.analyze_file(job.path, before, job.tempo_range.first, job.tempo_range.second,
                                          job.cancel.get());
        });
        if (auto* thrown = std::get_if<Outcome>(&analysed)) return std::move(*thrown);
        auto& result = std::get<0>(analysed);
        if (!result.ok()) return step_failed(result.error(), env);
        return {std::move(result).value(), true};
    }
    auto decoded = run_step([&] { return env.steps.decode(job.path, before); });
    if (auto* thrown = std::get_if<Outcome>(&decoded)) return std::move(*thrown);
    auto& audio = std::get<0>(decoded);
    if (!audio.ok()) return step_failed(audio.error(), env);
    if (job.cancel && job.cancel->load()) return {FailureKind::cancelled, false};
    auto analysed = run_step([&] {
        DecodedAudio whole = std::move(audio).value();
        return env.steps.analyze(whole, job.tempo_range.first, job.tempo_range.second);
    });
    if (auto* thrown = std::get_if<Outcome>(&analysed)) return std::move(*thrown);
    return {std::move(std::get<0>(analysed)), true};
}

void write_outcome(const Outcome& outcome, const AnalysisJob& job, WorkerEnvironment& env, const FileStamp& stamp) {
    if (!outcome.cacheable) return;
    try {
        if (const auto* result = std::get_if<AnalysisResult>(&outcome.value)) {
            env.steps.write_entry(*env.cache_dir, reading_entry(*result), stamp, job.tempo_range);
        } else {
            env.steps.write_entry(*env.cache_dir, failure_entry(std::get<FailureKind>(outcome.value)), stamp,
                                  job.tempo_range);
        }
    } catch (...) {
        // Cache errors never reach the user; the job goes on.
    }
}

std::atomic<bool>& heard_flag() {
    static std::atomic<bool> heard{false};
    return heard;
}
// Counts the moments playback came to be heard; the lowering thread waits on it.
std::atomic<std::uint32_t>& heard_starts() {
    static std::atomic<std::uint32_t> starts{0};
    return starts;
}

// Every job runs on a thread of this name, which its stage threads inherit, so that the jobs under
// way can be found and lowered when playback starts.
constexpr const char* kJobThreadName = "kestrune-job";

// Lowers the jobs under way each time playback comes to be heard: the audio thread only counts
// the moment and wakes this thread, which does the finding and lowering away from the audio.
void start_lowering_thread() {
    static std::once_flag started;
    std::call_once(started, [] {
        // Counted from here, not from when the new thread first runs: on a busy machine playback
        // may start before it does, and that start must still lower the jobs.
        spawn_detached("kestrune-lower", std::size_t{256} << 10,
                       [seen = heard_starts().load(std::memory_order_acquire)]() mutable {
            for (;;) {
                heard_starts().wait(seen, std::memory_order_acquire);
                seen = heard_starts().load(std::memory_order_acquire);
                if (LowerNamedThreadsHook lower = lower_named_threads_hook()) lower(kJobThreadName);
            }
        });
    });
}

// Runs the job on a thread of its own, named as a job, and at the lowest priority the platform
// gives when `lowest` (lowered as far as the hook goes). Stage threads take the job thread's name
// and priority, and the worker keeps its own priority for the jobs after it, also when the job is
// lowered while it runs.
Outcome run_job_apart(const AnalysisJob& job, WorkerEnvironment& env, bool alone, LowerPriorityHook lower,
                      bool lowest) {
    std::optional<Outcome> outcome;
    try {
        std::thread apart([&] {
            pthread_setname_np(pthread_self(), kJobThreadName);
            if (lower && lowest)
                for (int step = 0; step < 4; ++step) lower();  // each step lowers it a little more
            outcome = run_job(job, env, alone);
        });
        apart.join();
    } catch (const std::system_error&) {
        // No thread: the job runs here, at the worker's own priority.
    }
    return outcome ? std::move(*outcome) : run_job(job, env, alone);
}

}  // namespace

void note_playback_heard(bool heard) {
    // Called on every pass of the audio thread: only a change to heard costs more than a store.
    if (heard_flag().exchange(heard, std::memory_order_relaxed) == heard || !heard) return;
    heard_starts().fetch_add(1, std::memory_order_release);
    heard_starts().notify_one();
}
bool playback_heard() { return heard_flag().load(std::memory_order_relaxed); }

WorkerSteps default_worker_steps() {
    WorkerSteps steps;
    steps.stamp = [](const std::filesystem::path& p) { return file_stamp(p); };
    steps.decode = [](const std::filesystem::path& p, const BeforeDecoding& before) {
        return decode_for_analysis(p, before);
    };
    steps.analyze = [](const DecodedAudio& a, double low, double high) { return analyze(a, low, high); };
    steps.analyze_file = [](const std::filesystem::path& p, const BeforeDecoding& before, double low, double high,
                            const std::atomic<bool>* cancel) { return analyze_file(p, low, high, before, cancel); };
    steps.write_entry = [](const std::filesystem::path& dir, const Entry& e, const FileStamp& s, TempoRange r) {
        write_cache_entry(dir, e, s, r);
    };
    steps.failure_was_transient = [] { return last_decode_met_read_error(); };
    return steps;
}

void analysis_job_loop(WorkerEnvironment& env) {
    if (!env.budget) env.budget = std::make_shared<MemoryBudget>(default_memory_budget());
    const LowerPriorityHook lower = lower_priority_hook();
    if (lower) lower();
    start_lowering_thread();
    while (true) {
        std::optional<AnalysisJob> next;
        {
            std::lock_guard lock(env.jobs->lock);
            next = env.jobs->receiver.recv();
        }
        if (!next) return;  // the job channel is closed and empty
        const AnalysisJob job = std::move(*next);
        if (job.cancel && job.cancel->load()) continue;

        std::optional<FileStamp> stamp;
        try {
            stamp = env.steps.stamp(job.path);
        } catch (...) {
            stamp.reset();  // no stamp, no cache entry; the job itself goes on
        }
        Outcome outcome = run_job_apart(job, env, false, lower, playback_heard());
        if (outcome.out_of_memory) {
            // Memory ran out beside the other jobs: once those have ended, the job runs again
            // with the memory to itself, and no job starts beside it.
            std::optional<MemoryBudget::Claim> alone = env.budget->claim_alone(job.cancel.get());
            if (alone) outcome = run_job_apart(job, env, true, lower, playback_heard());
            // Cancelled meanwhile, or out of memory even alone: the file waits, unjudged.
            if (!alone || outcome.out_of_memory) outcome = Outcome{FailureKind::cancelled, false};
        }
        if (stamp) write_outcome(outcome, job, env, *stamp);

        LibraryMessage message;
        const std::uint64_t size = stamp ? stamp->size : 0;
        if (auto* result = std::get_if<AnalysisResult>(&outcome.value)) {
            message = Analysed{std::move(*result), job.file_id, job.job_number, stamp};
        } else {
            message = Failed{std::get<FailureKind>(outcome.value), job.file_id, job.job_number, size};
        }
        if (!env.results.send(std::move(message))) return;  // the file list is gone
        if (env.waker) env.waker();
    }
}

void analysis_worker_main(WorkerEnvironment env) { analysis_job_loop(env); }

std::uint32_t start_analysis_workers(std::uint32_t count, std::shared_ptr<SharedJobReceiver> jobs,
                                     const Sender<LibraryMessage>& results, std::filesystem::path cache_dir,
                                     UiWaker waker, const WorkerSteps& steps,
                                     std::shared_ptr<MemoryBudget> budget) {
    if (!budget) budget = std::make_shared<MemoryBudget>(default_memory_budget());
    auto shared_dir = std::make_shared<const std::filesystem::path>(std::move(cache_dir));
    std::uint32_t started = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        WorkerEnvironment env{jobs, results, shared_dir, waker, steps, budget};
        if (spawn_detached("kestrune-analysis-" + std::to_string(i), std::nullopt,
                           [env = std::move(env)]() mutable { analysis_worker_main(std::move(env)); })) {
            ++started;
        }
    }
    return started;
}

}  // namespace kestrune
