// The player's handle on the audio output: commands go over the channel in order; once the audio
// thread's end is gone a start is refused with its text and the rest is dropped.
#include "model/audio_output.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune {
namespace {

TEST(AudioOutput, ChannelOutputSendsCommandsInOrderUntilTheThreadIsGone) {
    auto [tx, rx] = make_channel<AudioCommand>();
    ChannelAudioOutput output(std::move(tx));
    EXPECT_TRUE(output.start(48000).ok());
    output.set_device(std::string("usb"));
    output.stop();
    output.set_device(std::nullopt);
    const AudioCommand want[] = {AudioStart{48000}, AudioDevice{std::string("usb")}, AudioStop{},
                                 AudioDevice{std::nullopt}};
    for (const auto& w : want) {
        auto [status, got] = rx.try_recv();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, w);
    }

    { Receiver<AudioCommand> gone = std::move(rx); }
    auto refused = output.start(44100);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "sending on a closed channel");
    output.stop();  // dropped without a word
    output.set_device(std::string("usb"));
}

TEST(AudioOutput, NullOutputAcceptsEveryStart) {
    NullAudioOutput output;
    EXPECT_TRUE(output.start(48000).ok());
    output.stop();
    output.set_device(std::string("usb"));
    EXPECT_TRUE(output.start(0).ok());
}

}  // namespace
}  // namespace kestrune
