// Where the walk's directory blocks come from. The walk enters directories breadth-first, in the
// order their records were met, while authoring tools lay them out in an order of their own: on a
// disk or an optical drive every step backwards or across the disc is a seek. The directories
// waiting in the queue are known long before they are entered, so this reads them ahead in block
// order, in large reads, into a bounded window, and serves the walk from it. Where the source
// allows, those reads are made on a thread of their own, so that the walk scans the first
// directories of a window while the medium still delivers the rest of it; and where what a read
// brings is had again from the page cache, the wide gaps that a plan reads across, which hold
// the next level's directories, are left there rather than kept in the window.
#pragma once

#include "iso9660/iso_image.hpp"
#include "source/image_source.hpp"
#include "walk/seeded_map.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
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
    // comes to it, as it asks. No thread is started until the walk asks for blocks that the page
    // cache does not hold, and a plan of fewer than `threaded_plan_bytes` is read where the walk
    // is: it has to wait for the first of its reads anyway, and a handover costs more than the
    // little there is to overlap (two context switches a plan, which a chain of thousands of
    // small directories made 2.6 times slower from a cold page cache).
    // Up to `kept_bytes` of the directories read through read_again are kept, in a map drawn
    // from `map_seed`.
    DirectoryReader(ImageSource& blocks, std::uint64_t window_bytes, const DirectoryQueue& queue,
                    std::uint64_t threaded_plan_bytes = default_threaded_plan_bytes,
                    std::uint64_t kept_bytes = 0, std::uint64_t map_seed = 0);
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;
    // Waits for the read in flight, if any, and makes no other.
    ~DirectoryReader();

    // The walk's read of blocks of the directory it is scanning, the `directory`-th of the queue:
    // from `first` on, at most `blocks` of them (at most max_read_blocks). The same blocks as
    // read_blocks on the source would give: as many as can be read in full from `first` on. The
    // bytes stay valid until the next call, and `slack` more can be read past their end.
    std::span<const std::uint8_t> read(std::size_t directory, std::int64_t first,
                                       std::size_t blocks) {
        const auto direct = std::span(chunk_.get(), std::min(blocks, max_read_blocks) * BLOCK_SIZE);
        // Blocks that the page cache already holds, as on a warm run, are read where the walk is,
        // as fast as from the window: only a read that would wait for the medium is worth
        // planning for. Inline, as on a warm run this is every read.
        const bool probe =
            !planned_ && window_blocks_ > 0 && first >= 0 && directory >= planned_until_;
        if (probe && blocks_.read_at_without_waiting(static_cast<std::uint64_t>(first) * BLOCK_SIZE,
                                                     direct)) {
            return direct;
        }
        return read_otherwise(directory, first, direct, probe);
    }

    // read, for a directory whose extent the walk has met before: an image that records a few
    // directories a million times would otherwise cost a read of the medium, or a system call
    // on a warm run, for each of them. The blocks are kept from the first read on, while the
    // room lasts, and served from memory after that.
    std::span<const std::uint8_t> read_again(std::size_t directory, std::int64_t first,
                                             std::size_t blocks);

    // The most the walk asks for at once: the sources' largest read, and the buffer for the reads
    // that the window does not serve.
    static constexpr std::size_t max_read_blocks = largest_read / BLOCK_SIZE;
    // Bytes that can be read past the end of every view that read gives, for the listing's steps
    // over a name.
    static constexpr std::size_t slack = 16;
    // More than one of the window's reads of 1 MiB: a plan the walk can scan the start of while
    // the rest comes.
    static constexpr std::uint64_t default_threaded_plan_bytes =
        (std::uint64_t{1} << 20) + BLOCK_SIZE;

