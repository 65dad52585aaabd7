// The names of the failure kinds a file's readings may carry.
#include "engine/records.hpp"

namespace kestrune {

// Maps each enumerator to its stored text; failure_kind_from_text rejects "cancelled", so that
// name does not read back from the cache.
std::string_view failure_kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::unreadable: return "unreadable";
        case FailureKind::notAudio: return "notAudio";
        case FailureKind::unsupported: return "unsupported";
        case FailureKind::damaged: return "damaged";
        case FailureKind::protected_: return "protected";
        case FailureKind::noAudioTrack: return "noAudioTrack";
        case FailureKind::empty: return "empty";
        case FailureKind::missing: return "missing";
        case FailureKind::cancelled: return "cancelled";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from a stored
    // number above 8; it then reads as "unreadable".
    return "unreadable";
}

}  // namespace kestrune
