// The playback state the UI thread and the audio output thread share behind one lock.
#include "model/player_shared.hpp"

#include <exception>

#include "model/player_sounds.hpp"

namespace kestrune {

PlayerShared player_shared_new() {
    PlayerShared shared;
    shared.output_rate = 48000;
    shared.gain = 1.0f;
    synthesize_clicks(shared);
    shared.ramp_scratch.assign(kRenderPieceFrames, 0.0f);
    shared.bus_scratch.assign(kRenderPieceFrames, 0.0f);
    return shared;
}

PlayerSharedGuard::PlayerSharedGuard(LockedPlayerShared& owner)
    : owner_(owner), lock_(owner.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {
    if (!owner_.poisoned_) record_ = &owner_.record_;
}

PlayerSharedGuard::~PlayerSharedGuard() {
    // An exception that leaves the locked section may have left the record half changed.
    if (std::uncaught_exceptions() > exceptions_at_lock_) owner_.poisoned_ = true;
}

PlayerSharedHandle make_player_shared() { return std::make_shared<LockedPlayerShared>(player_shared_new()); }

std::uint64_t heard_position(const PlayerShared& shared) {
    return shared.position > shared.unheard ? shared.position - shared.unheard : 0;
}

}  // namespace kestrune
