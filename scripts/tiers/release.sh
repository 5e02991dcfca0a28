#!/usr/bin/env bash
# The release tier: the whole project built as a distribution builds it by
# default (CMAKE_BUILD_TYPE=Release, -O3) with warnings as errors, so that the
# optimiser's warnings are seen here and not first in someone's package
# build; then the tests that run in-process (label "unit") on that build.
# Builds in $VD_BUILD_DIR/release/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

vd_install_packages

start=$SECONDS
dir=$(realpath -m "${VD_BUILD_DIR:-build}")/release
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVD_WERROR=ON >/dev/null
# the compiler's messages, when there are any, are what this tier is for
if ! cmake --build "$dir" -j "$VD_JOBS" >"$dir/build.log" 2>&1; then
    grep -v '^\[' "$dir/build.log" >&2
    exit 1
fi
built=$SECONDS
ctest --test-dir "$dir" -L unit --output-on-failure -j "$VD_JOBS"
echo "release tier: $((built - start)) s to build"
