// Where the walk's directory blocks come from. The walk enters directories breadth-first, in the
// order their records were met, while authoring tools lay them out in an order of their own: on a
// disk or an optical drive every step backwards or across the disc is a seek. The directories
// waiting in the queue are known long before they are entered, so this reads them ahead in block
// order, in large reads, into a bounded window, and serves the walk from it.
#pragma once

#include "iso9660/iso_image.hpp"
#include "source/image_source.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace iso_extents {

// The walk's queue as the reader sees it: every directory queued so far, in walk order.
class DirectoryQueue {
public:
    struct Place {
        std::int32_t extent;
        std::int32_t length; // Data Length
    };
    virtual std::size_t queued() const = 0;
    virtual Place place(std::size_t directory) const = 0;

protected:
    ~DirectoryQueue() = default;
};

class DirectoryReader {
public:
    // Reads from `blocks`, 2048-byte logical blocks, ahead of the walk over `queue`. A window of
    // less than one block, or a source that is a stream, reads every directory when the walk
    // comes to it, as it asks.
    DirectoryReader(ImageSource& blocks, std::uint64_t window_bytes, const DirectoryQueue& queue);

    // The walk's read of blocks of the directory it is scanning, the `directory`-th of the queue:
    // from `first` on, at most `blocks` of them (at most max_read_blocks). The same blocks as
    // read_blocks on the source would give: as many as can be read in full from `first` on. The
    // bytes stay valid until the next call, and `slack` more can be read past their end.
    std::span<const std::uint8_t> read(std::size_t directory, std::int64_t first,
                                       std::size_t blocks) {
        const auto direct = std::span(chunk_).first(std::min(blocks, max_read_blocks) * BLOCK_SIZE);
        // Blocks that the page cache already holds, as on a warm run, are read where the walk is,
        // as fast as from the window: only a read that would wait for the medium is worth
        // planning for. Inline, as on a warm run this is every read.
        const bool probe =
            held_.empty() && window_blocks_ > 0 && first >= 0 && directory >= planned_until_;
        if (probe && blocks_.read_at_without_waiting(static_cast<std::uint64_t>(first) * BLOCK_SIZE,
                                                     direct)) {
            return direct;
        }
        return read_otherwise(directory, first, direct, probe);
    }

    // The most the walk asks for at once: the sources' largest read, and the buffer for the reads
    // that the window does not serve.
    static constexpr std::size_t max_read_blocks = largest_read / BLOCK_SIZE;
    // Bytes that can be read past the end of every view that read gives, for the listing's steps
    // over a name.
    static constexpr std::size_t slack = 16;

private:
    // Blocks [first, first + blocks) of the image, held at window_[offset]. When `fails` is set,
    // block first + blocks was read alone and could not be read.
    struct Held {
        std::int64_t first;
        std::int64_t blocks;
        std::size_t offset;
        bool fails;
    };
    // The blocks of one directory that the window is planned to hold.
    struct Span {
        std::int64_t first;
        std::int64_t blocks;
    };
    // One read of the plan: from the start of the first of its spans to the end of the last.
    struct PlannedRead {
        std::int64_t first;
        std::int64_t blocks;
        std::size_t first_span;
        std::size_t end_span;
    };

    // read, where the page cache does not hold the blocks or the window may: `probed` when the
    // page cache has been asked already.
    std::span<const std::uint8_t> read_otherwise(std::size_t directory, std::int64_t first,
                                                 std::span<std::uint8_t> direct, bool probed);
    // The held run that takes in block `block`, or that ends in a failure at it; none otherwise.
    const Held* held_at(std::int64_t block) const;
    // How many blocks from `first` on the window serves (up to `blocks`), or -1 when it cannot say.
    std::int64_t served(std::int64_t first, std::int64_t blocks) const;
    // Plans the window for the directories from `directory` on and reads it.
    void plan_from(std::size_t directory);
    // Tells a source that decodes its reads which directories come next from `directory` on.
    void tell_from(std::size_t directory);
    // One planned read into window_[offset]; then, if it stopped short, each of its spans again
    // and block by block.
    void read_planned(const PlannedRead& read, std::size_t offset);
    std::int64_t read_into_window(std::int64_t first, std::int64_t blocks, std::size_t offset);
    void hold(std::int64_t first, std::int64_t blocks, std::size_t offset, bool fails);

    ImageSource& blocks_;
    std::int64_t window_blocks_;
    // Gap blocks that may still be read across although a seek would be cheaper (see plan_from).
    std::int64_t wide_gap_allowance_;

    const DirectoryQueue& queue_;
    // Directories before this one have had their part planned.
    std::size_t planned_until_ = 0;

    // Not a vector, whose growth would write zeros over every byte just before a read does.
    std::unique_ptr<std::uint8_t[]> window_;
    std::size_t window_capacity_ = 0;
    std::vector<Held> held_; // ascending and disjoint
    std::vector<Span> spans_;
    std::vector<PlannedRead> reads_;
    std::vector<std::uint8_t> chunk_;

    // For a source that decodes its reads, which has no window: each directory is told once,
    // some way ahead of the walk, and from tell_again_at_ on the next are told.
    bool tells_ = false;
    std::size_t told_until_ = 0; // the directories before it have been told
    std::size_t tell_again_at_ = 0;
    std::vector<ByteRange> told_;
};

} // namespace iso_extents
