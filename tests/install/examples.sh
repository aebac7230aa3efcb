#!/usr/bin/env bash
# Builds examples/ against an installed tree the way its README says, runs
# its unit tests, then its service and client end to end in a socket
# directory of their own: the client's messages echoed, the stream both ways.
#
#   bash examples.sh MODE PREFIX EXAMPLES_DIR WORK_DIR [CXX]
#
#   MODE  command_line   c++ with -I<p>/include -L<p>/lib and the -l flags
#         pkg_config     the flags pkg-config gives for the .pc files in <p>/lib/pkgconfig
#         cmake_package  examples/CMakeLists.txt with CMAKE_PREFIX_PATH=<p>
set -euo pipefail
exec </dev/null

mode=$1 prefix=$2 examples=$3 work=$4 cxx=${5:-c++}

rm -rf "$work"
mkdir -p "$work/bin"
say() { echo "examples ($mode): $*"; }

libs=(-lvendor.tavix.hardware.audioremote-V1-ndk -landroid.hardware.common-V2-ndk -lbinder_ndk)
gtest=(-lbinder_host_testing -lgtest_main -lgtest -pthread)  # what the unit test adds

build_by_hand() {  # FLAGS... : builds the three programs with those flags
    local -a flags=("$@")
    say "$cxx -std=c++17 ... ${flags[*]}"
    "$cxx" -std=c++17 "$examples/service.cpp" "$examples/stream_service.cpp" \
        -o "$work/bin/example-service" "${flags[@]}"
    "$cxx" -std=c++17 "$examples/client.cpp" "$examples/message_client.cpp" \
        -o "$work/bin/example-client" "${flags[@]}"
    "$cxx" -std=c++17 "$examples/message_client_test.cpp" "$examples/message_client.cpp" \
        -o "$work/bin/message_client_test" "${flags[@]}" "${gtest[@]}"
    "$cxx" -std=c++17 "$examples/stream_service_test.cpp" "$examples/stream_service.cpp" \
        "$examples/message_client.cpp" -o "$work/bin/stream_service_test" "${flags[@]}" \
        "${gtest[@]}"
}

case $mode in
    command_line)
        build_by_hand "-I$prefix/include" "-L$prefix/lib" "${libs[@]}"
        export LD_LIBRARY_PATH=$prefix/lib
        ;;
    pkg_config)
        # The installed .pc files come first; GoogleTest's are the machine's.
        export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
        ours=$(pkg-config --cflags --libs vendor.tavix.hardware.audioremote-V1-ndk)
        read -r -a gtest <<<"$(pkg-config --cflags --libs binder_host_testing gtest_main)"
        say "pkg-config gives: $ours"
        for lib in "${libs[@]}"; do
            [[ " $ours " == *" $lib "* ]] || { say "pkg-config flags lack $lib"; exit 1; }
        done
        # shellcheck disable=SC2086  # word splitting of the flags is wanted
        build_by_hand $ours
        export LD_LIBRARY_PATH=$prefix/lib
        ;;
    cmake_package)
        say "cmake -S $examples -DCMAKE_PREFIX_PATH=$prefix"
        cmake -S "$examples" -B "$work/build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
            -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" ||
            { cat "$work/configure.log"; exit 1; }
        found=$(sed -n 's/^AudioRemote_DIR:PATH=//p' "$work/build/CMakeCache.txt")
        [ "$found" = "$prefix/lib/cmake/AudioRemote" ] ||
            { say "find_package found AudioRemote in $found, not in $prefix"; exit 1; }
        cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
        for program in example-service example-client message_client_test stream_service_test; do
            ln -s "$work/build/$program" "$work/bin/$program"
        done
        # The build tree's runpath points at the installed libraries.
        ;;
    *)
        echo "examples.sh: unknown mode \"$mode\"" >&2
        exit 2
        ;;
esac

say "unit tests"
"$work/bin/message_client_test" --gtest_brief=1
"$work/bin/stream_service_test" --gtest_brief=1

say "service and client"
# A short path: a socket path holds at most 107 bytes.
sockets=$(mktemp -d "${TMPDIR:-/tmp}/examples.XXXXXX")
export BINDER_SOCKET_DIR=$sockets/s
"$work/bin/example-service" >"$work/service.log" 2>&1 &
service=$!
trap 'kill "$service" 2>/dev/null || true; rm -rf "$sockets"' EXIT
set +e
timeout 30 "$work/bin/example-client" >"$work/client.log" 2>&1
status=$?
set -e
kill "$service" 2>/dev/null || true
wait "$service" 2>/dev/null || true
cat "$work/client.log"
if [ "$status" -ne 0 ]; then
    say "example-client failed ($status); the service said:"
    cat "$work/service.log"
    exit 1
fi
for line in 'callback heard 1: heard goodbye' 'callback heard 101: stream finished' \
            'stream played 2: frame 2 of session' 'stream captured 2: 25 bytes'; do
    grep -q "$line" "$work/client.log" || { say "the client did not print \"$line\""; exit 1; }
done
grep -q 'the client filled 25 bytes: "capture 2 from the client"' "$work/service.log" ||
    { cat "$work/service.log"; say "the service did not read back what the client filled"; exit 1; }
say "ok"
