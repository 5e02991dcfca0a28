#!/usr/bin/env bash
# The release tier: the project as it ships (the library, the tool, the
# world's programs, the example) built as a distribution builds it by default
# (CMAKE_BUILD_TYPE=Release, -O3) with warnings as errors, so that the
# optimiser's warnings are seen here and not first in someone's package
# build; then the tests that run in-process (label "unit") on that build.
# The programs that run in a world and the benchmarks, which this tier does
# not run, are left out (the normal and sanitizer builds compile them with
# warnings as errors). Builds in $VD_BUILD_DIR/release/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

vd_install_packages

start=$SECONDS
dir=$(realpath -m "${VD_BUILD_DIR:-build}")/release
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVD_WERROR=ON -DVD_WORLD_TESTS=OFF -DVD_BUILD_BENCHMARKS=OFF >/dev/null
# the compiler's messages, when there are any, are what this tier is for
if ! cmake --build "$dir" -j "$VD_JOBS" >"$dir/build.log" 2>&1; then
    grep -v '^\[' "$dir/build.log" >&2
    exit 1
fi
built=$SECONDS
ctest --test-dir "$dir" -L unit --output-on-failure -j "$VD_JOBS"
echo "release tier: $((built - start)) s to build"
