#!/usr/bin/env bash
# The main job: builds the three tools (gcc preset; not the tests or the
# benchmarks) and runs a service and a client that talk end to end, in a
# socket directory of their own, showing what both print (each line says who
# printed it). Then binder-tool lists, pings and dumps the running service,
# and the service is stopped.
#
# Environment: JOBS (build jobs, default nproc).
# Exits with the client's status: 0 when the whole exchange worked.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/common.sh

ensure_packages "${GCC_PACKAGES[@]}"
cmake --preset gcc
cmake --build --preset gcc -j "${JOBS:-$(jobs_count)}" \
    --target audioremote-service audioremote-client binder-tool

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
# --timeout bounds each of the client's waits, finding the service included.
"$tools/audioremote-client" --instance "$instance" --count 3 --timeout 20
client_status=$?
set -e

echo
echo "== binder-tool list"
"$tools/binder-tool" list || true
echo "== binder-tool ping $instance"
"$tools/binder-tool" ping -t 5 "$instance" || true
echo "== binder-tool dump $instance --sessions"
"$tools/binder-tool" dump -t 5 "$instance" --sessions || true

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
