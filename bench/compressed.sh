#!/usr/bin/env bash
# The compressed images' benchmark, on the 500,000-file image of bench/run.sh (which runs this at
# its end, and must have authored the image first): CHD images made by chdman (createcd with
# -c cdzl and -c cdlz, createraw with lzma), CSO and ZSO files made by the test image builder,
# and xz files of several blocks, against the .iso and against a bare decompression of the hunks
# that hold the directories (bench/read_directories), and the CHD, CSO and ZSO images again on
# 1, 2, 4 and 8 cores (taskset), as the threads that decode them ahead number one a core. Every
# listing is checked to be the .iso's before anything is timed.
#
#   bash bench/compressed.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
cache=bench/cache
layout=v1
files=500000
iso=$cache/files-$files-$layout.iso
listing=$cache/files-$files-$layout.listing
directories=$cache/files-$files-$layout.directories
log=$cache/compressed.log
say() { printf '%s\n' "$*" >&2; }

. scripts/debian-packages.sh
need hyperfine hyperfine
need mame-tools chdman
need xz-utils xz
install_needed || exit 1
if [ ! -f "$iso" ] || [ ! -f "$listing" ] || [ ! -f "$directories" ]; then
    say "$iso is missing: bench/run.sh authors it"
    exit 1
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DISO_EXTENTS_BENCH=ON >"$log"
cmake --build "$build" -j "$(nproc)" --target iso-extents make_container read_directories >>"$log"
lister=$build/iso-extents
bare=$build/bench/read_directories

# --- Images, made once and kept in the cache ------------------------------------------------------

made() { [ -f "$1" ] || { say "== Writing $1"; return 1; }; }
printf 'FILE "%s" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n' "$(basename "$iso")" \
    >"$cache/files-$files.cue"
for codec in cdzl cdlz; do
    chd=$cache/files-$files-$layout-$codec.chd
    made "$chd" || chdman createcd -i "$cache/files-$files.cue" -o "$chd" -c "$codec" >>"$log" 2>&1
done
raw_chd=$cache/files-$files-$layout-lzma.chd
made "$raw_chd" ||
    chdman createraw -i "$iso" -o "$raw_chd" -hs 4096 -us 2048 -c lzma >>"$log" 2>&1
for kind in cso zso; do
    made "$cache/files-$files-$layout.$kind" ||
        "$build/bench/make_container" "$kind" "$iso" "$cache/files-$files-$layout.$kind"
done
# xz in blocks of 16 MiB, as xz -T writes them; and the image whose directories lie after 1 GiB.
xz_blocks=$cache/files-$files-$layout.iso.xz
made "$xz_blocks" || xz -T0 --block-size=16MiB -c "$iso" >"$xz_blocks"
# And in blocks of 1 MiB, each a piece the decoding threads take whole.
xz_mib=$cache/files-$files-$layout-1mib.iso.xz
made "$xz_mib" || xz -T0 --block-size=1MiB -k -c "$iso" >"$xz_mib"
at_end=$cache/directories-at-end.iso
made "$at_end.xz" || {
    "$build/bench/make_container" directories-at-end "$at_end"
    xz -T0 --block-size=16MiB -c "$at_end" >"$at_end.xz"
    "$lister" "$at_end" >"$at_end.listing"
    rm -f "$at_end"
}

# --- Every listing is the .iso's ----------------------------------------------------------------

for image in "$cache/files-$files-$layout-cdzl.chd" "$cache/files-$files-$layout-cdlz.chd" \
    "$raw_chd" "$cache/files-$files-$layout.cso" "$cache/files-$files-$layout.zso" "$xz_blocks" \
    "$xz_mib"; do
    "$lister" "$image" | cmp -s - "$listing" || {
        say "$image does not list as $iso"
        exit 1
    }
done
"$lister" "$at_end.xz" | cmp -s - "$at_end.listing" || {
    say "$at_end.xz does not list as the image it was made from"
    exit 1
}
say "== Every compressed image lists exactly as its image"

# --- Timing -------------------------------------------------------------------------------------

