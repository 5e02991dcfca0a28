# shellcheck shell=bash
# The cross builds' targets and their roots, shared by the cross tier and the
# foreign-kernel tier (sourced; the caller sets top, the folder of the targets).

declare -A triplet=([aarch64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf [s390x]=s390x-linux-gnu)
declare -A debian_arch=([aarch64]=arm64 [armhf]=armhf [s390x]=s390x)

# The target's root: its own liblog, zlib and googletest (and the header-only
# CLI11 and JSON) from Debian's packages for its architecture, unpacked into a folder
# of the build (dpkg's own state is left alone but for the foreign
# architecture that apt needs to fetch them).
unpack_target_packages() {
    local arch=$1 triplet=$2 sysroot=$3
    rm -rf "$sysroot" "$sysroot.debs"
    mkdir -p "$sysroot.debs"
    (cd "$sysroot.debs" && apt-get download -q "android-liblog:$arch" "android-liblog-dev:$arch" "libgtest-dev:$arch" \
        "zlib1g:$arch" "zlib1g-dev:$arch" libcli11-dev nlohmann-json3-dev)
    for deb in "$sysroot.debs"/*.deb; do
        dpkg-deb -x "$deb" "$sysroot"
    done
    # zlib's library lies in /lib, which becomes the link below: it joins
    # /usr/lib, and its development link, absolute, points beside it
    local usrlib=$sysroot/usr/lib/$triplet
    if [[ -d $sysroot/lib/$triplet ]]; then
        mv "$sysroot/lib/$triplet"/* "$usrlib/"
        rm -r "$sysroot/lib"
    fi
    for link in "$usrlib"/*.so; do
        if [[ -L $link && $(readlink "$link") == /* ]]; then
            ln -sf "$(basename "$(readlink "$link")")" "$link"
        fi
    done
    # the cross compiler's C and C++ libraries are the root's own, for qemu-user
    ln -s "/usr/$triplet/lib" "$sysroot/lib"
}

# add_foreign_architectures TARGET...: each target's root in $top/TARGET/sysroot
# (apt fetches a target's packages once its architecture is known to dpkg)
add_foreign_architectures() {
    local added=0 t
    for t in "$@"; do
        if ! dpkg --print-foreign-architectures | grep -qx "${debian_arch[$t]}"; then
            dpkg --add-architecture "${debian_arch[$t]}"
            added=1
        fi
    done
    [[ $added -eq 0 ]] || apt-get update -q
    for t in "$@"; do
        unpack_target_packages "${debian_arch[$t]}" "${triplet[$t]}" "$top/$t/sysroot"
    done
}
