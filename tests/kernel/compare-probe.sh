#!/usr/bin/env bash
# The flash emulator against the kernel: runs vd_mtd_probe on an emulated
# NAND partition (in a vdworld) and on a nandsim partition (in a vdguest
# guest), both with erase block 2 bad, block 3 failing every erase and the
# first page of block 4 every program, and compares the two outputs line
# by line. It fails on any line that differs unless its label is listed, with
# the reason, in known-differences (a label ending in "*" covers every label
# that begins so); a listed label that no longer differs is
# reported, so that the list shrinks as the emulator is mended.
#
#   compare-probe.sh MAIN_BUILD TIER_BUILD [OUT GUEST_COMMAND...]
#
# Both outputs and the table of differences stay in OUT (default
# TIER_BUILD/probe/). GUEST_COMMAND, given the faults' vdguest options,
# prints the probe's output from a guest of another kind.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
main=$1 tier=$2
out=${3:-$tier/probe}
mkdir -p "$out"
probe=$tier/vd_mtd_probe
flashctl=$main/bin/vdflashctl

# the emulator arms each fault just before the probe's request
"$main/bin/vdworld" --quiet --nand vendordata --nand vd_restore --bad-block vendordata:2 -- \
    "$probe" /dev/mtd0 --arrange-weak-erase "$flashctl worn mtd0 3 erase" \
    --arrange-weak-write "$flashctl worn mtd0 4 write" >"$out/emulator.txt" ||
    { echo "the probe failed on the emulator" >&2; exit 1; }
# nandsim: chip block 3 fails every erase from the first, chip page 256 (block 4) every program
faults=(--bad-block 2 --weak-block 3:0 --weak-page 256:0)
if [[ $# -gt 3 ]]; then
    "${@:4}" "${faults[@]}" >"$out/kernel.txt"
else
    "$here/../../scripts/qemu/vdguest" run --dir "$out/guest" "${faults[@]}" -- "$probe" /dev/mtd0 >"$out/kernel.txt"
fi || { echo "the probe failed in the guest (console log: $out/guest/console.log)" >&2; exit 1; }

status=0
awk -F' [|] ' -v kernel="$out/kernel.txt" -v emulator="$out/emulator.txt" -v table="$out/differences.txt" '
    function label(line) {
        if (index(line, " -> ") == 0) return line
        line = substr(line, 1, index(line, " -> ") - 1)
        gsub(/^ +| +$/, "", line)
        return line
    }
    function answer(line) { return index(line, " -> ") ? substr(line, index(line, " -> ") + 4) : line }
    /^#/ || NF < 2 { next }
    { known[$1] = $2 }
    END {
        while ((getline k < kernel) > 0) {
            if ((getline e < emulator) <= 0) e = "(no line)"
            if (k == e) continue
            l = label(k)
            listed = ""
            for (entry in known)
                if (entry == l || (entry ~ /\*$/ && index(l, substr(entry, 1, length(entry) - 1)) == 1)) listed = entry
            if (listed != "") seen[listed] = 1
            printf "%s | kernel: %s | emulator: %s | %s\n", l, answer(k), answer(e),
                listed != "" ? "listed: " known[listed] : "NOT LISTED" > table
            if (listed == "") { printf "unlisted difference: %s\n  kernel:   %s\n  emulator: %s\n", l, answer(k), answer(e); bad = 1 }
        }
        if ((getline e < emulator) > 0) { print "the emulator printed more lines than the kernel"; bad = 1 }
        for (l in known)
            if (!(l in seen)) printf "listed, but the two now agree (drop it from known-differences): %s\n", l
        close(table)
        exit bad
    }' "$here/known-differences" || status=$?
echo "differences (label | kernel | emulator | listed?): $out/differences.txt"
cat "$out/differences.txt" 2>/dev/null || true
exit $status
