#!/usr/bin/env bash
# The power-cut tier: QEMU guests on one persistent medium each, killed
# (SIGKILL, a power cut) at random instants while the store commits or while
# a start-up repairs, and booted again on the same medium. The guest's client
# (tests/powercut/) prints on the serial console "PC TRY n" before and
# "PC ACK n" after each commit that returned 0; the next start-up must load
# the last value acknowledged or the one in flight, find both copies equal
# with marker and checksums, and nothing else may ever load.
#
# Media: eMMC (the SD card, the drive written through) and NAND (vdnand, the
# project's test chip over a virtio disk: 2 KiB pages erased at once, page by
# page upwards and downwards, and 4 KiB pages), each with and without the
# reserved-memory chunk. At least 100 cuts per medium; every lane at once (a
# lane boots one guest at a time), and from 12 jobs (VD_JOBS) on every lane
# runs once more per 6 jobs (more cuts);
# VD_POWERCUT_CUTS=N cuts each lane N times (default: eMMC lanes 50, NAND
# lanes 25). VD_POWERCUT_SEED fixes the seed (default: the time): a lane's
# aims and delays follow from its seed, and a cut that failed leaves its
# medium as it was before the cut with a script that replays it.
# VD_POWERCUT_LANES=REGEX runs only the lanes whose name matches.
#
# One more lane (its own row of the table, 25 cuts by default) runs two
# client processes side by side on NAND with the chunk (FLAGS --processes 2):
# one on the chunk, one without CAP_SYS_RAWIO, which the kernel refuses
# /dev/mem, so that it commits to flash alone. Each commits a counter of its
# own ("PC TRY 0/n", "PC TRY 1/n", a short pause after each, so that neither
# starves the other of the lock), a cut aims after an acknowledged commit of
# either, chosen at random; the model keeps each process's
# acknowledged value and the one in flight, and the next start-up must load,
# for each, one of its two (the worst field judges the cut; one new field
# makes it new), the second process's start-up in the same boot the same.
#
# Builds the library in $VD_BUILD_DIR/powercut/main (unless scripts/test.sh's
# normal build holds it), the client in
# .../powercut/tier, and shares the guest pieces with the kernel tier
# ($VD_BUILD_DIR/kernel/guest). Prints the table and fails on any cut whose
# next start-up found neither value, lost an acknowledged one, or left the
# copies unequal or unverified.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

mapfile -t tier_packages <scripts/qemu/packages
VD_PACKAGES+=("${tier_packages[@]}")
vd_install_packages

start=$SECONDS
build_dir=$(realpath -m "${VD_BUILD_DIR:-build}")
base=$build_dir/powercut
main=$(vd_main_tree "$base/main" vendordata)
cmake -S tests/powercut -B "$base/tier" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_MAIN_BUILD="$main" >/dev/null
cmake --build "$base/tier" >/dev/null
client=$base/tier/vd_powercut_client
export VD_GUEST_CACHE=$build_dir/kernel/guest
vdguest=$PWD/scripts/qemu/vdguest
"$vdguest" build
built=$SECONDS

readonly kPos=32
out=$base/runs
# a replay's image lies in the last run's folders
[[ ${1:-} == replay ]] || rm -rf "$out"
mkdir -p "$out"
factory=$out/factory.bin
{ head -c 124 /dev/zero; printf 'VD \177'; head -c $((2048 - 128)) /dev/zero; } >"$factory"
seed=${VD_POWERCUT_SEED:-$(date +%s)}

