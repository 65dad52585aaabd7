// analyze_file: the decoder hands its blocks to a ring that the full-rate stages read on threads of
// their own. The decimation hands the analysis signal on, as it makes it, to a thread that measures
// the onset curves of the tempo and the tuning of the key (keeping the band spectra the key reads
// its notes from); after the pass, tempo and key read what those measured.
#include "engine/analyze_file.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/analyzer.hpp"
#include "engine/key_detection.hpp"
#include "engine/memory_budget.hpp"
#include "engine/signal_hand_over.hpp"
#include "engine/stream_stages.hpp"
#include "engine/tempo.hpp"

namespace kestrune {
namespace {

// Thrown through the decoder to end a stream early: the job was cancelled, or a stage failed and
// the rest of the file would change nothing.
struct StreamEnded {};

// KESTRUNE_STAGE_TIMES=1 prints where a streamed job's time went to stderr.
bool times_wanted() {
    static const bool wanted = [] {
        const char* v = std::getenv("KESTRUNE_STAGE_TIMES");
        return v != nullptr && *v != '\0' && *v != '0';
    }();
    return wanted;
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the full-rate stages give.
struct StreamReadings {
    LoudnessProfile loudness;
    double true_peak = -std::numeric_limits<double>::infinity();
    SignalReport signal;
    PreparedStream prepared;    // its analysis signal left empty: what it held was handed on
    std::size_t signal_length = 0;  // of the analysis signal
    OnsetEnvelopes onsets;      // of the analysis signal, for the tempo
    double tuning_cents = 0.0;  // of the analysis signal, for the key
    BandSpectra spectra;        // of the analysis signal's frames, for the key
};

// The decoder's blocks go into a ring of slots (stream_ring_blocks); every stage thread reads every
// slot in order and the decoder refills a slot once all of them are done with it, so that the
// decoder runs at most a ring ahead of the slowest stage.
class StreamedStages final : public media::BlockSink {
   public:
    StreamedStages(const std::atomic<bool>* cancel, const BlockWatcher& watcher) : cancel_(cancel), watcher_(watcher) {}
    ~StreamedStages() override { stop(); }
    StreamedStages(const StreamedStages&) = delete;
    StreamedStages& operator=(const StreamedStages&) = delete;

    void start(double rate_hz, std::size_t channels, std::optional<std::uint64_t> stated_frames) override {
        stop();
        rate_ = rate_hz;
        channels_ = channels;
        stated_ = stated_frames;
        frames_ = 0;
        published_ = 0;
        ended_ = false;
        stopping_ = false;
        failed_ = false;
        failed_flag_.store(false, std::memory_order_relaxed);
        filling_ = 0;
        slots_.clear();
        ring_ = stream_ring_blocks(channels);
        wake_batch_ = ring_ / 4;
        // The slots are made as the stream first reaches them: a short file uses only a few.
        slots_.resize(ring_);
        loudness_.emplace(rate_hz, channels);
        peaks_.clear();
        for (std::size_t c = 0; c < channels; ++c) peaks_.emplace_back(rate_hz);
        scanner_.emplace(rate_hz, channels);
        preparer_.emplace(rate_hz, channels, std::nullopt, true);
        waveform_.emplace(rate_hz, channels, stated_frames, false);
        onsets_.emplace(preparer_->decimated().rate_hz);
        // The key's band spectra are given room by the stated length, but never past what the file's
        // bytes could carry (compressed audio rarely packs more than 16 frames a byte).
        const std::uint64_t most = file_bytes_ > std::numeric_limits<std::uint64_t>::max() / 16
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : file_bytes_ * 16 + 1;
        const std::uint64_t z = std::max<std::uint64_t>(preparer_->decimated().factor, 1);
        tuning_.emplace(preparer_->decimated().rate_hz, std::min(stated_frames.value_or(0), most) / z);
        signal_length_ = 0;
        scanner_failed_ = false;
        signal_failure_ = nullptr;
        tuning_failed_ = false;
        signal_cpu_ = 0.0;
        signal_wait_ = 0.0;

        // Loudness shares a thread with the signal report and the waveform (each reads the block
        // while it is still in this core's cache; loudness and the waveform mix the mono signal
        // each for itself). The decimation has one to itself and hands the analysis signal on to
        // a thread of its own for the tempo's onset curves and the key's tuning; the oversampling
        // true-peak meter has one per channel for stereo and mono, two sharing the channels of
        // wider layouts. Each thread's work is below the decoder's, and fewer threads wake less
        // often beside the other workers.
        hand_over_.emplace();
        try {
            signal_thread_ = std::thread([this] { measure_signal(); });
        } catch (const std::system_error&) {
            hand_over_.reset();  // no thread to be had: the decimation's thread measures as it goes
        }
        std::vector<LaneWork> lanes;
        lanes.emplace_back([this](ChannelBlock b, std::size_t n) {
            loudness_->feed(b, n);
            try {
                scanner_->feed(b, n);
            } catch (...) {
                scanner_failed_ = true;  // told as the signal stage's failure, not the loudness's
                throw;
            }
            waveform_->feed(b, n);
        });
        lanes.emplace_back([this](ChannelBlock b, std::size_t n) {
            preparer_->feed(b, n);
            hand_on_signal();
        });
        const std::size_t peak_lanes = std::min<std::size_t>(channels, 2);
        for (std::size_t lane = 0; lane < peak_lanes; ++lane) {
            lanes.emplace_back([this, lane, peak_lanes](ChannelBlock b, std::size_t n) {
                for (std::size_t c = lane; c < b.size(); c += peak_lanes) peaks_[c].feed(b[c], n);
            });
        }
        failures_.assign(lanes.size(), nullptr);
        cpu_.assign(lanes.size(), 0.0);
        lane_wait_.assign(lanes.size(), 0.0);
        full_wait_ = 0.0;
        full_waits_ = 0;
        held_by_.assign(lanes.size(), 0);
        lanes_ = lanes.size();
        done_.assign(lanes.size(), 0);
        wanted_.assign(lanes.size(), 0);
        lane_ready_ = std::make_unique<std::condition_variable[]>(lanes.size());
        room_wanted_ = 0;
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            try {
                threads_.emplace_back([this, i, work = lanes[i]] { consume(i, work); });
            } catch (const std::system_error&) {
                // No thread to be had: the stages are not run at all, which fails the job.
                failures_[i] = std::current_exception();
                std::lock_guard lock(lock_);
                failed_ = true;
                lanes_ = threads_.size();
                done_.resize(lanes_);
                break;
            }
        }
    }

    void block(std::span<const float* const> channels, std::size_t frames) override {
        std::size_t done = 0;
        while (done < frames) {
            Slot& slot = filling_slot();
            const std::size_t take = std::min(frames - done, kStreamBlockFrames - filling_);
            for (std::size_t c = 0; c < channels_; ++c)
                std::copy_n(channels[c] + done, take, slot.data[c].data() + filling_);
            filling_ += take;
            done += take;
            if (filling_ == kStreamBlockFrames) publish();
        }
        frames_ += frames;
        if (watcher_) watcher_(frames_);
    }

    // The decoder writes straight into the ring. A block that does not fit in what is left of the
    // slot starts the next one: the stages give the same readings for blocks of any size.
    std::span<float* const> room(std::size_t frames) override {
        if (frames == 0 || frames > kStreamBlockFrames) return {};
        if (filling_ + frames > kStreamBlockFrames) publish();
        Slot& slot = filling_slot();
        room_.resize(channels_);
        for (std::size_t c = 0; c < channels_; ++c) room_[c] = slot.data[c].data() + filling_;
        return room_;
    }

    void commit(std::size_t frames) override {
        filling_ += frames;
        if (filling_ == kStreamBlockFrames) publish();
        frames_ += frames;
        if (watcher_) watcher_(frames_);
    }

    // Hands over what is left and waits for the stages; their readings, or the first failure.
    StreamReadings finish() {
        if (filling_ > 0) publish();
        {
            std::lock_guard lock(lock_);
            ended_ = true;
            wake_all_lanes();
        }
        join();
        if (hand_over_) {
            // After a failure the rest of the signal would change nothing.
            if (std::any_of(failures_.begin(), failures_.end(), [](const auto& f) { return f != nullptr; }))
                hand_over_->close();
            else
                hand_over_->end();
        }
        join_signal();
        std::vector<std::exception_ptr> failures = failures_;
        failures.push_back(signal_failure_);
        for (const auto& failure : failures) {
            if (!failure) continue;
            try {
                std::rethrow_exception(failure);
            } catch (const std::bad_alloc&) {
                throw;  // memory first: a later run may well succeed
            } catch (...) {
            }
        }
        // The onset curves are the tempo's first step and the tuning the key's; tempo and key are
        // told before loudness and the signal, as the whole-file analysis joins its stages.
        if (signal_failure_) throw AnalysisStopped(tuning_failed_ ? "key stage panicked" : "tempo stage panicked");
        for (std::size_t i = 0; i < failures_.size(); ++i) {
            if (!failures_[i]) continue;
            if (i == 1 || (i == 0 && scanner_failed_))
                throw AnalysisStopped("signal stage panicked");  // the decimation or the report
            throw AnalysisStopped("loudness stage panicked");  // loudness, the waveform or the true peak
        }
        StreamReadings out;
        out.loudness = loudness_->finish();
        std::vector<float> peaks;
        for (auto& p : peaks_) peaks.push_back(p.finish());
        out.true_peak = true_peak_dbtp(peaks);
        out.signal = scanner_->finish();
        out.prepared = preparer_->finish();
        out.prepared.waveform = waveform_->finish().waveform;
        // The last outputs of the decimation, made only now.
        SampleBuffer& rest = out.prepared.decimated.samples;
        onsets_->append(rest);
        tuning_->append(rest);
        out.signal_length = signal_length_ + rest.size();
        rest.release();
        out.onsets = onsets_->finish(tempo_parts(out.signal_length));
        out.tuning_cents = tuning_->cents();
        out.spectra = tuning_->take_spectra();
        return out;
    }

    std::size_t channels() const { return channels_; }
    // Each stage thread's processor time and time asleep: loudness with the report and the
    // waveform, the decimation, the onsets with the tuning, then the true peak's.
    std::vector<double> stage_cpu_seconds() const { return with_signal_thread(cpu_, signal_cpu_); }
    std::vector<double> stage_wait_seconds() const { return with_signal_thread(lane_wait_, signal_wait_); }
    double ring_full_seconds() const { return full_wait_; }
    std::size_t ring_full_waits() const { return full_waits_; }
    // For each stage thread, how often it was the one furthest behind when the decoder found the
    // ring full; and how long the decimation waited for the thread that measures the onsets to let
    // the analysis signal move.
    const std::vector<std::size_t>& ring_held_by() const { return held_by_; }
    double hand_over_wait_seconds() const { return hand_over_ ? hand_over_->full_wait_seconds() : 0.0; }
    std::optional<std::uint64_t> stated_frames() const { return stated_; }
    void set_file_bytes(std::uint64_t bytes) { file_bytes_ = bytes; }

   private:
    struct Slot {
        std::vector<std::vector<float>> data;
        std::vector<const float*> pointers;
        std::size_t frames = 0;
    };

    // The slot being filled, ready to take frames: when a new one is begun and the ring is full,
    // the decoder sleeps until a batch of slots is free rather than being woken for each one.
    Slot& filling_slot() {
        if (cancel_ && cancel_->load()) throw StreamEnded{};
        if (filling_ == 0) {
            std::unique_lock lock(lock_);
            if (failed_) throw StreamEnded{};
            if (published_ >= slowest_done() + ring_) {
                const auto w0 = std::chrono::steady_clock::now();
                ++held_by_[static_cast<std::size_t>(std::min_element(done_.begin(), done_.begin() + static_cast<std::ptrdiff_t>(lanes_)) - done_.begin())];
                room_wanted_ = published_ - ring_ + wake_batch_;
                freed_.wait(lock, [&] { return slowest_done() >= room_wanted_ || failed_; });
                room_wanted_ = 0;
                full_wait_ += seconds_since(w0);
                ++full_waits_;
            }
            if (failed_) throw StreamEnded{};
        } else if (failed_flag_.load(std::memory_order_relaxed)) {
            throw StreamEnded{};
        }
        Slot& slot = slots_[published_ % ring_];
        if (slot.data.empty()) {
            slot.data.assign(channels_, std::vector<float>(kStreamBlockFrames));
            for (const auto& ch : slot.data) slot.pointers.push_back(ch.data());
        }
        return slot;
    }

    // What the decimation has made since it was last asked goes on to the tempo's onset curves and
    // the key's tuning, so that after the pass the tempo starts from its curves and the key from
    // its tuning.
    void hand_on_signal() {
        const SampleBuffer& fresh = preparer_->decimated().samples;
        if (fresh.empty()) return;
        if (hand_over_) {
            hand_over_->put(fresh);
        } else {
            onsets_->append(fresh);
            tuning_->append(fresh);
        }
        signal_length_ += fresh.size();
        preparer_->drop_decimated();
    }

    // The measuring thread: the onset curves and the tuning of the analysis signal as it comes. A
    // failure ends the stream as a stage's does.
    void measure_signal() {
        bool in_tuning = false;
        try {
            while (hand_over_->take(
                [&](std::span<const float> piece) {
                    in_tuning = false;
                    onsets_->append(piece);
                    in_tuning = true;
                    tuning_->append(piece);
                },
                signal_wait_)) {
            }
        } catch (...) {
            signal_failure_ = std::current_exception();
            tuning_failed_ = in_tuning;
            hand_over_->close();
            std::lock_guard lock(lock_);
            failed_ = true;
            failed_flag_.store(true, std::memory_order_relaxed);
            freed_.notify_one();
        }
        signal_cpu_ = thread_cpu_seconds();
    }

    void join_signal() {
        if (signal_thread_.joinable()) signal_thread_.join();
    }

    static std::vector<double> with_signal_thread(std::vector<double> lanes, double signal) {
        lanes.insert(lanes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(lanes.size(), 2)), signal);
        return lanes;
    }

