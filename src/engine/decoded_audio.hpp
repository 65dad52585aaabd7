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
};

}  // namespace kestrune
