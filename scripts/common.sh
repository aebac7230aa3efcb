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
    # apt-get waits for the locks itself too (DPkg::Lock::Timeout), for the
    # moment between our check and its start.
    local apt=("${sudo[@]}" apt-get -q -o "DPkg::Lock::Timeout=${PACKAGE_LOCK_WAIT:-300}")
    wait_for_package_lock || return 1
    "${apt[@]}" update </dev/null
    wait_for_package_lock || return 1
    "${apt[@]}" install -y --no-install-recommends "${missing[@]}" </dev/null
}

# The locks of dpkg and apt; another apt-get, dpkg or unattended upgrade
# holds one of them while it runs.
PACKAGE_LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
               /var/cache/apt/archives/lock)

# package_lock_holder: prints the first lock of PACKAGE_LOCKS that a process
# holds (a POSIX or flock lock, as /proc/locks lists them, which needs no
# root) and succeeds; fails when none is held.
package_lock_holder() {
    local file dev inode id
    for file in "${PACKAGE_LOCKS[@]}"; do
        [ -e "$file" ] || continue
        read -r dev inode < <(stat -L -c '%d %i' "$file") || continue
        # /proc/locks names a file as MAJOR:MINOR:INODE, the numbers in hex
        # but the inode.
        id=$(printf '%02x:%02x:%s' $(( (dev >> 8) & 0xfff )) \
            $(( (dev & 0xff) | ((dev >> 12) & 0xfff00) )) "$inode")
        if awk -v id="$id" '{ for (i = 1; i <= NF; i++) if ($i == id) found = 1 }
                            END { exit !found }' /proc/locks 2>/dev/null; then
            echo "$file"
            return 0
        fi
    done
    return 1
}

# wait_for_package_lock: returns once no package lock is held, polling every
# 2 s for at most PACKAGE_LOCK_WAIT seconds (default 300); then fails with a
# message that names the lock and who holds it.
wait_for_package_lock() {
    local limit=${PACKAGE_LOCK_WAIT:-300} start lock said=0
    start=$(date +%s)
    while lock=$(package_lock_holder); do
        if [ $(( $(date +%s) - start )) -ge "$limit" ]; then
            echo "error: the package manager's lock $lock is still held after ${limit}s" \
                 "(by: $(fuser "$lock" 2>/dev/null | xargs || echo "another process"));" \
                 "let that apt-get or dpkg finish, or set PACKAGE_LOCK_WAIT longer," \
                 "and run this again" >&2
            return 1
        fi
        if [ "$said" -eq 0 ]; then
            echo "== waiting up to ${limit}s for the package manager's lock $lock" \
                 "(another apt-get or dpkg is running)"
            said=1
        fi
        sleep 2
    done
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

# fuzz_targets: the fuzz targets of tests/fuzz, one per <target>_fuzz.cpp,
# one name a line.
fuzz_targets() {
    local file
    for file in tests/fuzz/*_fuzz.cpp; do
        file=${file##*/}
        echo "${file%_fuzz.cpp}"
    done
}

jobs_count() {
    nproc 2>/dev/null || echo 2
}