private:
    // Blocks [first, first + blocks) of the image, held at window_[offset], by the `read`-th read
    // of the plan. When `fails` is set, block first + blocks was read alone and could not be read.
    struct Held {
        std::int64_t first;
        std::int64_t blocks;
        std::size_t offset;
        bool fails;
        std::size_t read;
    };
    // The blocks of one directory that the window is planned to hold.
    struct Span {
        std::int64_t first;
        std::int64_t blocks;
    };
    // One read of the plan, into window_[offset]: from the start of the first of its spans to the
    // end of the last. The `passed` blocks just before it, a wide gap, are read first into
    // pass_buffer_, so that the medium still sees one read from front to back, while what they
    // hold is kept by the page cache instead of the window.
    struct PlannedRead {
        std::int64_t first;
        std::int64_t blocks;
        std::size_t first_span;
        std::size_t end_span;
        std::size_t offset;
        std::int64_t passed = 0;
    };

    // read, where the page cache does not hold the blocks or the window may: `probed` when the
    // page cache has been asked already.
    std::span<const std::uint8_t> read_otherwise(std::size_t directory, std::int64_t first,
                                                 std::span<std::uint8_t> direct, bool probed);
    // The held run that takes in block `block`, or that ends in a failure at it; none otherwise.
    const Held* held_at(std::int64_t block) const;
    // How many blocks from `first` on the window serves (up to `blocks`), or -1 when it cannot say.
    std::int64_t served(std::int64_t first, std::int64_t blocks) const;
    // served, once the plan has been read far enough to answer for good; the answer's bytes are
    // then at window_[offset]. When it is -1, the plan has been read to its end.
    std::int64_t served_when_read(std::int64_t first, std::int64_t blocks, std::size_t& offset);
    // Gives the next part of the window its pages, while the reader thread reads into the part
    // before it.
    void prepare_window();
    // Plans the window for the directories from `directory` on and reads it, or has it read.
    void plan_from(std::size_t directory);
    // Tells a source that decodes its reads which directories come next from `directory` on.
    void tell_from(std::size_t directory);
    // One planned read; then, if it stopped short, each of its spans again and block by block.
    void read_planned(std::size_t read);
    // Reads the blocks [first - passed, first) into pass_buffer_, a piece at a time, up to the
    // first that cannot be read; nothing is held.
    void pass_over(std::int64_t first, std::int64_t passed);
    // Reads into window_[offset] and holds what came, a piece at a time; returns the blocks read.
    std::int64_t read_into_window(std::int64_t first, std::int64_t blocks, std::size_t offset,
                                  std::size_t read);
    void hold(std::int64_t first, std::int64_t blocks, std::size_t offset, bool fails,
              std::size_t read);
    // The reader thread: each plan's reads in turn, until the reader is destroyed.
    void read_ahead();

    // Where the blocks that read_again keeps are, by their first block: at kept_[offset], with
    // room for the slack after each run.
    struct Kept {
        std::size_t offset;
        std::size_t blocks;
    };

    ImageSource& blocks_;
    std::int64_t window_blocks_;
    // Whether the plans' reads may be made on the reader thread, and from what size on.
    bool reads_ahead_;
    std::int64_t threaded_plan_blocks_;
    // Gap blocks that may still be read across although a seek would be cheaper (see plan_from).
    std::int64_t wide_gap_allowance_;

    const DirectoryQueue& queue_;
    // Directories before this one have had their part planned.
    std::size_t planned_until_ = 0;
    // Whether a plan has been made that holds something, so that the window may serve the walk.
    bool planned_ = false;

    // Not a vector, whose growth would write zeros over every byte just before a read does.
    std::unique_ptr<std::uint8_t[]> window_;
    std::size_t window_capacity_ = 0;
    // The window's memory up to here has been given its pages (see prepare_window), and the
    // plan reads up to window_end_; none is prepared once the kernel has refused.
    std::size_t window_prepared_ = 0;
    std::size_t window_end_ = 0;
    bool window_preparable_ = true;
    std::vector<Span> spans_;
    std::vector<PlannedRead> reads_;
    // Where the reads of wide gaps land, one piece reused: made with the first plan that has one.
    std::unique_ptr<std::uint8_t[]> pass_buffer_;
    // The buffer of the reads made where the walk is. Only the bytes just past a whole number of
    // blocks are set at first: every view of it ends there, and the rest is read before it is
    // seen.
    std::unique_ptr<std::uint8_t[]> chunk_;

    // What the reader thread and the walk share. The plan (spans_, reads_, the window) is made
    // by the walk while no read is in flight, and only read by the thread until its reads are
    // done; held_ grows as the reads land and is looked at under mutex_.
    std::mutex mutex_;
    std::condition_variable planned_reads_; // to the thread: a plan to read, or the end
    std::condition_variable landed_;        // to the walk: more held, or a read done
    std::vector<Held> held_;                // ascending and disjoint
    std::size_t reads_given_ = 0;           // of reads_, handed to the thread
    std::size_t reads_done_ = 0;            // of those, read to their end
    std::atomic<bool> stopping_ = false;
    std::exception_ptr failure_; // what a read threw on the thread, for the walk to throw
    std::thread reader_;

    // For a source that decodes its reads, which has no window: each directory is told once,
    // some way ahead of the walk, and from tell_again_at_ on the next are told.
    bool tells_ = false;
    std::size_t told_until_ = 0; // the directories before it have been told
    std::size_t tell_again_at_ = 0;
    std::vector<ByteRange> told_;

    std::size_t kept_capacity_;
    std::size_t kept_used_ = 0;
    std::unique_ptr<std::uint8_t[]> kept_;
    SeededMap<std::int64_t, Kept> kept_at_;
};

} // namespace iso_extents
