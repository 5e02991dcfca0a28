#!/usr/bin/env bash
# The C interface's manual page.
#
#   man_page_test.sh format PAGE        groff formats it without a warning
#   man_page_test.sh covers PAGE MAP    it names every symbol of the version script's
#                                       interface nodes (the tool's private node aside)
set -euo pipefail
mode=$1 page=$2

case $mode in
format)
    out=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
    [[ -z $out ]] || { echo "$page: $out" >&2; exit 1; }
    ;;
covers)
    map=$3
    status=0
    # the source: a formatted page may hyphenate a long name
    text=$(<"$page")
    for symbol in $(sed '/^VENDORDATA_PRIVATE /,/^}/d' "$map" | sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p'); do
        grep -qw -- "$symbol" <<<"$text" || { echo "$page does not name $symbol" >&2; status=1; }
    done
    exit $status
    ;;
*)
    echo "man_page_test.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
