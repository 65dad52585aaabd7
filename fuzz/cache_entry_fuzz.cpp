// Arbitrary bytes as a readings-cache entry: the reader answers with a reading, a failure or a
// miss, never a crash, and whatever it accepts is written back into text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/cache.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto entry = parse_cache_entry(bytes);
    if (!entry) return 0;

    // An entry that can be written must read back to the same text.
    if (const auto text = serialize_cache_entry(*entry)) {
        const auto again = parse_cache_entry(*text);
        if (!again) std::abort();
        const auto text_again = serialize_cache_entry(*again);
        if (!text_again || *text_again != *text) std::abort();
    }

    const CacheLookup answer = answer_cache_entry(std::move(*entry));
    if (const auto* reading = std::get_if<CacheReading>(&answer)) {
        // Waveform values come from 16-bit samples: always within 0 to 1.
        for (const auto* series : {&reading->result.waveform.peaks, &reading->result.waveform.rms}) {
            for (float v : *series) {
                if (!(v >= 0.0f && v <= 1.0f)) std::abort();
            }
        }
        // A tonic outside 0 to 11 must never reach the key-name tables.
        if (const auto& key = reading->result.key) {
            if (key->key.tonic < 0 || key->key.tonic > 11) std::abort();
        }
    }
    return 0;
}
