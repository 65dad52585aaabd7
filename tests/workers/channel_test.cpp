/*
 * Tests the threading primitives under the analysis workers: the channel's first-in, first-out
 * order and its closing rules, the worker count derived from processor and memory figures together
 * with their fallbacks, giving freed small blocks back to the system from a thread's arena, the
 * cut names of spawned threads, and the Linux hooks that lower a thread's priority either for the
 * caller or by exact thread name. The priority checks read per-thread nice values with
 * getpriority, passing kernel thread ids taken from SYS_gettid.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/thread_queue.hpp"
#include "base/threads.hpp"

using namespace kestrune;
using namespace std::chrono_literals;

TEST(Channel, FifoAndClosure) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    // try_recv returns a status and value pair; with a value queued the status is ok and the value
    // is 1.
    EXPECT_EQ(rx.try_recv().second, 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.try_recv().first, RecvStatus::empty);
    // An open but empty channel gives empty from try_recv and timeout from recv_timeout, not
    // closed.
    EXPECT_EQ(rx.recv_timeout(10ms).first, RecvStatus::timeout);

    {
        Sender<int> clone = tx;
        tx = Sender<int>();  // drop the first sender; the clone keeps the channel open
        EXPECT_TRUE(clone.send(3));
        EXPECT_EQ(rx.recv(), 3);
    }
    // Every sender gone, nothing left: closed.
    EXPECT_EQ(rx.recv(), std::nullopt);
    // Once every sender is gone and the queue is drained, all three receive calls report closed.
    EXPECT_EQ(rx.try_recv().first, RecvStatus::closed);
    EXPECT_EQ(rx.recv_timeout(10ms).first, RecvStatus::closed);
}

TEST(Channel, ValuesSentBeforeTheLastSenderLeavesAreStillReceived) {
    auto [tx, rx] = make_channel<int>();
    tx.send(7);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), 7);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        // Each producer captures its own copy of the sender, so the channel stays open until the
        // last producer ends.
        producers.emplace_back([p, tx = tx] {
            for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
        });
    }
    // Without dropping the test's own sender the channel would never close, and the receive loop
    // below would block for ever.
    tx = Sender<int>();
    std::set<int> seen;
    while (auto v = rx.recv()) seen.insert(*v);
    for (auto& t : producers) t.join();
    // Each value p * 1000 + i is unique, so a set of 4000 means nothing was lost or delivered
    // twice.
    EXPECT_EQ(seen.size(), 4000u);
}

TEST(Threads, WorkerCountFromMachineFigures) {
    struct Case { std::uint32_t cpus; std::uint64_t gib; std::uint32_t want; const char* why; };
    // The expected counts agree with half the processors, capped by memory and kept between four
    // and eight: 16 processors with 12 GiB give 6, where processors alone would give 8.
    const Case cases[] = {
        {2, 4, 4, "small machine still gets four"},
        {8, 16, 4, "half the processors"},
        {12, 32, 6, "six of twelve"},
        {32, 64, 8, "never more than eight"},
        {16, 6, 4, "memory limits before processors, floor four"},
        {16, 12, 6, "memory limits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(analysis_worker_count({c.cpus, c.gib}), c.want);
    }
    // The live figures are machine-dependent, so only a processor count of at least one is
    // required.
    const MachineFigures here = read_machine_figures();
    EXPECT_GE(here.cpu_count, 1u);
}

TEST(Threads, MachineFiguresFallBackWhenTheSystemDoesNotSay) {
    // A zero or negative processor figure from the system is treated as unknown.
    EXPECT_EQ(processor_count_from(0), 4u) << "a machine that reports no processors counts four";
    EXPECT_EQ(processor_count_from(-1), 4u);
    EXPECT_EQ(processor_count_from(12), 12u);
    EXPECT_EQ(memory_gib_from(-1, 4096), 8u) << "no memory size counts eight GiB";
    EXPECT_EQ(memory_gib_from(1000, 0), 8u);
    // One page short of 3 GiB, at 4096-byte pages, rounds down to 2 whole GiB.
    EXPECT_EQ(memory_gib_from((3L << 30) / 4096 - 1, 4096), 2u) << "whole GiB, rounded down";
    // 4 << 20 pages of 4096 bytes is 2^34 bytes (16 GiB), a product too big for 32 bits.
    EXPECT_EQ(memory_gib_from(4L << 20, 4096), 16u) << "no overflow in pages times page size";
    EXPECT_EQ(analysis_worker_count({static_cast<std::uint32_t>(processor_count_from(0)), memory_gib_from(-1, 0)}), 4u)
        << "the fallbacks size the worker pool at four";
}

#if !defined(__SANITIZE_ADDRESS__)
// Resident bytes of the process.
std::size_t resident_bytes() {
    // The first field of statm is the total program size and the second the resident size, both
    // counted in pages.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A thread that made and freed many small blocks (a long list's restore, a scan) and gives its free
// memory back before it ends leaves the process no larger than it found it: a trim alone merges
// those blocks into its arena's free end and keeps that end with the process.
TEST(Threads, ABurstOfSmallBlocksOnAThreadIsGivenBack) {
    // 200,000 blocks of 48 bytes come to about 12 MB; writing a byte into each makes every block
    // resident before the thread frees them all and returns free memory on its way out.
    const std::size_t before = resident_bytes();
    std::thread burst([] {
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(200'000);
        for (int i = 0; i < 200'000; ++i) blocks.push_back(std::make_unique<char[]>(48));
        for (auto& block : blocks) block[0] = 1;
        blocks.clear();
        blocks.shrink_to_fit();
        return_free_memory();
    });
    burst.join();
    // A 2 MiB margin absorbs unrelated growth of the process during the test.
    EXPECT_LT(resident_bytes(), before + (std::size_t{2} << 20))
        << "before " << before << " bytes: the burst's 12 MB stayed with its arena";

    // Blocks a thread made for another (a restore's answers) are freed into the maker's arena by
    // the taker, after the maker gave back what it could: the taker's call gives them back then.
    const std::size_t before_handing = resident_bytes();
    std::vector<std::unique_ptr<char[]>> handed;
    std::thread maker([&handed] {
        // 7 MB: less than an arena keeps of its free end while at work.
        handed.reserve(100'000);
        for (int i = 0; i < 100'000; ++i) handed.push_back(std::make_unique<char[]>(48));
        for (auto& block : handed) block[0] = 1;
        // The maker still has live blocks that another thread will free, which it signals with
        // still_in_use when it gives back what it can.
        return_free_memory(HandedOver::still_in_use);
    });
    maker.join();
    handed.clear();
    handed.shrink_to_fit();
    // The taker's own call gives back the handed blocks it freed into the maker's arena.
    return_free_memory();
    EXPECT_LT(resident_bytes(), before_handing + (std::size_t{2} << 20))
        << "before " << before_handing << " bytes: the handed blocks' 7 MB stayed with the maker's arena";
}
#endif

TEST(Threads, SpawnedThreadRunsUnderItsCutName) {
    std::atomic<bool> done = false;
    char name[32] = {};
    // Linux caps thread names at 15 characters plus the terminator, so the name is cut to
    // "kestrune-analys"; the 2u << 20 argument asks for a 2 MiB stack.
    ASSERT_TRUE(spawn_detached("kestrune-analysis-7", 2u << 20, [&] {
        pthread_getname_np(pthread_self(), name, sizeof name);
        done = true;
    }));
    // Waits up to 500 × 2 ms, one second, for the detached thread to run.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(done);
    EXPECT_STREQ(name, "kestrune-analys");
}

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/start/platform_hooks_linux.hpp"

TEST(Threads, LoweringPriorityTouchesOnlyTheCallingThread) {
    // On Linux, PRIO_PROCESS with a thread id reads or sets that one thread's nice value.
    const auto tid_of_this = [] { return static_cast<id_t>(syscall(SYS_gettid)); };
    const int main_before = getpriority(PRIO_PROCESS, tid_of_this());
    int before = 0, after = 0, rc = -1;
    std::thread([&] {
        before = getpriority(PRIO_PROCESS, tid_of_this());
        rc = kestrune::platform::lower_calling_thread_priority();
        after = getpriority(PRIO_PROCESS, tid_of_this());
    }).join();
    EXPECT_EQ(rc, 0);
    // The call raises the nice value by 5, but never past the ceiling of 19.
    EXPECT_EQ(after, std::min(before + 5, 19));
    // The main thread's nice value stays where it was.
    EXPECT_EQ(getpriority(PRIO_PROCESS, tid_of_this()), main_before);
}

TEST(Threads, LoweringByNameLowersOnlyTheThreadsOfThatName) {
    std::atomic<id_t> job_tid = 0, other_tid = 0;
    std::atomic<bool> release = false;
    const auto park = [&](const char* name, std::atomic<id_t>& tid) {
        return std::thread([&, name] {
            pthread_setname_np(pthread_self(), name);
            tid = static_cast<id_t>(syscall(SYS_gettid));
            while (!release) std::this_thread::sleep_for(1ms);
        });
    };
    // "kestrune-jobs" starts with the target name, so it tests that only exact name matches are
    // lowered.
    std::thread job = park("kestrune-job", job_tid), other = park("kestrune-jobs", other_tid);
    while (job_tid == 0 || other_tid == 0) std::this_thread::sleep_for(1ms);
    const int other_before = getpriority(PRIO_PROCESS, other_tid);
    // The call returns how many threads it lowered, here only the one with the exact name, which
    // goes straight to 19.
    EXPECT_EQ(kestrune::platform::lower_named_threads("kestrune-job"), 1);
    EXPECT_EQ(getpriority(PRIO_PROCESS, job_tid), 19);
    EXPECT_EQ(getpriority(PRIO_PROCESS, other_tid), other_before);
    // Parked threads spin until release, so both must be released before they can be joined.
    release = true;
    job.join();
    other.join();
}
