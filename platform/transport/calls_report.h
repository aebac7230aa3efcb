// The transport's part of the calls query's reply (in_flight.h,
// docs/wire-format.md): the process pool, the one-way lanes and the
// sessions. Registered with setCallsReportWriter once a session exists.
#pragma once

#include <android/binder_parcel.h>

namespace binder_host {

binder_status_t writeTransportReport(AParcel* out);

}  // namespace binder_host
