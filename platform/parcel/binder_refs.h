// How a parcel keeps the binders it holds: one strong reference on each
// binder in its object table (and on its target), taken when the binder goes
// in and dropped when the entry goes.
//
// What a reference is belongs to the objects layer, above this one, so the
// parcel layer calls nothing of it: the objects layer installs the two
// operations (setParcelBinderRefs) at static initialisation, ahead of every
// initialiser of ordinary priority, so before any binder can exist. Each use
// is one indirect call. Used before they are installed, they abort with a
// line on stderr.
#pragma once

#include <android/binder_ibinder.h>

namespace binder_host {

struct ParcelBinderRefs {
    void (*incStrong)(AIBinder* binder);  // `binder` is never null
    void (*decStrong)(AIBinder* binder);
};

// Installs the operations; the objects layer calls it once.
void setParcelBinderRefs(const ParcelBinderRefs& refs);

namespace detail {
// Hidden, so that each use is one load relative to the code, not through the
// global offset table.
extern ParcelBinderRefs gParcelBinderRefs __attribute__((visibility("hidden")));
}  // namespace detail

inline void retainBinder(AIBinder* binder) { detail::gParcelBinderRefs.incStrong(binder); }
inline void releaseBinder(AIBinder* binder) { detail::gParcelBinderRefs.decStrong(binder); }

}  // namespace binder_host
