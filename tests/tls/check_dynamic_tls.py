#!/usr/bin/env python3
"""The runtime reaches its thread-locals on the call path without
__tls_get_addr (base/fast_tls.h): in the disassembly of libbinder_ndk, only
the functions below, each off the call path, may call it.

    check_dynamic_tls.py --objdump <objdump> --library <libbinder_ndk.so>
"""
import argparse
import re
import subprocess
import sys

# Function (demangled, without its parameters) -> why it may look up a
# thread-local of the dynamic kind.
ALLOWED = {
    "binder_host::(anonymous namespace)::makeThreadCalls":
        "a thread's first call: registers the calls in flight's owner",
    "binder_host::threadId": "tracing only: the thread of a trace line",
}

HEADER = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--library", required=True)
    args = parser.parse_args()
    listing = subprocess.run([args.objdump, "-d", "-C", "--no-show-raw-insn", args.library],
                             check=True, capture_output=True, text=True).stdout
    callers = set()
    function = None
    for line in listing.splitlines():
        header = HEADER.match(line)
        if header:
            function = header.group(1)
        elif function and "__tls_get_addr" in line and "call" in line:
            callers.add(function)
    unexpected = sorted(f for f in callers if not any(f.startswith(a + "(") for a in ALLOWED))
    for f in unexpected:
        print(f"calls __tls_get_addr: {f}")
    if unexpected:
        print("a thread-local on the call path needs BINDER_FAST_TLS (base/fast_tls.h)")
        return 1
    print(f"__tls_get_addr only in: {', '.join(sorted(callers)) or 'none'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
