#!/usr/bin/env bash
# The one test command. Installs what is missing on a Debian machine, then
# for each configuration (CMakePresets.json) configures, builds and runs the
# whole suite under CTest, and then fuzzes every fuzz target for a bounded
# time (step `fuzz`: scripts/fuzz.sh). Stops at the first failure; prints a
# summary either way.
#
#   bash scripts/test.sh                 all of gcc clang-asan clang-tsan aarch64 fuzz
#   bash scripts/test.sh gcc aarch64     only those
#
# Environment: TEST_TIMEOUT (seconds per test, default 300), JOBS (default
# nproc), SKIP_FUZZ=1 (leave out the fuzz step), FUZZ_SECONDS (per fuzz
# target, default 60). Runs unattended: nothing reads standard input.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/common.sh
exec </dev/null

PRESETS=("$@")
if [ ${#PRESETS[@]} -eq 0 ]; then
    PRESETS=(gcc clang-asan clang-tsan aarch64 fuzz)
fi
JOBS=${JOBS:-$(jobs_count)}
TEST_TIMEOUT=${TEST_TIMEOUT:-300}

summary=()
total_passed=0
total_failed=0
current=""
step=""
start_all=$(date +%s)

print_summary() {
    local rc=$1
    echo
    echo "================ summary ================"
    local line
    for line in "${summary[@]}"; do
        echo "$line"
    done
    if [ "$rc" -ne 0 ] && [ -n "$current" ]; then
        echo "$current: FAILED at $step"
    fi
    echo "total time: $(( $(date +%s) - start_all ))s"
    echo "tests: ${total_passed} passed, ${total_failed} failed"
}
trap 'print_summary $?' EXIT

# Sanitizer runtimes of Clang 14 map shadow memory at fixed addresses that a
# kernel with more mmap randomisation than 28 bits can collide with; their
# tests then run with address-space randomisation off.
sanitizer_prefix=()
rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
if [ "$rnd_bits" -gt 28 ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    sanitizer_prefix=(setarch "$(uname -m)" -R)
fi

ensure_packages "${ALL_PACKAGES[@]}"

for preset in "${PRESETS[@]}"; do
    current=$preset
    echo
    echo "================ $preset ================"
    t0=$(date +%s)
    if [ "$preset" = fuzz ]; then
        if [ "${SKIP_FUZZ:-0}" = 1 ]; then
            summary+=("fuzz        skipped (SKIP_FUZZ=1)")
            continue
        fi
        step="fuzzing"
        JOBS=$JOBS bash scripts/fuzz.sh
        summary+=("$(printf '%-11s %-6s fuzzing %4ss  (%ss per target)' fuzz passed \
            $(( $(date +%s) - t0 )) "${FUZZ_SECONDS:-60}")")
        continue
    fi
    step="configure"
    cmake --preset "$preset"
    t1=$(date +%s)
    step="build"
    cmake --build --preset "$preset" -j "$JOBS"
    t2=$(date +%s)
    step="test"
    prefix=()
    case $preset in clang-*) prefix=("${sanitizer_prefix[@]}") ;; esac
    log=$(mktemp)
    set +e
    "${prefix[@]}" ctest --preset "$preset" -j "$JOBS" --timeout "$TEST_TIMEOUT" \
        --output-on-failure 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    set -e
    t3=$(date +%s)
    # "100% tests passed, 0 tests failed out of 51"
    counts=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -1 || true)
    rm -f "$log"
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$counts")
    total=$(sed -E 's/.* tests? failed out of ([0-9]+).*/\1/' <<<"$counts")
    failed=${failed:-0}
    total=${total:-0}
    total_passed=$(( total_passed + total - failed ))
    total_failed=$(( total_failed + failed ))
    result=passed
    if [ "$rc" -ne 0 ]; then
        result=FAILED
    fi
    summary+=("$(printf '%-11s %-6s configure %4ss  build %4ss  test %4ss  (%s of %s tests passed)' \
        "$preset" "$result" $((t1 - t0)) $((t2 - t1)) $((t3 - t2)) $((total - failed)) "$total")")
    if [ "$rc" -ne 0 ]; then
        current=""
        exit "$rc"
    fi
done
current=""
