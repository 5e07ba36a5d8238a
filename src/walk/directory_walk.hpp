// The walk over the directory tree: which record is listed, which is queued, where the walk
// stops.
#pragma once

#include "iso9660/iso_image.hpp"
#include "listing/listing.hpp"
#include "walk/directory_reader.hpp"
#include "walk/seeded_map.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace iso_extents {

// Every bound the walk puts on a hostile image. No image an authoring tool writes comes near any
// of them; each is checked where the work it bounds is done.
struct WalkLimits {
    // A conforming image has at most 65,535 directories (the path table's limit); this bounds
    // the work on an image whose directories share subdirectories and so name 2^k paths.
    std::size_t max_directories = std::size_t{1} << 20;
    // 4 GiB of directory records, some 60 million files: far beyond any disc, and it bounds the
    // time of an image that records one huge directory again and again.
    std::uint64_t max_directory_blocks = std::uint64_t{1} << 21;
    // The largest Data Length of a directory that is read: 2 GiB less a byte, some 30 million
    // records. The field is read signed, so 2^31 and more, a damaged or negative length, is
    // always beyond it.
    std::int32_t max_directory_bytes = INT32_MAX;
    // ECMA-119 allows 8 levels (6.8.2.1); other readers stop at 1,000 too, and below that a
    // chain of long names cannot make every path a quarter of a megabyte.
    std::uint32_t max_depth = 1000;
    // Standard output and standard error together: the listing of 500,000 files is 13 MB, and
    // a tree of shared directories could otherwise fill any disk.
    std::uint64_t max_output_bytes = std::uint64_t{1} << 32;
    // The window that queued directories are read ahead into, in block order: the 29 MiB of
    // directories of 500,000 files in one read where the walk's own order would seek thousands of
    // times, and no more memory than this whatever Data Lengths an image records. A level of
    // directories larger than this is read in parts, and a directory larger than this when the
    // walk comes to it.
    std::uint64_t max_read_ahead_bytes = std::uint64_t{32} << 20;
    // The least a plan of the window is to read for its reads to be made on the reader thread,
    // where the source allows: smaller ones cost more to hand over than they overlap. Tests
    // make it 0, so that the thread reads their small images.
    std::uint64_t threaded_read_ahead_bytes = DirectoryReader::default_threaded_plan_bytes;
    // The directories entered again, kept in memory from their second reading on: an image
    // that records a few directories a million times (a tree of shared subdirectories, a
    // chain recorded at every level) costs a read of the medium for each otherwise. 4,096
    // directories of one block, or one as large as the listing's largest read 32 times; an image
    // an authoring tool writes records each directory once and keeps nothing.
    std::uint64_t max_kept_directory_bytes = std::uint64_t{8} << 20;
    // The identifiers of queued directories kept in memory. A conforming image has at most
    // 65,535 directories, whose identifiers of at most 222 bytes come to 14.5 MB; past this, a
    // directory keeps where its record is, and its identifier is read again from there when
    // its path is shown, so that a directory of a million long names does not hold 221 MiB.
    std::uint64_t max_kept_name_bytes = std::uint64_t{16} << 20;
    // Where the walk's maps put the image's extents and record positions. The program draws it
    // at random for each run, so that no image can be made offline whose numbers all fall into
    // one bucket; tests and the fuzzer fix it, so that their runs repeat. The listing and the
    // messages are the same for every seed.
    std::uint64_t map_seed = 0;
};

// A directory of the walk, from when its record is met: queued then, and entered in the same
// order. The path is never copied into it: it names its parent, and its identifier is kept once
// for every directory that the same record yields, so its size does not depend on its name.
struct WalkDirectory {
    std::uint32_t parent; // index in the walk's directories; the root is its own parent
    // Offset of the identifier text in the walk's name store; or, where name_size is
    // name_at_record, index of the record's byte position in the walk's positions.
    std::uint32_t name;
    std::uint8_t name_size;
    // Whether the walk skips it with a warning (skipped_as), told once when it is queued: the
    // read-ahead plan and the scan both ask.
    bool skipped;
    // Whether a directory of the same extent was queued before it: its blocks are read through
    // the reader's memory of them (DirectoryReader::read_again).
    bool repeated;
    std::uint32_t depth; // 0 for the root
    std::int32_t extent;
    std::int32_t length; // Data Length
};

