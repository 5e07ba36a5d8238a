// The walk over the directory tree and the listing line it prints for every file.
#pragma once

#include "containers.hpp"
#include "iso_image.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace iso_extents {

// Where the listing or the diagnostics go.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(std::string_view bytes) = 0;
};

// A file descriptor, written with write(2), waiting for it to drain when the caller left it
// non-blocking. On standard output a closed pipe ends the process quietly by SIGPIPE, and any
// other failure throws "Unable to write to standard output". On standard error a failure is
// passed over: the listing matters more than a warning nobody can read.
class FdSink final : public Sink {
public:
    explicit FdSink(int fd, bool failure_is_fatal = true)
        : fd_(fd), failure_is_fatal_(failure_is_fatal) {}
    void write(std::string_view bytes) override;

private:
    int fd_;
    bool failure_is_fatal_;
};

// Keeps everything written, for tests.
class StringSink final : public Sink {
public:
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

// Discards everything, for the fuzzer and benchmarks.
class NullSink final : public Sink {
public:
    void write(std::string_view) override {}
};

// Every bound the walk puts on a hostile image. No image an authoring tool writes comes near any
// of them; each is checked where the work it bounds is done.
struct WalkLimits {
    // A conforming image has at most 65,535 directories (the path table's limit); this bounds
    // the work on an image whose directories share subdirectories and so name 2^k paths.
    std::size_t max_directories = std::size_t{1} << 20;
    // 4 GiB of directory records, some 60 million files: far beyond any disc, and it bounds the
    // time of an image that records one huge directory again and again.
    std::uint64_t max_directory_blocks = std::uint64_t{1} << 21;
    // ECMA-119 allows 8 levels (6.8.2.1); other readers stop at 1,000 too, and below that a
    // chain of long names cannot make every path a quarter of a megabyte.
    std::uint32_t max_depth = 1000;
    // Standard output and standard error together: the listing of 500,000 files is 13 MB, and
    // a tree of shared directories could otherwise fill any disk.
    std::uint64_t max_output_bytes = std::uint64_t{1} << 32;
    // How far a stream is read, and so how big its temporary copy grows: 8 GiB, 2^22 blocks, a
    // double-layer DVD. A tiny image whose root lies at block 2^31 - 1, followed by /dev/zero,
    // would otherwise copy 4 TiB before the walk could fail. Given to the stream by main.
    std::uint64_t max_stream_bytes = std::uint64_t{1} << 33;
    // How much of a file that is no disc image is read to see whether it is a sheet: a cue
    // sheet of 99 tracks is a few kilobytes, and a big file of text is no sheet.
    std::size_t max_sheet_bytes = std::size_t{1} << 20;
    // The bounds of compressed images; a compressed file's decompressed stream is also held to
    // max_stream_bytes.
    ContainerLimits containers{};
};

// A directory met during the walk: queued when its record is met, entered in the same order.
// The path is never copied into it: it names its parent, and its identifier is kept once for
// every directory that the same record yields, so its size does not depend on its name.
struct PendingDirectory {
    std::uint32_t parent; // index in the walk's directories; the root is its own parent
    std::uint32_t name;   // offset of the identifier text in the walk's name store
    std::uint8_t name_size;
    std::uint32_t depth; // 0 for the root
    std::int32_t extent;
    std::int32_t length; // Data Length
};

// The whole run over one image: the state that the walk shares between its steps.
class DirectoryWalk {
public:
    DirectoryWalk(ImageSource& image, std::optional<std::string_view> prefix, Sink& listing,
                  Sink& diagnostics, WalkLimits limits = {});

    // Lists every file of the image, root first, then breadth-first. Throws FatalError for a
    // condition that ends the run.
    void run();

    // Whether the run may end with status 0: nothing was left out on the way.
    bool complete() const { return !incomplete_; }

    // Writes out what the listing buffer holds.
    void flush();

private:
    // Scans every block of one directory: prints its files and queues its subdirectories.
    void scan_directory(std::uint32_t directory);
    void scan_block(std::span<const std::uint8_t> block, std::int64_t block_number);
    // Fields rather than the record, which would then have to be kept in memory for every record.
    void queue_subdirectory(std::string_view identifier, std::int32_t extent,
                            std::int32_t data_length, std::uint64_t position);
    bool is_loop(std::int32_t extent) const;
    // What scan_block holds in locals while it lists a block's files: the members they come
    // from would otherwise be read again after every line, as a char store may change anything.
    struct LineWriter {
        char* at;         // where the next line goes
        const char* stop; // output_.data() + line_stop_, or the buffer's end
        const char* head; // none until the directory's line head is built
        std::size_t head_size;
    };
    LineWriter line_writer();
    void keep_lines(const LineWriter& lines);
    static char* put_listing_line(const LineWriter& lines, std::string_view identifier,
                                  std::int32_t extent);

