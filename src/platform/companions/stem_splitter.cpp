// Talking to the stem splitter program: its state, its download and its removal.
#include "platform/companions/stem_splitter.hpp"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/companions/child_process.hpp"
#include "platform/install/self_install.hpp"

namespace kestrune::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Sections: 1. reading the splitter's lines, 2. texts, 3. running it.

constexpr std::size_t kMaxLineBytes = 8192;  // a longer line is cut here; the rest is dropped
// Passed as nice_increment, so splitter runs get less CPU time than the program while it plays.
constexpr int kBelowNormal = 5;              // nice increment
// A "missing" size of 1,000,000 bytes or less is treated as unknown and reported without a size.
constexpr std::uint64_t kSmallestReportedSize = 1'000'001;
constexpr const char* kModelLabel = "Demucs v4";

// ---- 1. Reading the splitter's lines ----

enum class LineRead : unsigned char { line, end, failed, timed_out };

// Lines of a pipe, LF-terminated (a CR before the LF dropped); the last one may lack its LF. Each
// line keeps at most kMaxLineBytes, cut back to a whole UTF-8 character.
class LineReader {
   public:
    // Without a deadline, each read blocks until the splitter writes or closes its end.
    explicit LineReader(int fd, std::optional<Clock::time_point> deadline = std::nullopt)
        : fd_(fd), deadline_(deadline) {}

    // On timed_out, `line` holds what the current line had so far.
    LineRead next(std::string& line) {
        line.clear();
        bool cut = false;
        for (;;) {
            // data_ holds the last read chunk; pos_ is where the unreturned part of it starts.
            const std::size_t lf = data_.find('\n', pos_);
            const std::size_t end = lf == std::string::npos ? data_.size() : lf;
            // Appends only what still fits; bytes past kMaxLineBytes are dropped but still
            // consumed up to the LF.
            keep(line, std::string_view(data_).substr(pos_, end - pos_), cut);
            if (lf != std::string::npos) {
                pos_ = lf + 1;
                finish(line, cut, true);
                return LineRead::line;
            }
            // The chunk is used up, so the next fill replaces it entirely.
            data_.clear();
            pos_ = 0;
            // Set after a last line without LF was returned, so the following call reports end
            // without reading again.
            if (ended_) return LineRead::end;
            const LineRead got = fill();
            if (got == LineRead::end) {
                ended_ = true;
                // Input ending in "\n" leaves nothing after the last LF, so this is plain end
                // rather than an empty extra line.
                if (line.empty() && !cut) return LineRead::end;
                finish(line, cut, false);
                return LineRead::line;
            }
            // failed or timed_out are returned as they are, with `line` holding the partial line.
            if (got != LineRead::line) return got;
        }
    }

   private:
    static void keep(std::string& line, std::string_view part, bool& cut) {
        // line never exceeds kMaxLineBytes, so room cannot wrap. Example: an 8190-byte line and a
        // 5-byte part keep 2 bytes and set cut.
        const std::size_t room = kMaxLineBytes - line.size();
        if (part.size() > room) {
            part = part.substr(0, room);
            cut = true;
        }
        line.append(part);
    }
    static void finish(std::string& line, bool cut, bool had_lf) {
        // A CR is stripped only from a whole line ended by LF; a cut line loses its end anyway.
        if (had_lf && !cut && !line.empty() && line.back() == '\r') line.pop_back();
        if (!cut) return;
        // Drop a character that the cut split (at most three bytes of it are kept).
        const gchar* valid_end = nullptr;
        // Only a broken sequence in the last three bytes is trimmed. Example: a 3-byte character
        // cut after 2 bytes leaves valid_end 2 bytes short of the end, so those 2 go. Invalid
        // bytes further back are left, and callers that validate reject the line.
        if (!g_utf8_validate_len(line.data(), line.size(), &valid_end) &&
            line.data() + line.size() - valid_end < 4)
            line.resize(static_cast<std::size_t>(valid_end - line.data()));
    }
    // One read takes at most kMaxLineBytes and replaces data_ entirely, which is why next empties
    // it first.
    LineRead fill() {
        char buffer[kMaxLineBytes];
        for (;;) {
            if (deadline_) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
                if (left.count() <= 0) return LineRead::timed_out;
                pollfd readable{fd_, POLLIN, 0};
                // The extra millisecond covers the part of the remaining time that duration_cast
                // truncated, so poll does not wake just before the deadline and spin.
                const int ready = ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
                if (ready < 0 && errno == EINTR) continue;
                if (ready < 0) return LineRead::failed;
                if (ready == 0) continue;  // the deadline is checked again above
            }
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // A broken pipe is read as the splitter having gone, the same as end of file.
            if (n < 0) return errno == EPIPE ? LineRead::end : LineRead::failed;
            if (n == 0) return LineRead::end;
            data_.assign(buffer, static_cast<std::size_t>(n));
            return LineRead::line;
        }
    }

    int fd_;
    std::optional<Clock::time_point> deadline_;
    std::string data_;
    std::size_t pos_ = 0;
    bool ended_ = false;
};

