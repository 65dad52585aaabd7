// The growable sample store under every decoded channel: it must behave exactly as a vector of
// floats would, whether its samples sit on the heap or in a mapping that grows.
#include "base/sample_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <random>
#include <vector>

namespace kestrune {
namespace {

void expect_same(const SampleBuffer& got, const std::vector<float>& want, const char* step) {
    ASSERT_EQ(got.size(), want.size()) << step;
    ASSERT_TRUE(got == want) << step;
}

// Random appends, erasures and resizes, checked against a std::vector after every step, through
// growth from a few samples on the heap to many MiB in a mapping; copies and moves on the way.
TEST(SampleBuffer, BehavesAsAVectorAcrossTheHeapAndTheMapping) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    SampleBuffer buf;
    std::vector<float> model;
    std::size_t largest_capacity = 0;
    for (int step = 0; step < 300; ++step) {
        const int op = static_cast<int>(rng() % 10);
        if (op < 6) {
            // Mostly growth, in blocks from one sample to about a MiB.
            std::vector<float> block(1u + rng() % (1u << (rng() % 19)));
            for (float& x : block) x = value(rng);
            buf.append(block.data(), block.size());
            model.insert(model.end(), block.begin(), block.end());
            expect_same(buf, model, "append");
        } else if (op == 6 && !model.empty()) {
            const std::size_t at = rng() % model.size();
            const std::size_t count = rng() % 5000;
            buf.erase(at, count);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at),
                        model.begin() + static_cast<std::ptrdiff_t>(std::min(model.size(), at + count)));
            expect_same(buf, model, "erase");
        } else if (op == 7) {
            const std::size_t to = model.size() + rng() % 100000 - std::min<std::size_t>(model.size(), 50000);
            buf.resize(to);
            model.resize(to, 0.0f);
            expect_same(buf, model, "resize");
        } else if (op == 8) {
            SampleBuffer copy(buf);
            expect_same(copy, model, "copy");
            SampleBuffer moved(std::move(copy));
            expect_same(moved, model, "move");
            EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
            buf = moved;
            expect_same(buf, model, "copy assignment");
        } else {
            buf.push_back(0.5f);
            model.push_back(0.5f);
        }
        largest_capacity = std::max(largest_capacity, buf.capacity());
    }
    EXPECT_GT(largest_capacity * sizeof(float), std::size_t{8} << 20) << "the run never reached the mapping";
}

// Room the system will not give, not even as address space, is refused without harm: the buffer
// keeps its samples and its room, and still grows as far as memory allows.
TEST(SampleBuffer, ARefusedReservationChangesNothing) {
    for (const std::size_t held : {std::size_t{10}, std::size_t{3} << 20}) {
        SampleBuffer buf;
        std::vector<float> model;
        for (std::size_t i = 0; i < held; ++i) model.push_back(static_cast<float>(i % 1000));
        buf.append(model.data(), model.size());
        const std::size_t capacity = buf.capacity();
        EXPECT_FALSE(buf.try_reserve(std::size_t{1} << 60)) << held;
        EXPECT_THROW(buf.reserve(std::size_t{1} << 60), std::bad_alloc) << held;
        EXPECT_EQ(buf.capacity(), capacity);
        expect_same(buf, model, "after a refusal");
        buf.push_back(2.0f);
        model.push_back(2.0f);
        expect_same(buf, model, "growing after a refusal");
    }
}

// resize grows with zeros even where the room was written before and cut off.
TEST(SampleBuffer, ResizeGrowsWithZerosOverOldSamples) {
    SampleBuffer buf(std::size_t{2} << 20, 3.0f);
    buf.resize(10);
    buf.resize(std::size_t{2} << 20);
    EXPECT_EQ(buf[9], 3.0f);
    EXPECT_EQ(buf[10], 0.0f);
    EXPECT_EQ(buf.back(), 0.0f);
}

}  // namespace
}  // namespace kestrune
