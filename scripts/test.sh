#!/usr/bin/env bash
# The one test command. Installs what is missing on a Debian machine, then
# for each configuration (CMakePresets.json) configures, builds and runs the
# whole suite under CTest (first the tests, then, timed apart, the checks of
# what users get: the installed tree, examples/ built against it in three
# ways and, in the gcc configuration, the Debian packages and the systemd
# unit; CTest label "install"), and then fuzzes every fuzz target for a
# bounded time (stage `fuzzing`: scripts/fuzz.sh). Says at the start roughly
# how long it will take and prints each stage's time as it ends. Stops at
# the first failure; prints a summary with the times either way.
#
# Usage: bash scripts/test.sh [--help] [PRESET...]
#
#   bash scripts/test.sh                 all of gcc clang-asan clang-tsan aarch64 fuzz
#   bash scripts/test.sh gcc aarch64     only those
#
# Environment:
#   JOBS               build jobs, test jobs and fuzz targets at once (default nproc)
#   TEST_TIMEOUT       seconds per test (default 300)
#   SKIP_FUZZ=1        leave out the fuzz stage
#   FUZZ_SECONDS       seconds per fuzz target (default 60)
#   PACKAGE_LOCK_WAIT  seconds to wait for another apt-get or dpkg to let go
#                      of the package manager's lock (default 300)
#
# Each stage's output also goes to build/test-logs/<preset>.<stage>.log; a
# failed stage is named in the summary with its log. The summary's last line
# is "N passed, N failed, N skipped" over every ctest run (a test that
# reports a skip is counted apart). Runs unattended: nothing reads standard
# input. Exit status: 0 when everything passed, 2 for a bad argument, else
# the failed stage's.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/common.sh
exec </dev/null

ALL_PRESETS=(gcc clang-asan clang-tsan aarch64 fuzz)

usage() {
    sed -n '/^# Usage:/,/^# the failed stage/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
}

PRESETS=()
for arg in "$@"; do
    case $arg in
        -h | --help) usage; exit 0 ;;
        gcc | clang-asan | clang-tsan | aarch64 | fuzz) PRESETS+=("$arg") ;;
        *)
            echo "scripts/test.sh: unknown argument \"$arg\" (presets: ${ALL_PRESETS[*]};" \
                 "--help for the usage)" >&2
            exit 2
            ;;
    esac
done
if [ ${#PRESETS[@]} -eq 0 ]; then
    PRESETS=("${ALL_PRESETS[@]}")
fi
JOBS=${JOBS:-$(jobs_count)}
[ "$JOBS" -ge 1 ] 2>/dev/null || JOBS=1
TEST_TIMEOUT=${TEST_TIMEOUT:-300}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
LOG_DIR=build/test-logs
# Each finished stage's time, "<preset> <jobs> <fuzz seconds> <seconds>" a
# line, from which the next run estimates.
TIMES_FILE=build/test-times
mkdir -p "$LOG_DIR"

# Seconds one preset takes. A preset run before with the same JOBS (and, for
# fuzz, FUZZ_SECONDS) takes what it took then. Otherwise a model fitted to
# runs on a 15-core machine at JOBS=3, 4 and 15: a configuration takes about
# 30 s that do not shrink with more jobs (configuring, the tests' own waits,
# the install checks) plus about 480 s of compiling that JOBS jobs share;
# fuzzing builds in 10 s + 60 s / JOBS, then runs the targets JOBS at a time,
# FUZZ_SECONDS each, plus a few seconds of start and summary each round.
preset_seconds() {
    local preset=$1 recorded targets rounds
    recorded=$(awk -v p="$preset" -v j="$JOBS" -v f="$FUZZ_SECONDS" \
        '$1 == p && $2 == j && (p != "fuzz" || $3 == f) { s = $4 } END { print s }' \
        "$TIMES_FILE" 2>/dev/null || true)
    if [ -n "$recorded" ]; then
        echo "$recorded"
        return
    fi
    case $preset in
        fuzz)
            targets=$(fuzz_targets | wc -l)
            rounds=$(( (targets + JOBS - 1) / JOBS ))
            echo $(( 10 + 60 / JOBS + rounds * (FUZZ_SECONDS + 5) ))
            ;;
        *) echo $(( 30 + 480 / JOBS )) ;;
    esac
}

estimate_minutes() {
    local preset seconds=0
    for preset in "${PRESETS[@]}"; do
        if [ "$preset" = fuzz ] && [ "${SKIP_FUZZ:-0}" = 1 ]; then
            continue
        fi
        seconds=$(( seconds + $(preset_seconds "$preset") ))
    done
    echo $(( (seconds + 30) / 60 ))
}

# Made before this run records its own times.
estimated=$(estimate_minutes)
summary=()
total_passed=0
total_failed=0
total_skipped=0
current=""
step=""
step_log=""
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
        echo "$current: FAILED at $step (log: $step_log)"
    fi
    local all=$(( $(date +%s) - start_all ))
    echo "total time: ${all}s ($(( (all + 30) / 60 )) min; estimated ${estimated} min)"
    echo "${total_passed} passed, ${total_failed} failed, ${total_skipped} skipped"
}
trap 'print_summary $?' EXIT