json=$cache/compressed.json
declare -A median
# Runs hyperfine over NAME COMMAND pairs and keeps each command's median.
time_commands() {
    local args=() shell=$1
    shift
    while [ $# -gt 0 ]; do
        args+=(-n "$1" "$2")
        shift 2
    done
    if ! hyperfine $shell --output=pipe --warmup 2 --min-runs 10 --export-json "$json" \
        "${args[@]}" >>"$log" 2>&1; then
        tail -20 "$log" >&2
        exit 1
    fi
    eval "$(awk '/"command":/ { split($0, q, "\""); name = q[4] }
                 /"median":/ { gsub(/[ ,]/, ""); split($0, m, ":"); print "median[" name "]=" m[2] }' "$json")"
}
chd_zl=$cache/files-$files-$layout-cdzl.chd
chd_lz=$cache/files-$files-$layout-cdlz.chd
say "== Timing the .iso, the CHD, CSO and ZSO images, and the bare decompression of their directories"
time_commands -N iso "$lister $iso" \
    cdzl "$lister $chd_zl" cdzl-bare "$bare $chd_zl $directories" \
    cdlz "$lister $chd_lz" cdlz-bare "$bare $chd_lz $directories" \
    lzma "$lister $raw_chd" lzma-bare "$bare $raw_chd $directories" \
    cso "$lister $cache/files-$files-$layout.cso" \
    cso-bare "$bare $cache/files-$files-$layout.cso $directories" \
    zso "$lister $cache/files-$files-$layout.zso"
say "== Timing xz files of several blocks against xzcat | iso-extents"
time_commands "" xz-file "$lister $xz_blocks" xz-pipe "xzcat $xz_blocks | $lister /dev/stdin" \
    end-file "$lister $at_end.xz" end-pipe "xzcat $at_end.xz | $lister /dev/stdin"
cores=$(nproc)
last_cores() { echo "$((cores - $1))-$((cores - 1))"; }
# The .xz of 1 MiB blocks against one thread decompressing the image up to the end of its last
# directory, the least a reader of the file from its front does; on 8 cores, and on 1 and 2.
directories_end=$(awk '{ e = $1 * 2048 + $2; if (e > m) m = e } END { printf "%d", m }' "$directories")
mib_rows=(xz-mib-head "xz -dc $xz_mib | head -c $directories_end >/dev/null")
[ "$cores" -ge 8 ] && mib_rows+=(xz-mib-8 "taskset -c $(last_cores 8) $lister $xz_mib")
mib_rows+=(xz-mib-1 "taskset -c $(last_cores 1) $lister $xz_mib")
[ "$cores" -ge 2 ] && mib_rows+=(xz-mib-2 "taskset -c $(last_cores 2) $lister $xz_mib")
say "== Timing the .xz of 1 MiB blocks against xz -dc | head -c $directories_end"
time_commands "" "${mib_rows[@]}"
# The decoding threads: one a core the run may use, so that taskset gives each count; one core is
# the walk decoding alone. Each image on two cores is held to its run on one. The last cores are
# taken, as other work pinned to a machine's first is the more common.
threads_rows=()
for t in 1 2 4 8; do
    [ "$t" -le "$cores" ] || continue
    threads_rows+=(cdlz-$t "taskset -c $(last_cores "$t") $lister $chd_lz")
done
for image in cdzl:$chd_zl cso:$cache/files-$files-$layout.cso zso:$cache/files-$files-$layout.zso; do
    threads_rows+=("${image%%:*}-1" "taskset -c $(last_cores 1) $lister ${image#*:}")
    [ "$cores" -ge 2 ] &&
        threads_rows+=("${image%%:*}-2" "taskset -c $(last_cores 2) $lister ${image#*:}")
done
say "== Timing the decoding threads: CHD -c cdlz on 1, 2, 4 and 8 cores, the others on 1 and 2"
time_commands -N "${threads_rows[@]}"
peak_rss() {
    /usr/bin/time -v "$@" 2>&1 >/dev/null |
        awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }'
}
rss=0
for image in "$chd_zl" "$chd_lz" "$cache/files-$files-$layout.cso" "$cache/files-$files-$layout.zso"; do
    r=$(peak_rss "$lister" "$image")
    [ "$r" -gt "$rss" ] && rss=$r
done