    // Slots every running stage thread is done with (lock_ held).
    std::size_t slowest_done() const {
        std::size_t least = published_;
        for (std::size_t i = 0; i < lanes_; ++i) least = std::min(least, done_[i]);
        return least;
    }
    using LaneWork = std::function<void(ChannelBlock, std::size_t)>;

    // Hands the filled slot over. A stage thread that has caught up sleeps until a batch of slots
    // is ready (or the stream ends): waking every thread for every slot cost the decoder more than
    // the copying. The threads are woken once the lock is let go, so that they do not wake only to
    // wait for it.
    void publish() {
        std::uint64_t wake = 0;  // a bit for each stage thread to wake
        {
            std::lock_guard lock(lock_);
            slots_[published_ % ring_].frames = filling_;
            ++published_;
            filling_ = 0;
            for (std::size_t i = 0; i < lanes_; ++i) {
                if (wanted_[i] != 0 && published_ >= wanted_[i]) {
                    wanted_[i] = 0;
                    wake |= std::uint64_t{1} << i;
                }
            }
        }
        for (std::size_t i = 0; wake != 0; ++i, wake >>= 1)
            if (wake & 1) lane_ready_[i].notify_one();
    }

    void wake_all_lanes() {
        for (std::size_t i = 0; i < lanes_; ++i) lane_ready_[i].notify_one();
    }

