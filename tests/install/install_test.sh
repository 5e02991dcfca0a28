#!/usr/bin/env bash
# The store as an integrator gets it: installed into a staging prefix, the
# example client built against that copy alone, then run in the world.
#
#   install_test.sh install BUILD STAGE          install BUILD's store into STAGE
#   install_test.sh dependencies BUILD STAGE     the libraries BUILD's and STAGE's store load
#   install_test.sh pkg-config BUILD STAGE WORK [CFLAGS...]
#   install_test.sh find-package BUILD STAGE WORK [CFLAGS...]
#                                                build the client in WORK and run it
#   install_test.sh static BUILD STAGE WORK      build the store as a static library
#                                                (BUILD_SHARED_LIBS=OFF), install it into
#                                                STAGE, and the client through both, in
#                                                WORK: it holds the store and runs
#
# The client's link names no liblog: the installed library finds it by itself.
set -euo pipefail
mode=$1 build=$2 stage=$3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

if [[ $mode == install ]]; then
    rm -rf "$stage"
    cmake --install "$build" --prefix "$stage"
    exit 0
fi

# The store loads no C++ runtime, and finds what it loads in absolute folders
# only: an empty or relative run path entry searches the folder a client
# happens to run in.
if [[ $mode == dependencies ]]; then
    status=0
    for library in "$build"/sdk/services/plfctrl/vendordata/libvendordata.so.1 "$(find "$stage" -name libvendordata.so.1)"; do
        dynamic=$(readelf -d "$library")
        if grep -E 'NEEDED.*\[lib(std)?c\+\+' <<<"$dynamic"; then
            echo "$library needs a C++ runtime" >&2
            status=1
        fi
        runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p' <<<"$dynamic")
        if [[ -n $runpath ]] && grep -Eq '(^|:)([^/:][^:]*)?(:|$)' <<<"$runpath"; then
            echo "$library searches a folder that is not absolute: run path \"$runpath\"" >&2
            status=1
        fi
    done
    exit $status
fi

# build_client MODE WORK [CFLAGS...]: the example client against $stage, through
# pkg-config (--static where the stage holds the static library) or find_package
build_client() {
    local how=$1 dir=$2
    shift 2
    rm -rf "$dir"
    mkdir -p "$dir"
    client=$dir/vd_example
    case $how in
    pkg-config)
        pc=$(find "$stage" -name vendordata.pc)
        export PKG_CONFIG_PATH=${pc%/*}
        libdir=$(pkg-config --variable=libdir vendordata)
        # shellcheck disable=SC2046 # pkg-config's words are separate options
        cc -std=c99 "$@" $(pkg-config --cflags vendordata) "$root/examples/vd_example.c" -o "$client" \
            $(pkg-config --libs ${static:+--static} vendordata) -Wl,-rpath,"$libdir"
        ;;
    find-package)
        cmake -S "$root/tests/install/client" -B "$dir/build" -DCMAKE_PREFIX_PATH="$stage" \
            -DCMAKE_C_FLAGS="$*" -DVD_EXAMPLE_SOURCE="$root/examples/vd_example.c"
        cmake --build "$dir/build"
        cp "$dir/build/vd_example" "$client"
        ;;
    *)
        echo "install_test.sh: unknown mode $how" >&2
        exit 2
        ;;
    esac
}
run_client() { VD_EXAMPLE_PREBUILT=1 VD_EXAMPLE=$client bash "$root/examples/run-example.sh" "$build"; }

work=$4
shift 4
static=
if [[ $mode == static ]]; then
    static=1
    rm -rf "$stage"
    cmake -S "$root" -B "$work/store" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=OFF \
        -DVD_BUILD_TESTS=OFF -DVD_BUILD_TOOL=OFF -DVD_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "$work/store" -j "${VD_JOBS:-2}" >/dev/null
    cmake --install "$work/store" --prefix "$stage" >/dev/null
    [[ -n $(find "$stage" -name libvendordata.a) && -z $(find "$stage" -name 'libvendordata.so*') ]] ||
        { echo "$stage holds no static library alone" >&2; exit 1; }
    for how in pkg-config find-package; do
        build_client "$how" "$work/$how"
        # the client holds the store: it needs no libvendordata
        if readelf -d "$client" | grep -q 'NEEDED.*libvendordata'; then
            echo "the $how client of the static library needs libvendordata" >&2
            exit 1
        fi
        run_client
    done
    exit 0
fi
build_client "$mode" "$work" "$@"
# the client must take the staged copy, not the build tree's
readelf -d "$client" | grep -q "$stage" || { echo "the client does not use $stage" >&2; exit 1; }
run_client
