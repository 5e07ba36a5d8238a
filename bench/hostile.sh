#!/usr/bin/env bash
# Hostile images against the walk's limits: each image is made by the test image builder
# (bench/make_hostile_image.cpp) and listed by a Release build with its standard output and its
# standard error each sent to a pipe read by wc -c, once from a warm page cache and once from a
# cold one, where the directories are read ahead into the window. Prints the wall time, peak RSS,
# bytes written and status of each, with the target: under 2 s (1 s for the loop check's worst
# case, the shifted chains) and under 128 MiB (256 MiB for iso-layout, which holds every row until
# it orders them), or, for a run that writes more than 1 GiB, at least 1 GiB a second. The first message comes from one more run, which is not timed. A shape whose
# name ends in -through-a-pipe is given to the lister on a pipe, as /dev/stdin.
#
# Then the compressed files of make_hostile_image list-compressed, each listed once as a file and
# once through a pipe, with the disk that the temporary copy of its image takes at its largest
# (st_blocks of the copy, the last unnamed file the lister opened, looked at every 50 ms). Targets: the disk no more than the image's non-zero 4 KiB pieces within 8 GiB
# (which the maker counts), 128 MiB, and under 2 s, but for the bomb of zeros, whose target is
# the time xz -dc takes to decompress the 8 GiB that a stream is read to.
#
#   bash bench/hostile.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
cache=bench/cache/hostile
log=$cache/run.log
say() { printf '%s\n' "$*" >&2; }

. scripts/debian-packages.sh
need cmake cmake
need g++ g++
need time /usr/bin/time
need xz-utils xz
install_needed || exit 1

mkdir -p "$cache"
: >"$log"
say "== Building $build (Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DISO_EXTENTS_BENCH=ON >>"$log"
cmake --build "$build" -j "$(nproc)" --target iso-extents iso-layout make_hostile_image drop_pages \
    >>"$log"
maker=$build/bench/make_hostile_image
drop=$build/bench/drop_pages

mapfile -t shapes < <("$maker" list)
# Runs the command given with the image as its last argument, or, for a shape named
# ...-through-a-pipe, with /dev/stdin and the image on a pipe (the writer may see it closed).
with_image() {
    if [[ $shape == *-through-a-pipe ]]; then
        { cat "$image" || true; } | "$@" /dev/stdin
    else
        "$@" "$image"
    fi
}
# Seconds, where the target is other than 2 s.
declare -A seconds=([1000-shifted-chains]=1)
results=()
for shape in "${shapes[@]}"; do
    image=$cache/$shape.iso
    if [ ! -f "$image" ] || [ "$maker" -nt "$image" ]; then
        say "== Making $image"
        "$maker" "$shape" "$image.tmp"
        mv "$image.tmp" "$image"
    fi
    # Both commands, with the same bounds.
    for program in iso-extents iso-layout; do
        lister=$build/$program
        # A reader gone from standard error does not stop the lister, so the rest of the run is
        # quick, but it is a run all the same.
        first=$(with_image "$lister" 2>&1 >/dev/null | head -n 1 | head -c 60 || true)
        for cache_state in warm cold; do
            say "== $program on $shape, $cache_state page cache"
            if [ $cache_state = cold ]; then "$drop" "$image"; fi
            # /usr/bin/time passes on the lister's status, and pipefail the pipeline's.
            status=0
            { with_image /usr/bin/time -f '%e %M' -o "$cache/time" "$lister" 2>&1 >&3 |
                wc -c >"$cache/err-bytes"; } 3>&1 | wc -c >"$cache/bytes" || status=$?
            # The last line: time puts a note of a non-zero status ahead of its figures.
            read -r wall rss_kb < <(tail -n 1 "$cache/time")
            results+=("${program#iso-} $shape ($cache_state)	$(stat -c %s "$image")	$wall	$rss_kb	$(cat "$cache/bytes")	$(cat "$cache/err-bytes")	$status	${seconds[$shape]:-2}	$first")
        done
    done
done

echo
echo "iso-extents (extents) and iso-layout (layout) on hostile images, $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores," \
    "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
printf '%s\n' "${results[@]}" | awk -F'\t' '
    BEGIN {
        printf "%-55s %9s %8s %9s %11s %11s %6s  %-6s %s\n", "image", "size", "wall", "peak RSS",
            "stdout", "stderr", "status", "target", "first message"
    }
    {
        out = $5 + $6
        # iso-layout holds every row until they are ordered: its bound is 256 MiB.
        rss = $1 ~ /^layout / ? 262144 : 131072
        if (out > 2^30) ok = $4 < rss && $3 > 0 && out / $3 >= 2^30
        else ok = $3 < $8 && $4 < rss
        printf "%-55s %8.1fM %7.2fs %8.1fM %10.1fM %10.1fM %6d  %-6s %s\n", $1, $2 / 2^20, $3,
            $4 / 1024, $5 / 2^20, $6 / 2^20, $7, ok ? "met" : "MISSED", $9
    }'
