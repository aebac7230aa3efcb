#!/usr/bin/env bash
# Makes the Debian packages of a build (cpack -G DEB): the runtime package,
# the -dev package and the -dbgsym package of the runtime's debug symbols.
# Checks what each holds and declares (versioned sonames, the unversioned
# links only in -dev, stripped binaries whose symbols are in -dbgsym),
# checks them with lintian when it is installed (no errors), unpacks the
# runtime and -dev packages into a scratch root and builds and runs
# examples/ against that root.
#
#   bash debian_package.sh BUILD_DIR EXAMPLES_DIR WORK_DIR VERSION [CXX]
set -euo pipefail
exec </dev/null

build=$1 examples=$2 work=$3 version=$4 cxx=${5:-c++}
say() { echo "debian package: $*"; }
fail() { say "$*"; exit 1; }

runtime_name=vendor.tavix.hardware.audioremote
dev_name=$runtime_name-dev
libraries=(libbinder_ndk libandroid.hardware.common-V2-ndk libvendor.tavix.hardware.audioremote-V1-ndk
           libbinder_host_testing)
major=${version%%.*}

command -v dpkg-shlibdeps >/dev/null || fail "dpkg-shlibdeps is missing (Debian package dpkg-dev)"
rm -rf "$work"
mkdir -p "$work"
cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
arch=$(dpkg --print-architecture)
runtime=$work/out/${runtime_name}_${version}_$arch.deb
dev=$work/out/${dev_name}_${version}_$arch.deb
dbgsym=$work/out/${runtime_name}-dbgsym_${version}_$arch.ddeb
for deb in "$runtime" "$dev" "$dbgsym"; do
    [ -f "$deb" ] || { ls -l "$work/out"; cat "$work/cpack.log"; fail "no $(basename "$deb")"; }
done
shopt -s nullglob
made=("$work"/out/*.deb "$work"/out/*.ddeb)
[ ${#made[@]} -eq 3 ] || fail "expected 3 packages, cpack made: ${made[*]##*/}"

for deb in "$runtime" "$dev" "$dbgsym"; do
    say "$(basename "$deb")"
    dpkg-deb --info "$deb"
    [ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): version is not $version"
    dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/$(basename "$deb").files"
done
runtime_files=$work/$(basename "$runtime").files
dev_files=$work/$(basename "$dev").files
has() { grep -qx "$2" "$1"; }

depends=$(dpkg-deb --field "$runtime" Depends)
for needed in libc6 libstdc++6; do
    [[ $depends == *"$needed "* ]] || fail "the runtime package's Depends lacks $needed: $depends"
done
[ "$(dpkg-deb --field "$dev" Depends)" = "$runtime_name (= $version)" ] ||
    fail "the -dev package does not depend on $runtime_name (= $version)"

# The runtime package: versioned libraries with their soname links, the
# tools, a shlibs file; no development link, no header.
for lib in "${libraries[@]}"; do
    has "$runtime_files" "/usr/lib/$lib.so.$version" || fail "the runtime package lacks $lib.so.$version"
    has "$runtime_files" "/usr/lib/$lib.so.$major" || fail "the runtime package lacks $lib.so.$major"
    ! has "$runtime_files" "/usr/lib/$lib.so" || fail "the runtime package holds $lib.so"
    has "$dev_files" "/usr/lib/$lib.so" || fail "the -dev package lacks $lib.so"
done
for tool in binder-tool audioremote-service audioremote-client; do
    has "$runtime_files" "/usr/bin/$tool" || fail "the runtime package lacks /usr/bin/$tool"
done
! grep -q '^/usr/include/' "$runtime_files" || fail "the runtime package holds headers"
dpkg-deb --ctrl-tarfile "$runtime" | tar -tf - | grep -qx './shlibs' ||
    fail "the runtime package has no shlibs file"

# The -dev package: headers, the CMake package, pkg-config files; no library
# of its own.
for file in /usr/include/android/binder_ibinder.h /usr/include/binder_host/testing.h \
            /usr/include/binder_host/version.h \
            /usr/include/aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h \
            /usr/lib/cmake/AudioRemote/AudioRemoteConfig.cmake \
            /usr/lib/cmake/AudioRemote/AudioRemoteConfigVersion.cmake \
            /usr/lib/pkgconfig/vendor.tavix.hardware.audioremote-V1-ndk.pc \
            /usr/lib/pkgconfig/binder_host_testing.pc; do
    has "$dev_files" "$file" || fail "the -dev package lacks $file"
done
! grep -q '\.so\.' "$dev_files" || fail "the -dev package holds a versioned library"

root=$work/root
dpkg-deb -x "$runtime" "$root"
dpkg-deb -x "$dev" "$root"
dpkg-deb -x "$dbgsym" "$work/dbgsym"
# Each library is stripped, is known by its versioned soname, carries no
# search path of its own, and has its symbols in -dbgsym under its build id.
for lib in "${libraries[@]}"; do
    file=$root/usr/lib/$lib.so.$version
    soname=$(readelf -d "$file" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "$lib.so.$major" ] || fail "$lib's soname is \"$soname\""
    ! readelf -d "$file" | grep -qE '\((RPATH|RUNPATH)\)' || fail "$lib carries a search path"
    ! readelf -S "$file" | grep -q '\.debug_info' || fail "$lib is not stripped"
    build_id=$(readelf -n "$file" | sed -n 's/.*Build ID: *//p')
    debug=$work/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
    if [ ! -f "$debug" ] || ! readelf -S "$debug" | grep -q '\.debug_info'; then
        fail "-dbgsym has no debug symbols of $lib (build id $build_id)"
    fi
done

if command -v lintian >/dev/null; then
    # lintian warns about what the packages do on purpose (docs/architecture.md,
    # "Packaging"); errors fail the test.
    set +e
    lintian --tag-display-limit 0 "$runtime" "$dev" >"$work/lintian.log" 2>&1
    set -e
    cat "$work/lintian.log"
    ! grep -q '^E:' "$work/lintian.log" || fail "lintian reports errors"
else
    say "lintian is not installed: the packages are not checked with it"
fi

# Installed, the libraries are in /usr/lib, on the system's search path, and
# carry none of their own; unpacked elsewhere, the search path names the
# unpacked /usr/lib instead.
export LD_LIBRARY_PATH=$root/usr/lib
shown=$("$root/usr/bin/binder-tool" --version)
[ "$shown" = "binder-tool $version" ] || fail "binder-tool --version says \"$shown\""
bash "$(dirname "${BASH_SOURCE[0]}")/examples.sh" cmake_package "$root/usr" "$examples" \
    "$work/examples" "$cxx"
say "ok"
