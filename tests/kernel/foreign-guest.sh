# The guest part of a scenario on a board's architecture (tests/kernel/foreign.sh),
# in POSIX sh for the guest's busybox: the cross-built programs are on PATH
# (vd_example, vendordata, vd_kernel_client, vd_mtd_probe), the host's tree
# below /host, the run's directory in /run. It judges from what it read before
# the operation and from what fresh processes and the devices show after it.
#
#   sh foreign-guest.sh NAME FIELDS [FILE...]
#
# FIELDS: the host path of the tool's field list; FILE: the image a copy
# scenario expects (as hex).
set -eu
name=$1 fields=/host$2
kErase=131072 kPage=2048

fail() {
    echo "FAIL ($name): $*" >&2
    exit 1
}

# The 2048 bytes at OFFSET of DEVICE, as hex, straight from the driver.
device_copy() {
    od -An -v -tx1 -j "$2" -N 2048 "$1" | tr -d ' \n'
}

hex_of() {
    printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'
}

# HEX with TEXT and its 0 byte put at byte POS.
with_string() {
    text=$(hex_of "$3")00
    before=$(printf '%s' "$1" | cut -c "1-$(($2 * 2))")
    after=$(printf '%s' "$1" | cut -c "$(($2 * 2 + ${#text} + 1))-")
    echo "$before$text$after"
}

# CHARS characters of HEX from character FROM (counting from 0).
part() {
    printf '%s' "$1" | cut -c "$(($2 + 1))-$(($2 + $3))"
}

fresh_image() {
    vd_kernel_client dump 2>/dev/null || fail "a fresh process could not start the store"
}

expect_equal() {
    [ "$2" = "$3" ] || fail "$1: got $(part "$2" 0 300)..., expected $(part "$3" 0 300)..."
}

expect_in() {
    case $2 in
    *"$3"*) ;;
    *) fail "$1: expected \"$3\" in: $2" ;;
    esac
}

expect_kernel_log() {
    dmesg | grep -q "$1" || fail "the kernel never logged \"$1\": the fault did not happen"
}

mtd_of() {
    mtd=$(grep "\"$1\"" /proc/mtd | cut -d: -f1)
    [ -n "$mtd" ] || fail "no partition \"$1\" in /proc/mtd"
    echo "/dev/$mtd"
}

# The example's write, both copies on the devices, the primary's first page
# zeroed and restored by a fresh process. PRIMARY_AT: the primary's offset.
guest_example() {
    primary_at=$1
    out=$(vd_example write) || fail "the example's write failed: $out"
    copy=$(device_copy /dev/mtd0 "$primary_at")
    expect_equal "the backup copy" "$(device_copy /dev/mtd1 0)" "$copy"
    expect_equal "the enabled field" "$(part "$copy" 0 2)" 79
    expect_equal "the count field" "$(part "$copy" 16 10)" 3132333400
    expect_equal "the name field" "$(part "$copy" 64 20)" 756e69742d3030343200
    expect_equal "the marker" "$(part "$copy" 248 8)" 5644207f
    dd if=/dev/zero of=/dev/mtd0 bs=$kPage count=1 seek=$((primary_at / kPage)) conv=notrunc 2>/dev/null
    [ "$(device_copy /dev/mtd0 "$primary_at")" != "$copy" ] || fail "zeroing the primary's first page changed nothing"
    out=$(vd_example check) || fail "the example's check after the damage failed: $out"
    expect_in "the check" "$out" 'image:      enabled=yes count=1234 name="unit-0042"'
    expect_equal "the repaired primary copy" "$(device_copy /dev/mtd0 "$primary_at")" "$copy"
}

