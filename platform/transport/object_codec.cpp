/*
 * Translates between a parcel's objects and the entries of a message's object table. Outgoing
 * binders become handles through mTable, incoming handles become binders again, and descriptors
 * travel beside the table in the order of their entries. withinLimits is a separate check that
 * encode does not repeat, so it has to come first.
 */
#include "transport/object_codec.h"

#include <string>

#include "parcel/parcel_impl.h"
#include "transport/session.h"

namespace binder_host {

bool ObjectCodec::withinLimits(const AParcel* parcel) const {
    size_t fds = 0;
    for (const ParcelObject& o : parcel->objects) fds += o.kind == ParcelObject::Kind::kFd ? 1 : 0;
    // Counted in 64 bits so that the product cannot wrap: 100 data bytes and 2 objects make 100 +
    // 2 * 12 = 124.
    const uint64_t payload =
            parcel->data.size() + static_cast<uint64_t>(parcel->objects.size()) * kWireObjectSize;
    return payload <= mLimits.maxTransactionBytes && fds <= mLimits.maxFdsPerTransaction;
}

void ObjectCodec::letDescriptorsGo(AParcel* request) {
    // The request is the runtime's from here on (AIBinder_transact took it
    // over).
    for (ParcelObject& o : request->objects) {
        if (o.kind == ParcelObject::Kind::kFd) o.closeLater = true;
    }
}

void ObjectCodec::encode(const AParcel* parcel, WriteScratch& out,
                         std::vector<StrongBinder>* replyPins, bool primary) {
    out.table.resize(parcel->objects.size() * kWireObjectSize);
    out.fds.clear();
    for (size_t i = 0; i < parcel->objects.size(); ++i) {
        const ParcelObject& o = parcel->objects[i];
        WireObject w;
        w.offset = o.offset;
        if (o.kind == ParcelObject::Kind::kBinder) {
            const ObjectTable::WireRef ref = mTable.exportBinder(o.binder);
            w.kind = ref.kind;
            w.handle = ref.handle;
            w.stability = static_cast<uint8_t>(stabilityOf(o.binder));
            // Such a binder is a proxy here for an object of the receiver, and its remote target
            // is taken to be a SessionTarget below. A caller that passes replyPins gets an extra
            // strong reference, so the proxy stays alive for as long as the pins are kept, even
            // when the parcel is gone.
            if (ref.kind == WireKind::kReceiverBinder) {
                if (replyPins != nullptr) replyPins->push_back(StrongBinder::retain(o.binder));
                if (primary) {
                    static_cast<SessionTarget*>(remoteTargetOf(o.binder))
                            ->mentionedOnPrimary.store(true);
                }
            }
        } else {
            w.kind = WireKind::kFd;
            // The parcel keeps its descriptor, so it has to stay alive until the message is sent.
            out.fds.push_back(o.fd);
        }
        encodeObject(w, &out.table[i * kWireObjectSize]);
    }
}

Result ObjectCodec::decode(IncomingMessage& message, AParcel* parcel) {
    const MessageHeader& h = message.header;
    parcel->objects.clear();
    if (!parcel->data.assign(message.data, message.data + h.dataSize)) {
        return Result::fail(STATUS_NO_MEMORY, "out of memory for a message");
    }
    size_t nextFd = 0;
    for (const WireObject& w : message.objects) {
        ParcelObject o;
        o.offset = w.offset;
        switch (w.kind) {
            case WireKind::kSenderBinder:
                o.kind = ParcelObject::Kind::kBinder;
                o.binder = mTable.importHandle(w.handle, static_cast<Stability>(w.stability), mProxies)
                                   .release();
                if (o.binder == nullptr) {
                    parcel->clear();
                    return Result::fail(STATUS_NO_MEMORY, "out of memory for a proxy");
                }
                break;
            case WireKind::kReceiverBinder:
                o.kind = ParcelObject::Kind::kBinder;
                o.binder = mTable.lookupExport(w.handle).release();
                if (o.binder == nullptr) {
                    // The entries so far own what they took; clear() lets go.
                    parcel->clear();
                    return Result::fail(STATUS_BAD_VALUE, "reference to handle " +
                                                                  std::to_string(w.handle) +
                                                                  " that was never given");
                }
                break;
            case WireKind::kFd:
                o.kind = ParcelObject::Kind::kFd;
                // Takes the descriptor out of the message, so that the parcel's entry owns it from
                // here on. The table holds no index for descriptors: the second kFd entry gets
                // fds[1], so the message must bring one for each such entry.
                o.fd = message.fds[nextFd++].release();
                o.closeLater = true;  // a reader has its own duplicate
                break;
        }
        parcel->objects.push_back(o);
    }
    // Comes last because it compares the data with the object table, and both must be complete by
    // then.
    if (parcel->checkReceived() != STATUS_OK) {
        return Result::fail(STATUS_BAD_VALUE, "object table does not match the data");
    }
    return {};
}

}  // namespace binder_host
