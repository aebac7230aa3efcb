// What the example service and client agree on besides the interface: the
// default instance name and the message types of the service's
// onMsgRecived notifications. Shared by audioremote-service.cpp and
// audioremote-client.cpp only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace audioremote_demo {

constexpr const char* kDefaultInstance = "vendor.tavix.hardware.audioremote.IAudioRemoteConnect/default";

// onMsgRecived types sent by the service.
constexpr int32_t kMsgWelcome = 1;       // from inside registerSessionCallback
constexpr int32_t kMsgStreamDone = 2;    // after the last stream round

// Parses a count option: a decimal number in [min, max]; false otherwise.
inline bool parseCount(const char* text, long min, long max, long* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

}  // namespace audioremote_demo
