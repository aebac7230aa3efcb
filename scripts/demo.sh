#!/usr/bin/env bash
# The main job: builds the project (gcc preset) and runs a service and a
# client that talk end to end, in a socket directory of their own, showing
# what both print (each line says who printed it). Then binder-tool lists and
# dumps the running service, and the service is stopped.
#
# Exits with the client's status: 0 when the whole exchange worked.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/common.sh

ensure_packages "${GCC_PACKAGES[@]}"
cmake --preset gcc
cmake --build --preset gcc -j "$(jobs_count)"

tools=build/gcc/tools
instance=vendor.tavix.hardware.audioremote.IAudioRemoteConnect/default
work=$(mktemp -d "${TMPDIR:-/tmp}/audioremote-demo.XXXXXX")
# Not created yet: the first program to need it makes it (mode 0700).
export BINDER_SOCKET_DIR="$work/sockets"
service_pid=""
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
    if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
        kill -TERM "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

echo
echo "== socket directory: $BINDER_SOCKET_DIR"
echo "== audioremote-service starts in the background; audioremote-client waits for it"
echo
"$tools/audioremote-service" --instance "$instance" --count 2 &
service_pid=$!

set +e
# The client waits for the service without a limit of its own; a service
# that never comes up must not hang the demo.
timeout 60 "$tools/audioremote-client" --instance "$instance" --count 3
client_status=$?
set -e
if [ "$client_status" -eq 124 ]; then
    echo "== the client got no answer within 60 s"
fi

echo
echo "== binder-tool list"
"$tools/binder-tool" list || true
echo "== binder-tool ping $instance"
"$tools/binder-tool" ping "$instance" || true
echo "== binder-tool dump $instance --sessions"
"$tools/binder-tool" dump "$instance" --sessions || true

echo "== stopping the service"
kill -TERM "$service_pid"
wait "$service_pid" || true
service_pid=""

echo
if [ "$client_status" -eq 0 ]; then
    echo "== end to end: OK"
else
    echo "== end to end: FAILED (client exit status $client_status)"
fi
exit "$client_status"
