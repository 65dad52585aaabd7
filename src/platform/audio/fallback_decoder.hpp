#pragma once
// The second decoder, tried after the built-in one failed: wider containers (raw AAC, AC-3/E-AC-3,
// AMR, AU, ASF, AVI, MPEG program and transport streams besides the built-in ones) and every audio
// codec the decoding library has a decoder for (WMA, Dolby Digital and the rest).
#include <filesystem>

#include "engine/platform_hooks.hpp"

namespace kestrune::platform {

// Decodes the first audio stream of a file to float samples at its own rate and channel count, or
// names why not: `protected` for encrypted MP4 and ASF, `noAudioTrack` for a file without an audio
// stream, `unsupported` for a codec without a decoder, `damaged` when nothing decodes, `unreadable`
// when no accepted container is recognised. A stream that ends before any sample gives channels
// without samples. Never declines a file. Runs on the calling thread; safe on many threads at once.
SecondDecode decode_with_fallback(const std::filesystem::path& path);

}  // namespace kestrune::platform