# run_stage PRESET STAGE COMMAND...: runs COMMAND as the current stage, its
# output both shown and kept in the stage's log; returns its status.
run_stage() {
    current=$1 step=$2
    shift 2
    step_log="$LOG_DIR/$current.${step// /-}.log"
    local rc
    set +e
    "$@" 2>&1 | tee "$step_log"
    rc=${PIPESTATUS[0]}
    set -e
    return "$rc"
}

# Sanitizer runtimes of Clang 14 map shadow memory at fixed addresses that a
# kernel with more mmap randomisation than 28 bits can collide with; their
# tests then run with address-space randomisation off.
sanitizer_prefix=()
rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
if [ "$rnd_bits" -gt 28 ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    sanitizer_prefix=(setarch "$(uname -m)" -R)
fi

run_stage setup "installing packages" ensure_packages "${ALL_PACKAGES[@]}"
current=""

echo "== scripts/test.sh: ${PRESETS[*]} with JOBS=$JOBS takes roughly $estimated minutes."
echo "   (From this machine's last run with the same JOBS where there was one; else"
echo "   measured on a 15-core machine: about 1 minute per configuration at JOBS=15,"
echo "   2.5 at JOBS=4, and fuzzing its $(fuzz_targets | wc -l) targets $JOBS at a time," \
     "FUZZ_SECONDS=$FUZZ_SECONDS s each.)"

# Runs ctest for one preset with the given label selection as the current
# stage and adds its counts to the totals; returns ctest's status.
run_ctest() {
    local preset=$1 stage=$2 prefix=()
    shift 2
    case $preset in clang-*) prefix=("${sanitizer_prefix[@]}") ;; esac
    local rc counts failed total skipped
    rc=0
    run_stage "$preset" "$stage" "${prefix[@]}" ctest --preset "$preset" -j "$JOBS" \
        --timeout "$TEST_TIMEOUT" --output-on-failure "$@" || rc=$?
    # "100% tests passed, 0 tests failed out of 51"; a skipped test is in the
    # total and listed under "The following tests did not run:" as "(Skipped)".
    counts=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$step_log" | tail -1 || true)
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$counts")
    total=$(sed -E 's/.* tests? failed out of ([0-9]+).*/\1/' <<<"$counts")
    skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$step_log" || true)
    failed=${failed:-0}
    total=${total:-0}
    skipped=${skipped:-0}
    preset_passed=$(( preset_passed + total - failed - skipped ))
    preset_skipped=$(( preset_skipped + skipped ))
    preset_total=$(( preset_total + total ))
    total_passed=$(( total_passed + total - failed - skipped ))
    total_failed=$(( total_failed + failed ))
    total_skipped=$(( total_skipped + skipped ))
    return "$rc"
}

# Prints the time of a stage that just ended and returns it in $took.
stage_done() {
    took=$(( $(date +%s) - $1 ))
    echo "== $current: $step took ${took}s"
}

for preset in "${PRESETS[@]}"; do
    echo
    echo "================ $preset ================"
    t0=$(date +%s)
    if [ "$preset" = fuzz ]; then
        if [ "${SKIP_FUZZ:-0}" = 1 ]; then
            summary+=("fuzz        skipped (SKIP_FUZZ=1)")
            continue
        fi
        JOBS=$JOBS FUZZ_SECONDS=$FUZZ_SECONDS run_stage fuzz fuzzing bash scripts/fuzz.sh
        stage_done "$t0"
        echo "fuzz $JOBS $FUZZ_SECONDS $took" >>"$TIMES_FILE"
        summary+=("$(printf '%-11s %-6s fuzzing %4ss  (%ss per target, %s at once)' fuzz passed \
            "$took" "$FUZZ_SECONDS" "$JOBS")")
        current=""
        continue
    fi
    run_stage "$preset" configure cmake --preset "$preset"
    stage_done "$t0"; t_configure=$took
    t1=$(date +%s)
    run_stage "$preset" build cmake --build --preset "$preset" -j "$JOBS"
    stage_done "$t1"; t_build=$took
    preset_passed=0
    preset_skipped=0
    preset_total=0
    t2=$(date +%s)
    rc=0
    run_ctest "$preset" test -LE install || rc=$?
    stage_done "$t2"; t_test=$took
    t_install="-"
    if [ "$rc" -eq 0 ]; then
        t3=$(date +%s)
        run_ctest "$preset" "install checks" -L install || rc=$?
        stage_done "$t3"; t_install=$took
    fi
    result=passed
    if [ "$rc" -ne 0 ]; then
        result=FAILED
    fi
    summary+=("$(printf '%-11s %-6s configure %4ss  build %4ss  test %4ss  install checks %3ss  (%s of %s tests passed, %s skipped)' \
        "$preset" "$result" "$t_configure" "$t_build" "$t_test" "$t_install" "$preset_passed" \
        "$preset_total" "$preset_skipped")")
    if [ "$rc" -ne 0 ]; then
        exit "$rc"
    fi
    echo "$preset $JOBS - $(( $(date +%s) - t0 ))" >>"$TIMES_FILE"
    current=""
done
