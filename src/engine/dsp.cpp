// Power spectra for the tempo and key stages, and the sharing of one stage's work over threads.
#include "engine/dsp.hpp"

#include <fftw3.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& planner_lock() {
    static std::mutex m;
    return m;
}

[[noreturn]] void stop(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

template <class T>
struct FftwFree {
    void operator()(T* p) const { fftwf_free(p); }
};
template <class T>
using FftwBuffer = std::unique_ptr<T[], FftwFree<T>>;

template <class T>
FftwBuffer<T> fftw_alloc(std::size_t n) {
    auto* p = static_cast<T*>(fftwf_malloc(sizeof(T) * n));
    if (!p) stop("buffer sizes are the planner's own");
    // A long track's whole-track transform takes two buffers of 16 MB, each touched once.
    advise_huge_pages(p, sizeof(T) * n);
    return FftwBuffer<T>(p);
}

// A transform's input buffer, zeros once clear() has run. Large ones are mapped from the kernel,
// which hands out zeros: the zero padding that the transform reads but nothing writes is then
// never cleared and takes no memory of its own (it reads the kernel's shared zero page), and only
// the pages a frame is written into get memory. The whole-track transform of a long recording
// reads some 8 MB of padding. Small ones come from the allocator and are cleared.
class ZeroFrame {
   public:
    explicit ZeroFrame(std::size_t n) : bytes_(sizeof(float) * n) {
        if (bytes_ < kMappedFrom) {
            data_ = static_cast<float*>(fftwf_malloc(bytes_));
            if (!data_) stop("buffer sizes are the planner's own");
            return;
        }
        // A huge page's worth more, so that the buffer can start on a huge page boundary.
        mapped_ = bytes_ + kHuge;
        map_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map_ == MAP_FAILED) throw std::bad_alloc();
        const auto at = (reinterpret_cast<std::uintptr_t>(map_) + kHuge - 1) & ~(kHuge - 1);
        data_ = reinterpret_cast<float*>(at);
        advise_huge_pages(data_, bytes_);
    }
    ~ZeroFrame() {
        if (map_) {
            ::munmap(map_, mapped_);
        } else {
            fftwf_free(data_);
        }
    }
    ZeroFrame(const ZeroFrame&) = delete;
    ZeroFrame& operator=(const ZeroFrame&) = delete;
    float* get() const { return data_; }
    // Zeros in a buffer from the allocator; a mapped one has them already. Called after planning:
    // a plan made with FFTW_ESTIMATE leaves its buffers alone, the mapped ones included.
    void clear() {
        if (!map_) std::fill_n(data_, bytes_ / sizeof(float), 0.0f);
    }

   private:
    static constexpr std::size_t kMappedFrom = std::size_t{1} << 21;
    static constexpr std::size_t kHuge = std::size_t{1} << 21;
    std::size_t bytes_ = 0;
    std::size_t mapped_ = 0;
    void* map_ = nullptr;
    float* data_ = nullptr;
};

// A plan of each large size is kept, never run, once its analyser is gone: FFTW shares a size's
// twiddle factors among the plans alive, so the next analyser of that size plans in microseconds
// instead of working them out again (a tenth of a second, and some 18 MB of fresh pages, for the
// whole-track transform of a two-hour recording, on every such track). The planner picks the same
// algorithm either way. From the tempo's 8-second windows (32,768 points, some 5 ms to plan afresh
// on every track) up they are kept; the key's small frames plan in a millisecond and are left to go
// with their job.
// Bounded by their points: one plan of each power of two up to the largest transform the stages
// make, some 40 MB of factors at most. Guarded by planner_lock; never freed.
struct KeptPlans {
    std::map<std::size_t, fftwf_plan> by_size;
    std::size_t points = 0;
};
constexpr std::size_t kKeptFrom = std::size_t{1} << 15;
constexpr std::size_t kKeptPoints = std::size_t{1} << 23;

KeptPlans& kept_plans() {
    static KeptPlans* kept = new KeptPlans;
    return *kept;
}

}  // namespace

struct SpectrumAnalyzer::Impl {
    std::size_t size = 0;
    FftwBuffer<float> window;  // none for the rectangular window: multiplying by 1 changes nothing
    std::unique_ptr<ZeroFrame> frame;
    // The frame holds zeros from here on. The transform leaves its input alone, so a short frame
    // after a short frame only clears what the last one wrote, not the whole zero padding.
    std::size_t written = 0;
    FftwBuffer<fftwf_complex> spectrum;
    fftwf_plan plan = nullptr;

