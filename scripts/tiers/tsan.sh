#!/usr/bin/env bash
# The thread-sanitizer tier: the store and the tests that run it from several
# threads (the lock, thread, sharing and stress tests) built with
# ThreadSanitizer in $VD_BUILD_DIR/tsan/ and run there, VD_JOBS at a time. A
# race report makes the reporting process exit 66, which fails its case.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

vd_install_packages
vd_check_world

start=$SECONDS
dir=$(realpath -m "${VD_BUILD_DIR:-build}")/tsan
tests=(lock_test thread_test sharing_test stress_test)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_WERROR="$VD_WERROR" -DVD_TSAN=ON \
    -DVD_BUILD_BENCHMARKS=OFF -DVD_BUILD_TOOL=OFF >/dev/null
cmake --build "$dir" -j "$VD_JOBS" --target "${tests[@]}" vdworld vdflashd vdprocd vdflashctl >/dev/null
built=$SECONDS

pattern="^($(IFS='|'; echo "${tests[*]}"))\\."
# without address-space randomisation: the sanitizer's fixed shadow layout
# does not fit every kernel's randomised mappings
status=0
TSAN_OPTIONS="exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    setarch "$(uname -m)" -R ctest --test-dir "$dir" -R "$pattern" --output-on-failure -j "$VD_JOBS" || status=1
echo "tsan tier: $((built - start)) s to build, $((SECONDS - built)) s of tests ($VD_JOBS at a time)"
exit $status
