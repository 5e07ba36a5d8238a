#!/usr/bin/env bash
# iso-layout against real tools, on images of one tree with Rock Ridge and Joliet names, long
# names (one that continues in a CE area), a symlink, an empty file, a tree deep enough for
# genisoimage to relocate, and a no-emulation boot image, written by genisoimage and by xorriso:
# the file extents and the directories by their Rock Ridge names against `xorriso -find`, the
# sizes and names against `isoinfo -l -R` and `-J`, the iso names against iso-extents' own
# listing, and the gap rows against the sum of every other row (each block of the image in
# exactly one row). A file of two extents; each El Torito kind against xorriso's report of the
# catalog. A Mode 2 disc with a Form 2 file, as a raw image, a cue sheet and a CHD. Sessions,
# pregaps and an audio track, and what --check-gaps says of each run. Then the command line's
# statuses and messages.
#
# usage: layout_test.sh ISO_LAYOUT ISO_EXTENTS MAKE_RAW_IMAGE
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: layout_test.sh ISO_LAYOUT ISO_EXTENTS MAKE_RAW_IMAGE" >&2
    exit 2
fi
layout=$(realpath "$1")
extents=$(realpath "$2")
make_raw=$(realpath "$3")
version=$(sed -n 's/^project(iso-extents VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")

. "$(dirname "$0")/checks.sh"
need_tools genisoimage xorriso isoinfo chdman
watchdog 150
enter_scratch

mkdir -p tree/docs/deeper tree/other
printf 'hello\n' >tree/longername_file_with_many_characters.dat
head -c 5000 /dev/zero | tr '\0' 'x' >tree/docs/data.bin
: >tree/empty
printf 'y\n' >tree/docs/deeper/.hidden
printf 'z\n' >"tree/other/name with spaces, and a comma.txt"
# A Rock Ridge name too long for its record: its NM continues in a continuation area.
printf 'l\n' >"tree/other/$(printf 'n%.0s' $(seq 1 240)).txt"
ln -s ../longername_file_with_many_characters.dat tree/docs/link
head -c 8192 /dev/zero >tree/boot.img
# Sorted by their ISO 9660 names and by their Joliet names, these two come in opposite orders.
printf 'a\n' >tree/alpha.txt
printf 'Z\n' >tree/Zeta.txt
# Deeper than eight levels: genisoimage moves level8 into rr_moved, and a CL record stands for it.
deep=tree/deep
for level in 1 2 3 4 5 6 7 8 9 10; do
    deep=$deep/level$level
    mkdir -p "$deep"
    printf '%s\n' "$level" >"$deep/file$level.txt"
done

genisoimage -quiet -R -J -o gen.iso tree
genisoimage -quiet -R -J -b boot.img -no-emul-boot -boot-load-size 4 -o boot.iso tree
xorriso -report_about SORRY -outdev xo.iso -joliet on -map tree / >/dev/null 2>&1

# same WHAT GOT EXPECTED: the two files are the same.
same() {
    if ! cmp -s "$2" "$3"; then
        fail "$1: differs"
        diff "$3" "$2" | head -n 6 >&2 || true
    fi
}

# Disc order: the first blocks never go down, the gaps' among the others'.
for image in gen.iso boot.iso xo.iso; do
    "$layout" --check-gaps --no-header "$image" |
        awk -F'\t' '$1 + 0 < last { print NR ": " $0 } { last = $1 + 0 }' >got
    expect "$image: rows in disc order" "$(cat got)" ""
done

# Every file of one tree is a file of the other, whichever is walked first, in whatever order each
# lists them: none is a row of its own.
for image in gen.iso xo.iso; do
    for names in rockridge joliet; do
        "$layout" --names=$names --no-header "$image" |
            awk -F'\t' '($7 == "file" || $7 == "symlink") && $9 ~ /joliet|primary/' >got
        expect "$image --names=$names: files of one tree only" "$(cat got)" ""
    done
done

# check_extents IMAGE: each extent of each file (start, blocks, bytes, part, Rock Ridge path) and
# each directory's Rock Ridge path, as xorriso reports them; leaves the rows in `rows`.
check_extents() {
    xorriso -indev "$1" -find / -type f -exec report_sections 2>/dev/null |
        sed -n "s/^File data lba: *\([0-9]*\) , *\([0-9]*\) , *\([0-9]*\) , *\([0-9]*\) , '\(.*\)'$/\2 \3 \4 \1 \5/p" |
        sort >expected
    "$layout" --names=rockridge --no-header "$1" >rows 2>err
    # xorriso does not count the boot catalog among the files, and numbers the extents of
    # every file from 0, where a file of one extent has no part.
    awk -F'\t' '$7 == "file" && $9 !~ /joliet/ && $10 != "/boot.catalog" {
        print $1, $2, $4, ($6 == "" ? 0 : $6 - 1), $10 }' rows | sort >got
    same "$1: file extents" got expected
    expect "$1: standard error" "$(cat err)" ""
    xorriso -indev "$1" -find / -type d 2>/dev/null | sed "s/^'\(.*\)'$/\1/; s|/*$|/|" | sort >expected
    awk -F'\t' '$7 == "directory" && $9 !~ /joliet/ {print $10}' rows | sort >got
    same "$1: directories" got expected
}

