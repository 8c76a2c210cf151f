#pragma once

// The words a JetStream consumer's reply subject takes to acknowledge a
// message (the payloads the server reads).

namespace comm::ack {

inline constexpr const char* kAck = "+ACK";            // stored: done with it
inline constexpr const char* kTerminate = "+TERM";     // never to be delivered again
inline constexpr const char* kInProgress = "+WPI";     // still working: restart the ack wait
inline constexpr const char* kRedeliver = "-NAK";      // deliver it again now

}  // namespace comm::ack