echo "(M are MiB; the target is under 2 s (the shifted chains: 1 s) and 128 MiB (iso-layout," \
    "which holds its rows: 256 MiB), or at least 1 GiB/s above 1 GiB of output)"

# ---- Whole-file compression: bombs and indexes that cost more than their size --------------

# copy_disk PID: the KiB on disk of the temporary copy of the image, the last unnamed file that
# PID opened (through a pipe the copy of the compressed bytes comes first).
copy_disk() {
    local fd last=-1 n
    for fd in /proc/"$1"/fd/*; do
        n=${fd##*/}
        case $(readlink "$fd" 2>/dev/null) in
        *"(deleted)") [ "$n" -gt "$last" ] && last=$n ;;
        esac
    done
    if [ "$last" -lt 0 ]; then
        echo 0
    else
        echo $(($(stat -L -c %b "/proc/$1/fd/$last" 2>/dev/null || echo 0) / 2))
    fi
}

# The compressed images are iso-extents' alone: iso-layout reads them through the same sources.
lister=$build/iso-extents
mapfile -t compressed_shapes < <("$maker" list-compressed)
compressed_results=()
yardsticks=()
for shape in "${compressed_shapes[@]}"; do
    image=$cache/$shape.xz
    if [ ! -f "$image" ] || [ "$maker" -nt "$image" ]; then
        say "== Making $image"
        "$maker" "$shape" "$image.tmp" >"$image.pages"
        mv "$image.tmp" "$image"
    fi
    target_kib=$(($(cat "$image.pages") * 4))
    seconds_target=2
    case $shape in
    *zeros*)
        say "== Decompressing $shape to 8 GiB with xz -dc, the yardstick"
        start=$(date +%s.%N)
        { xz -dc "$image" || true; } | head -c $((1 << 33)) >/dev/null
        seconds_target=$(awk -v start="$start" -v end="$(date +%s.%N)" \
            'BEGIN { printf "%.2f", end - start }')
        yardsticks+=("$shape: xz -dc to 8 GiB took $seconds_target s")
        ;;
    esac
    for how in file pipe; do
        say "== Listing $shape as a $how"
        if [ $how = pipe ]; then
            /usr/bin/time -f '%e %M' -o "$cache/time" "$lister" <(cat "$image") \
                >/dev/null 2>"$cache/err" &
        else
            /usr/bin/time -f '%e %M' -o "$cache/time" "$lister" "$image" >/dev/null 2>"$cache/err" &
        fi
        timer=$!
        peak=0
        while kill -0 "$timer" 2>/dev/null; do
            for pid in $(ps -o pid= --ppid "$timer"); do
                kib=$(copy_disk "$pid")
                [ "$kib" -gt "$peak" ] && peak=$kib
            done
            sleep 0.05
        done
        status=0
        wait "$timer" || status=$?
        read -r wall rss_kb < <(tail -n 1 "$cache/time")
        compressed_results+=("$shape ($how)	$(stat -c %s "$image")	$wall	$rss_kb	$peak	$target_kib	$status	$seconds_target	$(wc -l <"$cache/err") x $(head -n 1 "$cache/err" | head -c 50)")
    done
done

echo
echo "Compressed files:"
printf '%s\n' "${compressed_results[@]}" | awk -F'\t' '
    BEGIN {
        printf "%-47s %9s %8s %9s %10s %10s %6s  %-6s %s\n", "image", "size", "wall", "peak RSS",
            "copy disk", "non-zero", "status", "target", "messages"
    }
    {
        ok = $3 <= $8 && $4 < 131072 && $5 <= $6
        printf "%-47s %8.1fM %7.2fs %8.1fM %9dK %9dK %6d  %-6s %s\n", $1, $2 / 2^20, $3,
            $4 / 1024, $5, $6, $7, ok ? "met" : "MISSED", $9
    }'
echo "(copy disk: the temporary copy of the image at its largest; non-zero: the 4 KiB pieces of" \
    "the image within 8 GiB that hold anything, the most it may take. The target is under 2 s," \
    "or for the bomb of zeros the time of xz -dc to 8 GiB, and 128 MiB)"
printf '%s\n' "${yardsticks[@]}"
