#!/usr/bin/env bash
# The Debian packages as an integrator gets them: built with dpkg-buildpackage
# from a clean copy of HEAD (git archive: nothing of the working tree's
# builds), checked by lintian (no error, no warning), unpacked into a
# throwaway root (the machine's own dpkg state is left alone), and used from
# there: the example client built against the -dev package through
# pkg-config and through its CMake package and run in the device world, and
# the packaged tool run in the packaged world. Works in $VD_BUILD_DIR/debian/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

# debian/control's Build-Depends, without versions and profiles
build_depends() {
    sed -n '/^Build-Depends:/,/^[^ ]/p' debian/control | sed '1s/^Build-Depends://; /^[A-Z][^:]*:/d' |
        tr ',' '\n' | sed 's/[[(<].*//; s/[[:space:]]//g; /^$/d; s/^debhelper-compat$/debhelper/'
}
# run_packaged_tool ROOT WORK: the tool unpacked in ROOT, with the example
# field map it ships, sets fields on a factory-fresh NAND device in the world
# unpacked there (vendordata-world); after its flash daemon's restart by the
# packaged vdflashctl, a fresh process reads them back and both flash copies
# hold them.
run_packaged_tool() {
    local root=$1 work=$2
    mkdir -p "$work"
    # no settings, only the validity marker at bytes 124..127
    { head -c 124 /dev/zero; printf 'VD \177'; head -c $((2048 - 128)) /dev/zero; } >"$work/image"
    # bytes 128..146 as the map lays them out: region (8, text), boot_count (10, decimal text), developer_mode (1)
    { printf 'eu\0\0\0\0\0\0'; printf '7\0\0\0\0\0\0\0\0\0'; printf 'y'; } >"$work/fields"
    # the packaged library, not one the machine may have installed
    LD_LIBRARY_PATH=$(dirname "$(find "$root/usr/lib" -name libvendordata.so.1)") \
    TOOL=$root/usr/bin/vendordata MAP=$root/usr/share/doc/vendordata/examples/vendordata.fields \
    FIELDS=$work/fields EXPECTED=$(printf 'region=eu\nboot_count=7\ndeveloper_mode=y') \
        "$root/usr/bin/vdworld" --quiet --nand vendordata --nand vd_restore --image "$work/image" -- bash -c '
set -euo pipefail
"$TOOL" -f "$MAP" set region=eu boot_count=7 developer_mode=y
"${TOOL%/*}/vdflashctl" restart
got=$("$TOOL" -f "$MAP" get region boot_count developer_mode)
[[ $got == "$EXPECTED" ]] || { echo "the packaged tool read back: $got" >&2; exit 1; }
for dev in /dev/mtd0 /dev/mtd1; do
    cmp <(dd if=$dev bs=1 skip=128 count=19 status=none) "$FIELDS" ||
        { echo "$dev does not hold the fields the packaged tool set" >&2; exit 1; }
done
"$TOOL" -f "$MAP" status'
}

mapfile -t build_packages < <(build_depends)
VD_PACKAGES+=(dpkg-dev debhelper lintian "${build_packages[@]}")
vd_install_packages
vd_check_world

native=${VD_BUILD_DIR:-build}
# the world; test.sh has built it already, a run of this tier alone builds it
[[ -x $native/bin/vdworld ]] || vd_build "$native"
base=$(realpath -m "$native")/debian
rm -rf "$base"
mkdir -p "$base/src" "$base/root"
git archive HEAD | tar -x -C "$base/src"

start=$SECONDS
(cd "$base/src" && dpkg-buildpackage -us -uc -b -j"$VD_JOBS") >"$base/build.log" 2>&1 ||
    { cat "$base/build.log"; echo "dpkg-buildpackage failed" >&2; exit 1; }
echo "=== debian: packages built in $((SECONDS - start)) s"
ls "$base"/*.deb

# nothing of the package build stays for the packaged programs to use
rm -rf "$base"/src/obj-*
echo "=== debian: lintian"
lintian --fail-on error,warning "$base"/vendordata_*.changes

for deb in "$base"/*.deb; do
    [[ $deb == *-dbgsym_* ]] || dpkg-deb -x "$deb" "$base/root"
done

echo "=== debian: the packaged library loads no C++ runtime and searches absolute folders only"
bash tests/install/install_test.sh dependencies "$native" "$base/root/usr"
echo "=== debian: a client of the -dev package"
for mode in pkg-config find-package; do
    bash tests/install/install_test.sh "$mode" "$native" "$base/root/usr" "$base/client-$mode"
done

echo "=== debian: the packaged tool in the packaged world"
run_packaged_tool "$base/root" "$base/tool"
echo "=== debian: passed"