    // The path of the directory being scanned as a warning shows it ("/" for the root, "/A/B/"
    // below).
    const std::string& shown_path();
    void append_path(std::string& out, std::uint32_t directory, bool listing);
    std::string_view name_of(const PendingDirectory& directory) const {
        return std::string_view(names_).substr(directory.name, directory.name_size);
    }

    // A warning or a message after which the walk goes on, in its place in the listing.
    void warn(const std::string& text);
    void unreadable_block(std::int64_t block);
    void build_line_head();
    void end_line_at_stop(std::size_t used);
    void set_line_stop();

    ImageSource& image_;
    // The image inside a compressed container, when the image is one.
    std::unique_ptr<ImageSource> container_;
    // Where directory blocks are read from: the image, or its logical blocks in another layout.
    ImageSource* blocks_ = &image_;
    std::unique_ptr<ImageSource> layout_;
    std::optional<std::string> prefix_;
    Sink& listing_;
    Sink& diagnostics_;
    WalkLimits limits_;

    // Entered and queued directories in walk order: those from next_ on are still to be entered.
    std::vector<PendingDirectory> directories_;
    std::size_t next_ = 0;
    std::uint32_t scanning_ = 0;
    std::string names_;
    // The two maps below only ever grow, one small node per directory: taken from blocks that
    // are given back all at once, rather than one allocation and one release for each node,
    // which cost more than the rest of a directory's bookkeeping (a pool resource costs as
    // much). The bucket arrays a map leaves behind as it grows are kept too, until the walk
    // ends: about 1 MiB for the 65,535 directories a conforming image may have, 24 MiB at the
    // directory limit.
    std::pmr::monotonic_buffer_resource map_memory_;
    // Where each queued identifier is kept, by the record's byte position in the image: a record
    // that is read again, as a shared subdirectory's are, yields the same text.
    std::pmr::unordered_map<std::uint64_t, std::uint32_t> name_of_record_{&map_memory_};
    // The least depth at which each directory extent has been queued. An ancestor of the
    // directory being scanned is no deeper than it, so a record whose extent was only ever met
    // deeper, or never, cannot be a loop and is let through without a look at the path.
    std::pmr::unordered_map<std::int32_t, std::uint32_t> least_depth_of_extent_{&map_memory_};
    std::uint64_t directory_blocks_read_ = 0;
    bool incomplete_ = false;
    // The first block past the end of the image, where its size is known, and how many files
    // with data were recorded from there on: the image is most likely a cut-off download.
    std::uint64_t end_block_ = UINT64_MAX;
    std::uint64_t files_past_end_ = 0;

    // What every line of the directory being scanned begins with, the prefix and its path as the
    // listing shows it; built when the directory's first file is met.
    std::string line_head_;
    // The line head of the parent of the directory being scanned, kept while its subdirectories
    // are entered one after another.
    std::string parent_head_;
    std::uint32_t parent_head_of_ = UINT32_MAX;
    std::size_t line_head_size_ = 0;
    bool line_head_ready_ = false;
    std::string shown_path_;
    bool shown_path_ready_ = false;
    std::vector<std::uint32_t> path_scratch_;
    std::vector<std::uint8_t> directory_blocks_;
    // The listing waiting to be written: the first output_used_ bytes of output_. The string
    // only grows, so that each line is written into room already there.
    std::string output_;
    std::size_t output_used_ = 0;
    // What the output limit still allows, counted from the start of the listing buffer.
    std::uint64_t output_room_;
    // The least size of the listing buffer at which a line ends otherwise than by being kept:
    // the flush size, or where the output limit is crossed if that comes first. One comparison
    // for each line, rather than one for each reason.
    std::uint64_t line_stop_ = 0;
};

// Runs the walk and turns its failure into the message and the exit status.
int list_image(ImageSource& image, std::optional<std::string_view> prefix, Sink& listing,
               Sink& diagnostics, WalkLimits limits = {});

} // namespace iso_extents
