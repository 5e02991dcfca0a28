#!/bin/bash
# stand_in_only_test.sh NM CALL STAND_IN OBJECT...: of the object files, only
# the one named STAND_IN (its file name) calls CALL itself (NM: the build's nm).
set -euo pipefail
nm=$1 call=$2 stand_in=$3
shift 3
status=0
for object; do
    [[ ${object##*/} == "$stand_in" ]] && continue
    if "$nm" -u "$object" | grep -qw -- "$call"; then
        echo "${object##*/} calls $call itself, not through ${stand_in%.o}" >&2
        status=1
    fi
done
exit $status
