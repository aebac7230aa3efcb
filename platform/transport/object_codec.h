// Turns a parcel's objects into a message's object table and back, for one
// session (session.h): binders become handles of its object tables
// (object_table.h), descriptors travel beside the message.
//
// Encoding writes the table and the descriptor list into a WriteScratch
// (session_socket.h) and allocates nothing once the scratch is warm. A
// proxy of the session's own peer that is named in a reply is pinned (kept
// until the peer's next message on that socket shows it read the reply), and
// one named in a message on the primary is marked, so that its release goes
// on the primary behind that message (primary_writer.h).
//
// Decoding fills a parcel from a received message: a handle of the peer's
// becomes its proxy, one of ours the object it names, which must have been
// given to the peer; the parcel then owns the message's descriptors. A
// message that names what was never given fails with the reason, and the
// parcel is left empty.
#pragma once

#include <vector>

#include <android/binder_parcel.h>

#include "base/result.h"
#include "objects/strong_binder.h"
#include "transport/channel.h"
#include "transport/limits.h"
#include "transport/object_table.h"
#include "transport/session_socket.h"

namespace binder_host {

class ObjectCodec {
  public:
    // Proxies for the peer's handles are made by `proxies`.
    ObjectCodec(ObjectTable& table, ProxyFactory& proxies, const TransportLimits& limits)
        : mTable(table), mProxies(proxies), mLimits(limits) {}
    ObjectCodec(const ObjectCodec&) = delete;
    ObjectCodec& operator=(const ObjectCodec&) = delete;

    // Whether `parcel` fits one message (BINDER_MAX_TRANSACTION_BYTES and
    // BINDER_MAX_FDS).
    bool withinLimits(const AParcel* parcel) const;
    // Writes `parcel`'s object table into out's table and descriptor list.
    // Proxies of the session named in a reply go into `replyPins` (null for
    // a request); `primary`: the message goes on the primary.
    void encode(const AParcel* parcel, WriteScratch& out, std::vector<StrongBinder>* replyPins,
                bool primary);
    // After `request` was sent: the peer has its own descriptors, and the
    // request's copies close on the closer thread, off the caller's way.
    static void letDescriptorsGo(AParcel* request);
    // Fills `parcel` from `message` (see above).
    Result decode(IncomingMessage& message, AParcel* parcel);

  private:
    ObjectTable& mTable;
    ProxyFactory& mProxies;
    const TransportLimits& mLimits;
};

}  // namespace binder_host