# a tier that is stopped leaves no guest running
stop_guests() {
    local pidfile
    for pidfile in "$out"/*/qemu.pid; do
        [[ -f $pidfile ]] && kill -KILL "$(cat "$pidfile")" 2>/dev/null
    done
    return 0
}
trap stop_guests EXIT

# ------------------------------------------------------------------ one lane

# The client's lines of a boot's console, in order.
client_lines() {
    [[ -f $1 ]] || return 0
    local lines
    lines=$(tr -d '\r' <"$1" 2>/dev/null | grep -ao 'PC [A-Z].*') || return 0
    # A line the cut stopped part way is no line: "PC ACK 18" of "PC ACK 186 7"
    # would acknowledge another value.
    if [[ $(tail -c 1 "$1" | od -An -c | tr -d ' ') != '\n' && $(tail -n 1 "$1") == *'PC '* ]]; then
        lines=$(sed '$d' <<<"$lines")
    fi
    [[ -z $lines ]] || printf '%s\n' "$lines"
}

# Waits until the console FILE shows PATTERN or the guest (pid) is gone. The
# console is followed as it grows (by name: it appears once QEMU starts, and a
# boot taken again starts a new one), a client line seen whole as soon as its
# newline arrives; reading the file anew in a loop would take a good part of
# a CPU from the guests beside it.
wait_for_line() {
    local file=$1 pattern=$2 guest=$3
    grep -q -m 1 "$pattern" < <(tail -F -n +1 -s 0.1 --pid="$guest" "$file" 2>/dev/null |
        sed -u 's/\r//g' | grep -a --line-buffered -o 'PC [A-Z].*') &&
        kill -0 "$guest" 2>/dev/null # a line cut short at the end is no line
}

# Boots a guest on MEDIUM (the run's files in DIR) and, unless MARKER is
# empty, cuts its power DELAY ms after the console shows MARKER; without a
# cut the client only starts the store and checks the copies.
boot_and_cut() {
    local dir=$1 medium=$2 marker=$3 delay=$4 guest mode=check processes=1 guest_flags=()
    shift 4
    [[ -z $marker ]] || mode=run
    # --processes N is the client's, the rest vdguest's
    while (($#)); do
        if [[ $1 == --processes ]]; then
            processes=$2
            shift 2
        else
            guest_flags+=("$1")
            shift
        fi
    done
    # the last boot's console must not answer for this one
    rm -f "$dir/qemu.pid" "$dir/boot/console.log"
    "$vdguest" run "${guest_flags[@]}" --image "$factory" --medium "$medium" --dir "$dir/boot" --pidfile "$dir/qemu.pid" \
        --timeout 240 -- "$client" $mode $kPos "$processes" >"$dir/boot.out" 2>&1 &
    guest=$!
    if [[ -n $marker ]] && wait_for_line "$dir/boot/console.log" "^$marker" "$guest"; then
        sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
        [[ -f $dir/qemu.pid ]] && kill -KILL "$(cat "$dir/qemu.pid")" 2>/dev/null
    fi
    wait "$guest" || true
}

# The verdict on one field: what the start-up LOADED against the value
# ACKED and the one IN FLIGHT (empty: none).
field_verdict() {
    local acked=$1 inflight=$2 loaded=$3
    if [[ $loaded == "$inflight" ]]; then echo new
    elif [[ $loaded == "$acked" ]]; then echo old
    elif [[ $loaded =~ ^[0-9]+$ && $loaded -lt $acked ]]; then echo lost
    else echo neither
    fi
}

# A lane: CUTS cuts on one medium, then one boot that judges the last.
# Writes its counts to DIR/counts and every cut to DIR/cuts.log.
lane() {
    local name=$1 cuts=$2 lane_seed=$3
    shift 3
    local flags=("$@") dir=$out/$name fields=1 f
    # one field per process of the client
    [[ " $* " =~ \ --processes\ ([0-9]+)\  ]] && fields=${BASH_REMATCH[1]}
    mkdir -p "$dir"
    local medium=$dir/medium.img
    RANDOM=$lane_seed
    # the model, for each process's field: the last value acknowledged (or
    # loaded), the one in flight
    local acked=() inflight=() pending=() where='' startup_ms=100
    for ((f = 0; f < fields; f++)); do
        acked[f]=0 inflight[f]=''
    done
    local n_commit=0 n_startup=0 n_old=0 n_new=0 n_lost=0 n_neither=0 n_cuts=0 failures=0
    local cut aim delay marker guest
    for ((cut = 1; cut <= cuts + 1; cut++)); do
        local final=$((cut > cuts))
        # half of the boots after a cut in a commit are cut in the start-up that repairs it
        aim=commit marker='PC ACK' delay=$((RANDOM % 100))
        # beside another process: after an acknowledged commit of either
        ((fields == 1)) || marker="PC ACK $((RANDOM % fields))/"
        if [[ $where == commit && $((RANDOM % 2)) -eq 0 ]]; then
            aim=start-up marker='PC START' delay=$((RANDOM % startup_ms))
        fi
        [[ -f $medium ]] && cp "$medium" "$dir/before.img"
        if [[ $final -eq 1 ]]; then
            boot_and_cut "$dir" "$medium" '' 0 "${flags[@]}"
        else
            boot_and_cut "$dir" "$medium" "$marker" "$delay" "${flags[@]}"
        fi
        local lines
        mapfile -t lines < <(client_lines "$dir/boot/console.log")
        {
            echo "boot $cut (seed $lane_seed): aim $aim, $delay ms after \"$marker\""
            printf '  %s\n' "${lines[@]:0:3}" "..." "${lines[@]: -2}"
        } >>"$dir/cuts.log"

        # what this start-up loaded judges the cuts since the last start-up
        local line loaded='' copies='' seen=''
        for line in "${lines[@]}"; do
            [[ -z $loaded && $line =~ ^PC\ LOADED\ ([^ ]+) ]] && loaded=${BASH_REMATCH[1]}
            [[ -z $copies && $line =~ ^PC\ COPIES\ (.*) ]] && copies=${BASH_REMATCH[1]}
            [[ -z $seen && $line =~ ^PC\ SEEN\ (.*) ]] && seen=${BASH_REMATCH[1]}
        done
        if [[ -n $loaded ]]; then
            # each field judged alone; the worst judges the cut, and one
            # field that holds its value in flight makes it new
            local values verdicts=(old new neither lost) worst=0 v r factory_values=1
            IFS=, read -r -a values <<<"$loaded"
            ((${#values[@]} == fields)) || worst=2
            for ((f = 0; f < fields; f++)); do
                [[ ${values[f]:-} == - ]] && values[f]=0
                [[ ${values[f]:-} == 0 ]] || factory_values=0
                v=$(field_verdict "${acked[f]}" "${inflight[f]}" "${values[f]:-}")
                for r in 1 2 3; do
                    [[ ${verdicts[r]} == "$v" ]] && ((r > worst)) && worst=$r
                done
            done
            local verdict=${verdicts[worst]}
            # the second process's start-up came before any commit: it must
            # load what the first did
            [[ -z $seen || $seen == "$loaded" || $verdict == lost ]] || verdict=neither
            # the copies as the start-up left them; a boot cut before its
            # client checked them leaves that to the next start-up
            if [[ $verdict != lost && $verdict != neither ]] && [[ -n $copies || $final -eq 1 ]] &&
                ! [[ $copies == ok* || ($copies == factory && $factory_values -eq 1) ]]; then
                verdict=neither
            fi
            local shown_acked shown_inflight flights=()
            for ((f = 0; f < fields; f++)); do
                flights+=("${inflight[f]:-none}")
            done
            shown_acked=$(IFS=,; echo "${acked[*]}")
            shown_inflight=$(IFS=,; echo "${flights[*]}")
            shown_loaded=$(IFS=,; echo "${values[*]}")${seen:+ (the second process: $seen)}
            local c
            for c in "${pending[@]}"; do
                case $verdict in
                old) n_old=$((n_old + 1)) ;;
                new) n_new=$((n_new + 1)) ;;
                lost) n_lost=$((n_lost + 1)) ;;
                neither) n_neither=$((n_neither + 1)) ;;
                esac
                echo "  cut $c: $verdict (acknowledged $shown_acked, in flight $shown_inflight, loaded $shown_loaded, copies $copies)" \
                    >>"$dir/cuts.log"
            done
            if [[ $verdict == lost || $verdict == neither ]]; then
                failures=$((failures + 1))
                echo "FAIL ($name): after cut ${pending[*]} the start-up loaded $shown_loaded (acknowledged $shown_acked, in flight $shown_inflight), copies: ${copies:-none}"
                if [[ -f $dir/previous.img ]]; then
                    cp "$dir/previous.img" "$dir/failed-cut-${pending[-1]}.img"
                    echo "  replay: bash scripts/tiers/powercut.sh replay $dir/failed-cut-${pending[-1]}.img $(cat "$dir/previous.how")"
                fi
            fi
            pending=()
            for ((f = 0; f < fields; f++)); do
                acked[f]=${values[f]:-${acked[f]}} inflight[f]=''
            done
            [[ ${lines[1]:-} =~ ^PC\ LOADED\ [^\ ]+\ ([0-9]+) ]] &&
                ((BASH_REMATCH[1] + 20 > startup_ms)) && startup_ms=$((BASH_REMATCH[1] + 20))
        elif [[ $final -eq 1 ]]; then
            failures=$((failures + 1))
            echo "FAIL ($name): the last boot loaded nothing: $(tail -n 5 "$dir/boot.out" | tr '\n' ' ')"
        fi
        for line in "${lines[@]}"; do
            case $line in
            "PC TRY "* | "PC ACK "*)
                # FIELD/N in a lane of several processes, N in one of one
                v=${line#PC ??? } v=${v%% *} f=0
                [[ $v == */* ]] && f=${v%%/*} v=${v#*/}
                if ! [[ $f =~ ^[0-9]+$ ]] || ((f >= fields)); then
                    failures=$((failures + 1))
                    echo "FAIL ($name): a line of no process's field: $line"
                elif [[ $line == "PC TRY "* ]]; then
                    inflight[f]=$v
                else
                    acked[f]=$v inflight[f]=''
                fi
                ;;
            "PC FAILED "*)
                failures=$((failures + 1))
                echo "FAIL ($name): a commit failed without a cut: $line"
                ;;
            "PC BAD "*)
                failures=$((failures + 1))
                echo "FAIL ($name): the client's processes are not as the lane needs them: $line"
                ;;
            esac
        done
        [[ $final -eq 1 ]] && break
        if ((${#lines[@]} == 0)); then
            failures=$((failures + 1))
            echo "FAIL ($name): boot $cut never reached the client: $(tail -n 8 "$dir/boot.out" | tr '\n' ' ')"
            continue
        fi

        # where the cut fell: in the start-up when it is the client's last
        # line, else in a commit when a process's commit is in flight
        n_cuts=$((n_cuts + 1))
        local flying=0
        for ((f = 0; f < fields; f++)); do
            [[ -z ${inflight[f]} ]] || flying=1
        done
        if [[ ${lines[-1]} == "PC START" ]]; then
            where=start-up n_startup=$((n_startup + 1))
        elif ((flying)); then
            where=commit n_commit=$((n_commit + 1))
        else
            where=elsewhere
        fi
        pending+=("$cut")
        [[ -f $dir/before.img ]] && mv "$dir/before.img" "$dir/previous.img"
        # what replays this cut (seed $lane_seed, boot $cut)
        echo "'$marker' $delay ${flags[*]}" >"$dir/previous.how"
    done
    echo "$n_cuts $n_commit $n_startup $n_old $n_new $n_lost $n_neither $failures" >"$dir/counts"
}

# ------------------------------------------------------------------ the lanes

# replay IMAGE MARKER DELAY FLAGS... (a lane's, as its replay line prints
# them): the cut again on a copy of the medium as it was before it, and the
# start-up after it
if [[ ${1:-} == replay ]]; then
    [[ $# -ge 4 && -f $2 ]] || { echo "usage: powercut.sh replay IMAGE MARKER DELAY_MS FLAGS... (vdguest's, and --processes N)" >&2; exit 2; }
    image=$2 marker=$3 delay=$4
    shift 4
    dir=$base/replay
    mkdir -p "$dir"
    cp "$image" "$dir/medium.img"
    boot_and_cut "$dir" "$dir/medium.img" "$marker" "$delay" "$@"
    echo "the cut boot (killed $delay ms after \"$marker\"):"
    client_lines "$dir/boot/console.log" | tail -n 3
    boot_and_cut "$dir" "$dir/medium.img" '' 0 "$@"
    echo "the next start-up:"
    client_lines "$dir/boot/console.log"
    exit 0
fi

emmc_cuts=${VD_POWERCUT_CUTS:-50}
nand_cuts=${VD_POWERCUT_CUTS:-25}
pair_cuts=${VD_POWERCUT_CUTS:-25}
repeats=$((VD_JOBS / 6 > 1 ? VD_JOBS / 6 : 1))
lanes=()
for ((r = 1; r <= repeats; r++)); do
    lanes+=("eMMC emmc-$r $emmc_cuts --emmc"
        "eMMC emmc-chunk-$r $emmc_cuts --emmc --reserved-memory"
        "NAND nand2k-at-once-$r $nand_cuts --vdnand 2048:0"
        "NAND nand2k-upwards-chunk-$r $nand_cuts --vdnand 2048:1 --reserved-memory"
        "NAND nand2k-downwards-$r $nand_cuts --vdnand 2048:2"
        "NAND nand4k-at-once-chunk-$r $nand_cuts --vdnand 4096:0 --reserved-memory"
        "pair nand2k-two-processes-chunk-$r $pair_cuts --vdnand 2048:0 --reserved-memory --processes 2")
done
# VD_POWERCUT_LANES=REGEX: only the lanes whose name matches
if [[ -n ${VD_POWERCUT_LANES:-} ]]; then
    chosen=()
    for entry in "${lanes[@]}"; do
        read -r _ name _ <<<"$entry"
        [[ $name =~ $VD_POWERCUT_LANES ]] && chosen+=("$entry")
    done
    lanes=("${chosen[@]}")
fi

# Every lane at once: a lane is a chain of boots and the longest lane bounds
# the tier; with fewer lanes at a time, on a machine of few processors, the
# lane started last boots alone at the end while the other processors idle.
echo "power-cut tier: ${#lanes[@]} lanes at once, seed $seed"
index=0
for entry in "${lanes[@]}"; do
    read -r medium name cuts flags <<<"$entry"
    index=$((index + 1))
    # shellcheck disable=SC2086 # the flags, one a word
    lane "$name" "$cuts" $((seed + index)) $flags >"$out/$name.log" 2>&1 &
    echo "$medium" >"$out/$name.medium"
done
wait

status=0
declare -A total=()
for entry in "${lanes[@]}"; do
    read -r medium name _ <<<"$entry"
    cat "$out/$name.log"
    if [[ ! -f $out/$name/counts ]]; then
        echo "FAIL ($name): the lane ended without its counts"
        status=1
        continue
    fi
    # cuts, in a commit, in a start-up, old, new, lost, neither, failures
    read -r -a counts <"$out/$name/counts"
    echo "lane $name: ${counts[0]} cuts (${counts[1]} in a commit, ${counts[2]} in a start-up):" \
        "${counts[3]} old, ${counts[4]} new, ${counts[5]} lost, ${counts[6]} neither"
    [[ ${counts[7]} -eq 0 ]] || status=1
    for i in 0 1 2 3 4 5 6; do
        total[$medium,$i]=$((${total[$medium,$i]:-0} + counts[i]))
    done
done

echo
echo "| medium | cuts | in a commit | in a start-up | old | new | lost | neither |"
echo "|---|---|---|---|---|---|---|---|"
for medium in eMMC NAND pair; do
    if [[ $medium == pair ]]; then row="| NAND, two processes"; else row="| $medium"; fi
    for i in 0 1 2 3 4 5 6; do
        row+=" | ${total[$medium,$i]:-0}"
    done
    echo "$row |"
    if [[ $medium != pair && ${total[$medium,0]:-0} -lt 100 && -z ${VD_POWERCUT_CUTS:-}${VD_POWERCUT_LANES:-} ]]; then
        echo "FAIL: fewer than 100 cuts on $medium"
        status=1
    fi
    [[ ${total[$medium,5]:-0} -eq 0 && ${total[$medium,6]:-0} -eq 0 ]] || status=1
done
echo "power-cut tier: $((built - start)) s to build, $((SECONDS - built)) s of guests (${#lanes[@]} lanes at once), seed $seed"
exit $status