# isoinfo's listing of the files (-l, with -R or -J): each file's extent, size and name.
isoinfo_files() {
    isoinfo -l "$@" | sed -n 's/^-[^[]* \([0-9][0-9]*\) [A-Z][a-z][a-z] [ 0-9]* [0-9]* \[ *\([0-9]*\) [0-9]*\]  \(.*\) $/\2 \1 \3/p' |
        grep -v ' boot\.catalog$' | sort
}

# check_coverage IMAGE [END]: every block of the image (or of a disc of END blocks) in exactly
# one of the rows in `rows`: the gaps
# are what the other rows leave. The rows marked shared (hard links, and the boot catalog and
# image beside the files that record them) are the ones that share blocks.
check_coverage() {
    awk -F'\t' -v end=${2:-$(($(stat -c %s "$1") / 2048))} '
        $9 ~ /shared/ { if (seen[$1 " " $2]++) next }
        { for (b = $1; b < $1 + $2; ++b) held[b]++ }
        END {
            for (b = 0; b < end; ++b) if (held[b] != 1) { print "block " b ": " held[b] + 0; bad = 1 }
            for (b in held) if (b + 0 >= end) { print "block " b " past the end"; bad = 1 }
            exit bad
        }' rows >coverage || fail "$1: blocks not in exactly one row: $(head -n 3 coverage)"
}

for image in gen.iso boot.iso xo.iso; do
    check_extents "$image"

    # Sizes and names against isoinfo's listing, Rock Ridge's and Joliet's.
    isoinfo_files -R -i "$image" >expected
    awk -F'\t' '$7 == "file" && $9 !~ /joliet/ && $10 != "/boot.catalog" {
        n = $10; sub(".*/", "", n); print $1, $4, n }' rows | sort >got
    same "$image: isoinfo -l -R" got expected
    isoinfo_files -J -i "$image" >expected
    "$layout" --names=joliet --no-header "$image" | awk -F'\t' '$7 == "file" && $9 !~ /primary/ {
        n = $10; sub(".*/", "", n); print $1, $4, n }' | grep -v ' boot\.catalog$' | sort >got
    same "$image: isoinfo -l -J" got expected

    # The Joliet names, files and directories.
    isoinfo -f -J -i "$image" | grep -v '^/boot.catalog$' | sort >expected
    "$layout" --names=joliet --no-header "$image" |
        awk -F'\t' '($7 == "file" || $7 == "directory") && $10 != "/" && $9 !~ /primary/ {
            sub("/$", "", $10); print $10 }' | grep -v '^/boot.catalog$' | sort >got
    same "$image: Joliet names" got expected

    # --names=iso is iso-extents' listing, in its order.
    "$extents" "$image" >expected
    "$layout" --names=iso --order=tree --no-header "$image" |
        awk -F'\t' '($7 == "file" || $7 == "symlink") && $10 != "" && $9 !~ /joliet/ {
            print $10 "\t" $1 }' >got
    same "$image: iso names" got expected

    check_coverage "$image"

    # Every block that holds something is in a row of its own: no gap holds data, as the root's
    # continuation area (the ER entry's) did when it was taken for a gap. xorriso keeps a copy of
    # the descriptors at block 32 that the volume does not name, so its image has such a gap.
    if [ "$image" != xo.iso ]; then
        "$layout" --check-gaps --no-header "$image" | awk -F'\t' '$7 == "gap" && $9 ~ /data/' >data_gaps
        expect "$image: gaps that hold data" "$(cat data_gaps)" ""
    fi
done

# A file past 4 GiB is recorded as two extents (xorriso's, with Rock Ridge and Joliet): the image
# is written through dd so that its zeros stay holes and take no room.
mkdir -p big
truncate -s $((4 * 1024 * 1024 * 1024 + 4096)) big/huge.bin
printf 'after\n' >big/after.txt
xorriso -report_about SORRY -outdev stdio:/dev/fd/1 -joliet on -map big / 2>/dev/null |
    dd of=big.iso bs=1M conv=sparse status=none
