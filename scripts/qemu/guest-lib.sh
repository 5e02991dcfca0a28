# shellcheck shell=bash
# Pieces shared by the guest runners (vdguest, vdforeign), sourced by them:
# the package downloads under the project's apt lock and the NAND options.
# The sourcing script defines die, and the array bad_blocks and erase_block
# (the chip's erase block in bytes) before it asks for image_places.

# Runs an apt command under the lock that scripts/lib.sh's installs take:
# the slow tiers install and fetch side by side.
apt_locked() {
    (
        flock 9
        DEBIAN_FRONTEND=noninteractive "$@"
    ) 9>/var/lock/vendordata-packages.lock
}

# apt-get download, once more after a refresh of stale package lists.
download() {
    apt_locked apt-get download -q "$@" >/dev/null 2>&1 ||
        { apt_locked apt-get update -q >/dev/null && apt_locked apt-get download -q "$@" >/dev/null; }
}

# "name:offset" for each of the store's partitions in the layout: where its
# first good erase block starts, -1 when it has none.
image_places() {
    local entry size name first=0 blocks block offset places=() bad=" ${bad_blocks[*]} "
    local IFS=,
    for entry in $1; do
        [[ $entry =~ ^([0-9]+M|-)\(([a-z_0-9]+)\)$ ]] || die "bad partition $entry in --mtdparts"
        size=${BASH_REMATCH[1]} name=${BASH_REMATCH[2]}
        [[ $size == - ]] && break
        blocks=$((${size%M} * 1048576 / erase_block))
        if [[ $name == vendordata || $name == vd_restore ]]; then
            offset=-1
            for ((block = 0; block < blocks; block++)); do
                if [[ $bad != *" $((first + block)) "* ]]; then
                    offset=$((block * erase_block))
                    break
                fi
            done
            places+=("$name:$offset")
        fi
        first=$((first + blocks))
    done
    IFS=' '
    echo "${places[*]}"
}

# " NAME=A,B,..." for a nandsim list option given at all.
nandsim_list() {
    local name=$1
    shift
    [[ $# -eq 0 ]] || (IFS=,; echo -n " $name=$*")
}

# A guest's limit in seconds when the caller gives none: 300, and 540 on a
# machine of fewer than 8 processors, where the guest shares each with the
# rest of a test run and takes several times as long (the limit catches a
# guest that hangs; the kernel tier's tests allow 600).
default_guest_timeout() {
    if (($(nproc) < 8)); then echo 540; else echo 300; fi
}