echo
echo "Compressed images, on $files files (hyperfine medians; the xz rows through a shell):"
for name in iso cdzl cdzl-bare cdlz cdlz-bare lzma lzma-bare cso cso-bare zso xz-file xz-pipe \
    end-file end-pipe xz-mib-head xz-mib-8 xz-mib-1 xz-mib-2 cdlz-1 cdlz-2 cdlz-4 cdlz-8 cdzl-1 \
    cdzl-2 cso-1 cso-2 zso-1 zso-2; do
    [ -n "${median[$name]:-}" ] || continue
    printf '  %-12s %10.1f ms\n' "$name" "$(awk -v s="${median[$name]}" 'BEGIN { print s * 1000 }')"
done
echo "  (NAME-N: on N cores, the machine's last N, through taskset)"
echo "  peak RSS of the CHD, CSO and ZSO listings, the largest: $((rss / 1024)) MiB"
echo
echo "Targets for compressed images:"
awk -v iso="${median[iso]}" -v zl="${median[cdzl]}" -v lz="${median[cdlz]}" \
    -v lz8="${median[cdlz-8]:-0}" -v cso="${median[cso]}" -v zso="${median[zso]}" \
    -v zlb="${median[cdzl-bare]}" -v csob="${median[cso-bare]}" \
    -v zl1="${median[cdzl-1]}" -v zl2="${median[cdzl-2]:-0}" -v lz1="${median[cdlz-1]}" \
    -v lz2="${median[cdlz-2]:-0}" -v cso1="${median[cso-1]}" -v cso2="${median[cso-2]:-0}" \
    -v zso1="${median[zso-1]}" -v zso2="${median[zso-2]:-0}" \
    -v xf="${median[xz-file]}" -v xp="${median[xz-pipe]}" -v ef="${median[end-file]}" \
    -v ep="${median[end-pipe]}" -v rss="$rss" -v mh="${median[xz-mib-head]}" \
    -v m8="${median[xz-mib-8]:-0}" -v m1="${median[xz-mib-1]}" -v m2="${median[xz-mib-2]:-0}" '
    function line(text, ok) { printf "  %-76s %s\n", text, ok ? "met" : "MISSED" }
    BEGIN {
        if (lz8 > 0)
            line(sprintf("CHD -c cdlz <= 4x the .iso on 8 cores: %.2fx (1 core: %.2fx)",
                         lz8 / iso, lz1 / iso), lz8 <= 4 * iso)
        # The bare decompression is libdeflate on one thread: about 2x the .iso for the cdzl
        # hunks, 3.5x for CSO blocks, each with a code of its own.
        line(sprintf("CHD -c cdzl <= 1.5x the .iso: %.2fx (its bare decompression alone: %.2fx)",
                     zl / iso, zlb / iso), zl <= 1.5 * iso)
        line(sprintf("CSO <= 1.5x the .iso: %.2fx (its bare decompression alone: %.2fx)",
                     cso / iso, csob / iso), cso <= 1.5 * iso)
        line(sprintf("ZSO <= 1.3x the .iso: %.2fx", zso / iso), zso <= 1.3 * iso)
        if (lz2 > 0) {
            line(sprintf("on 2 cores no slower than on 1: cdlz %.2fx, cdzl %.2fx, CSO %.2fx, ZSO %.2fx",
                         lz2 / lz1, zl2 / zl1, cso2 / cso1, zso2 / zso1),
                 lz2 <= lz1 && zl2 <= zl1 && cso2 <= cso1 && zso2 <= zso1)
        }
        line(sprintf(".xz of several blocks no slower than xzcat | iso-extents: %.2fx", xf / xp),
             xf <= xp)
        line(sprintf(".xz with directories after 1 GiB under 1/10 of xzcat | iso-extents: 1/%.0f",
                     ep / ef), ef * 10 < ep)
        if (m8 > 0)
            line(sprintf(".xz of 1 MiB blocks <= 0.6x xz -dc | head on 8 cores: %.2fx (1 core: %.2fx)",
                         m8 / mh, m1 / mh), m8 <= 0.6 * mh)
        if (m2 > 0)
            line(sprintf(".xz of 1 MiB blocks on 2 cores no slower than on 1: %.2fx", m2 / m1),
                 m2 <= m1)
        line(sprintf("peak RSS of a CHD, CSO or ZSO listing, every thread busy, <= 64 MiB: %.1f MiB",
                     rss / 1024), rss <= 64 * 1024)
    }'
