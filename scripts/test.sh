#!/usr/bin/env bash
# The one test command. Installs what is missing on a Debian machine, then
# for each configuration (CMakePresets.json) configures, builds and runs the
# whole suite under CTest (first the tests, then, timed apart, the checks of
# what users get: the installed tree, examples/ built against it in three
# ways and, in the gcc configuration, the Debian package; CTest label
# "install"), and then fuzzes every fuzz target for a bounded time (step
# `fuzz`: scripts/fuzz.sh). Says at the start roughly how long it will take
# and prints each stage's time as it ends. Stops at the first failure;
# prints a summary with the times either way.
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

# A rough estimate, in minutes, from figures measured on a 15-core machine:
# each configuration takes about 40 s that do not shrink with more jobs
# (configuring, the tests' own waits and the 20 s soak, the install checks)
# plus about 4 minutes of compiling that JOBS jobs share; fuzzing takes
# FUZZ_SECONDS for each of its targets plus its build.
FUZZ_TARGETS=$(ls tests/fuzz/*_fuzz.cpp | wc -l)
estimate_minutes() {
    local preset seconds=0 jobs=$JOBS fuzz_seconds=${FUZZ_SECONDS:-60}
    [ "$jobs" -ge 1 ] || jobs=1
    for preset in "${PRESETS[@]}"; do
        case $preset in
            gcc | clang-asan | clang-tsan | aarch64) seconds=$(( seconds + 40 + 240 / jobs )) ;;
            fuzz)
                if [ "${SKIP_FUZZ:-0}" != 1 ]; then
                    seconds=$(( seconds + FUZZ_TARGETS * fuzz_seconds + 10 + 200 / jobs ))
                fi
                ;;
        esac
    done
    echo $(( (seconds + 30) / 60 ))
}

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
    local all=$(( $(date +%s) - start_all ))
    echo "total time: ${all}s ($(( (all + 30) / 60 )) min; estimated $(estimate_minutes) min)"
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

echo "== scripts/test.sh: ${PRESETS[*]} with JOBS=$JOBS takes roughly $(estimate_minutes) minutes."
echo "   (All of it: about $((4 + FUZZ_TARGETS)) minutes on a 15-core machine with JOBS=15: 4 building and"
echo "   testing the four configurations, whose compiling grows as JOBS shrinks (about 3 minutes"
echo "   more at JOBS=5, 8 more at JOBS=2), and $FUZZ_TARGETS fuzzing, FUZZ_SECONDS=${FUZZ_SECONDS:-60} s for"
echo "   each of $FUZZ_TARGETS targets whatever the machine.)"

# Runs ctest for one preset with the given label selection and adds its
# counts to the totals; returns ctest's status.
run_ctest() {
    local preset=$1 prefix=()
    shift
    case $preset in clang-*) prefix=("${sanitizer_prefix[@]}") ;; esac
    local log rc counts failed total
    log=$(mktemp)
    set +e
    "${prefix[@]}" ctest --preset "$preset" -j "$JOBS" --timeout "$TEST_TIMEOUT" \
        --output-on-failure "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    set -e
    # "100% tests passed, 0 tests failed out of 51"
    counts=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -1 || true)
    rm -f "$log"
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$counts")
    total=$(sed -E 's/.* tests? failed out of ([0-9]+).*/\1/' <<<"$counts")
    failed=${failed:-0}
    total=${total:-0}
    preset_passed=$(( preset_passed + total - failed ))
    preset_total=$(( preset_total + total ))
    total_passed=$(( total_passed + total - failed ))
    total_failed=$(( total_failed + failed ))
    return "$rc"
}

# Prints the time of a stage that just ended and returns it in $took.
stage_done() {
    took=$(( $(date +%s) - $1 ))
    echo "== $current: $step took ${took}s"
}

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
        stage_done "$t0"
        summary+=("$(printf '%-11s %-6s fuzzing %4ss  (%ss per target)' fuzz passed \
            "$took" "${FUZZ_SECONDS:-60}")")
        continue
    fi
    step="configure"
    cmake --preset "$preset"
    stage_done "$t0"; t_configure=$took
    t1=$(date +%s)
    step="build"
    cmake --build --preset "$preset" -j "$JOBS"
    stage_done "$t1"; t_build=$took
    preset_passed=0
    preset_total=0
    t2=$(date +%s)
    step="test"
    rc=0
    run_ctest "$preset" -LE install || rc=$?
    stage_done "$t2"; t_test=$took
    t_install="-"
    if [ "$rc" -eq 0 ]; then
        t3=$(date +%s)
        step="install checks"
        run_ctest "$preset" -L install || rc=$?
        stage_done "$t3"; t_install=$took
    fi
    result=passed
    if [ "$rc" -ne 0 ]; then
        result=FAILED
    fi
    summary+=("$(printf '%-11s %-6s configure %4ss  build %4ss  test %4ss  install checks %3ss  (%s of %s tests passed)' \
        "$preset" "$result" "$t_configure" "$t_build" "$t_test" "$t_install" "$preset_passed" \
        "$preset_total")")
    if [ "$rc" -ne 0 ]; then
        current=""
        exit "$rc"
    fi
done
current=""
