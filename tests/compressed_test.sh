#!/usr/bin/env bash
# Compressed images with real tools: CHD images written by chdman (createcd from cue sheets of a
# 2048-byte image, of raw Mode 1 sectors with their error correction and of raw Mode 2 sectors,
# each with every CD codec it has; createraw with every codec; createhd), checked against the
# image they were made from and against chdman's own extraction; gzip, xz (one block and
# several), zstd and bzip2 files, from the file and from a pipe, whole and cut short.
#
# usage: compressed_test.sh ISO_EXTENTS MAKE_RAW_IMAGE DUMP_CONTAINER
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: compressed_test.sh ISO_EXTENTS MAKE_RAW_IMAGE DUMP_CONTAINER" >&2
    exit 2
fi
binary=$(realpath "$1")
make_raw=$(realpath "$2")
dump=$(realpath "$3")

. "$(dirname "$0")/checks.sh"
need_tools genisoimage chdman gzip xz zstd bzip2
watchdog 150
enter_scratch

# same_listing WHAT: out holds exactly the reference listing, with nothing in err and status 0.
same_listing() {
    if ! cmp -s out "$reference"; then
        fail "$1: the listing differs from the ISO image's"
        diff "$reference" out | head -n 5 >&2 || true
    fi
    expect "$1: standard error" "$(cat err)" ""
    expect "$1: status" "$status" 0
}
run_lister() {
    status=0
    env --default-signal=PIPE bash -c "$1" >out 2>err || status=$?
}
# same_bytes WHAT CONTAINER EXPECTED: the image inside CONTAINER, as the lister reads it, is
# exactly the file EXPECTED.
same_bytes() {
    "$dump" "$2" inside.bin 2>dump.err || fail "$1: $(cat dump.err)"
    cmp -s inside.bin "$3" || fail "$1: the image inside differs from $3"
}

# A plain tree, a directory of several blocks and a deep tree, with some data.
mkdir -p tree/docs/old tree/many
for i in $(seq 1 150); do echo "$i" >"tree/many/entry_with_a_long_name_$i.txt"; done
deep=tree/deep
for i in $(seq 1 7); do deep=$deep/level$i; done
mkdir -p "$deep"
echo bottom >"$deep/bottom.txt"
echo "Read me." >tree/readme.txt
echo old >tree/docs/old/notes.txt
head -c 300000 /dev/urandom >tree/docs/noise.bin
genisoimage -quiet -D -o image.iso tree
reference=image.listing
"$binary" image.iso >"$reference"
expect "image.iso: lines" "$(wc -l <"$reference")" 154

echo "== CHD images from chdman"
"$make_raw" mode1-ecc image.iso mode1.bin
"$make_raw" mode2 image.iso mode2.bin
printf 'FILE "image.iso" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n' >iso.cue
printf 'FILE "mode1.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n' >mode1.cue
printf 'FILE "mode2.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n' >mode2.cue
for cue in iso mode1 mode2; do
    for codecs in default cdlz cdzl cdfl; do
        chd=$cue-$codecs.chd
        options=()
        [ "$codecs" = default ] || options=(-c "$codecs")
        chdman createcd -i "$cue.cue" -o "$chd" "${options[@]}" >/dev/null 2>&1 ||
            fail "chdman createcd $cue $codecs"
        run_lister "'$binary' $chd"
        same_listing "$chd"
        same_bytes "$chd" "$chd" image.iso
    done
done
# chdman's own reading of a CHD gives the 2048-byte image back.
chdman extractcd -i iso-default.chd -o back.cue -ob back.bin >/dev/null 2>&1 || fail "chdman extractcd"
cmp -s back.bin image.iso || fail "chdman extractcd does not give image.iso back"
run_lister "cat iso-default.chd | '$binary' /dev/stdin"
same_listing "a CHD through a pipe"

# A data track, then an audio track with a pregap: the data track's blocks are unchanged.
head -c $((2352 * 300)) /dev/urandom >audio.bin
printf 'FILE "image.iso" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\nFILE "audio.bin" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n' >mixed.cue
chdman createcd -i mixed.cue -o mixed.chd >/dev/null 2>&1 || fail "chdman createcd mixed.cue"
run_lister "'$binary' mixed.chd"
same_listing "a data track and an audio track"

# Audio first, 301 frames (not a whole group of 4), then the data track after a 2-second pregap
# that the file leaves out (PREGAP) or keeps (INDEX 00): its blocks count from the disc's start,
# as the lister reads the cue sheet itself.
head -c $((2352 * 301)) /dev/urandom >first-audio.bin
genisoimage -quiet -D -C 0,451 -o late.iso tree 2>/dev/null
"$make_raw" mode1 late.iso late.bin
(head -c $((2352 * 150)) /dev/zero && cat late.bin) >late-pregap.bin
printf 'FILE "first-audio.bin" BINARY
  TRACK 01 AUDIO
    INDEX 01 00:00:00
FILE "late.bin" BINARY
  TRACK 02 MODE1/2352
    PREGAP 00:02:00
    INDEX 01 00:00:00