    void consume(std::size_t lane, const std::function<void(ChannelBlock, std::size_t)>& work) {
        struct Timed {
            double& slot;
            ~Timed() {
                timespec t{};
                ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
                slot = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
            }
        } timed{cpu_[lane]};
        bool failed = false;
        std::size_t seq = 0;
        for (;;) {
            std::size_t until = 0;
            {
                std::unique_lock lock(lock_);
                done_[lane] = seq;
                const bool wake_decoder = failed || (room_wanted_ != 0 && slowest_done() >= room_wanted_);
                if (failed) {
                    failed_ = true;
                    failed_flag_.store(true, std::memory_order_relaxed);
                }
                if (wake_decoder) freed_.notify_one();
                if (published_ <= seq && !ended_ && !stopping_) {
                    const auto w0 = std::chrono::steady_clock::now();
                    wanted_[lane] = seq + wake_batch_;
                    lane_ready_[lane].wait(lock, [&] { return published_ >= seq + wake_batch_ || ended_ || stopping_; });
                    wanted_[lane] = 0;
                    lane_wait_[lane] += seconds_since(w0);
                }
                if (stopping_ || published_ <= seq) return;
                until = published_;
            }
            // Every slot published so far, without the lock: the decoder refills none of them
            // before this thread has said it is done with it.
            for (; seq < until; ++seq) {
                if (failed) continue;
                const Slot& slot = slots_[seq % ring_];
                try {
                    work(ChannelBlock(slot.pointers.data(), channels_), slot.frames);
                } catch (...) {
                    failures_[lane] = std::current_exception();
                    failed = true;
                }
            }
        }
    }