// ---- 2. Texts ----

// The text without Unicode white space at either end; the text must be valid UTF-8.
std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const gunichar c = g_utf8_get_char(text.data());
        if (!g_unichar_isspace(c)) break;
        // The step is the byte length of the first character, so multi-byte spaces are removed
        // whole.
        text.remove_prefix(static_cast<std::size_t>(g_utf8_next_char(text.data()) - text.data()));
    }
    while (!text.empty()) {
        // Returns null when no character starts before the end, which stops the loop.
        const gchar* last = g_utf8_find_prev_char(text.data(), text.data() + text.size());
        if (last == nullptr || !g_unichar_isspace(g_utf8_get_char(last))) break;
        text.remove_suffix(static_cast<std::size_t>(text.data() + text.size() - last));
    }
    return text;
}

// The first white-space-separated word as a fraction; NaN and anything unparsable give nothing.
std::optional<float> parse_progress(std::string_view rest) {
    rest = trim(rest);
    std::size_t end = 0;
    while (end < rest.size()) {
        const gunichar c = g_utf8_get_char(rest.data() + end);
        if (g_unichar_isspace(c)) break;
        end = static_cast<std::size_t>(g_utf8_next_char(rest.data() + end) - rest.data());
    }
    std::string_view word = rest.substr(0, end);
    // from_chars does not accept a leading '+', so it is dropped here to allow "+0.5".
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    float value = 0;
    const auto [stop, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || stop != word.data() + word.size() || std::isnan(value)) return std::nullopt;
    // Out-of-range values are clamped: "1.5" gives 1, "-0.2" gives 0, and "inf" gives 1.
    return std::fmin(std::fmax(value, 0.0f), 1.0f);
}

// ---- 3. Running the splitter ----

SpawnOptions splitter_options(bool read_output) {
    SpawnOptions options;
    options.input = ChildStream::null;
    options.output = read_output ? ChildStream::pipe : ChildStream::null;
    options.errors = ChildStream::null;
    // A group of its own lets end_process_group reach whatever the splitter itself starts.
    options.own_process_group = true;
    options.nice_increment = kBelowNormal;
    return options;
}

// Waits for a leader, then ends what it left running in its group.
void finish_group(pid_t leader) {
    // There is no time limit on the wait. A zero grace then sends SIGTERM and at once SIGKILL to
    // anything left in the group, and reaps the leader.
    wait_for_end(leader, std::nullopt);
    end_process_group(leader, std::chrono::milliseconds(0));
}

void post(const StemSink& sink, StemSplitterStatus status) {
    // With an empty sink, the status is dropped.
    if (sink) sink(std::move(status));
}

void post_fresh_status(const StemSplitterSetup& setup, const StemSink& sink) {
    // A query whose output could not be read posts nothing.
    if (auto status = query_stem_splitter_status(setup)) post(sink, std::move(*status));
}

}  // namespace

