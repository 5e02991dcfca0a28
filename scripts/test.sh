#!/usr/bin/env bash
# The whole test suite, on a fresh Debian 12 machine too: installs what is
# missing (as root), then builds and runs every test twice, in a normal build
# (build/) and in an AddressSanitizer + UndefinedBehaviorSanitizer build
# (build-asan/). Exits non-zero on any failure. VD_BUILD_DIR=DIR builds in DIR
# and DIR-asan instead.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

vd_install_packages
vd_check_world

status=0
run_suite() {
    local dir=$1
    shift
    echo "=== $dir: build"
    vd_build "$dir" "$@"
    echo "=== $dir: test"
    ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" || status=1
}

dir=${VD_BUILD_DIR:-build}
run_suite "$dir" -DVD_SANITIZE=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite "$dir-asan" -DVD_SANITIZE=ON

# Worlds end with their command: none may leave a mount or a daemon behind.
if grep -q vdflash /proc/mounts; then
    echo "a world left a flash mount on this machine" >&2
    status=1
fi
if pgrep -x vdflashd >/dev/null; then
    echo "a world left a flash daemon running on this machine" >&2
    status=1
fi

if [ $status -eq 0 ]; then
    echo "=== all tests passed (normal and sanitizer builds)"
fi
exit $status
