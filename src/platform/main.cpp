// The program's entry. For now it only knows its usage; the window and the other modes come later.
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "Usage: kestrune [PATH...]\n"
    "Reads audio and video files and reports key, tempo, loudness and signal facts for each.\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    std::fputs(kUsage, stdout);
    return 0;
}
