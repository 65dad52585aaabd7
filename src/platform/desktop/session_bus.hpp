#pragma once
// One connection to the desktop's session bus, opened when first needed and kept. A bus that could
// only be had by autolaunching a daemon does not count: talking to the desktop must never start one.
//
// The connection is tried once, on a thread of its own, and its answer is kept: without a bus every
// later question is answered at once, so a caller on the UI thread (launcher progress at every
// update) never waits for a bus that is not there, nor for one that hangs.
#include <chrono>
#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace kestrune::platform {

class SessionBus {
   public:
    SessionBus() = default;
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The connection, or null without a session bus; waits for the attempt when it is under way.
    // A connection that the bus closed is replaced by one new attempt.
    GDBusConnection* connection();

    // The same without waiting beyond `limit` for an attempt under way (null until it has answered).
    GDBusConnection* connection_within(std::chrono::milliseconds limit);

    // Starts the attempt, when none is under way or answered, and returns at once.
    void prepare() { attempt(); }

    struct Attempt;

   private:
    // The attempt under way or answered, started when none is.
    std::shared_ptr<Attempt> attempt();

    std::shared_ptr<Attempt> attempt_;
};

// The session bus's address as the environment gives it: DBUS_SESSION_BUS_ADDRESS, else the user's
// bus socket in XDG_RUNTIME_DIR; empty when neither is there. Never an autolaunched one.
std::string session_bus_address();

}  // namespace kestrune::platform
