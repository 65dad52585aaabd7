#pragma once
// What a failed test that starts the real program saw, kept after the test: the program's error
// output and the sandbox's other logs, its data folder and a screen grab taken the moment the first
// check failed (while the window still shows what went wrong). It goes to the build's Testing
// folder, beside ctest's own log, and the failure names the folder; a sandbox under the temporary
// folder is removed when the test ends and a flaky failure is gone with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace kestrune::testing {

#if defined(KESTRUNE_TEST_KEEP_DIR)
inline std::filesystem::path kept_root() { return KESTRUNE_TEST_KEEP_DIR; }
#else
inline std::filesystem::path kept_root() { return std::filesystem::temp_directory_path() / "kestrune-kept"; }
#endif

class KeptOnFailure {
   public:
    using Grab = std::function<bool(const std::filesystem::path& png)>;

    explicit KeptOnFailure(std::filesystem::path sandbox) : sandbox_(std::move(sandbox)) {
        listener_ = new Listener(this);
        ::testing::UnitTest::GetInstance()->listeners().Append(listener_);
    }
    KeptOnFailure(const KeptOnFailure&) = delete;
    KeptOnFailure& operator=(const KeptOnFailure&) = delete;

    // How to grab the screen the program draws on, into a PNG, at the test's first failure.
    void screen(Grab grab) { grab_ = std::move(grab); }

    ~KeptOnFailure() {
        delete ::testing::UnitTest::GetInstance()->listeners().Release(listener_);
        if (!::testing::Test::HasFailure()) return;
        const std::filesystem::path to = destination();
        std::error_code ec;
        std::filesystem::remove_all(to, ec);
        copy(sandbox_, to);
        ADD_FAILURE() << "what the program saw (its error output, the last screen grab, its data folder) is kept in "
                      << to.string();
    }

   private:
    struct Listener : ::testing::EmptyTestEventListener {
        KeptOnFailure* owner;
        explicit Listener(KeptOnFailure* o) : owner(o) {}
        void OnTestPartResult(const ::testing::TestPartResult& result) override {
            if (!result.failed() || owner->grabbed_ || !owner->grab_) return;
            owner->grabbed_ = true;
            owner->grab_(owner->sandbox_ / "screen-at-failure.png");
        }
    };

    std::filesystem::path destination() const {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "test";
        for (char& c : name)
            if (c == '/') c = '_';
        // Copies of the suite run side by side under load: each keeps its own.
        return kept_root() / (name + "-" + std::to_string(::getpid()));
    }

    // The sandbox's regular files (sockets, pipes and links are left), each up to a few megabytes:
    // the program's logs, settings, lists and cache entries, not the long media files.
    static void copy(const std::filesystem::path& from, const std::filesystem::path& to) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::create_directories(to, ec);
        for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path relative = it->path().lexically_relative(from);
            std::error_code e;
            if (it->is_symlink(e)) {
                it.disable_recursion_pending();
            } else if (it->is_directory(e)) {
                fs::create_directories(to / relative, e);
            } else if (it->is_regular_file(e) && it->file_size(e) <= 8u << 20) {
                fs::copy_file(it->path(), to / relative, fs::copy_options::overwrite_existing, e);
            }
        }
    }

    std::filesystem::path sandbox_;
    Grab grab_;
    bool grabbed_ = false;
    Listener* listener_ = nullptr;
};

}  // namespace kestrune::testing
