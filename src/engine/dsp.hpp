#pragma once
// Power spectra of one fixed power-of-two size, for the tempo and key stages, and sharing one
// stage's work out over threads.
#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/huge_pages.hpp"

namespace kestrune {

// One analyser per stage thread: it owns its plan and work buffers, and power_spectrum allocates
// nothing. Not safe to use from two threads at once; separate analysers run freely in parallel.
class SpectrumAnalyzer {
public:
    // `size` must be a power of two (the program stops otherwise). `hann` selects the periodic Hann
    // window; otherwise the window is rectangular.
    SpectrumAnalyzer(std::size_t size, bool hann);
    ~SpectrumAnalyzer();
    SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
    SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;
    SpectrumAnalyzer(SpectrumAnalyzer&&) noexcept;
    SpectrumAnalyzer& operator=(SpectrumAnalyzer&&) noexcept;

    std::size_t size() const;

    // Writes the one-sided power |2 X[k]|^2 of bins 0 ... size/2 - 1 of one frame into out[0 ...
    // size/2 - 1] (unnormalised, out[0] = (2 Re X[0])^2). The frame is the first `size` samples,
    // windowed and zero-filled; `out` must hold at least size/2 values and is not written beyond.
    void power_spectrum(std::span<const float> samples, std::span<float> out);
    // The same for bins first ... end - 1 only (end at most size/2): out[first ... end - 1] get the
    // same values as above and nothing else is written, so a caller that reads a few bins does not
    // pay for the rest.
    void power_spectrum(std::span<const float> samples, std::span<float> out, std::size_t first, std::size_t end);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// v.assign(count, value), with storage of its own advised into huge pages first when it must grow.
template <class T>
void assign_in_huge_pages(std::vector<T>& v, std::size_t count, const T& value) {
    if (v.capacity() < count) {
        std::vector<T> fresh;
        fresh.reserve(count);
        advise_huge_pages(fresh.data(), count * sizeof(T));
        v.swap(fresh);
    }
    v.assign(count, value);
}

// v.resize(count), with storage of its own advised into huge pages first when it must grow: for a
// buffer that is written whole before it is read, so the values kept are not cleared again.
template <class T>
void resize_in_huge_pages(std::vector<T>& v, std::size_t count) {
    if (v.capacity() < count) {
        std::vector<T> fresh;
        fresh.reserve(count);
        advise_huge_pages(fresh.data(), count * sizeof(T));
        v.swap(fresh);
    }
    v.resize(count);
}

// Threads for a stage over a signal of `samples` samples at the analysis rate: up to four (no more
// than the machine's processors) from about a minute and a half, one below, where starting threads
// costs more than it saves.
unsigned stage_parts(std::size_t samples);

// Calls work(part, i) once for every i in [0, count), handing the indices out in ascending order to
// `parts` workers: the calling thread as part 0 and threads of their own as parts 1 and up. A part
// runs on one thread only, so it may use workspace of its own. A thread that cannot be started
// leaves its share to the others, the calling thread always among them. After a throw the workers
// take no new index; once all have stopped the first failure, by part, is rethrown.
void run_indexed(unsigned parts, std::size_t count, const std::function<void(unsigned, std::size_t)>& work);

}  // namespace kestrune
