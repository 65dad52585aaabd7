#pragma once
// The full-rate stages fed a block at a time, in order, as the decoder produces the audio, so that
// a long recording's decoded samples are never held whole. Each gives exactly the reading of its
// whole-signal form for the same samples, whatever the sizes of the blocks: every sum runs in the
// same order, carried from one block into the next.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/analyzer.hpp"
#include "engine/records.hpp"

namespace kestrune {

// One block: a pointer per channel, all channels of one length.
using ChannelBlock = std::span<const float* const>;

// analyze_loudness, a block at a time.
class LoudnessMeter {
   public:
    LoudnessMeter(double rate_hz, std::size_t channels);
    ~LoudnessMeter();
    LoudnessMeter(LoudnessMeter&&) noexcept;
    LoudnessMeter& operator=(LoudnessMeter&&) noexcept;
    void feed(ChannelBlock channels, std::size_t frames);
    LoudnessProfile finish();

   private:
    struct State;
    std::unique_ptr<State> s_;
};

// The largest magnitude at and between the samples of one channel, as measure_true_peak finds it
// (linear, 0 for silence or no sample), a block at a time.
class ChannelTruePeak {
   public:
    explicit ChannelTruePeak(double rate_hz);
    ~ChannelTruePeak();
    ChannelTruePeak(ChannelTruePeak&&) noexcept;
    ChannelTruePeak& operator=(ChannelTruePeak&&) noexcept;
    void feed(const float* samples, std::size_t count);
    float finish();

   private:
    struct State;
    std::unique_ptr<State> s_;
};

// The channels' peaks from ChannelTruePeak taken together in channel order, in dBTP, as
// measure_true_peak gives it.
double true_peak_dbtp(std::span<const float> channel_peaks);

// analyze_signal, a block at a time.
class SignalScanner {
   public:
    SignalScanner(double rate_hz, std::size_t channels);
    ~SignalScanner();
    SignalScanner(SignalScanner&&) noexcept;
    SignalScanner& operator=(SignalScanner&&) noexcept;
    void feed(ChannelBlock channels, std::size_t frames);
    SignalReport finish();

   private:
    struct State;
    std::unique_ptr<State> s_;
};

struct PreparedStream {
    Decimated decimated;
    // None when the signal's real length differs from the length it was said to have: the bins
    // are laid out by the length, so the waveform then takes a pass of its own over the file.
    std::optional<Waveform> waveform;
    std::uint64_t frames = 0;
};

// prepare_signal, a block at a time: the mono mix, its decimation to the analysis rate (kept until
// the caller drops what it handed on) and the waveform, whose bins are laid out by `stated_frames`. With `decimate`
// false only the waveform is built (the second pass over a file whose length was misstated).
class SignalPreparer {
   public:
    SignalPreparer(double rate_hz, std::size_t channels, std::optional<std::uint64_t> stated_frames,
                   bool decimate = true);
    ~SignalPreparer();
    SignalPreparer(SignalPreparer&&) noexcept;
    SignalPreparer& operator=(SignalPreparer&&) noexcept;
    void feed(ChannelBlock channels, std::size_t frames);
    // The analysis signal made so far, and its rate: it grows as blocks are fed, and finish adds
    // the outputs that wait for samples past the end.
    const Decimated& decimated() const;
    // Forgets the analysis signal made so far, which the caller has handed on: finish then gives
    // only the outputs made after this.
    void drop_decimated() noexcept;
    PreparedStream finish();

   private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace kestrune
