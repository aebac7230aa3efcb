#!/usr/bin/env bash
# Builds the `fuzz` preset (Clang, libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer, LeakSanitizer) and runs every fuzz target of
# tests/fuzz (each tests/fuzz/<target>_fuzz.cpp) for the same bounded time,
# up to JOBS of them at once, each on one core. Fails when any target finds
# a crash, sanitizer report, leak, failed check, leaked descriptor or
# timeout, and keeps the input that caused it. docs/reliability.md says what
# each target covers.
#
#   bash scripts/fuzz.sh                    every target
#   bash scripts/fuzz.sh parcel transport   only those
#
# Environment:
#   FUZZ_SECONDS    seconds per target (default 60)
#   FUZZ_TIMEOUT    seconds one input may take before it counts as a hang
#                   (default 10)
#   FUZZ_BUILD_DIR  build directory (default build/fuzz)
#   JOBS            build jobs, and targets fuzzed at once (default nproc)
#
# Each target starts from its seeds and regression inputs in
# tests/fuzz/corpus/<target>/ plus what earlier runs found, kept in
# <build dir>/corpus/<target>/. A failing input is written to
# <build dir>/artifacts/<target>/; it goes into tests/fuzz/corpus/<target>/
# as a regression-<what> file together with the fix. Runs unattended.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/common.sh
exec </dev/null

TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
    mapfile -t TARGETS < <(fuzz_targets)
fi
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
FUZZ_TIMEOUT=${FUZZ_TIMEOUT:-10}
BUILD_DIR=${FUZZ_BUILD_DIR:-build/fuzz}
JOBS=${JOBS:-$(jobs_count)}

# The largest input per target: an input of the targets whose peer talks
# over sockets holds several messages.
max_len() {
    case $1 in
        transport|served|lookup) echo 16384 ;;
        *) echo 4096 ;;
    esac
}

# As in scripts/test.sh: Clang 14's sanitizer runtimes need address-space
# randomisation off on kernels with more than 28 bits of it.
prefix=()
rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
if [ "$rnd_bits" -gt 28 ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    prefix=(setarch "$(uname -m)" -R)
fi

ensure_packages cmake ninja-build clang libclang-rt-14-dev

for target in "${TARGETS[@]}"; do
    if [ ! -f "tests/fuzz/${target}_fuzz.cpp" ]; then
        echo "error: no fuzz target '$target' (tests/fuzz/${target}_fuzz.cpp)" >&2
        exit 2
    fi
done

echo "== building the fuzz preset in $BUILD_DIR"
cmake --preset fuzz -B "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j "$JOBS"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1}

# Fuzzes one target into its log; the exit status is the fuzzer's.
fuzz_one() {
    local target=$1
    local binary="$BUILD_DIR/tests/fuzz/${target}_fuzz"
    local work="$BUILD_DIR/corpus/$target" artifacts="$BUILD_DIR/artifacts/$target"
    local log="$BUILD_DIR/logs/$target.log"
    mkdir -p "$work" "$artifacts" "$(dirname "$log")"
    "${prefix[@]}" "$binary" -max_total_time="$FUZZ_SECONDS" -timeout="$FUZZ_TIMEOUT" \
        -detect_leaks=1 -max_len="$(max_len "$target")" -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$work" "tests/fuzz/corpus/$target" >"$log" 2>&1
}

parallel=$JOBS
[ "$parallel" -ge 1 ] || parallel=1
echo
echo "== fuzzing ${#TARGETS[@]} targets for ${FUZZ_SECONDS}s each, up to $parallel at once" \
    "(logs: $BUILD_DIR/logs/<target>.log)"
# Every target gets the same FUZZ_SECONDS; at most $parallel run at a time.
declare -A pid_of=() status_of=()
running=0
for target in "${TARGETS[@]}"; do
    if [ "$running" -ge "$parallel" ]; then
        wait -n || true
        running=$(( running - 1 ))
    fi
    echo "== fuzzing $target"
    fuzz_one "$target" &
    pid_of[$target]=$!
    running=$(( running + 1 ))
done
for target in "${TARGETS[@]}"; do
    set +e
    wait "${pid_of[$target]}"
    status_of[$target]=$?
    set -e
done

summary=()
failed=()
for target in "${TARGETS[@]}"; do
    log="$BUILD_DIR/logs/$target.log"
    artifacts="$BUILD_DIR/artifacts/$target"
    rc=${status_of[$target]}
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -1 || true)
    result=passed
    if [ "$rc" -ne 0 ]; then
        result=FAILED
        failed+=("$target")
        echo
        echo "---- $target failed ($rc); last lines of $log"
        tail -n 60 "$log"
        echo "---- failing input(s) in $artifacts:"
        ls -1 "$artifacts"
    fi
    summary+=("$(printf '%-10s %-6s %6s executions (%s/s)  %s' "$target" "$result" \
        "${execs:-?}" "${rate:-?}" "${cov:-}")")
done
echo
echo "================ fuzzing summary (${FUZZ_SECONDS}s per target) ================"
for line in "${summary[@]}"; do
    echo "$line"
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing FAILED: ${failed[*]}"
    exit 1
fi
