#!/usr/bin/env bash
# The store on Debian's own kernel: each scenario boots a QEMU guest
# (scripts/qemu/vdguest) with the partitions on nandsim or an SD card, runs
# its guest part there (this file again, with --guest) and passes when that
# part does. A guest part judges from what it read before the operation and
# from what fresh processes and the devices show after it.
#
#   scenarios.sh NAME MAIN_BUILD TIER_BUILD
#
# The run's directory (console log, output) stays in TIER_BUILD/runs/NAME.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
guest=
if [[ ${1:-} == --guest ]]; then
    guest=1
    shift
fi
[[ $# -eq 3 ]] || { echo "usage: scenarios.sh NAME MAIN_BUILD TIER_BUILD" >&2; exit 2; }
name=$1 main=$2 tier=$3
example=$main/examples/vd_example
client=$tier/vd_kernel_client
factory=$tier/factory.bin
readonly kErase=131072 kPage=2048

fail() {
    echo "FAIL ($name): $*" >&2
    exit 1
}

# ------------------------------------------------------------------ host part

# The factory image: no settings, only the validity marker at bytes 124..127.
make_factory_image() {
    [[ -f $factory ]] && return
    local tmp
    tmp=$(mktemp "$factory.XXXXXX")
    { head -c 124 /dev/zero; printf 'VD \177'; head -c $((2048 - 128)) /dev/zero; } >"$tmp"
    mv "$tmp" "$factory"
}

boot() {
    make_factory_image
    boot_blank --image "$factory" "$@"
}

# A guest whose partitions hold no copy yet, as a board before provisioning.
# VD_FOREIGN_ARCH: a guest of that architecture, MAIN_BUILD its cross build
# and TIER_BUILD/programs its client programs (tests/kernel/foreign-guest.sh).
boot_blank() {
    if [[ -n ${VD_FOREIGN_ARCH:-} ]]; then
        "$here/../../scripts/qemu/vdforeign" run "$VD_FOREIGN_ARCH" --programs "$tier/programs" \
            --dir "$tier/runs/$name" "$@" -- "$here/foreign-guest.sh" "$name" "$here/../../tools/vendordata/vendordata.fields"
        return
    fi
    local status=0
    "$here/../../scripts/qemu/vdguest" run --dir "$tier/runs/$name" "$@" -- \
        bash "$here/scenarios.sh" --guest "$name" "$main" "$tier" || status=$?
    [[ $status -ne 125 ]] || echo "scenario $name: not judged, the guest failed (vdguest's lines above)" >&2
    return $status
}

host_scenario() {
    case $name in
    example_nand | lock_two_processes | killed_commit_nand) boot ;;
    example_nand_bad_first_block) boot --bad-block 0 ;;
    example_emmc | killed_commit_emmc) boot --emmc ;;
    example_emmc_named) boot --emmc-named ;;
    example_nor) boot --block2mtd ;;
    # the power-cut tier's NAND chip, its erase page by page from the last page
    example_vdnand) boot --vdnand 2048:2 ;;
    chunk_two_processes) boot --reserved-memory ;;
    tool_nand_bad_first_block) boot_blank --bad-block 0 ;;
    tool_emmc) boot_blank --emmc ;;
    tool_image_nand_bad_first_block) boot_blank --bad-block 0 ;;
    tool_image_emmc) boot_blank --emmc ;;
    discovery_and_geometry) boot --mtdparts '1M(spare),1M(vd_restore),2M(vendordata),-(rest)' --bad-block 8 ;;
    # the primary's only copy block, chip block 0, fails its first erase
    weak_block_commit) boot --weak-block 0:0 ;;
    # the first page of each copy fails its second program (the factory's was the first)
    weak_page_commit) boot --weak-page 0:1 --weak-page 512:1 ;;
    ecc_twice_programmed) boot ;;
    # every read of the primary's first page returns random bytes
    ecc_grave_page) boot --grave-page 0:0 ;;
    *) echo "no scenario $name" >&2; exit 2 ;;
    esac
}

# ------------------------------------------------------------------ guest helpers

# The 2048 bytes at OFFSET of DEVICE, as hex, straight from the driver.
device_copy() {
    od -An -v -tx1 -j "$2" -N 2048 "$1" | tr -d ' \n'
}