    ~Impl() {
        if (plan) {
            std::lock_guard lock(planner_lock());
            KeptPlans& kept = kept_plans();
            if (size >= kKeptFrom && !kept.by_size.contains(size) && kept.points + size <= kKeptPoints) {
                kept.by_size.emplace(size, plan);
                kept.points += size;
            } else {
                fftwf_destroy_plan(plan);
            }
        }
    }
};

SpectrumAnalyzer::SpectrumAnalyzer(std::size_t size, bool hann) : impl_(std::make_unique<Impl>()) {
    if (size == 0 || (size & (size - 1)) != 0) stop("FFT size must be a power of two");
    Impl& a = *impl_;
    a.size = size;
    if (hann) {
        a.window = fftw_alloc<float>(size);
        for (std::size_t i = 0; i < size; ++i) {
            a.window[i] = static_cast<float>(
                0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(size))));
        }
    }
    a.frame = std::make_unique<ZeroFrame>(size);
    a.spectrum = fftw_alloc<fftwf_complex>(size / 2 + 1);
    {
        // FFTW_ESTIMATE: measuring would cost more than the transforms of one file, and the plan
        // must not overwrite the buffers it is given.
        std::lock_guard lock(planner_lock());
        a.plan = fftwf_plan_dft_r2c_1d(static_cast<int>(size), a.frame->get(), a.spectrum.get(),
                                       FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    // The zeros go in after planning.
    a.frame->clear();
    if (!a.plan) stop("buffer sizes are the planner's own");
}

SpectrumAnalyzer::~SpectrumAnalyzer() = default;
SpectrumAnalyzer::SpectrumAnalyzer(SpectrumAnalyzer&&) noexcept = default;
SpectrumAnalyzer& SpectrumAnalyzer::operator=(SpectrumAnalyzer&&) noexcept = default;

std::size_t SpectrumAnalyzer::size() const { return impl_->size; }

void SpectrumAnalyzer::power_spectrum(std::span<const float> samples, std::span<float> out) {
    power_spectrum(samples, out, 0, impl_->size / 2);
}

void SpectrumAnalyzer::power_spectrum(std::span<const float> samples, std::span<float> out, std::size_t first,
                                      std::size_t end) {
    Impl& a = *impl_;
    const std::size_t n_fft = a.size;
    const std::size_t half = n_fft / 2;
    if (end > half || out.size() < end) stop("buffer sizes are the planner's own");
    const std::size_t n = samples.size() < n_fft ? samples.size() : n_fft;
    float* frame = a.frame->get();
    if (const float* window = a.window.get()) {
        for (std::size_t i = 0; i < n; ++i) frame[i] = samples[i] * window[i];
    } else {
        std::copy_n(samples.data(), n, frame);
    }
    if (a.written > n) std::fill(frame + n, frame + a.written, 0.0f);
    a.written = n;

    fftwf_execute(a.plan);

    // No bins asked for (a transform of one point has none below N / 2).
    if (first >= end) return;
    const fftwf_complex* x = a.spectrum.get();
    if (first == 0) {
        const float dc = 2.0f * x[0][0];
        out[0] = dc * dc;
        first = 1;
    }
    for (std::size_t k = first; k < end; ++k) {
        const float re = x[k][0], im = x[k][1];
        out[k] = 4.0f * (re * re + im * im);
    }
}

unsigned stage_parts(std::size_t samples) {
    // About 95 s at 22.05 kHz: below it the threads cost more than they save.
    constexpr std::size_t kSplitFrom = std::size_t{1} << 21;
    if (samples < kSplitFrom) return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

void run_indexed(unsigned parts, std::size_t count, const std::function<void(unsigned, std::size_t)>& work) {
    if (parts <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) work(0, i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failures(parts);
    const auto worker = [&](unsigned part) {
        try {
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(part, i);
        } catch (...) {
            failures[part] = std::current_exception();
            next.store(count, std::memory_order_relaxed);  // the others take no new index
        }
    };
    {
        // Joined when the block ends, before `next` and `failures` go away.
        std::vector<std::jthread> threads;
        threads.reserve(parts - 1);
        const unsigned wanted = static_cast<unsigned>(std::min<std::size_t>(parts, count));
        for (unsigned part = 1; part < wanted; ++part) {
            try {
                threads.emplace_back([&worker, part] { worker(part); });
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the calling thread takes their share
            }
        }
        worker(0);
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace kestrune
