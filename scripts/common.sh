# shellcheck shell=bash
# Shared by the scripts in this folder; sourced, not run.

# ensure_packages PKG...: installs the Debian packages that are missing.
# Nothing touches apt when all are present, so a warm run costs nothing.
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "== installing missing packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo=(sudo)
        else
            echo "error: not root and no sudo; install these packages: ${missing[*]}" >&2
            return 1
        fi
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -q </dev/null
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
}

# Packages of the gcc configuration: libraries, tests, benchmarks, tools.
GCC_PACKAGES=(cmake ninja-build g++ libgtest-dev googletest libbenchmark-dev pkg-config)
# The Debian package of the build (cpack -G DEB) finds its dependencies with
# dpkg-shlibdeps; its test unpacks it with dpkg-deb.
PACKAGE_PACKAGES=(dpkg-dev)
# Everything scripts/test.sh builds: Clang with its sanitizer runtimes and
# the aarch64 cross compiler with qemu-user to run its tests.
# shellcheck disable=SC2034  # used by the scripts that source this file
ALL_PACKAGES=("${GCC_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" clang libclang-rt-14-dev
              g++-aarch64-linux-gnu qemu-user)

jobs_count() {
    nproc 2>/dev/null || echo 2
}
