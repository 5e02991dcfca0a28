#!/bin/bash
# examples/run-example.sh builds with as many jobs as VD_JOBS says (a shared
# machine's limit), not one per core: a stand-in cmake on the PATH records
# each command line and ends the run at the build.
#
#   run_example_jobs_test.sh SOURCE WORK
set -euo pipefail
source=$1 work=$2
rm -rf "$work"
mkdir -p "$work/bin"
cat >"$work/bin/cmake" <<'STUB'
#!/bin/sh
echo "$*" >>"$CALLS"
[ "$1" = --build ] && exit 99
exit 0
STUB
chmod +x "$work/bin/cmake"
for jobs in 1 3; do
    : >"$work/calls"
    status=0
    CALLS=$work/calls PATH=$work/bin:$PATH VD_JOBS=$jobs \
        bash "$source/examples/run-example.sh" "$work/build" >"$work/out" 2>&1 || status=$?
    [[ $status -eq 99 ]] || { cat "$work/out"; echo "run-example.sh did not reach its build (exit $status)" >&2; exit 1; }
    grep -qx -- "--build $work/build -j $jobs" "$work/calls" ||
        { echo "with VD_JOBS=$jobs the build ran as: $(grep -- --build "$work/calls")" >&2; exit 1; }
done
