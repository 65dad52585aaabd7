#pragma once
// One connection to the desktop's session bus, opened when first needed and kept. A bus that could
// only be had by autolaunching a daemon does not count: talking to the desktop must never start one.
//
// The connection is tried once, on a thread of its own, and its answer is kept: without a bus every
// later question is answered at once, so a caller on the UI thread (launcher progress at every
// update) never waits for a bus that is not there, nor for one that hangs.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GVariant GVariant;
typedef struct _GVariantType GVariantType;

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

    // The connection when the bus answers a harmless question (the daemon's Peer.Ping) within
    // `limit`; null without a bus, or when it does not answer in time. Call it before a request that
    // the user would see carried out: a bus that takes a request but reads nothing (its daemon
    // stopped) would carry it out when it resumes, after the caller had given up and done it
    // another way. `meanwhile` runs about every 30 ms while it waits, so the window goes on drawing.
    // A question left unanswered past its limit marks the bus as hung: later calls answer null at
    // once, without asking again, until that question is answered.
    GDBusConnection* answering_connection(std::chrono::milliseconds limit,
                                          const std::function<void()>& meanwhile = {});

    struct Attempt;
    struct Probe;

   private:
    // The attempt under way or answered, started when none is.
    std::shared_ptr<Attempt> attempt();

    std::shared_ptr<Attempt> attempt_;
    std::shared_ptr<Probe> probe_;  // the last question asked of the bus
};

// How long the desktop's requests wait for a bus to show it answers before doing without it.
inline constexpr std::chrono::milliseconds kBusAnswerLimit{1000};

// Iterates `context` until `done` holds, waking about every 30 ms to run `meanwhile`.
void run_context_until(GMainContext* context, const std::function<bool()>& done,
                       const std::function<void()>& meanwhile);

// A method call's answer: the reply (owned by the caller; null on an error), and whether the error
// was the call's own timeout, after which the callee may still carry the call out.
struct BusReply {
    GVariant* reply = nullptr;
    bool timed_out = false;
};

// Calls a method and waits for its answer without holding the caller's thread to the bus: the
// reply comes through a context of its own, and `meanwhile` runs about every 30 ms until it does or
// `timeout_ms` passes. `parameters` is consumed when floating.
BusReply call_with_meanwhile(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                             const char* method, GVariant* parameters, const GVariantType* reply_type,
                             int timeout_ms, const std::function<void()>& meanwhile);

// The session bus's address as the environment gives it: DBUS_SESSION_BUS_ADDRESS, else the user's
// bus socket in XDG_RUNTIME_DIR; empty when neither is there. Never an autolaunched one.
std::string session_bus_address();

}  // namespace kestrune::platform
