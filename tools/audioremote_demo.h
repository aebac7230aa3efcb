// What the example service and client agree on besides the interface: the
// default instance name and the message types of the service's
// onMsgRecived notifications. Shared by audioremote-service.cpp and
// audioremote-client.cpp only.
#pragma once

#include <cstdint>

namespace audioremote_demo {

constexpr const char* kDefaultInstance = "vendor.tavix.hardware.audioremote.IAudioRemoteConnect/default";

// onMsgRecived types sent by the service.
constexpr int32_t kMsgWelcome = 1;       // first, once a callback is registered
constexpr int32_t kMsgStreamDone = 2;    // after the last stream round

}  // namespace audioremote_demo
