// The text styles laid out ahead at the start cover every style the list's first rows bring to a
// frame, so that frame finds their fonts loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/frame.hpp"
#include "model/folder_scan.hpp"
#include "support/app_builder.hpp"
#include "views/list_text_styles.hpp"

namespace kestrune::app {
namespace {

using testing::AppOptions;
using testing::AppUnderTest;
using testing::synthesised_files;

// Passes every question to the real measurer and notes the styles asked for.
class StyleRecorder final : public ui::TextMeasure {
   public:
    // Shares ownership of the real measurer, so App can swap in this recorder while every call
    // still reaches the original.
    explicit StyleRecorder(std::shared_ptr<ui::TextMeasure> inner) : inner_(std::move(inner)) {}
    ui::TextMetrics measure_text_layout(std::string_view text, const ui::TextStyle& style, bool wrap,
                                        float max_width) override {
        note(style);
        return inner_->measure_text_layout(text, style, wrap, max_width);
    }
    float text_width(std::string_view text, const ui::TextStyle& style) override {
        note(style);
        return inner_->text_width(text, style);
    }
    float line_height(const ui::TextStyle& style) override {
        note(style);
        return inner_->line_height(style);
    }
    // Public so the test can snapshot it between frames. It holds the distinct styles in the order
    // they were first asked for.
    std::vector<ui::TextStyle> seen;

   private:
    // A linear search, so each new style is stored once however often it is measured. It relies on
    // TextStyle having operator==.
    void note(const ui::TextStyle& style) {
        if (std::find(seen.begin(), seen.end(), style) == seen.end()) seen.push_back(style);
    }
    std::shared_ptr<ui::TextMeasure> inner_;
};

// Builds a readable failure message. The family is an enum, so it is printed as its integer value.
std::string describe(const ui::TextStyle& s) {
    return "size " + std::to_string(s.size) + " weight step " + std::to_string(s.weight) + " family " +
           std::to_string(static_cast<int>(s.family)) + (s.tabular ? " tabular" : "") + " spacing " +
           std::to_string(s.letter_spacing);
}

TEST(ListTextStyles, CoverTheStylesTheFirstRowsBring) {
    // Three window sizes, because row layout may ask for different styles at different widths.
    for (const SizeF size : {SizeF{1280, 800}, SizeF{1100, 720}, SizeF{1920, 1080}}) {
        SCOPED_TRACE("window " + std::to_string(size.w) + " x " + std::to_string(size.h));
        AppUnderTest t(AppOptions{.size = size, .files = {}});
        App& app = t.app;
        // Installed before the first frame so that every measure call from then on passes through
        // the recorder.
        auto recorder = std::make_shared<StyleRecorder>(app.measure);
        app.measure = recorder;
        const WindowMetrics window{size.w, size.h, false, true};
        // This frame has an empty list, so the styles it records belong to the start page and are
        // excluded from the check below.
        run_frame(app, window, 0.0);
        const std::vector<ui::TextStyle> before_rows = recorder->seen;

        const auto& files = synthesised_files();
        // The count of 3 passed to library_settled matches the three paths handed to the scan.
        ASSERT_TRUE(start_folder_scan(app.library, {files.song, files.short_song, files.not_audio}));
        // The loop polls the library channel every 5 ms for up to 120 seconds. The ASSERT after it
        // stops the test if the scan never settled.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!testing::library_settled(app.library, 3) && std::chrono::steady_clock::now() < limit) {
            poll_library_channel(app.library);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(testing::library_settled(app.library, 3));
        // Ten frames at 0.1 s steps, so the rows appear and get measured.
        for (int i = 1; i <= 10; ++i) run_frame(app, window, 0.1 * i);

        const std::vector<ui::TextStyle> ahead = views::list_text_styles();
        for (const ui::TextStyle& style : recorder->seen) {
            // Only styles first seen after the empty frame are checked. Each must appear in
            // list_text_styles().
            if (std::find(before_rows.begin(), before_rows.end(), style) != before_rows.end()) continue;
            EXPECT_NE(std::find(ahead.begin(), ahead.end(), style), ahead.end())
                << "a style the rows bring is not laid out ahead: " << describe(style);
        }
    }
}

}  // namespace
}  // namespace kestrune::app