# The partitions out of order, the backup's first block bad: the example
# names what the kernel's /proc/mtd and sysfs say.
guest_discovery_and_geometry() {
    primary=$(mtd_of vendordata)
    backup=$(mtd_of vd_restore)
    out=$(vd_example write) || fail "the example's write failed: $out"
    erase=$(cat "/sys/class/mtd/${primary#/dev/}/erasesize")
    page=$(cat "/sys/class/mtd/${primary#/dev/}/writesize")
    expect_in "the start" "$out" "store started: primary $primary, backup $backup, erase block $erase bytes, page $page bytes"
    expect_in "the primary copy" "$out" "vendordata  $primary, copy in the erase block at 0x0, valid"
    expect_in "the backup copy" "$out" "vd_restore  $backup, copy in the erase block at 0x20000, valid"
}

# The vendordata command on a blank device with a bad first block: provision,
# get, set -s, status, and repair of a damaged backup.
guest_tool() {
    primary_at=$kErase
    export VENDORDATA_FIELDS="$fields"
    status=0
    vendordata -q status >/dev/null || status=$?
    expect_equal "status of the blank device" "$status" 3
    printf 'serial_number=SN-0001\nregion=eu\n' >/tmp/factory.set
    vendordata -q provision --fields /tmp/factory.set || fail "provision failed"
    image=$(device_copy /dev/mtd0 $primary_at)
    expect_equal "the backup copy" "$(device_copy /dev/mtd1 0)" "$image"
    expect_equal "what a library client finds" "$(fresh_image)" "$image"
    expect_equal "the serial number" "$(vendordata -q get -n serial_number)" SN-0001
    expect_equal "the marker" "$(part "$image" 248 8)" 5644207f
    printf 'region=us\nhostname=kiosk-7\n' | vendordata -q set -s - || fail "set -s failed"
    image=$(with_string "$(with_string "$image" 128 us)" 147 kiosk-7)
    expect_equal "the primary after set -s" "$(device_copy /dev/mtd0 $primary_at)" "$image"
    expect_equal "the backup after set -s" "$(device_copy /dev/mtd1 0)" "$image"
    out=$(vendordata -q status) || fail "status of the provisioned device: $out"
    expect_in "status" "$out" "copy: valid at 0x$(printf %x $primary_at)"
    expect_in "status" "$out" "copies: equal"
    dd if=/dev/zero of=/dev/mtd1 bs=$kPage count=1 conv=notrunc 2>/dev/null
    status=0
    vendordata -q status >/dev/null || status=$?
    expect_equal "status with a damaged backup" "$status" 5
    vendordata -q repair >/dev/null || fail "repair failed"
    expect_equal "the repaired backup" "$(device_copy /dev/mtd1 0)" "$image"
}

# A commit whose erase or program nandsim fails (after doing it): fresh
# processes find the old or the new image, the new one whenever the commit
# reported success.
guest_faulty_commit() {
    old=$(fresh_image)
    expect_equal "the image before" "$old" "$(device_copy /dev/mtd0 0)"
    new=$(with_string "$old" 32 after-the-fault)
    status=0
    vd_kernel_client set 32 after-the-fault >/tmp/commit.log 2>&1 || status=$?
    echo "what the commit reported:"
    sed 's/^/  /' /tmp/commit.log
    expect_kernel_log "$1"
    found=$(fresh_image)
    [ "$found" = "$old" ] || [ "$found" = "$new" ] || fail "a fresh process found neither the old nor the new image"
    expect_equal "the next fresh process" "$(fresh_image)" "$found"
    [ $status -ne 0 ] || [ "$found" = "$new" ] || fail "the commit reported success, a fresh process found the old image"
    echo "the commit returned $status"
}