std::optional<fs::path> stem_splitter_program(const char* environment_value) {
    // Unset and empty values are both treated as no splitter.
    if (environment_value == nullptr || *environment_value == '\0') return std::nullopt;
    struct stat st {};
    if (::stat(environment_value, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return fs::path(environment_value);
}

StemSplitterSetup stem_splitter_from_environment() {
    StemSplitterSetup setup;
    setup.program = stem_splitter_program(std::getenv("KESTRUNE_STEMS"));
    return setup;
}

StemSplitterStatus stem_status_from_output(std::string_view output) {
    // Invalid bytes are replaced first, so trim's need for valid UTF-8 holds for any output.
    gchar* valid = g_utf8_make_valid(output.data(), static_cast<gssize>(output.size()));
    std::string text(valid);
    g_free(valid);
    std::string_view line = text;
    if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    line = trim(line);
    if (line == "ready") return StemsReady{kModelLabel};
    // Only an ASCII space separates the keyword, so "missing\t123" falls through to Missing
    // without a size.
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.substr(0, space) == "missing") {
        const auto bytes = parse_build_number(trim(line.substr(space + 1)));
        // "missing 2000000" reports 2,000,000 bytes; "missing 500" or "missing abc" give Missing
        // without a size.
        if (bytes && *bytes >= kSmallestReportedSize) return StemsMissing{bytes};
    }
    return StemsMissing{};
}

std::optional<StemSplitterStatus> query_stem_splitter_status(const StemSplitterSetup& setup) {
    if (!setup.program) return StemsUnavailable{};
    auto child = spawn_child(*setup.program, {"--status"}, splitter_options(true));
    // A splitter that cannot start is judged like one that printed nothing: Missing without a
    // size.
    if (!child) return stem_status_from_output("");
    const auto deadline = Clock::now() + setup.status_limit;
    LineReader reader(child->output_fd, deadline);
    std::string first;
    // With LineRead::timed_out, `first` still holds what had arrived, and that partial line is
    // what gets judged.
    LineRead got = reader.next(first);
    std::string rest;
    while (got == LineRead::line) got = reader.next(rest);  // drained so the splitter never blocks
    ::close(child->output_fd);
    if (got == LineRead::end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Only after a clean end of output is the leader given the rest of status_limit to exit.
        // After a timeout or failed read, end_process_group's stop_grace applies instead.
        wait_for_end(child->pid, std::max(left, std::chrono::milliseconds(0)));
    }
    end_process_group(child->pid, setup.stop_grace);  // at once for a splitter that has ended
    // A timed-out run is not treated as a failure; it falls through to be judged by its first
    // line.
    if (got == LineRead::failed) return std::nullopt;
    return stem_status_from_output(first);
}

void query_stem_splitter_task(StemSplitterSetup setup, StemSink sink) { post_fresh_status(setup, sink); }

void install_stem_splitter_task(StemSplitterSetup setup, std::shared_ptr<StemJob> job,
                                std::uint64_t generation, StemSink sink) {
    // The generation is read under the job's lock because cancel_stem_job changes it from another
    // thread.
    const auto current = [&] {
        std::lock_guard lock(job->mutex);
        return job->generation == generation;
    };
    std::optional<std::string> outcome;
    if (!setup.program) {
        outcome = "This build doesn\u2019t include the stem splitter";
    } else {
        int output = -1;
        pid_t pid = -1;
        {
            // Started under the lock: a cancel either comes first (and nothing starts) or finds it.
            std::lock_guard lock(job->mutex);
            // A download cancelled before this point starts nothing, leaves outcome empty, and
            // ends in a fresh status report.
            if (job->generation == generation) {
                auto child = spawn_child(*setup.program, {"--install"}, splitter_options(true));
                if (!child) {
                    outcome = "The stem splitter didn\u2019t start (" + os_error_text(child.error()) + ")";
                } else {
                    if (job->child > 0)
                        reap_in_background(job->child);  // left by nobody we know: not ours to stop
                    // Recording the pid under the same lock as the check means cancel_stem_job
                    // either sees this splitter or ran before the check.
                    job->child = pid = child->pid;
                    output = child->output_fd;
                }
            }
        }
        if (pid > 0) {
            std::string step = "Starting the download";
            std::optional<float> progress;
            std::optional<std::string> error;
            bool done = false;
            // Once "done" or "error" has been seen, progress lines no longer post an Installing
            // status.
            const auto report = [&] {
                if (!done && !error) post(sink, StemsInstalling{step, progress});
            };
            LineReader reader(output);
            std::string line;
            LineRead got;
            bool cancelled = false;
            while ((got = reader.next(line)) == LineRead::line) {
                // After a cancel the rest of the output is not read; the cancel has already ended
                // or is ending the group.
                if (!current()) {
                    cancelled = true;
                    break;
                }
                // Any line still invalid after finish's tail trim ends the download as a failed
                // read.
                if (!g_utf8_validate_len(line.data(), line.size(), nullptr)) {
                    got = LineRead::failed;
                    break;
                }
                const std::size_t space = line.find(' ');
                // A line without a space is all keyword, with an empty rest, so "done" works
                // alone.
                const std::string_view keyword = std::string_view(line).substr(0, space);
                const std::string_view rest = space == std::string::npos
                                                  ? std::string_view()
                                                  : std::string_view(line).substr(space + 1);
                if (keyword == "progress") {
                    if (const auto value = parse_progress(rest)) progress = value;
                    report();
                } else if (keyword == "step") {
                    step = trim(rest);
                    report();
                } else if (keyword == "done") {
                    // Reading goes on after "done" until the splitter closes its output.
                    done = true;
                } else if (keyword == "error") {
                    error = trim(rest);
                }
            }
            ::close(output);
            const bool ended = got == LineRead::end && !cancelled;
            // The splitter stays in the job while it finishes, so a cancel can still stop it.
            if (ended) wait_for_end(pid, std::nullopt);
            pid_t ours = -1;
            {
                std::lock_guard lock(job->mutex);
                // When job->child no longer names this pid, cancel_stem_job took it and ended its
                // group itself, so this task leaves it alone.
                if (job->child == pid) {
                    ours = pid;
                    job->child = -1;
                }
            }
            // A splitter that is no longer listened to is stopped. Either way nothing of its group
            // is left running.
            if (ours > 0) end_process_group(ours, ended ? std::chrono::milliseconds(0) : setup.stop_grace);
            // An "error" line wins over "done" when both came.
            if (error) {
                outcome = *error;
            } else if (!done) {
                outcome = "The download stopped before it finished";
            }
        }
    }
    // A failure is shown only while this download is still the current one. A cancelled or
    // finished download reports the splitter's fresh state instead.
    if (current() && outcome) {
        post(sink, StemsFailed{*outcome});
    } else {
        post_fresh_status(setup, sink);
    }
}

void remove_stem_splitter_task(StemSplitterSetup setup, StemSink sink) {
    if (setup.program) {
        // The output goes to /dev/null, so nothing is read; the task waits as long as the removal
        // takes.
        if (auto child = spawn_child(*setup.program, {"--remove"}, splitter_options(false)))
            finish_group(child->pid);
    }
    post_fresh_status(setup, sink);
}

void cancel_stem_job(StemJob& job, std::chrono::milliseconds grace) {
    std::lock_guard lock(job.mutex);
    // The generation moves on under the lock, so a download task checking current() stops at its
    // next line.
    ++job.generation;
    const pid_t child = job.child;
    job.child = -1;
    // The group is ended while the lock is held, so a download task blocks at its own lock until
    // its splitter is gone.
    if (child > 0) end_process_group(child, grace);
}

std::uint64_t begin_stem_download(StemJob& job, std::chrono::milliseconds grace) {
    cancel_stem_job(job, grace);
    std::lock_guard lock(job.mutex);
    // Two steps per new download: generation 4 becomes 5 by the cancel and 6 here, and 6 is
    // returned.
    return ++job.generation;
}

}  // namespace kestrune::platform
