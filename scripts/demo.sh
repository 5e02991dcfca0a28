#!/usr/bin/env bash
# The emulated device at work, on a fresh Debian 12 machine too: installs
# what is missing (as root), builds, then runs a small session inside a
# throwaway world with two NAND partitions. VD_BUILD_DIR=DIR builds in DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

vd_install_packages
vd_check_world
dir=${VD_BUILD_DIR:-build}
vd_build "$dir" >/dev/null

bin=$(cd "$dir" && pwd)/bin
exec "$bin/vdworld" --nand vendordata --nand vd_restore --bad-block vendordata:0 -- bash -c '
    ctl='"$bin"'/vdflashctl
    set -e
    echo "--- /proc/mtd";             cat /proc/mtd
    echo "--- devices";               $ctl list
    echo "--- bad blocks of mtd0";    $ctl badlist mtd0
    echo "--- program one page of mtd1, read it back"
    head -c 2048 /dev/zero | tr "\0" "V" | dd of=/dev/mtd1 bs=2048 count=1 status=none
    head -c 8 /dev/mtd1 | od -An -c
    echo "--- programming clears bits only: 0x56 then 0x0f gives 0x06"
    head -c 2048 /dev/zero | tr "\0" "\017" | dd of=/dev/mtd1 bs=2048 count=1 status=none
    head -c 4 /dev/mtd1 | od -An -tx1
    echo "--- a write of part of a page is refused"
    head -c 100 /dev/zero | dd of=/dev/mtd1 bs=100 count=1 status=none || true
    echo "--- cut the power at the next write: the writer is killed"
    $ctl cut 1
    (head -c 2048 /dev/zero | dd of=/dev/mtd1 bs=2048 seek=1 count=1 status=none) || echo "writer ended with status $?"
    $ctl status
    $ctl power on
    echo "--- the interrupted page now reads back as an ECC error"
    $ctl ecc mtd1
    dd if=/dev/mtd1 bs=2048 skip=1 count=1 status=none of=/dev/null || true
    echo "--- what reached the flash"
    $ctl ops
'
