#!/bin/bash
# A factory's whole-device images from `vendordata image` output: the store's
# partition images for a NAND board and an eMMC board, placed by genimage
# (genimage.cfg) into a raw NAND image and a GPT eMMC image. Each image is then
# loaded into the emulated device world the way the board's kernel shows it
# (the NAND image cut at its partitions' offsets, the eMMC partitions found by
# their GPT names), and the store starts on it with both copies verified.
#
#   examples/genimage/run-genimage.sh [BUILD_DIR [OUT_DIR]]
#       (as root; BUILD_DIR, built already: default $VD_BUILD_DIR or build/;
#        OUT_DIR keeps the images: default a temporary folder)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(realpath -m "${1:-${VD_BUILD_DIR:-$root/build}}")
cd "$root"
source scripts/lib.sh
vd_install_packages genimage fdisk
vd_check_world

if [[ -n ${2:-} ]]; then
    out=$(realpath -m "$2")
else
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
fi
mkdir -p "$out/input" "$out/root"
export TOOL=$build/bin/vendordata MAP=$root/tools/vendordata/vendordata.fields
printf 'serial_number=SN-0001\nregion=eu\n' >"$out/board.set"

echo "== the store's partition images: NAND (2048-byte pages, 128 KiB erase blocks) and eMMC, 1 MiB each"
"$TOOL" -f "$MAP" image --fields "$out/board.set" --page 2048 --erase-block 131072 --size 1048576 \
    -o "$out/input/vendordata-nand.img"
"$TOOL" -f "$MAP" image --fields "$out/board.set" --emmc --size 1048576 -o "$out/input/vendordata-emmc.img"
printf '\0vendordata_mmcpart=5\0vd_restore_mmcpart=6\0' >"$out/input/vendordata-keys.bin"

echo "== genimage: board-nand.img and board-emmc.img"
genimage --config "$here/genimage.cfg" --inputpath "$out/input" --outputpath "$out/images" \
    --rootpath "$out/root" --tmppath "$out/tmp" >"$out/genimage.log" 2>&1 ||
    { cat "$out/genimage.log"; exit 1; }
ls -l "$out/images"

# In the world: the store's status (both copies verified), its serial number,
# and with KEYS the eMMC keys the store reads are the image's.
check='
set -euo pipefail
status=$("$TOOL" -f "$MAP" status)
printf "%s\n" "$status"
[[ $(grep -c "checksum: verified" <<<"$status") -eq 2 ]] || { echo "both copies do not verify" >&2; exit 1; }
[[ $("$TOOL" -f "$MAP" get -n serial_number) == SN-0001 ]] || { echo "the serial number did not load" >&2; exit 1; }
[[ -z ${KEYS:-} ]] || cmp -n 43 "$KEYS" /dev/mmcblk0p3 || { echo "the keys differ from the image" >&2; exit 1; }
echo "loaded: serial_number=SN-0001"'

echo "== the NAND image programmed at 0: its partitions at 1 MiB and 2 MiB"
for part in vendordata:1 vd_restore:2; do
    dd if="$out/images/board-nand.img" of="$out/nand-${part%:*}" bs=1M skip="${part#*:}" count=1 status=none
done
"$build/bin/vdworld" --quiet --nand vendordata --nand vd_restore \
    --image vendordata="$out/nand-vendordata" --image vd_restore="$out/nand-vd_restore" -- bash -c "$check"

# gpt_partition IMAGE NAME: "NUMBER START SIZE" (sectors) of the GPT partition named NAME
gpt_partition() {
    sfdisk -d "$1" | sed -n "s/^.*[^0-9]\([0-9]*\) : start= *\([0-9]*\), size= *\([0-9]*\),.*name=\"$2\".*/\1 \2 \3/p"
}
echo "== the eMMC image: its partitions found by their GPT names"
for name in keys vendordata vd_restore; do
    read -r number start size < <(gpt_partition "$out/images/board-emmc.img" "$name")
    echo "  $name: partition $number, sectors $start..$((start + size - 1))"
    dd if="$out/images/board-emmc.img" of="$out/emmc-$number" bs=512 skip="$start" count="$size" status=none
done
# the world's eMMC: the keys in partition 3, the store's partitions 5 and 6
[[ -f $out/emmc-3 && -f $out/emmc-5 && -f $out/emmc-6 ]] ||
    { echo "the GPT does not hold keys, vendordata and vd_restore as partitions 3, 5 and 6" >&2; exit 1; }
# (run from $out, which the world keeps visible where it lies under /tmp)
cd "$out"
KEYS=$out/emmc-3 "$build/bin/vdworld" --quiet --emmc \
    --image vendordata="$out/emmc-5" --image vd_restore="$out/emmc-6" -- bash -c "$check"