' >gap.cue
printf 'FILE "first-audio.bin" BINARY
  TRACK 01 AUDIO
    INDEX 01 00:00:00
FILE "late-pregap.bin" BINARY
  TRACK 02 MODE1/2352
    INDEX 00 00:00:00
    INDEX 01 00:02:00
' >stored-gap.cue
for cue in gap stored-gap; do
    "$binary" $cue.cue >$cue.listing
    expect "$cue.cue: lines" "$(wc -l <$cue.listing)" 154
    chdman createcd -i $cue.cue -o $cue.chd >/dev/null 2>&1 || fail "chdman createcd $cue.cue"
    run_lister "'$binary' $cue.chd"
    cmp -s out $cue.listing || fail "$cue.chd: the listing differs from the cue sheet's"
    expect "$cue.chd: standard error" "$(cat err)" ""
done

# A GD-ROM from a GDI set: the file system of the high-density area, whose block numbers count
# from the start of the disc at 45,000, as the lister reads the GDI set itself.
mkdir -p low
echo "low density" >low/readme.txt
genisoimage -quiet -o low.iso low
genisoimage -quiet -D -C 0,45000 -o high.iso tree 2>/dev/null
"$make_raw" mode1 low.iso track01.bin
head -c $((2352 * 300)) /dev/zero >track02.raw
"$make_raw" mode1 high.iso track03.bin
cat >disc.gdi <<GDI
3
1 0 4 2352 track01.bin 0
2 $(($(stat -c %s low.iso) / 2048 + 150)) 0 2352 track02.raw 0
3 45000 4 2352 track03.bin 0
GDI
"$binary" disc.gdi >gdi.listing
expect "disc.gdi: lines" "$(wc -l <gdi.listing)" 154
expect "disc.gdi: first block" "$(cut -f2 gdi.listing | sort -n | head -n 1)" \
    "$(($(cut -f2 "$reference" | sort -n | head -n 1) + 45000))"
chdman createcd -i disc.gdi -o gd.chd >/dev/null 2>&1 || fail "chdman createcd disc.gdi"
chdman info -i gd.chd | grep -q "CHGD" || fail "gd.chd has no GD-ROM track metadata"
run_lister "'$binary' gd.chd"
cmp -s out gdi.listing || fail "gd.chd: the listing differs from the GDI set's"
expect "gd.chd: standard error" "$(cat err)" ""
expect "gd.chd: status" "$status" 0

for codecs in lzma zlib huff flac none lzma,zlib,huff,flac; do
    chd=raw-${codecs//,/-}.chd
    chdman createraw -i image.iso -o "$chd" -hs 4096 -us 2048 -c "$codecs" >/dev/null 2>&1 ||
        fail "chdman createraw $codecs"
    run_lister "'$binary' $chd"
    same_listing "$chd"
    same_bytes "$chd" "$chd" image.iso
done
chdman createhd -i image.iso -o disk.chd >/dev/null 2>&1 || fail "chdman createhd"
run_lister "'$binary' disk.chd"
same_listing "disk.chd (createhd)"

echo "== Whole-file compression"
gzip -9 -k image.iso
xz -T1 -k image.iso
xz -T1 --block-size=64KiB -c image.iso >image.blocks.iso.xz
zstd -q -19 image.iso -o image.iso.zst
bzip2 -k image.iso
declare -A decompress=([image.iso.gz]="gzip -dc" [image.iso.xz]="xz -dc"
    [image.blocks.iso.xz]="xz -dc" [image.iso.zst]="zstd -dcq" [image.iso.bz2]="bzip2 -dc")
for compressed in "${!decompress[@]}"; do
    run_lister "'$binary' $compressed"
    same_listing "$compressed"
    run_lister "cat $compressed | '$binary' /dev/stdin"
    same_listing "$compressed through a pipe"
    # Cut short: the lister reads what the tool gets out of it, as from the image cut there.
    size=$(stat -c %s "$compressed")
    head -c $((size / 5)) "$compressed" >cut
    got=$(${decompress[$compressed]} <cut 2>/dev/null | wc -c) || true
    head -c "$got" image.iso >cut.iso
    run_lister "cat cut.iso | '$binary' /dev/stdin"
    sed 's|/dev/stdin|cut|' err >cut.err
    cp out cut.out
    cut_status=$status
    run_lister "'$binary' cut"
    cmp -s out cut.out || fail "$compressed cut short: the listing differs from the cut image's"
    expect "$compressed cut short: message" "$(cat err)" "$(cat cut.err)"
    expect "$compressed cut short: status" "$status" "$cut_status"
done

# An .xz file of several blocks keeps what it decompresses in a temporary copy too.
TMPDIR=$work/missing run_lister "'$binary' image.blocks.iso.xz"
expect "image.blocks.iso.xz without a temporary folder: message" "$(cat err)" \
    "Unable to write a temporary copy of file image.blocks.iso.xz"
expect "image.blocks.iso.xz without a temporary folder: status" "$status" 1

finish "compressed images: all checks passed"