# HEX with TEXT and its 0 byte put at byte POS.
with_string() {
    local hex=$1 pos=$2 text
    text=$(printf '%s' "$3" | od -An -v -tx1 | tr -d ' \n')00
    echo "${hex:0:pos*2}$text${hex:pos*2+${#text}}"
}

# The image a fresh process starts on.
fresh_image() {
    "$client" dump 2>/dev/null || fail "a fresh process could not start the store"
}

expect_equal() {
    [[ $2 == "$3" ]] || fail "$1: got ${2:0:300}..., expected ${3:0:300}..."
}

# After an operation that was cut short: a fresh process finds the old image
# or the new one, never anything else, and the next one finds the same.
expect_old_or_new() {
    local what=$1 old=$2 new=$3 found again
    found=$(fresh_image)
    [[ $found == "$old" || $found == "$new" ]] || fail "$what: a fresh process found neither the old nor the new image: ${found:0:300}"
    again=$(fresh_image)
    expect_equal "$what: the next fresh process" "$again" "$found"
    [[ $found == "$new" ]] && echo new || echo old
}

# The kernel logged that nandsim injected the fault, so the scenario did test it.
expect_kernel_log() {
    dmesg | grep -q "$1" || fail "the kernel never logged \"$1\": the fault did not happen"
}

mtd_of() {
    local mtd
    mtd=$(grep "\"$1\"" /proc/mtd | cut -d: -f1)
    [[ -n $mtd ]] || fail "no partition \"$1\" in /proc/mtd"
    echo "/dev/$mtd"
}

# ------------------------------------------------------------------ guest parts

