// What a format of image file is to the program: one row of the format table, which each format's
// own file defines, and the bounds that every format's reader puts on a hostile file.
#pragma once

#include "source/image_source.hpp"

#include "built_formats.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace iso_extents {

// Every bound the containers put on a hostile file. No file their tools write comes near any.
struct ContainerLimits {
    // The largest hunk or block decompressed in one piece: chdman's hunks are 19,584 bytes for
    // CDs and a few KiB for other images, CSO and ZSO blocks 2 KiB. Bounds the memory of one
    // piece whatever its header claims, and so the output of a decompression bomb.
    std::size_t max_hunk_bytes = std::size_t{1} << 20;
    // The smallest CHD hunk: 512 bytes, a hard disk's sector, the smallest piece any image is
    // made of. Bounds the hunks a block costs: with 1-byte hunks each block is 2,048 reads.
    std::uint32_t min_hunk_bytes = 512;
    // The smallest CSO or ZSO block: one 2048-byte sector, as every tool writes them. Bounds the
    // blocks a read of a sector costs, as min_hunk_bytes does.
    std::uint32_t min_block_bytes = 2048;
    // Decompressed hunks kept for reuse, all together.
    std::size_t max_cache_bytes = std::size_t{16} << 20;
    // Threads that decode a container's hunks and blocks ahead of the walk, the walk's own
    // among them, where the process has the cores (DecodePool, which takes at most 8): 1 decodes
    // on the walk's thread alone and starts none. The tests and benchmarks set it.
    std::size_t max_decode_threads = 8;
    // What decoding ahead takes, every thread's decoders and the pieces decoded ahead together;
    // with the cache above, a container stays well under the 64 MiB its whole run is held to.
    // A bound smaller than a few hunks a thread gives fewer threads, or none.
    std::size_t max_pool_bytes = std::size_t{16} << 20;
    // Entries of a CHD map or a CSO index: a double-layer DVD has 4.2 million 2 KiB blocks. A map
    // whose runs and copies take a few bits for thousands of hunks cannot make a small file claim
    // more than 96 MiB of map.
    std::uint64_t max_map_entries = std::uint64_t{1} << 23;
    // What an xz decoder may take: xz -9 needs 65 MiB, a zstd window is held to 128 MiB by its
    // library. A header that asks for more is taken as damage.
    std::uint64_t max_decoder_memory = std::uint64_t{256} << 20;
    // A CHD's metadata entries looked through for its tracks: a CD has at most 99.
    std::uint32_t max_metadata_entries = 1024;
    // A CHD track entry's text: the longest a tool writes, every field at its widest, is 150
    // bytes. Bounds what one entry makes the reader read and keep.
    std::uint32_t max_track_text_bytes = 1024;
    // Records of an ECM file, 16 bytes each in its index: a raw image of Mode 2 sectors takes two
    // a sector (the sync and header as literal bytes, then the rest), 891,000 for a 99-minute
    // CD, and a Mode 1 or plain image a few. A file of tiny records cannot make the index take
    // more than 32 MiB.
    std::uint64_t max_ecm_records = std::uint64_t{1} << 21;
    // Streams of an .xz file read through their indexes: xz writes one, and files joined with cat
    // a few. Past it the file is read from its front, as from a pipe: each stream's index costs
    // reads of its own, and 327,680 empty streams fit in 10 MB.
    std::uint32_t max_xz_streams = 1024;
    // A whole-file compressed image's decompressed bytes are a stream as a pipe is, within the
    // same bounds.
    SourceLimits decompressed{};
    // The files of a split image: three digits number 1,000 parts (.000 to .999), the most a set
    // can have, and each part is held open, which the 1,024 descriptors a process is given by
    // default allow.
    std::size_t max_split_parts = 1000;
};

struct SheetLimits {
    // How much of a cue sheet, GDI, CloneCD, TOC or MDS file is read; a text sheet that is
    // bigger is a bad sheet, an MDS file one that cannot be read. A sheet of 99 tracks is a few
    // kilobytes, an MDS file with its list of read errors a few hundred, and the bound keeps a
    // file that begins as a sheet from being read whole.
    std::size_t max_sheet_bytes = std::size_t{1} << 20;
    // The longest name of a track file an MDS file may give, in bytes or 16-bit characters:
    // Linux opens no longer path (PATH_MAX), and the names of 99 tracks, which may all lie in the
    // same bytes of the file, then take no more memory than a few sheets.
    std::size_t max_mds_name = 4096;
    // How much of the end of an NRG or CDI file its descriptor may take: the chunks or the
    // sessions and tracks that say where its tracks lie. 99 tracks with their CD-Text come to a
    // few tens of kilobytes; the bound keeps a footer that claims a descriptor from near the
    // file's start from having the file read whole into memory.
    std::size_t max_descriptor_bytes = std::size_t{1} << 20;
    // A track file is a source as any image is, within the same bounds.
    SourceLimits track_files{};
};

