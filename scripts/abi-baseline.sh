#!/usr/bin/env bash
# Records the exported interface of libvendordata.so.1 as the ABI baseline
# that the suite's abi_baseline check compares every build against. Run it
# only when the interface changes on purpose (and say so in CHANGELOG.md):
#
#   bash scripts/abi-baseline.sh [BUILD_DIR]    (default: $VD_BUILD_DIR or build/)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

vd_install_packages
dir=${1:-${VD_BUILD_DIR:-build}}
vd_build "$dir" -DVD_SANITIZE=OFF
vd_abi_dump "$dir/sdk/services/plfctrl/vendordata/libvendordata.so.1" >"$VD_ABI_BASELINE"
echo "recorded $VD_ABI_BASELINE"
