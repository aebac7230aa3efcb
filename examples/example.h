// What the example service and client agree on besides the interface.
#pragma once

namespace example {

constexpr const char* kInstance = "vendor.tavix.hardware.audioremote.IAudioRemoteConnect/example";

}  // namespace example
