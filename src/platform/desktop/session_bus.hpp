#pragma once
// One connection to the desktop's session bus, opened when first needed and kept. A bus that could
// only be had by autolaunching a daemon does not count: talking to the desktop must never start one.
typedef struct _GDBusConnection GDBusConnection;

namespace kestrune::platform {

class SessionBus {
   public:
    SessionBus() = default;
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The connection, or null without a session bus. A connection that the bus closed is replaced.
    GDBusConnection* connection();

   private:
    GDBusConnection* bus_ = nullptr;
};

}  // namespace kestrune::platform