check_extents big.iso
expect "big.iso: the parts" "$(awk -F'\t' '$10 == "/huge.bin" {print $2, $6}' rows)" "2097151 1
3 2"

# The boot catalog and each boot image against xorriso's report: a no-emulation image by the
# size of the file that records its extent (genisoimage's and xorriso's) or, hidden from every
# tree, by its load size; a diskette emulation by the diskette's size; a hard disk emulation by
# its partition table's end. A file of the same extent is a row beside the image's, both shared.
mkdir -p boot
cp tree/boot.img boot/
head -c 1474560 /dev/zero >boot/floppy.img
# A hard disk image of 1 MiB: one partition from sector 1 to its end.
head -c 1048576 /dev/zero >boot/disk.img
printf '\x83' | dd of=boot/disk.img bs=1 seek=450 conv=notrunc status=none
printf '\x01\x00\x00\x00\xff\x07\x00\x00' | dd of=boot/disk.img bs=1 seek=454 conv=notrunc status=none
printf '\x55\xaa' | dd of=boot/disk.img bs=1 seek=510 conv=notrunc status=none
genisoimage -quiet -R -o hidden.iso -hide boot.img -b boot.img -no-emul-boot -boot-load-size 4 boot
genisoimage -quiet -R -o floppy.iso -b floppy.img boot
genisoimage -quiet -R -o disk.iso -b disk.img -hard-disk-boot boot 2>/dev/null
# xorriso's catalog of two entries: a BIOS image and, in a section of its own, an EFI one.
head -c 20000 /dev/urandom >boot/efi.img
xorriso -report_about SORRY -outdev xboot.iso -map boot / -boot_image any bin_path=/boot.img \
    -boot_image any load_size=2048 -boot_image any next -boot_image any efi_path=/efi.img \
    >/dev/null 2>&1
for image in boot.iso hidden.iso floppy.iso disk.iso xboot.iso; do
    xorriso -indev "$image" -report_el_torito plain 2>/dev/null >torito
    catalog=$(awk '/^El Torito catalog/ {print $5}' torito)
    # Each entry's start, size and marks, and the file beside it.
    images= files=
    while read -r n emulation load lba; do
        path=$(sed -n "s/^El Torito img path : *$n  //p" torito)
        case $emulation in
        none) bytes=$([ -n "$path" ] && stat -c %s "boot$path" || echo $((load * 512))) ;;
        fd1.4) bytes=1474560 ;;
        hd) bytes=$(($(awk -v n="$n" '/^El Torito hdsiz/ && $4 == n {print $5}' torito) * 512)) ;;
        esac
        images+="$lba $bytes ${path:+shared}"$'\n'
        files+="${path:+$lba shared,boot-image $path}"$'\n'
    done < <(awk '/^El Torito boot img/ {print $6, $9, $12, $13}' torito)
    "$layout" --no-header "$image" >rows
    check_coverage "$image"
    expect "$image: the boot catalog" "$(awk -F'\t' '$7 == "boot-catalog" {print $1, $2}' rows)" "$catalog 1"
    expect "$image: the boot images" "$(awk -F'\t' '$7 == "boot-image" {print $1, $4, $9}' rows)" \
        "$(sed '/^$/d' <<<"$images")"
    expect "$image: the images' files" "$(awk -F'\t' '$9 ~ /boot-image/ {print $1, $9, $10}' rows)" \
        "$(sed '/^$/d' <<<"$files")"
done

# A UDF bridge: its recognition sequence after the terminator, and its anchor at block 256.
genisoimage -quiet -udf -o udf.iso tree 2>/dev/null
expect "UDF bridge" "$("$layout" --no-header udf.iso |
    awk -F'\t' '$7 ~ /recognition|udf|terminator/ {print $1, $7}')" "17 terminator
18 recognition-descriptor
19 recognition-descriptor
20 recognition-descriptor
256 udf-anchor"

# --block: the rows that hold a block, or its gap row.
data=$("$layout" --no-header gen.iso | awk -F'\t' '$10 == "/docs/data.bin" {print $1}')
expect "--block of a file's last block" \
    "$("$layout" --no-header --block=$((data + 2)) gen.iso | cut -f 7,10)" "$(printf 'file\t/docs/data.bin')"
expect "--block in a gap" "$("$layout" --no-header --block=19 gen.iso | cut -f 7)" gap

