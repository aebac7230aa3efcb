#!/usr/bin/env bash
# Makes the Debian package of a build (cpack -G DEB), checks what it holds
# and declares, unpacks it into a scratch root and builds and runs examples/
# against that root.
#
#   bash debian_package.sh BUILD_DIR EXAMPLES_DIR WORK_DIR VERSION [CXX]
set -euo pipefail
exec </dev/null

build=$1 examples=$2 work=$3 version=$4 cxx=${5:-c++}
say() { echo "debian package: $*"; }

command -v dpkg-shlibdeps >/dev/null ||
    { say "dpkg-shlibdeps is missing (Debian package dpkg-dev)"; exit 1; }
rm -rf "$work"
mkdir -p "$work"
cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
shopt -s nullglob
debs=("$work"/out/*.deb)
if [ ${#debs[@]} -ne 1 ]; then
    say "expected one package in $work/out, found ${#debs[@]}"
    cat "$work/cpack.log"
    exit 1
fi
deb=${debs[0]}
say "$(basename "$deb")"
dpkg-deb --info "$deb"

[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] ||
    { say "version is not $version"; exit 1; }
depends=$(dpkg-deb --field "$deb" Depends)
for needed in libc6 libstdc++6; do
    [[ $depends == *"$needed "* ]] || { say "Depends lacks $needed: $depends"; exit 1; }
done

dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
say "files:"
cat "$work/files"
for file in /usr/lib/libbinder_ndk.so /usr/lib/libandroid.hardware.common-V2-ndk.so \
            /usr/lib/libvendor.tavix.hardware.audioremote-V1-ndk.so \
            /usr/lib/libbinder_host_testing.so /usr/lib/pkgconfig/binder_host_testing.pc \
            /usr/include/android/binder_ibinder.h /usr/include/binder_host/testing.h \
            /usr/include/binder_host/version.h \
            /usr/include/aidl/vendor/tavix/hardware/audioremote/IAudioRemoteConnect.h \
            /usr/lib/cmake/AudioRemote/AudioRemoteConfig.cmake \
            /usr/lib/cmake/AudioRemote/AudioRemoteConfigVersion.cmake \
            /usr/lib/pkgconfig/vendor.tavix.hardware.audioremote-V1-ndk.pc \
            /usr/bin/binder-tool /usr/bin/audioremote-service /usr/bin/audioremote-client; do
    grep -qx "$file" "$work/files" || { say "the package lacks $file"; exit 1; }
done

root=$work/root
dpkg-deb -x "$deb" "$root"
# The tools find the package's libraries next to them, wherever it is unpacked.
shown=$("$root/usr/bin/binder-tool" --version)
[ "$shown" = "binder-tool $version" ] || { say "binder-tool --version says \"$shown\""; exit 1; }
bash "$(dirname "${BASH_SOURCE[0]}")/examples.sh" cmake_package "$root/usr" "$examples" \
    "$work/examples" "$cxx"
say "ok"