// Every bound that opening a file puts on it, whatever its format.
struct FormatLimits {
    SheetLimits sheets{};
    ContainerLimits containers{};
    // How far into a plain or raw file its root directory is looked for when the root's own
    // extent does not hold it, as in a later session's track given alone: its root follows its
    // descriptors and path tables, within the first hundred blocks of any disc seen. Bounds the
    // search to 4 MiB, read once, in every file whose root is damaged.
    std::int64_t max_root_search_blocks = 2048;
};

// How much of the end of a file a recogniser may look at, for the formats whose signature is in
// their footer.
inline constexpr std::size_t probe_footer_size = 4096;

// What a recogniser is given to tell a file's kind by. Each part is read when a row first asks
// for it, so that a file is read no further than the rows before its own need: a plain image
// only at its descriptor block, which its walk reads first anyway.
class Probe {
public:
    Probe(ImageSource& file, const FormatLimits& limits, std::optional<int> disc = std::nullopt)
        : file_(file), limits_(limits), disc_(disc) {}

    // The first `size` bytes of the file, or all of a shorter one; kept for the rows after.
    std::span<const std::uint8_t> head(std::size_t size) const;
    // The `size` bytes at `offset`, or fewer where the file ends; valid until the next call.
    std::span<const std::uint8_t> bytes_at(std::uint64_t offset, std::size_t size) const;
    // The last bytes, up to probe_footer_size; none where the size is not known beforehand.
    std::span<const std::uint8_t> footer() const;
    std::optional<std::uint64_t> size() const { return file_.known_size(); }
    const std::string& name() const { return file_.name(); }
    bool is_stream() const { return file_.is_stream(); }
    const FormatLimits& limits() const { return limits_; }
    // Which disc of a file of several to open, from 1, where the caller chose one; with none, the
    // first, noted as the only one listed. A format of one disc opens it whatever this says.
    std::optional<int> disc() const { return disc_; }
    // Whether the file begins with `magic`.
    bool starts_with(std::string_view magic) const;

private:
    ImageSource& file_;
    const FormatLimits& limits_;
    std::optional<int> disc_;
    mutable std::vector<std::uint8_t> head_;
    mutable bool head_ended_ = false;
    mutable std::vector<std::uint8_t> scratch_;
    mutable std::optional<std::vector<std::uint8_t>> footer_;
};

// What opening a file of a format gives, and so what is done with it next.
enum class FormatKind {
    // The file's own sectors, seen as logical blocks: its volume descriptor set is at block 16.
    layout,
    // A description of a disc kept in other files: the disc it describes, which says where its
    // file system starts.
    sheet,
    // A file that keeps another inside: the image inside, which is recognised in turn (but not
    // as a container again), or a disc, as a sheet's.
    container,
};

// The error for a file whose structure as an image of the format named `format_name` cannot be
// read: "File %s is a damaged %s image: %s". A container names its format by its row; a track
// file kept as ECM, which a sheet decodes without the table, by the name the row takes too.
FatalError damaged_image(const ImageSource& image, std::string_view format_name,
                         std::string_view why);

// One row of the format table. A format's file writes its row as a line of the table, its fields
// in this order: `extern const Format xyz_format("xyz", "XYZ", FormatKind::container, "XYZ1",
// nullptr, ISO_EXTENTS_BUILT_XYZ(open_xyz));`. ISO_EXTENTS_BUILT_XYZ, from the build, gives no
// opener where the build leaves the format out.
struct Format {
    // Opens a file that the row recognised from `probe`; throws FatalError for damage. A layout
    // row returns none when the file's own bytes are the logical blocks.
    using Opener = std::unique_ptr<ImageSource> (*)(ImageSource& file, const Probe& probe);
    using Recogniser = bool (*)(const Probe& probe);

    // A constructor rather than an aggregate's parentheses, which not every compiler of the
    // project's takes yet.
    constexpr Format(std::string_view id, std::string_view name, FormatKind kind,
                     std::string_view magic, Recogniser recognise, Opener open)
        : id(id), name(name), kind(kind), magic(magic), recognise(recognise), open(open) {}

    std::string_view id;   // the build's name for it: "chd", as in -DISO_EXTENTS_WITH_CHD
    std::string_view name; // the messages' name for it: "CHD"
    FormatKind kind;
    // The bytes that every file of the format begins with; empty where `recognise` alone tells.
    std::string_view magic;
    // What tells the format apart once the magic matches, or instead of a magic; none where the
    // magic alone tells.
    Recogniser recognise;
    // None where this build leaves the format out: a file of it is still named for what it is.
    Opener open;

    bool built_in() const { return open != nullptr; }
    bool recognises(const Probe& probe) const {
        return (magic.empty() || probe.starts_with(magic)) &&
               (recognise == nullptr || recognise(probe));
    }
};

} // namespace iso_extents
