#include "platform/start/start_times.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrune::platform {

namespace {

// Seconds since boot when the process started, from /proc/self/stat (field 22, in clock ticks).
double process_start_s() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    // The command name may hold spaces: the fields after it start past its closing parenthesis.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) return std::strtod(field.c_str(), nullptr) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return 0;
}

double boot_clock_s() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

void start_mark(const char* what) {
    static const bool on = [] {
        const char* value = std::getenv("KESTRUNE_START_TIMES");
        return value != nullptr && *value != '\0';
    }();
    if (!on) return;
    static const double started = process_start_s();
    static double last = started;
    const double now = boot_clock_s();
    std::fprintf(stderr, "start: %7.1f ms (+%6.1f) %s\n", (now - started) * 1000, (now - last) * 1000, what);
    last = now;
}

}  // namespace kestrune::platform