# CSV quotes the name with a comma; JSON has one object a line.
expect "CSV" "$("$layout" --format=csv gen.iso | grep -c '"/other/name with spaces, and a comma.txt"')" 1
expect "JSON lines" "$("$layout" --format=json gen.iso | grep -vc '^{.*}$' || true)" 0

# A Mode 2 disc whose STREAM.STR is Form 2 (its first sector's submode, bit 5): the form and the
# bytes its sectors hold, from the raw image, its cue sheet and a CHD of that sheet alike.
mkdir -p xa
head -c 10000 /dev/zero >xa/stream.str
printf 'data\n' >xa/data.txt
genisoimage -quiet -o xa.iso xa
"$make_raw" mode2 xa.iso xa.bin
stream=$("$layout" --no-header --names=recorded xa.iso | awk -F'\t' '$10 == "/STREAM.STR;1" {print $1}')
printf '\x64' | dd of=xa.bin bs=1 seek=$((stream * 2352 + 18)) conv=notrunc status=none
printf 'FILE "xa.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n' >xa.cue
chdman createcd -i xa.cue -o xa.chd >/dev/null 2>&1 || fail "chdman createcd"
for image in xa.bin xa.cue xa.chd; do
    expect "$image: forms" "$("$layout" --no-header --names=recorded "$image" |
        awk -F'\t' '$7 == "file" {print $10, $8, $5}')" "/DATA.TXT;1 form1 
/STREAM.STR;1 form2 11620"
done
expect "a 2048-byte image has no form" "$("$layout" --no-header xa.iso | awk -F'\t' '$7 == "file" {print $8}' | sort -u)" ""

# Two data sessions: the last is the default, --session=1 the first. The first session's blocks
# and the session gap are one gap of the last; --check-gaps finds data in it.
mkdir -p first second/src
printf 'first\n' >first/readme.txt
printf 'second\n' >second/src/main.c
genisoimage -quiet -o first.iso first
first_blocks=$(($(stat -c %s first.iso) / 2048))
next=$((first_blocks + 11400))
genisoimage -quiet -C 0,$next -o later.iso second 2>/dev/null
"$make_raw" mode1 first.iso session1.bin
"$make_raw" mode1 later.iso session2.bin
printf 'REM SESSION 01\nFILE "session1.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\nREM SESSION 02\nFILE "session2.bin" BINARY\n  TRACK 02 MODE1/2352\n    INDEX 01 00:00:00\n' >sessions.cue
expect "the last session" "$("$layout" --no-header --names=recorded sessions.cue |
    awk -F'\t' '$7 == "primary-descriptor" || $7 == "file" {print $1, $10}')" "$((next + 16)) 
$(awk -F'\t' '{print $2}' <("$extents" later.iso) | head -n 1) /SRC/MAIN.C;1"
expect "--session=1" "$("$layout" --no-header --names=recorded --session=1 sessions.cue |
    awk -F'\t' '$7 == "primary-descriptor" || $7 == "file" {print $1, $10}')" "16 
$("$extents" first.iso | cut -f 2) /README.TXT;1"
# The gap before the last session is the first session's blocks, which hold data, then the
# lead-out, lead-in and pregap between the sessions, which no file stores: two runs.
expect "the gap between the sessions" "$("$layout" --no-header --check-gaps sessions.cue |
    awk -F'\t' -v end=$next '$7 == "gap" && $1 < end {print $1, $3, $9}')" "0 $((first_blocks - 1)) data
$first_blocks $((next - 1)) unstored"

# A volume over two tracks, the second after a pregap of 150 blocks: as PREGAP in a sheet, which no
# file stores (and its CHD), or as the INDEX 00 sectors of the track's file, stored zeros. The
# volume's size is made to take in the second track's 20 blocks of data.
cp first.iso spans.iso
printf "$(printf '\\%03o' $(((first_blocks + 170) & 255)) $(((first_blocks + 170) >> 8)))" |
    dd of=spans.iso bs=1 seek=$((16 * 2048 + 80)) conv=notrunc status=none
printf "$(printf '\\%03o' $(((first_blocks + 170) >> 8)) $(((first_blocks + 170) & 255)))" |
    dd of=spans.iso bs=1 seek=$((16 * 2048 + 86)) conv=notrunc status=none
