/*
 * Checks how worker threads wake the UI thread. make_ui_waker shares an atomic pending flag with a
 * post callback. While a wake-up is on its way, calls post nothing; clearing the flag lets the
 * next call post again; a failed post leaves the flag clear. WorkerEventQueue posts once for each
 * event yet returns every event in order, and the last test pushes real SDL user events.
 */
#include "platform/window/wake.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace kestrune;
using namespace kestrune::platform;

TEST(UiWaker, ManyCallsBeforeTheUiThreadRunsPostOnce) {
    auto pending = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> posts{0};
    const UiWaker wake = make_ui_waker(pending, [&] {
        ++posts;
        return true;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) wake();
        });
    for (auto& t : threads) t.join();
    // Thirty calls from three threads give a single post, because the first call sets the flag and
    // every later call finds it set.
    EXPECT_EQ(posts.load(), 1);

    pending->store(false);  // the UI thread handles Wake, then the controller polls...
    wake();                 // ...while a worker sends another result
    EXPECT_EQ(posts.load(), 2) << "a wake-up after the flag was cleared is not lost";
}

TEST(UiWaker, AFailedPostLetsTheNextCallTryAgain) {
    auto pending = std::make_shared<std::atomic<bool>>(false);
    int attempts = 0;
    bool queue_full = true;
    const UiWaker wake = make_ui_waker(pending, [&] {
        ++attempts;
        return !queue_full;
    });
    wake();
    EXPECT_FALSE(pending->load()) << "nothing is on its way, so nothing may be pending";
    queue_full = false;
    wake();
    // The failed first post left the flag clear, so the second call posts again.
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(pending->load());
}

TEST(WorkerEventQueue, KeepsPostingOrderAndPostsEveryTime) {
    int posts = 0;
    WorkerEventQueue<int> queue([&] {
        ++posts;
        return posts != 2;  // one failed post loses no event
    });
    for (int i = 1; i <= 3; ++i) queue.post(i);
    EXPECT_EQ(posts, 3);
    EXPECT_EQ(queue.take_all(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(queue.take_all().empty()) << "the later messages find the queue empty";
}

TEST(AppMessages, RegisteredOnceAndPushedThroughSdl) {
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    const auto first = register_app_messages();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(register_app_messages()->wake, first->wake) << "a second registration reuses the numbers";
    // The registered numbers form one block, and hand_over is expected to sit three above wake.
    EXPECT_EQ(first->hand_over, first->wake + 3);

    auto pending = std::make_shared<std::atomic<bool>>(false);
    const UiWaker wake = make_ui_waker(pending, [w = first->wake] { return push_app_message(w); });
    std::thread([&] { wake(), wake(); }).join();
    SDL_Event event;
    int wakes = 0;
    while (SDL_PollEvent(&event)) wakes += event.type == first->wake;
    // Nothing clears the flag between the two calls, so the SDL queue holds only one wake event.
    EXPECT_EQ(wakes, 1);
    SDL_Quit();
}
