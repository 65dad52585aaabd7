#pragma once
// One decoded file: planar 32-bit float channels at nominal full scale +-1.0.
#include <optional>
#include <vector>

#include "base/sample_buffer.hpp"
#include "engine/records.hpp"

namespace kestrune {

struct DecodedAudio {
    std::vector<SampleBuffer> channels;  // source channel order, all of one length
    std::optional<SourceFormat> format;
    double sampleRate = 0.0;  // Hz
    // The speakers the file declares for its channels, one bit each in the WAVE order (0x1 front
    // left, 0x2 front right, 0x4 front centre, 0x8 LFE, 0x10 back left, 0x20 back right, 0x100
    // back centre, 0x200 side left, 0x400 side right, ...); 0 when it declares none.
    std::uint64_t channelMask = 0;
};

}  // namespace kestrune