head -c $((20 * 2048)) /dev/urandom >track2.iso
head -c $((150 * 2048)) /dev/zero >pregap.iso
"$make_raw" mode1 spans.iso spans1.bin
"$make_raw" mode1 track2.iso spans2.bin
"$make_raw" mode1 pregap.iso pregap.bin
cat pregap.bin spans2.bin >stored2.bin
track1='FILE "spans1.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n'
printf "$track1"'FILE "spans2.bin" BINARY\n  TRACK 02 MODE1/2352\n    PREGAP 00:02:00\n    INDEX 01 00:00:00\n' >spans.cue
printf "$track1"'FILE "stored2.bin" BINARY\n  TRACK 02 MODE1/2352\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n' >stored.cue
chdman createcd -i spans.cue -o spans.chd >/dev/null 2>&1 || fail "chdman createcd spans.cue"
# A stored pregap is no run of its own: the padding before it, it and the track's data are one
# gap that holds data.
pad=$("$layout" --no-header spans.cue |
    awk -F'\t' -v from=$first_blocks '$7 == "gap" && $3 >= from {print $1}')
for case in "spans.cue:$first_blocks 150 unstored" "spans.chd:$first_blocks 150 unstored" \
    "stored.cue:$pad $((first_blocks + 170 - pad)) data"; do
    sheet=${case%%:*}
    runs=$("$layout" --no-header --check-gaps "$sheet" |
        awk -F'\t' -v from=$first_blocks '$7 == "gap" && $3 >= from {print $1, $2, $9}')
    case $sheet in
    spans.*) expect "$sheet: the gaps past the first track" "$runs" "${case#*:}
$((first_blocks + 150)) 20 data" ;;
    *) expect "$sheet: the gaps past the first track" "$runs" "${case#*:}" ;;
    esac
done
run_session() {
    status=0
    "$layout" "$@" >out 2>err || status=$?
}
run_session --session=3 sessions.cue
expect "--session=3: status" "$status" 1
expect "--session=3: message" "$(cat err)" "File sessions.cue has no session 3"

# Past the volume, up to the disc's end: a pregap and an audio track of 300 sectors after the
# data track, rows that no file stores the blocks of, from the sheet and from its CHD alike.
head -c $((300 * 2352)) /dev/zero | tr '\0' '\1' >audio.bin
printf 'FILE "session1.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\nFILE "audio.bin" BINARY\n  TRACK 02 AUDIO\n    PREGAP 00:02:00\n    INDEX 01 00:00:00\n' >audio.cue
chdman createcd -i audio.cue -o audio.chd >/dev/null 2>&1 || fail "chdman createcd audio.cue"
for sheet in audio.cue audio.chd; do
    "$layout" --no-header --check-gaps "$sheet" >rows
    expect "$sheet: past the volume" "$(awk -F'\t' '$7 == "past-end" {print $1, $2, $9}' rows)" \
        "$first_blocks 450 unstored"
    check_coverage "$sheet" $((first_blocks + 450))
done

# The command line.
run() {
    status=0
    "$layout" "$@" >out 2>err || status=$?
}
run --bogus gen.iso
expect "bad option: status" "$status" 2
expect "bad option: message" "$(cat err)" "iso-layout: unrecognized option '--bogus'
Try 'iso-layout --help' for more information."
# Each refusal in getopt's words, status 2.
while IFS='|' read -r argument message; do
    run gen.iso "$argument"
    expect "$argument: status and message" "$status $(cat err)" "2 iso-layout: $message
Try 'iso-layout --help' for more information."
done <<'EOF2'
-x|invalid option -- 'x'
--no-header=yes|option '--no-header' doesn't allow an argument
--n|option '--n' is ambiguous; possibilities: '--no-header' '--names'
--format|option '--format' requires an argument
--block=9-3|invalid block '9-3'
--session=0|invalid session number '0'
EOF2
run --order=sideways gen.iso
expect "bad value: status" "$status" 2
run
expect "no image: status" "$status" 2
run --version
expect "--version" "$(cat out)" "iso-layout $version"
genisoimage -quiet -o plain.iso tree 2>/dev/null
run --names=rockridge plain.iso
expect "no Rock Ridge: status" "$status" 1
expect "no Rock Ridge: message" "$(cat err)" "No Rock Ridge names in file plain.iso"
run --names=joliet plain.iso
expect "no Joliet: message" "$(cat err)" "No Joliet tree in file plain.iso"
run --disc=2 plain.iso
expect "--disc=2: status and message" "$status $(cat err)" "1 File plain.iso holds one disc; there is no disc 2"
run --disc=1 --names=recorded plain.iso
expect "--disc=1 of one disc: status" "$status" 0
run --session=2 plain.iso
expect "--session: message" "$(cat err)" "File plain.iso has no session 2"
run -- missing.iso
expect "missing image: message" "$(cat err)" "Unable to open file missing.iso"

finish "iso-layout: every check passed"