    void join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

    void stop() {
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
            wake_all_lanes();
        }
        if (hand_over_) hand_over_->close();
        freed_.notify_all();
        join();
        join_signal();
    }

    const std::atomic<bool>* cancel_;
    BlockWatcher watcher_;
    double rate_ = 0.0;
    std::size_t channels_ = 0;
    std::optional<std::uint64_t> stated_;
    std::uint64_t frames_ = 0;
    std::uint64_t file_bytes_ = 0;

    std::optional<LoudnessMeter> loudness_;
    std::vector<ChannelTruePeak> peaks_;
    std::optional<SignalScanner> scanner_;
    std::optional<SignalPreparer> preparer_;  // the analysis signal
    std::optional<SignalPreparer> waveform_;  // the waveform, laid out by the stated length
    std::optional<OnsetEnvelopeBuilder> onsets_;
    std::optional<TuningMeter> tuning_;
    std::size_t signal_length_ = 0;  // analysis samples handed to onsets_ and tuning_
    // The analysis signal between the decimation and the thread that measures its onsets and tuning
    // (none when no thread was to be had), and how that thread did.
    std::optional<SignalHandOver> hand_over_;
    std::thread signal_thread_;
    std::exception_ptr signal_failure_;
    bool tuning_failed_ = false;  // the failure came from the tuning, not the onsets
    double signal_cpu_ = 0.0, signal_wait_ = 0.0;
    bool scanner_failed_ = false;  // written by the loudness thread, read after it ended

