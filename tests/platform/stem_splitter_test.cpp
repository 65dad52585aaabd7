/*
 * Checks the stem-splitter companion by pointing its setup at a generated shell script that
 * answers --status, --install and --remove with lines each test chooses. Parsing is tested
 * directly on strings. The status query and the install and remove tasks run the script, and Posts
 * collects what a task hands its sink, whether the task runs on the calling thread or another one.
 * A StemJob shared between a task and the test carries a generation and the running child's id;
 * each task is called with the generation begin_stem_download returned. gone and all_gone read
 * /proc to check that no started process outlives a test.
 */
#include "platform/companions/stem_splitter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

using namespace kestrune;
using namespace kestrune::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrune::testing::TempDir;

namespace {

// A stand-in splitter: a shell script that logs each run's argument to "args.log" and answers each
// of the three runs with the given script lines.
struct StandIn {
    TempDir dir{"kestrune-stems"};
    fs::path program = dir / "splitter";

    // Each given text goes into its case branch as is, so one argument may hold several commands.
    // The remove branch ends with ':', so that run exits 0 whatever its lines end with. Every run
    // first appends its argument to args.log, which tests read back as the order of runs.
    StandIn(const std::string& status, const std::string& install = "echo done",
            const std::string& remove = "") {
        // The script changes into the temporary folder first, so the relative names it writes
        // (args.log, pids, partial.stem) land where file() reads them.
        std::ofstream(program) << "#!/bin/sh\n"
                               << "cd '" << dir.path().string() << "'\n"
                               << "printf '%s\\n' \"$1\" >> args.log\n"
                               << "case \"$1\" in\n"
                               << "--status)\n"
                               << status << "\n;;\n"
                               << "--install)\n"
                               << install << "\n;;\n"
                               << "--remove)\n"
                               << remove << "\n:\n;;\n"
                               << "esac\n";
        ::chmod(program.c_str(), 0755);
    }
    StemSplitterSetup setup() const {
        StemSplitterSetup s;
        s.program = program;
        s.stop_grace = 300ms;
        return s;
    }
    // A file that does not exist reads as an empty string; the download cases without a pids file
    // rely on that.
    std::string file(const std::string& name) const {
        std::ifstream in(dir / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Collects what a task posts; waits for posts from another thread.
struct Posts {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<StemSplitterStatus> list;
    // The sink captures this, so the Posts must outlive every task given it. The lock guards the
    // list against a task posting from another thread, and the notify comes after the lock is
    // released.
    StemSink sink() {
        return [this](StemSplitterStatus s) {
            {
                std::lock_guard lock(mutex);
                list.push_back(std::move(s));
            }
            changed.notify_all();
        };
    }
    // Returns after at most ten seconds even if fewer posts came; the comparison that follows then
    // shows what is missing.
    void wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return list.size() >= count; });
    }
};

// Whether no process with that id runs any more (a zombie counts as ended).
bool gone(pid_t pid) {
    // A missing stat file means no process has that id. The state letter is the second character
    // after the last ')'. rfind is used because the command name in parentheses may itself hold
    // ')'. For example, '123 (sh) Z …' gives 'Z'.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Whether every listed process has ended; SIGKILL takes effect a moment after it is sent, so this
// looks again for up to two seconds.
bool all_gone(const std::string& pids) {
    // 200 rounds of 10 ms make the two seconds.
    for (int round = 0; round < 200; ++round) {
        if (round > 0) std::this_thread::sleep_for(10ms);
        std::istringstream in(pids);
        bool any = false, running = false;
        for (pid_t pid; in >> pid;) {
            any = true;
            running = running || !gone(pid);
        }
        // An empty list, as from a pids file the script never wrote, fails the check rather than
        // passing as all ended.
        if (!any) return false;
        if (!running) return true;
    }
    return false;
}

StemsInstalling installing(std::string step, std::optional<float> progress) {
    return {std::move(step), progress};
}

}  // namespace

TEST(StemSplitterStatus, FirstLineOfTheStatusRunDecides) {
    struct Case {
        const char* output;
        StemSplitterStatus want;
    };
    // Only the first line counts. Surrounding white space, CR and Unicode spaces included, is
    // trimmed, and the word is case sensitive and must stand alone. A size follows one or more
    // spaces (a tab is refused), may carry '+' but not '-', and must be all digits and fit. A
    // refused size, and a size of 1,000,000, compare equal to StemsMissing{}, while 1,000,001 is
    // kept.
    const Case cases[] = {
        {"ready", StemsReady{"Demucs v4"}},
        {"  ready \t\n", StemsReady{"Demucs v4"}},
        {"ready\r\n", StemsReady{"Demucs v4"}},
        {"\u2003ready\u00a0", StemsReady{"Demucs v4"}},  // Unicode white space is trimmed too
        {"READY", StemsMissing{}},
        {"ready now", StemsMissing{}},
        {"missing 1000000", StemsMissing{}},
        {"missing 1000001", StemsMissing{1'000'001}},
        {"missing  +2000000 ", StemsMissing{2'000'000}},
        {"missing 12a", StemsMissing{}},
        {"missing -5000000", StemsMissing{}},
        {"missing 99999999999999999999999", StemsMissing{}},
        {"missing", StemsMissing{}},
        {"missing\t5000000", StemsMissing{}},
        {"missing 5000000\nready\n", StemsMissing{5'000'000}},
        {"\xffready", StemsMissing{}},
        {"", StemsMissing{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(stem_status_from_output(c.output), c.want);
    }
}

TEST(StemSplitterStatus, OnlyAnExistingFileIsASplitter) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    std::ofstream(dir / "file") << "";
    // Null, empty, a folder and a dangling symlink are refused; only the regular file comes back,
    // as the same path.
    EXPECT_FALSE(stem_splitter_program(nullptr));
    EXPECT_FALSE(stem_splitter_program(""));
    EXPECT_FALSE(stem_splitter_program((dir / "folder").c_str()));
    EXPECT_FALSE(stem_splitter_program((dir / "dangling").c_str()));
    EXPECT_EQ(stem_splitter_program((dir / "file").c_str()), dir / "file");

    // A default setup has no program: the query reports StemsUnavailable, and the install task
    // posts exactly one failure before returning on this thread, so posts.list is read without
    // waiting.
    StemSplitterSetup none;
    EXPECT_EQ(query_stem_splitter_status(none), StemSplitterStatus(StemsUnavailable{}));
    Posts posts;
    install_stem_splitter_task(none, std::make_shared<StemJob>(), 0, posts.sink());
    EXPECT_EQ(
        posts.list,
        (std::vector<StemSplitterStatus>{StemsFailed{"This build doesn\u2019t include the stem splitter"}}));
}

TEST(StemSplitterStatus, StatusRunIsReadWithinItsTimeLimit) {
    StandIn quick("printf 'ready\\r\\n'");
    EXPECT_EQ(query_stem_splitter_status(quick.setup()), StemSplitterStatus(StemsReady{"Demucs v4"}));

    // Answers, then hangs with its output open and a child of its own: judged by what it printed,
    // and nothing of it is left running.
    StandIn stuck("echo 'missing 5000000'; echo $$ > pids; sleep 30 & echo $! >> pids; wait");
    auto setup = stuck.setup();
    setup.status_limit = 2s;  // long enough for a busy machine to start the script
    const auto start = std::chrono::steady_clock::now();
    // The script prints its answer, then waits on a 30-second sleep with its output still open.
    // The query returns the printed line once status_limit passes, well inside the 20 s bound.
    EXPECT_EQ(query_stem_splitter_status(setup), StemSplitterStatus(StemsMissing{5'000'000}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // Both the script and its background sleep, listed in pids, must have ended, so the query
    // stops the child's children too.
    EXPECT_TRUE(all_gone(stuck.file("pids"))) << stuck.file("pids");

    // Mode 0644 makes the start fail with EACCES. The query reads that as StemsMissing{}, while
    // the install task puts the error text and number in its failure.
    StandIn unstartable("echo ready");
    ::chmod(unstartable.program.c_str(), 0644);
    EXPECT_EQ(query_stem_splitter_status(unstartable.setup()), StemSplitterStatus(StemsMissing{}));
    Posts posts;
    install_stem_splitter_task(unstartable.setup(), std::make_shared<StemJob>(), 0, posts.sink());
    EXPECT_EQ(posts.list, (std::vector<StemSplitterStatus>{StemsFailed{
                              "The stem splitter didn\u2019t start (Permission denied (error 13))"}}));
}

TEST(StemSplitterDownload, OutputLinesBecomeStatuses) {
    const std::string long_step(20000, 'x');
    struct Case {
        const char* why;
        std::string install;
        std::vector<StemSplitterStatus> want;
    };
    // In the first case, 1.7 is posted as 1.0 and -2 as 0.0, while 'progress\tx' and 'whatever 1'
    // post nothing; done then posts the status run's answer. In the second case, the step,
    // progress and done after an error post nothing, and the one failure carries the last error's
    // text, 'Later one'. In the last case, 8192 − 5 is a line of 8192 bytes less the five of 'step
    // '.
    const Case cases[] = {
        {"progress clamped, an unparsable word keeps the last value, then done and a fresh status",
         "printf 'progress abc\\nstep Downloading\\nprogress 0.5\\nprogress 1.7\\nprogress -2\\nprogress "
         "nan\\n"
         "progress\\tx\\nwhatever 1\\ndone\\n'",
         {installing("Starting the download", {}), installing("Downloading", {}),
          installing("Downloading", 0.5f), installing("Downloading", 1.0f), installing("Downloading", 0.0f),
          installing("Downloading", 0.0f), StemsMissing{5'000'000}}},
        {"after an error nothing more is posted and the error wins over done",
         "printf 'progress 0.2\\nerror   Disk full  \\nprogress 0.3\\nstep x\\ndone\\nerror Later one\\n'",
         {installing("Starting the download", 0.2f), StemsFailed{"Later one"}}},
        {"an empty step and an empty error",
         "printf 'step\\nerror\\n'",
         {installing("", {}), StemsFailed{""}}},
        {"output that ends without done or error",
         "printf 'progress 0.1\\n'",
         {installing("Starting the download", 0.1f), StemsFailed{"The download stopped before it finished"}}},
        {"a last line without its line end",
         "printf 'progress 0.25\\ndone'",
         {installing("Starting the download", 0.25f), StemsMissing{5'000'000}}},
        {"a crash in the middle",
         "printf 'progress 0.4\\n'; kill -9 $$",
         {installing("Starting the download", 0.4f), StemsFailed{"The download stopped before it finished"}}},
        {"a line that is not UTF-8 ends the reading and the splitter",
         "printf 'step a\\nstep \\377\\n'; echo $$ > pids; sleep 30; echo done",
         {installing("a", {}), StemsFailed{"The download stopped before it finished"}}},
        {"an overlong line is cut",
         "printf 'step " + long_step + "\\ndone\\n'",
         {installing(std::string(8192 - 5, 'x'), {}), StemsMissing{5'000'000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        StandIn splitter("echo 'missing 5000000'", c.install);
        Posts posts;
        auto job = std::make_shared<StemJob>();
        // The task runs on this thread, so posts.list is complete when it returns.
        const auto generation = begin_stem_download(*job, 300ms);
        install_stem_splitter_task(splitter.setup(), job, generation, posts.sink());
        EXPECT_EQ(posts.list, c.want);
        // A finished task leaves no child recorded.
        EXPECT_EQ(job->child, -1);
        // Only the non-UTF-8 case writes pids; there the 30-second sleep must have been ended, not
        // waited out.
        const std::string pids = splitter.file("pids");
        if (!pids.empty()) {
            EXPECT_TRUE(all_gone(pids));
        }
    }
}

TEST(StemSplitterDownload, CancelEndsTheSplitterItsChildrenAndItsPartialFile) {
    // Writes a partial stem, starts a helper, and cleans up on SIGTERM, as a splitter should; the
    // stubborn one ignores SIGTERM and is killed after the grace period.
    const std::string polite =
        "trap 'rm -f partial.stem; exit 1' TERM; echo $$ > pids; sleep 30 & echo $! >> pids;"
        "echo data > partial.stem; echo 'step Downloading'; while :; do sleep 0.05; done";
    const std::string stubborn =
        "trap '' TERM; echo $$ > pids; sleep 30 & echo $! >> pids; echo 'step Downloading';"
        "while :; do sleep 0.05; done";
    for (const auto& install : {polite, stubborn}) {
        SCOPED_TRACE(install);
        // The polite one gets time enough to clean up on a busy machine; it ends well before.
        const auto grace = install == polite ? 10s : 300ms;
        StandIn splitter("echo ready", install);
        Posts posts;
        auto job = std::make_shared<StemJob>();
        const auto generation = begin_stem_download(*job, grace);
        std::thread task(install_stem_splitter_task, splitter.setup(), job, generation, posts.sink());
        // The script echoes its step only after writing pids and partial.stem, so waiting for the
        // first post orders the cancel after both exist.
        posts.wait_for(1);
        // The group must be gone within the two seconds all_gone allows, checked before the task
        // thread is joined.
        cancel_stem_job(*job, grace);
        EXPECT_TRUE(all_gone(splitter.file("pids"))) << "the whole group was ended";
        task.join();
        EXPECT_EQ(posts.list,
                  (std::vector<StemSplitterStatus>{installing("Downloading", {}), StemsReady{"Demucs v4"}}))
            << "a cancelled download reports a fresh status, never a failure";
        if (install == polite) {
            EXPECT_FALSE(fs::exists(splitter.dir / "partial.stem"));
        }
        // One cancel of a running download moves the generation on by exactly one.
        EXPECT_EQ(job->generation, generation + 1);
    }
}

TEST(StemSplitterDownload, ANewDownloadReplacesTheRunningOne) {
    StandIn splitter("echo ready", "echo 'step Working'; while :; do sleep 0.05; done");
    auto job = std::make_shared<StemJob>();
    Posts first;
    const auto one = begin_stem_download(*job, 300ms);
    std::thread old_task(install_stem_splitter_task, splitter.setup(), job, one, first.sink());
    first.wait_for(1);
    const pid_t old_child = job->child;
    // Beginning a second download while the first runs ends the first's child and moves the
    // generation by two. The old task then ends with a fresh status rather than a failure.
    const auto two = begin_stem_download(*job, 300ms);
    EXPECT_EQ(two, one + 2);
    EXPECT_TRUE(all_gone(std::to_string(old_child)));
    old_task.join();
    EXPECT_EQ(first.list.back(), StemSplitterStatus(StemsReady{"Demucs v4"}));

    // A cancel before the new task starts: the task starts no splitter and reports a fresh status.
    cancel_stem_job(*job, 300ms);
    Posts second;
    // The task is handed generation two after the cancel moved past it, so it runs no --install.
    // args.log shows the single --install and two status runs, one from each task.
    install_stem_splitter_task(splitter.setup(), job, two, second.sink());
    EXPECT_EQ(second.list, (std::vector<StemSplitterStatus>{StemsReady{"Demucs v4"}}));
    EXPECT_EQ(splitter.file("args.log"), "--install\n--status\n--status\n");

    // Cancelling with nothing running only moves the generation on.
    const auto before = job->generation;
    cancel_stem_job(*job, 300ms);
    EXPECT_EQ(job->generation, before + 1);
    EXPECT_EQ(job->child, -1);
}

TEST(StemSplitterRemove, RunsRemoveThenReportsTheFreshStatus) {
    StandIn splitter("echo 'missing 3000000'", "", "echo removed > removed; echo lots of output");
    Posts posts;
    // The remove run's own output is not posted; only the answer of the --status run that follows
    // it is.
    remove_stem_splitter_task(splitter.setup(), posts.sink());
    EXPECT_EQ(posts.list, (std::vector<StemSplitterStatus>{StemsMissing{3'000'000}}));
    EXPECT_EQ(splitter.file("args.log"), "--remove\n--status\n");
    EXPECT_EQ(splitter.file("removed"), "removed\n");
}