// The whole run over one image: the state that the walk shares between its steps.
class DirectoryWalk {
public:
    // `blocks` are the volume's logical blocks, and `volume` says where its tree is in them.
    DirectoryWalk(ImageSource& blocks, VolumeLocation volume,
                  std::optional<std::string_view> prefix, Sink& listing, Sink& diagnostics,
                  WalkLimits limits = {});

    // Lists every file of the image, root first, then breadth-first. Throws FatalError for a
    // condition that ends the run.
    void run();

    // Whether the run may end with status 0: nothing was left out on the way.
    bool complete() const { return !incomplete_; }

    // Writes out the lines not yet written.
    void flush() { listing_.flush(); }

private:
    // Scans every block of one directory: lists its files and queues its subdirectories.
    void scan_directory(std::uint32_t directory);
    void scan_block(std::span<const std::uint8_t> block, std::int64_t block_number);
    // Fields rather than the record, which would then have to be kept in memory for every record.
    void queue_subdirectory(std::string_view identifier, std::int32_t extent,
                            std::int32_t data_length, std::uint64_t position);
    bool is_loop(std::int32_t extent) const;
    // The warning that a directory is not read with, or none: its Data Length is beyond the
    // limit, or it reaches past the end of an image whose size is known.
    // Inline and in unsigned arithmetic, as it is asked of every queued directory:
    // a Data Length of 2^31 or more is negative as recorded and past any bound as unsigned, and
    // so is a negative extent against an image of under 2^31 blocks.
    const char* skipped_as(std::int32_t extent, std::int32_t data_length) const {
        const auto length = static_cast<std::uint32_t>(data_length);
        if (length > static_cast<std::uint32_t>(limits_.max_directory_bytes)) [[unlikely]] {
            return "Skipping directory too large at ";
        }
        // Blocks past the end would be unreadable, and those before it another file's data: the
        // Data Length is wrong, or the image is cut short, and either way the records are not
        // there.
        const std::uint64_t end = std::uint64_t{static_cast<std::uint32_t>(extent)} +
                                  (std::uint64_t{length} + BLOCK_SIZE - 1) / BLOCK_SIZE;
        if (end > whole_blocks_ && length != 0) [[unlikely]] {
            return "Skipping directory past the end of the image at ";
        }
        return nullptr;
    }
    void add_ancestry(std::uint32_t parent, std::int32_t extent);
    struct ExtentBits {
        std::uint64_t high;
        std::uint64_t low;
    };
    ExtentBits extent_bits(std::int32_t extent) const {
        const std::uint64_t mixed = mix_bits(static_cast<std::uint32_t>(extent) ^ bit_seed_);
        return {std::uint64_t{1} << (mixed >> 58), std::uint64_t{1} << (mixed & 63)};
    }
    void build_line_head();

    // The recorded names of the directories from the root down to `directory`, the root's
    // own (none) left out.
    std::span<const std::string_view> path_of(std::uint32_t directory);
    // The warning `what` about the directory being scanned or a subdirectory of it, followed by
    // that directory's path as a warning shows it ("/" for the root, "/A/B/" below): built once
    // for each directory and warning, as a block of loop records may give sixty of them.
    const std::string& warning_head(const char* what) {
        if (warning_head_of_ != what) [[unlikely]] {
            build_warning_head(what);
        }
        return warning_head_;
    }
    void build_warning_head(const char* what);
    // The identifier of `directory`, which stays valid until names are read again from records
    // (see recorded_names_).
    std::string_view name_of(const WalkDirectory& directory) {
        if (directory.name_size == name_at_record) [[unlikely]] {
            return name_from_record(positions_[directory.name]);
        }
        return std::string_view(names_).substr(directory.name, directory.name_size);
    }
    std::string_view name_from_record(std::uint64_t position);
    // The name_size of a directory whose identifier is not kept: more than any identifier has.
    static constexpr std::uint8_t name_at_record = UINT8_MAX;
    void unreadable_block(std::int64_t block);