    std::mutex lock_;
    // One per stage thread: the batch it waits for was published, or the stream ended.
    std::unique_ptr<std::condition_variable[]> lane_ready_;
    std::condition_variable freed_;  // the decoder's batch of slots is free, or a stage failed
    std::vector<Slot> slots_;
    std::size_t ring_ = 1;  // slots in the ring
    // Slots a stage thread that has caught up sleeps for, and that the decoder waits to be free when
    // the ring is full: every wake-up costs the waker a system call and the sleeper a switch, so the
    // threads wake a few hundred times an hour rather than thousands.
    std::size_t wake_batch_ = 1;
    std::vector<float*> room_;  // what room() last offered
    std::size_t lanes_ = 0;
    std::size_t published_ = 0;
    std::vector<std::size_t> done_;    // slots each stage thread is done with
    std::vector<std::size_t> wanted_;  // what a sleeping stage thread waits for to be published (0: awake)
    std::size_t room_wanted_ = 0;      // what the sleeping decoder waits for all to be done with (0: awake)
    std::size_t filling_ = 0;  // frames written into the slot being filled
    bool ended_ = false, stopping_ = false, failed_ = false;
    std::atomic<bool> failed_flag_{false};  // failed_, read without the lock between slots
    std::vector<std::exception_ptr> failures_;
    std::vector<double> cpu_;
    std::vector<double> lane_wait_;
    double full_wait_ = 0.0;
    std::size_t full_waits_ = 0;
    std::vector<std::size_t> held_by_;
    std::vector<std::thread> threads_;
};

