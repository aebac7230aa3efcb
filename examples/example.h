// What the example service and client agree on besides the interface.
#pragma once

#include <cstdint>

namespace example {

constexpr const char* kInstance = "vendor.tavix.hardware.audioremote.IAudioRemoteConnect/example";

// Message types of the service's onMsgRecived calls besides the client's own:
// the greeting of a new session, and the end of its stream.
constexpr int32_t kGreeting = 100;
constexpr int32_t kStreamDone = 101;

}  // namespace example
