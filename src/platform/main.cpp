// The program's entry. For now it only knows its usage; the window and the other modes come later.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/launch_options.hpp"
#include "platform/snapshot.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: kestrune [PATH...]\n"
    "Reads audio and video files and reports key, tempo, loudness and signal facts for each.\n";

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const kestrune::LaunchOptions launch = kestrune::parse_launch_options(args);
    if (launch.mode == kestrune::LaunchMode::Snapshot)
        return kestrune::snapshot::snapshot_main(launch.snapshot_args);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    std::fputs(kUsage, stdout);
    return 0;
}