    ImageSource& blocks_;
    VolumeLocation volume_;
    Listing listing_;
    WalkLimits limits_;

    // Entered and queued directories in walk order: those from next_ on are still to be entered.
    std::vector<WalkDirectory> directories_;
    std::size_t next_ = 0;
    std::uint32_t scanning_ = 0;
    std::string names_;
    // Where each identifier queued from a directory entered again is kept, by the record's byte
    // position in the image: a record that is read again, as a shared subdirectory's are, yields
    // the same text, so that a directory entered a million times has its records' texts kept
    // twice, not a million times.
    SeededMap<std::uint64_t, std::uint32_t> name_of_record_;
    // The record positions of the directories queued once the name store was full, and the
    // identifiers read again from them for the path being put together, which holds at most
    // max_depth of them: room for that many is kept, so that their views stay valid.
    std::vector<std::uint64_t> positions_;
    std::string recorded_names_;
    std::vector<std::uint8_t> record_block_;
    std::int64_t record_block_number_ = -1;
    // The depth at which each directory extent was first queued, which is its least, as the
    // walk is breadth-first. An ancestor of the directory being scanned is no deeper than it, so
    // a record whose extent was only ever met deeper, or never, cannot be a loop and is let
    // through without a look at the path.
    SeededMap<std::int32_t, std::uint32_t> least_depth_of_extent_;

    // What the loop check reads of each directory, one entry for each in directories_, apart
    // from the rest so that its way up the tree reads few cache lines. Levels are taken sixteen
    // at a time: each directory has two bits set, one in each word, for the extent of each of its
    // ancestors from the top level of its sixteen down to itself, so that a loop check passes
    // over the sixteen at once where the two bits of the extent it looks for are not both set.
    // Ancestors never share an extent (that would be a loop), and the bits of an extent are
    // drawn from the seed, so an image cannot choose them: about one check in twenty looks at
    // the sixteen one by one.
    struct Ancestry {
        std::uint32_t parent;
        std::int32_t extent;
        std::uint32_t above; // the parent of the top directory of its sixteen levels
        ExtentBits bits;
    };
    std::vector<Ancestry> ancestry_;
    std::uint64_t bit_seed_;
    std::uint64_t directory_blocks_read_ = 0;
    bool incomplete_ = false;
    // The first block past the end of the image, where its size is known, and how many files
    // with data were recorded from there on: the image is most likely a cut-off download.
    std::uint64_t end_block_ = UINT64_MAX;
    std::uint64_t files_past_end_ = 0;
    // The whole blocks of the image, where its size is known: a directory must lie within them.
    std::uint64_t whole_blocks_ = UINT64_MAX;

    std::string warning_head_;
    const char* warning_head_of_ = nullptr; // the warning that warning_head_ begins with
    std::vector<std::string_view> path_scratch_;
    // The queue as the directory reader sees it.
    class Queue final : public DirectoryQueue {
    public:
        explicit Queue(const DirectoryWalk& walk) : walk_(walk) {}
        std::size_t queued() const override { return walk_.directories_.size(); }
        // A directory that the walk skips is read ahead as an empty one, which is nothing.
        Place place(std::size_t directory) const override {
            const WalkDirectory& queued = walk_.directories_[directory];
            return {queued.extent, queued.skipped ? 0 : queued.length};
        }

    private:
        const DirectoryWalk& walk_;
    };
    Queue queue_{*this};
    std::optional<DirectoryReader> reader_;
};

} // namespace iso_extents