# The primary's first page programmed a second time with a field cleared:
# only the driver's ECC statistics tell; a fresh process takes the backup
# and rewrites the primary.
guest_ecc_twice_programmed() {
    vd_kernel_client set 32 programmed-once >/dev/null 2>&1 || fail "the first commit failed"
    old=$(fresh_image)
    dd if=/dev/mtd0 of=/tmp/page bs=$kPage count=1 2>/dev/null
    dd if=/dev/zero of=/tmp/page bs=1 seek=32 count=16 conv=notrunc 2>/dev/null
    dd if=/tmp/page of=/dev/mtd0 bs=$kPage count=1 conv=notrunc 2>/dev/null
    failures=$(cat /sys/class/mtd/mtd0/ecc_failures)
    damaged=$(device_copy /dev/mtd0 0)
    [ "$(cat /sys/class/mtd/mtd0/ecc_failures)" -gt "$failures" ] || fail "reading the page programmed twice failed no ECC step"
    expect_equal "the marker of the page programmed twice" "$(part "$damaged" 248 8)" 5644207f
    expect_equal "the field of the page programmed twice" "$(part "$damaged" 64 32)" 00000000000000000000000000000000
    expect_equal "the image a fresh process found" "$(fresh_image)" "$old"
    failures=$(cat /sys/class/mtd/mtd0/ecc_failures)
    expect_equal "the primary after the start-up" "$(device_copy /dev/mtd0 0)" "$old"
    expect_equal "ECC failures reading the rewritten primary" "$(cat /sys/class/mtd/mtd0/ecc_failures)" "$failures"
}

# Every read of the primary's first page returns random bytes.
guest_ecc_grave_page() {
    old=$(device_copy /dev/mtd1 0)
    out=$(vd_kernel_client dump 2>&1) || fail "a fresh process could not start the store: $out"
    expect_kernel_log "simulating read error in page 0"
    expect_in "the store's report" "$out" "uncorrectable ECC errors"
    expect_equal "the image a fresh process found" "$(fresh_image)" "$old"
    # the primary's first page reads back wrong whatever is programmed, so it
    # takes no copy: the backup holds the record's only copy, which a commit
    # never erases, and the commit fails with the record as it was
    if vd_kernel_client set 32 past-the-grave >/dev/null 2>&1; then
        fail "a commit returned 0 though the primary could not take the image"
    fi
    expect_equal "the image after the refused commit" "$(fresh_image)" "$old"
    expect_equal "the backup after the refused commit" "$(device_copy /dev/mtd1 0)" "$old"
}

# The store lock between two processes: a writer waits for the holder and
# commits once the lock is given back.
guest_lock_two_processes() {
    old=$(fresh_image)
    mkfifo /tmp/to-holder /tmp/from-holder
    vd_kernel_client hold-lock </tmp/to-holder >/tmp/from-holder 2>/dev/null &
    holder=$!
    exec 3>/tmp/to-holder 4</tmp/from-holder
    read -r line <&4 || true
    [ "$line" = locked ] || fail "the holder did not take the lock"
    vd_kernel_client set 32 after-the-lock >/dev/null 2>&1 &
    writer=$!
    # a writer that took no notice of the lock would be done long before this
    sleep 5
    kill -0 $writer 2>/dev/null || fail "the writer ended while the lock was held"
    expect_equal "the primary copy while the lock is held" "$(device_copy /dev/mtd0 0)" "$old"
    echo >&3
    exec 3>&-
    wait $holder || fail "the holder failed"
    wait $writer || fail "the writer failed after the lock was given back"
    expect_equal "the image after both" "$(fresh_image)" "$(with_string "$old" 32 after-the-lock)"
}

# BYTES bytes of the reserved chunk from byte POS, as hex, through the
# mapping that the store makes too (the driver's read() refuses memory the
# kernel keeps out of its map).
chunk_bytes() {
    address=$(sed 's/.*res_vd_addr=\([^ ]*\).*/\1/' /proc/cmdline)
    i=0
    while [ $i -lt "$2" ]; do
        printf '%02x' "$(devmem $((address + $1 + i)) 8)"
        i=$((i + 1))
    done
}

