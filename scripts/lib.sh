# Shared by the project's commands: installs what a fresh Debian 12 machine
# lacks (when run as root) and configures and builds one build directory.

VD_PACKAGES=(build-essential cmake pkg-config android-liblog-dev libfuse3-dev fuse3
             libgtest-dev googletest libbenchmark-dev abigail-tools libcli11-dev groff-base
             zlib1g-dev nlohmann-json3-dev genimage fdisk)

# vd_install_packages [PACKAGE...]   (default: the project's VD_PACKAGES)
vd_install_packages() {
    local wanted=("$@") missing=()
    [[ $# -gt 0 ]] || wanted=("${VD_PACKAGES[@]}")
    for pkg in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root to install them)" >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    vd_with_apt_lock vd_apt_install "${missing[@]}"
}

vd_apt_install() {
    apt-get update -q
    apt-get install -y -q --no-install-recommends "$@"
}

# vd_with_apt_lock COMMAND...: the slow tiers use apt side by side, one at a time
vd_with_apt_lock() {
    (
        flock 9
        "$@"
    ) 9>/var/lock/vendordata-packages.lock
}

# The world builds namespaces and mounts a FUSE file system: root and /dev/fuse.
vd_check_world() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "the emulated device world needs root" >&2
        return 1
    fi
    if [ ! -c /dev/fuse ]; then
        modprobe fuse 2>/dev/null || true
    fi
    if [ ! -c /dev/fuse ]; then
        echo "/dev/fuse is missing: the flash emulator needs FUSE" >&2
        return 1
    fi
}

# Warnings are errors in the project's own builds: scripts/test.sh sets
# VD_WERROR=ON for every build and tier it makes; a distribution's build
# leaves it off.
VD_WERROR=${VD_WERROR:-OFF}

# how many builds and tests run at once: VD_JOBS, by default one per core
VD_JOBS=${VD_JOBS:-$(nproc)}

# vd_build DIR [cmake options...]
vd_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_WERROR="$VD_WERROR" "$@"
    cmake --build "$dir" -j "$VD_JOBS"
}

# The exported interface as libabigail records it: the types of the public
# header only, without paths or source locations, so that the record changes
# only with the interface (the vendordata command's private node left out).
VD_PUBLIC_HEADERS=sdk/services/plfctrl/vendordata/include
VD_ABI_BASELINE=sdk/services/plfctrl/vendordata/abi/libvendordata.so.1.abi
vd_abi_dump() {
    abidw --no-corpus-path --no-comp-dir-path --no-show-locs \
        --headers-dir "$VD_PUBLIC_HEADERS" --drop-private-types \
        --suppressions sdk/services/plfctrl/vendordata/abi/tool-node.suppr "$1"
}

# vd_main_tree FALLBACK TARGET...: prints a plain build of the project that
# holds TARGET... built. The tiers that need only the native library, the
# example and the world take scripts/test.sh's normal build ($VD_BUILD_DIR),
# which it has finished before any tier starts: compiled once, not once per
# tier. A tier run alone, or beside a build of another kind, builds the
# targets in FALLBACK instead. The tree is only read here: several tiers
# running side by side must not build in one tree at once.
vd_main_tree() {
    local fallback=$1
    shift
    vd_reusable_tree "$@" && return
    cmake -S . -B "$fallback" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_WERROR="$VD_WERROR" \
        -DVD_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "$fallback" -j "$VD_JOBS" --target "$@" >/dev/null
    realpath "$fallback"
}

# vd_reusable_tree TARGET...: prints scripts/test.sh's normal build when it
# is plain and holds TARGET... built; fails, printing nothing, otherwise
vd_reusable_tree() {
    local tree
    tree=$(realpath -m "${VD_BUILD_DIR:-build}")
    vd_plain_tree "$tree" && vd_tree_has "$tree" "$@" && echo "$tree"
}

# vd_plain_tree DIR: DIR is a RelWithDebInfo build without a sanitizer,
# fuzzing or a cross compiler, with the project's logging library
vd_plain_tree() {
    local cache=$1/CMakeCache.txt
    [[ -f $cache ]] &&
        grep -qx 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo' "$cache" &&
        ! grep -q '^CMAKE_TOOLCHAIN_FILE:' "$cache" &&
        ! grep -Eqx '(VD_SANITIZE|VD_TSAN|VD_FUZZ):BOOL=ON' "$cache" &&
        ! grep -qx 'VD_USE_LIBLOG:BOOL=OFF' "$cache"
}

# vd_tree_has DIR TARGET...: every named target of the tree has its output
vd_tree_has() {
    local tree=$1 target
    shift
    for target in "$@"; do
        case $target in
        vendordata) [[ -e $tree/sdk/services/plfctrl/vendordata/libvendordata.so ]] ;;
        vd_example) [[ -x $tree/examples/vd_example ]] ;;
        vendordata_tool) [[ -x $tree/bin/vendordata ]] ;;
        *) [[ -x $tree/bin/$target ]] ;;
        esac || return 1
    done
}
