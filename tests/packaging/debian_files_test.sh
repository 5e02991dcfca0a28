#!/usr/bin/env bash
# The Debian packaging follows the library it packages; both checks read files only.
#
#   debian_files_test.sh symbols ROOT   debian/libvendordata1.symbols lists exactly
#                                       the symbols of the ABI baseline (the tool's
#                                       private node aside: dpkg-gensymbols checks it)
#   debian_files_test.sh version ROOT   debian/changelog's newest version is the header's
set -euo pipefail
mode=$1 root=$2
baseline=$root/sdk/services/plfctrl/vendordata/abi/libvendordata.so.1.abi

# NAME@VERSION per line, sorted; the interface's own
interface() { grep -v '@VENDORDATA_PRIVATE$' || true; }
baseline_symbols() {
    sed -n "s/.*<elf-symbol name='\([^']*\)'.* version='\([^']*\)'.*/\1@\2/p" "$baseline" | interface | LC_ALL=C sort
}
# the version script's own node (VENDORDATA_1@VENDORDATA_1) is in the file, not an interface symbol
packaged_symbols() {
    sed -n 's/^ \([^ @]*\)@\([^ ]*\) .*/\1@\2/p' "$root/debian/libvendordata1.symbols" |
        awk -F@ '$1 != $2' | interface | LC_ALL=C sort
}
header_version() {
    sed -n 's/^#define VD_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' \
        "$root/sdk/services/plfctrl/vendordata/include/vendordata.h" | paste -sd.
}
# the upstream part: no epoch, no Debian revision
changelog_version() {
    sed -n '1s/^[^ ]* (\([0-9]*:\)\?\([^)-]*\)\(-[^)]*\)\?).*/\2/p' "$root/debian/changelog"
}

case $mode in
symbols)
    [[ -n $(baseline_symbols) ]] || { echo "no symbols read from $baseline" >&2; exit 1; }
    if ! diff -u --label baseline <(baseline_symbols) --label debian/libvendordata1.symbols <(packaged_symbols); then
        echo "debian/libvendordata1.symbols does not list the baseline's symbols" >&2
        exit 1
    fi
    ;;
version)
    header=$(header_version) changelog=$(changelog_version)
    if [[ -z $header || $header != "$changelog" ]]; then
        echo "debian/changelog is at \"$changelog\", the header at \"$header\"" >&2
        exit 1
    fi
    ;;
*)
    echo "debian_files_test.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