# The example client's job: it writes three fields; both copies carry them on
# the devices; the primary's first page is zeroed; a fresh process restores
# the primary from the backup. PRIMARY BACKUP: device:offset of each copy.
guest_example() {
    local primary=${1%:*} primary_at=${1#*:} backup=${2%:*} backup_at=${2#*:} out
    out=$("$example" write) || fail "the example's write failed: $out"
    local copy backup_copy
    copy=$(device_copy "$primary" "$primary_at")
    backup_copy=$(device_copy "$backup" "$backup_at")
    expect_equal "the backup copy" "$backup_copy" "$copy"
    expect_equal "the enabled field" "${copy:0:2}" 79
    expect_equal "the count field" "${copy:16:10}" 3132333400
    expect_equal "the name field" "${copy:64:20}" 756e69742d3030343200
    expect_equal "the marker" "${copy:248:8}" 5644207f

    dd if=/dev/zero of="$primary" bs=$kPage count=1 seek=$((primary_at / kPage)) conv=notrunc status=none
    [[ $(device_copy "$primary" "$primary_at") != "$copy" ]] || fail "zeroing the primary's first page changed nothing"
    out=$("$example" check) || fail "the example's check after the damage failed: $out"
    [[ $out == *'image:      enabled=yes count=1234 name="unit-0042"'* ]] || fail "the check read: $out"
    expect_equal "the repaired primary copy" "$(device_copy "$primary" "$primary_at")" "$copy"
}

# The example on the second SD card, found through the partition names the
# kernel reports in sysfs; the first card, whose p3 holds no keys, is left
# as it was, and the command's status says how it found each copy.
guest_example_emmc_named() {
    local part
    for part in 5:vendordata 6:vd_restore; do
        grep -qx "PARTNAME=${part#*:}" "/sys/class/block/mmcblk1p${part%:*}/uevent" ||
            fail "the kernel does not report mmcblk1p${part%:*} as ${part#*:}"
    done
    local first_card
    first_card=$(od -An -v -tx1 /dev/mmcblk0 | tr -d ' \n' | sha256sum)
    guest_example /dev/mmcblk1p5:0 /dev/mmcblk1p6:0
    expect_equal "the first card" "$(od -An -v -tx1 /dev/mmcblk0 | tr -d ' \n' | sha256sum)" "$first_card"
    local status
    status=$("$main/bin/vendordata" -f "$here/../../tools/vendordata/vendordata.fields" status) ||
        fail "status after the repair: $status"
    for part in 5 6; do
        [[ $status == *"on /dev/mmcblk1p$part"$'\n'"  found: by its partition name in /sys/class/block/mmcblk1p$part/uevent"$'\n'* ]] ||
            fail "status does not name mmcblk1p$part and how it was found: $status"
    done
}

# The vendordata command on a blank device: provision, get, set -s, status,
# and repair of a damaged backup, judged by the devices and a library client.
# PRIMARY BACKUP: device:offset of each copy.
guest_tool() {
    local primary=${1%:*} primary_at=${1#*:} backup=${2%:*} backup_at=${2#*:}
    local tool=$main/bin/vendordata status=0 out image
    export VENDORDATA_FIELDS=$here/../../tools/vendordata/vendordata.fields
    "$tool" -q status >/dev/null || status=$?
    expect_equal "status of the blank device" "$status" 3

    printf 'serial_number=SN-0001\nregion=eu\n' >/tmp/factory.set
    "$tool" -q provision --fields /tmp/factory.set || fail "provision failed"
    image=$(device_copy "$primary" "$primary_at")
    expect_equal "the backup copy" "$(device_copy "$backup" "$backup_at")" "$image"
    expect_equal "what a library client finds" "$(fresh_image)" "$image"
    expect_equal "the serial number" "$("$tool" -q get -n serial_number)" SN-0001
    expect_equal "the marker" "${image:248:8}" 5644207f

    printf 'region=us\nhostname=kiosk-7\n' | "$tool" -q set -s - || fail "set -s failed"
    image=$(with_string "$(with_string "$image" 128 us)" 147 kiosk-7)
    expect_equal "the primary after set -s" "$(device_copy "$primary" "$primary_at")" "$image"
    expect_equal "the backup after set -s" "$(device_copy "$backup" "$backup_at")" "$image"
    out=$("$tool" -q status) || fail "status of the provisioned device: $out"
    [[ $out == *"copy: valid at 0x$(printf %x "$primary_at")"* && $out == *"copies: equal"* ]] || fail "status: $out"

    dd if=/dev/zero of="$backup" bs=$kPage count=1 seek=$((backup_at / kPage)) conv=notrunc status=none
    status=0
    "$tool" -q status >/dev/null || status=$?
    expect_equal "status with a damaged backup" "$status" 5
    "$tool" -q repair >/dev/null || fail "repair failed"
    expect_equal "the repaired backup" "$(device_copy "$backup" "$backup_at")" "$image"
}

# A factory's partition image made by the tool with no device, written raw
# by the programmer's own tools (nandwrite skips the bad block), is what a
# fresh process starts on, its trailer verified in both copies.
guest_tool_image() {
    local primary=${1%:*} primary_at=${1#*:} backup=${2%:*} size=$3 tool=$main/bin/vendordata
    local blank out
    export VENDORDATA_FIELDS=$here/../../tools/vendordata/vendordata.fields
    printf 'serial_number=SN-0001\nregion=eu\n' >/tmp/factory.set
    if [[ $primary == /dev/mtd* ]]; then
        "$tool" image --fields /tmp/factory.set --size "$size" --bad-blocks 1 -o /tmp/vendordata.img ||
            fail "image failed"
        for dev in "$primary" "$backup"; do
            nandwrite -q --skip-all-ffs -p "$dev" /tmp/vendordata.img || fail "nandwrite $dev failed"
        done
    else
        "$tool" image --emmc --fields /tmp/factory.set --size "$size" -o /tmp/vendordata.img || fail "image failed"
        for dev in "$primary" "$backup"; do
            dd if=/tmp/vendordata.img of="$dev" bs=$kPage conv=notrunc,fsync status=none || fail "dd $dev failed"
        done
    fi
    blank=$({ head -c 124 /dev/zero; printf 'VD \177'; head -c $((2048 - 128)) /dev/zero; } | od -An -v -tx1 | tr -d ' \n')
    expect_equal "what a fresh process starts on" "$(fresh_image)" \
        "$(with_string "$(with_string "$blank" 0 SN-0001)" 128 eu)"
    out=$("$tool" status) || fail "status of the programmed device: $out"
    [[ $out == *"copy: valid at 0x$(printf %x "$primary_at")"* ]] || fail "status: $out"
    [[ $(grep -c 'checksum: verified, sequence 0' <<<"$out") == 2 ]] || fail "trailers: $out"
}

# Two processes on one chunk: the example client's fields, written by one,
# are in the chunk where the next finds them; a write of one is seen by
# another that started before it and loads nothing again. Without the chunk
# (the same command line less res_vd_addr=) the other keeps its own copy.
guest_chunk_two_processes() {
    local out value
    out=$("$example" write) || fail "the example's write failed: $out"
    out=$("$example" check) || fail "the example's check failed: $out"
    [[ $out == *'image:      enabled=yes count=1234 name="unit-0042"'* ]] || fail "the check read: $out"
    value=$(watch_while_set shared-value)
    expect_equal "what the other process reads" "$value" shared-value
    local chunk
    chunk=$(dd if=/dev/mem bs=2048 skip=$((0x9480000 / 2048)) count=1 status=none | od -An -v -tx1 | tr -d ' \n')
    expect_equal "the chunk's marker" "${chunk:248:8}" 5644207f
    expect_equal "the chunk's enabled field" "${chunk:0:2}" 79
    expect_equal "the chunk's field" "${chunk:64:26}" "$(printf 'shared-value' | od -An -tx1 | tr -d ' \n')00"

    sed 's/ res_vd_addr=[^ ]*//' /proc/cmdline >/tmp/cmdline
    mount --bind /tmp/cmdline /proc/cmdline
    value=$(watch_while_set private-value)
    umount /proc/cmdline
    expect_equal "what the other process reads without the chunk" "$value" shared-value
}

# Starts a watcher of the field at 32, lets another process write TEXT there,
# and prints what the watcher then reads.
watch_while_set() {
    local line
    coproc watcher { "$client" watch 32 16 2>/dev/null; }
    read -r -t 60 line <&"${watcher[0]}" && [[ $line == ready ]] || fail "the watcher did not start"
    "$client" set 32 "$1" >/dev/null 2>&1 || fail "writing $1 failed"
    echo >&"${watcher[1]}"
    read -r -t 60 line <&"${watcher[0]}" || fail "the watcher did not answer"
    exec {watcher[1]}>&-
    wait "$watcher_PID" || fail "the watcher failed"
    echo "$line"
}

# Discovery and geometry from the kernel's own /proc/mtd and sysfs, with the
# partitions out of order and the backup's first block bad.
guest_discovery_and_geometry() {
    local primary backup out
    primary=$(mtd_of vendordata)
    backup=$(mtd_of vd_restore)
    out=$("$example" write) || fail "the example's write failed: $out"
    local erase page
    erase=$(cat "/sys/class/mtd/${primary#/dev/}/erasesize")
    page=$(cat "/sys/class/mtd/${primary#/dev/}/writesize")
    local started="store started: primary $primary, backup $backup, erase block $erase bytes, page $page bytes"
    [[ $out == *"$started"* ]] || fail "expected \"$started\", the example said: $out"
    [[ $out == *"vendordata  $primary, copy in the erase block at 0x0, valid"* ]] || fail "the primary copy: $out"
    [[ $out == *"vd_restore  $backup, copy in the erase block at 0x20000, valid"* ]] || fail "the backup copy: $out"
}

# A commit whose erase or program nandsim fails (after doing it): it reports
# what it did, and fresh processes find the old or the new image, the new
# one whenever the commit reported success.
guest_faulty_commit() {
    local fault_log=$1 old new status=0 found
    old=$(fresh_image)
    expect_equal "the image before" "$old" "$(device_copy /dev/mtd0 0)"
    new=$(with_string "$old" 32 after-the-fault)
    "$client" set 32 after-the-fault >/tmp/commit.log 2>&1 || status=$?
    echo "what the commit reported:"
    sed 's/^/  /' /tmp/commit.log
    expect_kernel_log "$fault_log"
    found=$(expect_old_or_new "the commit under the fault" "$old" "$new")
    [[ $status -ne 0 || $found == new ]] || fail "the commit reported success, a fresh process found the old image"
    echo "the commit returned $status; a fresh process found the $found image"
}

# The store lock between two processes: a writer waits for the holder (it
# asks for the lock again and again, within the store's bound on the wait),
# leaves the copies alone meanwhile, and commits once the lock is given back.
guest_lock_two_processes() {
    local old line
    old=$(fresh_image)
    coproc holder { "$client" hold-lock 2>/dev/null; }
    read -r -t 60 line <&"${holder[0]}" && [[ $line == locked ]] || fail "the holder did not take the lock"
    "$client" set 32 after-the-lock >/dev/null 2>&1 &
    local writer=$!
    # a writer that took no notice of the lock would be done long before this
    sleep 5
    kill -0 "$writer" 2>/dev/null || fail "the writer ended while the lock was held"
    expect_equal "the primary copy while the lock is held" "$(device_copy /dev/mtd0 0)" "$old"
    echo >&"${holder[1]}"
    wait "$holder_PID" || fail "the holder failed"
    wait "$writer" || fail "the writer failed after the lock was given back"
    expect_equal "the image after both" "$(fresh_image)" "$(with_string "$old" 32 after-the-lock)"
}

# The kernel's count of reads of DEVICE that ECC could not correct.
ecc_failures() {
    cat "/sys/class/mtd/${1#/dev/}/ecc_failures"
}

# The primary's first page programmed a second time, over a committed copy,
# with a field's bytes cleared: the page reads back with its marker and a
# full count, and only the driver's ECC statistics tell that it is not what
# was programmed. A fresh process must take the backup, not the damaged
# field, and rewrite the primary.
guest_ecc_twice_programmed() {
    "$client" set 32 programmed-once >/dev/null 2>&1 || fail "the first commit failed"
    local old page=/tmp/page failures damaged
    old=$(fresh_image)
    dd if=/dev/mtd0 of=$page bs=$kPage count=1 status=none
    dd if=/dev/zero of=$page bs=1 seek=32 count=16 conv=notrunc status=none
    dd if=$page of=/dev/mtd0 bs=$kPage count=1 conv=notrunc status=none
    failures=$(ecc_failures /dev/mtd0)
    damaged=$(device_copy /dev/mtd0 0)
    [[ $(ecc_failures /dev/mtd0) -gt $failures ]] || fail "reading the page programmed twice failed no ECC step"
    expect_equal "the marker of the page programmed twice" "${damaged:248:8}" 5644207f
    expect_equal "the field of the page programmed twice" "${damaged:64:32}" "$(printf '0%.0s' {1..32})"
    expect_equal "the image a fresh process found" "$(fresh_image)" "$old"
    failures=$(ecc_failures /dev/mtd0)
    expect_equal "the primary after the start-up" "$(device_copy /dev/mtd0 0)" "$old"
    expect_equal "ECC failures reading the rewritten primary" "$(ecc_failures /dev/mtd0)" "$failures"
}

# A grave page: every read of the primary's first page returns random bytes,
# ECC failing on them. Start-ups and commits go on with the backup and
# whatever other block of the primary still reads back.
guest_ecc_grave_page() {
    local old new out
    old=$(device_copy /dev/mtd1 0)
    out=$("$client" dump 2>&1) || fail "a fresh process could not start the store: $out"
    expect_kernel_log "simulating read error in page 0"
    [[ $out == *"uncorrectable ECC errors"* ]] || fail "the store did not report the ECC failure: $out"
    expect_equal "the image a fresh process found" "$(fresh_image)" "$old"
    # the primary's first page reads back wrong whatever is programmed, so it
    # takes no copy: the backup holds the record's only copy, which a commit
    # never erases, and the commit fails with the record as it was
    if "$client" set 32 past-the-grave >/dev/null 2>&1; then
        fail "a commit returned 0 though the primary could not take the image"
    fi
    expect_equal "the image after the refused commit" "$(fresh_image)" "$old"
    expect_equal "the backup after the refused commit" "$(device_copy /dev/mtd1 0)" "$old"
}

# Puts the factory image back on both copies.
reset_copies() {
    local dev
    for dev in "$@"; do
        if [[ $dev == /dev/mtd* ]]; then
            flash_erase -q "$dev" 0 1
            dd if="$factory" of="$dev" bs=2048 count=1 conv=notrunc status=none
        else
            dd if="$factory" of="$dev" bs=2048 count=1 conv=notrunc,fsync status=none
        fi
    done
}

# The mutating requests of one commit, from a trace of it: "syscall ordinal"
# for each write (at an offset: pwrite64), MEMERASE and sync of a flash
# device, the ordinal counting that syscall's calls in the process.
mutating_calls() {
    awk '
        match($0, /^[a-z0-9_]+\(/) {
            call = substr($0, 1, RLENGTH - 1); n[call]++
            if ($0 !~ /^[a-z0-9_]+\([0-9]+<\/dev\/(mtd|mmcblk)/) next
            if (call == "write" || call == "pwrite64" || call == "fdatasync" || call == "fsync" ||
                (call == "ioctl" && /MEMERASE/))
                print call, n[call]
        }' "$1"
}

# A client killed (SIGKILL, strace) before each write, erase or sync of a
# commit; then fresh processes find the old or the new image.
guest_killed_commit() {
    local old new trace=/tmp/commit.trace
    reset_copies "$@"
    old=$(fresh_image)
    new=$(with_string "$old" 32 killed-commit)
    strace -qq -y -o "$trace" -e trace=write,pwrite64,ioctl,fdatasync,fsync "$client" set 32 killed-commit >/dev/null 2>&1 ||
        fail "the commit failed under strace"
    local calls
    calls=$(mutating_calls "$trace")
    [[ $(grep -Ec '^(write|pwrite64) ' <<<"$calls") -ge 2 ]] || fail "the trace shows fewer than two device writes: $calls"
    local call ordinal found status
    while read -r call ordinal; do
        reset_copies "$@"
        status=0
        strace -qq -o /dev/null -e "inject=$call:signal=SIGKILL:when=$ordinal" \
            "$client" set 32 killed-commit >/dev/null 2>&1 || status=$?
        [[ $status -eq 137 ]] || fail "the client was not killed before $call #$ordinal (status $status)"
        found=$(expect_old_or_new "killed before $call #$ordinal" "$old" "$new")
        echo "killed before $call #$ordinal: a fresh process found the $found image"
    done <<<"$calls"
}

guest_scenario() {
    case $name in
    example_nand) guest_example /dev/mtd0:0 /dev/mtd1:0 ;;
    example_nand_bad_first_block) guest_example /dev/mtd0:$kErase /dev/mtd1:0 ;;
    example_emmc) guest_example /dev/mmcblk0p5:0 /dev/mmcblk0p6:0 ;;
    example_emmc_named) guest_example_emmc_named ;;
    example_nor | example_vdnand) guest_example /dev/mtd0:0 /dev/mtd1:0 ;;
    chunk_two_processes) guest_chunk_two_processes ;;
    tool_nand_bad_first_block) guest_tool /dev/mtd0:$kErase /dev/mtd1:0 ;;
    tool_emmc) guest_tool /dev/mmcblk0p5:0 /dev/mmcblk0p6:0 ;;
    tool_image_nand_bad_first_block) guest_tool_image /dev/mtd0:$kErase /dev/mtd1:0 1048576 ;;
    tool_image_emmc) guest_tool_image /dev/mmcblk0p5:0 /dev/mmcblk0p6:0 1048576 ;;
    discovery_and_geometry) guest_discovery_and_geometry ;;
    weak_block_commit) guest_faulty_commit "simulating erase failure in erase block 0" ;;
    weak_page_commit) guest_faulty_commit "simulating write failure in page 0" ;;
    lock_two_processes) guest_lock_two_processes ;;
    ecc_twice_programmed) guest_ecc_twice_programmed ;;
    ecc_grave_page) guest_ecc_grave_page ;;
    killed_commit_nand) guest_killed_commit /dev/mtd0 /dev/mtd1 ;;
    killed_commit_emmc) guest_killed_commit /dev/mmcblk0p5 /dev/mmcblk0p6 ;;
    *) fail "no guest part" ;;
    esac
}

if [[ -n $guest ]]; then
    guest_scenario
    echo "PASS ($name)"
else
    host_scenario
fi