// The waveform alone, for the second pass over a file whose real length differs from its stated one.
class WaveformOnly final : public media::BlockSink {
   public:
    explicit WaveformOnly(std::uint64_t frames) : frames_(frames) {}
    void start(double rate_hz, std::size_t channels, std::optional<std::uint64_t>) override {
        preparer_.emplace(rate_hz, channels, frames_, false);
    }
    void block(std::span<const float* const> channels, std::size_t frames) override {
        preparer_->feed(channels, frames);
    }
    std::optional<Waveform> finish() { return preparer_ ? preparer_->finish().waveform : std::nullopt; }

   private:
    std::uint64_t frames_;
    std::optional<SignalPreparer> preparer_;
};

}  // namespace

Result<AnalysisResult, FailureKind> analyze_file(const std::filesystem::path& path, double low_bpm, double high_bpm,
                                                 const BeforeDecoding& before, const std::atomic<bool>* cancel,
                                                 FileAnalysisNotes* notes, const BlockWatcher& watcher) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_at_start = thread_cpu_seconds();
    FileAnalysisNotes scratch;
    FileAnalysisNotes& told = notes ? *notes : scratch;
    told = {};
    std::optional<StreamedStages> stages;
    stages.emplace(cancel, watcher);
    std::error_code size_error;
    const auto file_bytes = std::filesystem::file_size(path, size_error);
    stages->set_file_bytes(size_error ? 0 : static_cast<std::uint64_t>(file_bytes));
    Result<std::variant<StreamedSource, DecodedAudio>, FailureKind> source = Err{FailureKind::damaged};
    try {
        source = stream_for_analysis(path, before, *stages);
    } catch (const StreamEnded&) {
        if (cancel && cancel->load()) return Err{FailureKind::cancelled};
        // A stage failed: its failure is told by finish() below.
        source = std::variant<StreamedSource, DecodedAudio>(StreamedSource{});
    }
    if (!source) return Err{source.error()};
    if (auto* whole = std::get_if<DecodedAudio>(&source.value())) {
        stages.reset();  // whatever the built-in decoder streamed before it gave up
        if (cancel && cancel->load()) return Err{FailureKind::cancelled};
        AnalysisResult result = analyze(*whole, low_bpm, high_bpm);
        result.analysisTime = seconds_since(start);
        return result;
    }
    const StreamedSource& streamed = std::get<StreamedSource>(source.value());
    told.streamed = true;
    const double decoded_at = seconds_since(start);
    const double decoder_cpu = thread_cpu_seconds() - cpu_at_start;
    StreamReadings readings = stages->finish();
    const std::size_t channels = stages->channels();
    told.stated_frames = stages->stated_frames().value_or(0);
    told.stage_cpu_seconds = stages->stage_cpu_seconds();
    told.stream_seconds = seconds_since(start);
    if (times_wanted()) {
        std::string lanes;
        for (std::size_t i = 0; i < told.stage_cpu_seconds.size(); ++i) {
            char one[64];
            std::snprintf(one, sizeof one, " [%.2f cpu %.2f idle]", told.stage_cpu_seconds[i],
                          stages->stage_wait_seconds()[i]);
            lanes += one;
        }
        std::string held;
        const auto& behind = stages->ring_held_by();
        for (std::size_t i = 0; i < behind.size(); ++i) {
            held += i == 0 ? "loudness " : i == 1 ? ", decimation " : i == 2 ? ", true peak " : " ";
            held += std::to_string(behind[i]);
        }
        std::fprintf(stderr,
                     "stage times: decoder done %.2f s (its cpu %.2f, ring full %.2f s in %zu waits, furthest"
                     " behind: %s), stages done %.2f s; lanes%s; the decimation waited %.2f s for room in the onsets' thread's ring\n",
                     decoded_at, decoder_cpu, stages->ring_full_seconds(), stages->ring_full_waits(), held.c_str(),
                     told.stream_seconds, lanes.c_str(), stages->hand_over_wait_seconds());
    }
    stages.reset();
    if (cancel && cancel->load()) return Err{FailureKind::cancelled};

    const auto tempo_key_start = std::chrono::steady_clock::now();
    // Where the waveform needs a second pass over the file, it reads it beside tempo and key, which
    // do not need the waveform: for a short file that pass takes about as long as they do.
    told.waveform_second_pass = !readings.prepared.waveform;
    std::optional<Waveform> waveform_again;
    std::exception_ptr waveform_failure;
    double second_pass_seconds = 0.0;
    const auto read_waveform_again = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        try {
            WaveformOnly pass(readings.prepared.frames);
            auto again = stream_for_analysis(path, nullptr, pass);
            if (again) {
                if (auto* whole = std::get_if<DecodedAudio>(&again.value()))
                    waveform_again = build_waveform(mix_to_mono(whole->channels));
                else
                    waveform_again = pass.finish();
            }
        } catch (...) {
            waveform_failure = std::current_exception();
        }
        second_pass_seconds = seconds_since(t0);
    };
    const Decimated& decimated = readings.prepared.decimated;
    using TempoAnswer = std::pair<std::optional<TempoReading>, std::vector<TempoSection>>;
    std::optional<TempoAnswer> tempo;
    std::exception_ptr tempo_failure;
    std::optional<KeyDetection> key;
    std::exception_ptr key_failure;
    {
        const std::size_t signal_length = readings.signal_length;
        std::jthread waveform_thread;
        bool waveform_here = false;
        if (told.waveform_second_pass) {
            try {
                waveform_thread = std::jthread(read_waveform_again);
            } catch (const std::system_error&) {
                waveform_here = true;
            }
        }
        std::jthread tempo_thread;
        bool tempo_here = false;
        try {
            tempo_thread = std::jthread([&] {
                try {
                    tempo.emplace(detect_tempo(readings.onsets, low_bpm, high_bpm, tempo_parts(signal_length)));
                } catch (...) {
                    tempo_failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            tempo_here = true;
        }
        try {
            key.emplace(detect_key(readings.spectra, decimated.rate_hz, readings.tuning_cents));
        } catch (...) {
            key_failure = std::current_exception();
        }
        if (tempo_here) {
            try {
                tempo.emplace(detect_tempo(readings.onsets, low_bpm, high_bpm, tempo_parts(signal_length)));
            } catch (...) {
                tempo_failure = std::current_exception();
            }
        }
        if (waveform_here) read_waveform_again();
    }
    for (const auto& failure : {waveform_failure, tempo_failure, key_failure}) {
        if (!failure) continue;
        try {
            std::rethrow_exception(failure);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
        }
    }
    told.tempo_key_seconds = seconds_since(tempo_key_start);
    if (times_wanted()) {
        std::fprintf(stderr, "stage times: tempo and key %.2f s\n", told.tempo_key_seconds);
        if (told.waveform_second_pass)
            std::fprintf(stderr, "stage times: the waveform's second pass beside them %.2f s (%llu frames stated, %llu real)\n",
                         second_pass_seconds, static_cast<unsigned long long>(told.stated_frames),
                         static_cast<unsigned long long>(readings.prepared.frames));
    }
    // The file changed between the passes: its readings would describe neither.
    if (told.waveform_second_pass) {
        if (waveform_failure || !waveform_again) throw AnalysisStopped("signal stage panicked");
        readings.prepared.waveform = std::move(waveform_again);
    }
    if (tempo_failure || !tempo) throw AnalysisStopped("tempo stage panicked");
    if (key_failure || !key) throw AnalysisStopped("key stage panicked");

    AnalysisResult result;
    const std::uint64_t frames = readings.prepared.frames;
    result.duration = streamed.sampleRate > 0.0 ? static_cast<double>(frames) / streamed.sampleRate : 0.0;
    result.sampleRate = streamed.sampleRate;
    result.channelCount = static_cast<std::uint32_t>(
        std::min<std::size_t>(channels, std::numeric_limits<std::uint32_t>::max()));
    result.tempo = std::move(tempo->first);
    result.tempoSections = std::move(tempo->second);
    result.key = std::move(key->reading);
    result.tuningCents = key->tuning_cents;
    result.loudness = readings.loudness.integrated;
    result.truePeak = readings.true_peak;
    result.loudnessProfile = std::move(readings.loudness);
    result.signal = readings.signal;
    result.format = streamed.format;
    result.waveform = std::move(*readings.prepared.waveform);
    result.analysisTime = seconds_since(start);
    return result;
}

}  // namespace kestrune
