/*
 * Holds the pair of binder reference operations that parcels call; they start as stubs that print
 * a line and abort, until the objects layer installs its own through setParcelBinderRefs.
 */
#include "parcel/binder_refs.h"

#include <cstdio>
#include <cstdlib>

namespace binder_host {

namespace {

[[noreturn]] void notInstalled(AIBinder*) {
    std::fputs("binder_ndk: a parcel took or dropped a binder reference before the objects "
               "layer installed its operations\n",
               stderr);
    std::abort();
}

}  // namespace

// Constant-initialised: valid (and loud) before any initialiser runs.
ParcelBinderRefs detail::gParcelBinderRefs = {&notInstalled, &notInstalled};

void setParcelBinderRefs(const ParcelBinderRefs& refs) { detail::gParcelBinderRefs = refs; }

}  // namespace binder_host