# Starts a watcher of the field at 32, lets another process write TEXT there,
# and prints what the watcher then reads.
watch_while_set() {
    rm -f /tmp/to-watcher /tmp/from-watcher
    mkfifo /tmp/to-watcher /tmp/from-watcher
    vd_kernel_client watch 32 16 </tmp/to-watcher >/tmp/from-watcher 2>/dev/null &
    watcher=$!
    exec 5>/tmp/to-watcher 6</tmp/from-watcher
    read -r line <&6 || true
    [ "$line" = ready ] || fail "the watcher did not start"
    vd_kernel_client set 32 "$1" >/dev/null 2>&1 || fail "writing $1 failed"
    echo >&5
    read -r line <&6 || fail "the watcher did not answer"
    exec 5>&- 6<&-
    wait $watcher || fail "the watcher failed"
    echo "$line"
}

# Two processes on one chunk of memory the kernel leaves alone: the example's
# fields, written by one, are in the chunk where the next finds them; a write
# of one is seen by another that started before it. Without the chunk (the
# same command line less res_vd_addr=) the other keeps its own copy.
guest_chunk_two_processes() {
    out=$(vd_example write) || fail "the example's write failed: $out"
    out=$(vd_example check) || fail "the example's check failed: $out"
    expect_in "the check" "$out" 'image:      enabled=yes count=1234 name="unit-0042"'
    expect_equal "what the other process reads" "$(watch_while_set shared-value)" shared-value
    expect_equal "the chunk's marker" "$(chunk_bytes 124 4)" 5644207f
    expect_equal "the chunk's enabled field" "$(chunk_bytes 0 1)" 79
    expect_equal "the chunk's field" "$(chunk_bytes 32 13)" "$(hex_of shared-value)00"
    sed 's/ res_vd_addr=[^ ]*//' /proc/cmdline >/tmp/cmdline
    mount --bind /tmp/cmdline /proc/cmdline
    value=$(watch_while_set private-value)
    umount /proc/cmdline
    expect_equal "what the other process reads without the chunk" "$value" shared-value
}

# The example's copies, left in /run for guests of the other architectures:
# both partitions whole and the image a fresh process reads.
guest_copy_write() {
    vd_example write >/dev/null || fail "the example's write failed"
    fresh_image >/run/image.hex
    dd if=/dev/mtd0 of=/run/vendordata.img bs=$kErase 2>/dev/null
    dd if=/dev/mtd1 of=/run/vd_restore.img bs=$kErase 2>/dev/null
}

# Copies another architecture wrote: a fresh process reads its image, and
# takes both copies as they are (neither is rewritten).
guest_copy_read() {
    expected=$(cat "/host$1")
    before=$(device_copy /dev/mtd0 0)
    expect_equal "the image written on the other architecture" "$(fresh_image)" "$expected"
    out=$(vd_example check) || fail "the example's check failed: $out"
    expect_in "the check" "$out" 'image:      enabled=yes count=1234 name="unit-0042"'
    expect_equal "the primary after the start-ups" "$(device_copy /dev/mtd0 0)" "$before"
    expect_equal "the backup" "$(device_copy /dev/mtd1 0)" "$before"
}

case $name in
example_nand) guest_example 0 ;;
example_nand_bad_first_block) guest_example $kErase ;;
discovery_and_geometry) guest_discovery_and_geometry ;;
tool_nand_bad_first_block) guest_tool ;;
weak_block_commit) guest_faulty_commit "simulating erase failure in erase block 0" ;;
weak_page_commit) guest_faulty_commit "simulating write failure in page 0" ;;
ecc_twice_programmed) guest_ecc_twice_programmed ;;
ecc_grave_page) guest_ecc_grave_page ;;
lock_two_processes) guest_lock_two_processes ;;
chunk_two_processes) guest_chunk_two_processes ;;
copy_write) guest_copy_write ;;
copy_read) guest_copy_read "$3" ;;
probe) exec vd_mtd_probe /dev/mtd0 ;;
*) fail "no guest part" ;;
esac
echo "PASS ($name)"
