#include "walk/directory_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace iso_extents {

namespace {

constexpr auto block_bytes = static_cast<std::int64_t>(BLOCK_SIZE);

// Blocks read into the window with one call: few calls for a large read, and a short piece, at
// the image's end or a bad spot, ends the read before the window is grown for the rest of it.
// From a cold page cache 1 MiB was measured faster than 256 KiB (by 7 %) and 4 MiB (by 14 %).
constexpr std::int64_t piece_blocks = 512; // 1 MiB

// A gap this small between two directories is always read rather than passed over: it costs less
// than a seek on any medium, a spinning disk's 8 ms being 1.2 MB of reading at 150 MB/s.
constexpr std::int64_t small_gap_blocks = 32; // 64 KiB

// How far ahead a source that decodes its reads is told of the directories to come, which it
// decodes ahead on other threads: more than its threads have in hand (a few chunks of 128 KiB
// each), and told again when the walk is half-way through them.
constexpr std::int64_t told_blocks = 4096; // 8 MiB

// How much of the window's memory the walk gives its pages at once while it waits (see
// prepare_window): about what the reader reads in the time this takes, so that the walk looks
// again soon at what has landed.
constexpr std::size_t prepare_bytes = std::size_t{1} << 20;

// Room left between the reads of a plan in the window: the bytes that the walk may read past the
// end of a view are never those of the next read, which the reader thread may be writing.
constexpr std::size_t read_gap = 64;
static_assert(read_gap >= DirectoryReader::slack);

} // namespace

DirectoryReader::DirectoryReader(ImageSource& blocks, std::uint64_t window_bytes,
                                 const DirectoryQueue& queue, std::uint64_t threaded_plan_bytes,
                                 std::uint64_t kept_bytes, std::uint64_t map_seed)
    : blocks_(blocks),
      // A stream reads from front to back whatever the order: sorting gains nothing there, and
      // its time and temporary copy stay what they are. A container that decodes what it reads
      // would decode the blocks across gaps for nothing, and its cache keeps the hunks near.
      window_blocks_(blocks.is_stream() || blocks.decodes_its_reads()
                         ? 0
                         : static_cast<std::int64_t>(
                               std::min<std::uint64_t>(window_bytes / BLOCK_SIZE, INT32_MAX))),
      // One read in flight at a time, in the order the plan gives, as on the walk's own thread:
      // a disk or a drive sees the same requests, only sooner.
      reads_ahead_(window_blocks_ > 0 && blocks.reads_from_any_thread()),
      threaded_plan_blocks_(static_cast<std::int64_t>(
          std::min<std::uint64_t>((threaded_plan_bytes + BLOCK_SIZE - 1) / BLOCK_SIZE, INT32_MAX))),
      wide_gap_allowance_(window_blocks_), queue_(queue),
      chunk_(std::make_unique_for_overwrite<std::uint8_t[]>(max_read_blocks * BLOCK_SIZE + slack)),
      tells_(!blocks.is_stream() && blocks.decodes_its_reads()),
      kept_capacity_(static_cast<std::size_t>(std::min<std::uint64_t>(kept_bytes, SIZE_MAX / 2))),
      kept_at_(map_seed) {
    for (std::size_t end = 0; end <= max_read_blocks * BLOCK_SIZE; end += BLOCK_SIZE) {
        std::fill_n(chunk_.get() + end, slack, 0);
    }
}

DirectoryReader::~DirectoryReader() {
    if (reader_.joinable()) {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        planned_reads_.notify_one();
        reader_.join();
    }
}

std::span<const std::uint8_t> DirectoryReader::read_otherwise(std::size_t directory,
                                                              std::int64_t first,
                                                              std::span<std::uint8_t> direct,
                                                              bool probed) {
    if (window_blocks_ == 0) {
        if (tells_ && directory >= tell_again_at_) {
            tell_from(directory);
        }
        return direct.first(read_blocks(blocks_, first, direct) * BLOCK_SIZE);
    }
    const auto wanted = static_cast<std::int64_t>(direct.size() / BLOCK_SIZE);
    std::size_t offset = 0;
    std::int64_t got = planned_ ? served_when_read(first, wanted, offset) : -1;
    // Unless the window serves the walk, no read of the plan is in flight from here on.
    if (got < 0 && first >= 0 && directory >= planned_until_) {
        if (!probed && blocks_.read_at_without_waiting(
                           static_cast<std::uint64_t>(first) * BLOCK_SIZE, direct)) {
            return direct;
        }
        plan_from(directory);
        got = served_when_read(first, wanted, offset);
    }
    if (got >= 0) {
        return std::span(window_.get() + offset, static_cast<std::size_t>(got) * BLOCK_SIZE);
    }
    // Beyond the window: read where the walk is, as it asks.
    return direct.first(read_blocks(blocks_, first, direct) * BLOCK_SIZE);
}

std::span<const std::uint8_t> DirectoryReader::read_again(std::size_t directory, std::int64_t first,
                                                          std::size_t blocks) {
    blocks = std::min(blocks, max_read_blocks);
    if (const Kept* kept = kept_at_.find(first); kept != nullptr && kept->blocks >= blocks) {
        return std::span(kept_.get() + kept->offset, blocks * BLOCK_SIZE);
    }
    const std::span<const std::uint8_t> got = read(directory, first, blocks);
    // Only a whole read is kept: one that stopped short is read again, to stop where it does.
    const std::size_t size = got.size();
    if (size != blocks * BLOCK_SIZE || size == 0 || kept_capacity_ - kept_used_ < size + slack) {
        return got;
    }
    if (!kept_) {
        // Not filled: only what is kept takes memory.
        kept_ = std::make_unique_for_overwrite<std::uint8_t[]>(kept_capacity_);
    }
    if (!kept_at_.try_emplace(first, {kept_used_, blocks}).second) {
        return got; // kept shorter, as a shorter directory of the same extent was
    }
    std::uint8_t* const at = kept_.get() + kept_used_;
    std::copy_n(got.data(), size, at);
    std::fill_n(at + size, slack, 0);
    kept_used_ += size + slack;
    return std::span(at, size);
}

const DirectoryReader::Held* DirectoryReader::held_at(std::int64_t block) const {
    auto after = std::upper_bound(held_.begin(), held_.end(), block,
                                  [](std::int64_t b, const Held& held) { return b < held.first; });
    if (after == held_.begin()) {
        return nullptr;
    }
    const Held& held = *(after - 1);
    const std::int64_t end = held.first + held.blocks;
    return block < end || (block == end && held.fails) ? &held : nullptr;
}

std::int64_t DirectoryReader::served(std::int64_t first, std::int64_t blocks) const {
    const Held* held = held_at(first);
    if (held == nullptr) {
        return -1;
    }
    const std::int64_t there = held->first + held->blocks - first;
    if (blocks <= there) {
        return blocks;
    }
    // A read from the medium would stop at the block known to fail, as this does.
    return held->fails ? there : -1;
}

std::int64_t DirectoryReader::served_when_read(std::int64_t first, std::int64_t blocks,
                                               std::size_t& offset) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const bool all_read = reads_done_ == reads_given_;
        const std::int64_t got = served(first, blocks);
        if (got >= 0) {
            const Held& held = *held_at(first);
            // The run ends past the view, or its read is done: the bytes past the view's end
            // are written already, and held runs only grow, so the answer is the one the whole
            // plan would give.
            if (all_read || held.read < reads_done_ || first + got < held.first + held.blocks) {
                offset = held.offset + static_cast<std::size_t>(first - held.first) * BLOCK_SIZE;
                return got;
            }
        }
        // What a read threw is the walk's once it needs blocks that did not come.
        if (failure_) {
            std::rethrow_exception(std::exchange(failure_, nullptr));
        }
        if (all_read) {
            return -1;
        }
        // Rather than wait, the walk gives the window's memory its pages ahead of the reader,
        // and then looks again; it waits only right after a look, so that it cannot miss the
        // notice of what landed meanwhile.
        if (window_preparable_ && window_prepared_ < window_end_) {
            lock.unlock();
            prepare_window();
            lock.lock();
            continue;
        }
        landed_.wait(lock);
    }
}

void DirectoryReader::plan_from(std::size_t directory) {
    // The directories the window takes, in walk order: as many as fit, one level or a part of
    // one. A directory larger than the whole window is read when its turn comes.
    spans_.clear();
    std::int64_t total = 0;
    std::size_t d = directory;
    for (const std::size_t queued = queue_.queued(); d < queued; ++d) {
        const DirectoryQueue::Place place = queue_.place(d);
        // A length that is not a multiple of the block size still reads its last block whole.
        const std::int64_t blocks = (std::int64_t{place.length} + block_bytes - 1) / block_bytes;
        if (blocks <= 0 || place.extent < 0 || blocks > window_blocks_) {
            continue;
        }
        if (total + blocks > window_blocks_) {
            break;
        }
        total += blocks;
        spans_.push_back({place.extent, blocks});
    }
    planned_until_ = d;

    // In block order; a directory recorded twice is read once.
    std::sort(spans_.begin(), spans_.end(), [](const Span& x, const Span& y) {
        return x.first != y.first ? x.first < y.first : x.blocks < y.blocks;
    });
    spans_.erase(std::unique(spans_.begin(), spans_.end(),
                             [](const Span& x, const Span& y) {
                                 return x.first == y.first && x.blocks == y.blocks;
                             }),
                 spans_.end());

    // Neighbours are merged into one read across the gap between them when the gap is small, or
    // while the run's allowance for wide gaps lasts: authoring tools put every directory in one
    // area, so the gaps between the directories of one level hold those of the next, which the
    // plan then brings without another read. The allowance bounds what an image laid out
    // otherwise can make the walk read for nothing: one window's worth in the whole run.
    // Where the walk can take what a read brought from the page cache, a wide gap is read
    // through the pass buffer rather than into the window, in the same pass over the area, and
    // the next level is then read as on a warm run: a fresh page of the window costs more to
    // fault in than the page cache takes to copy, and the window stays small.
    const bool passes_gaps = blocks_.can_read_without_waiting();
    reads_.clear();
    std::int64_t window_used = 0;
    std::int64_t passed = 0;
    for (std::size_t s = 0; s < spans_.size(); ++s) {
        const std::int64_t end = spans_[s].first + spans_[s].blocks;
        std::int64_t pass = 0;
        if (!reads_.empty()) {
            PlannedRead& read = reads_.back();
            const std::int64_t read_end = read.first + read.blocks;
            const std::int64_t gap = spans_[s].first - read_end;
            const std::int64_t more = std::max<std::int64_t>(end - read_end, 0);
            const bool wide = gap > small_gap_blocks;
            const bool allowed = !wide || gap <= wide_gap_allowance_;
            if (allowed && wide && passes_gaps) {
                wide_gap_allowance_ -= gap;
                pass = gap;
                passed += gap;
            } else if (allowed && window_used + more <= window_blocks_) {
                if (wide) {
                    wide_gap_allowance_ -= gap;
                }
                read.end_span = s + 1;
                read.blocks += more;
                window_used += more;
                continue;
            }
        }
        reads_.push_back({spans_[s].first, spans_[s].blocks, s, s + 1, 0, pass});
        window_used += spans_[s].blocks;
    }
    if (passed > 0 && !pass_buffer_) {
        pass_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(
            static_cast<std::size_t>(piece_blocks) * BLOCK_SIZE);
    }

    std::size_t window_size = 0;
    for (PlannedRead& read : reads_) {
        read.offset = window_size;
        window_size += static_cast<std::size_t>(read.blocks) * BLOCK_SIZE + read_gap;
    }
    if (window_capacity_ < window_size) {
        // Not filled: only the pages that reads reach take memory.
        window_.reset();
        window_ = std::make_unique_for_overwrite<std::uint8_t[]>(window_size);
        window_capacity_ = window_size;
        window_prepared_ = 0;
    }
    window_end_ = window_size;
    planned_ = !reads_.empty();
    {
        const std::lock_guard lock(mutex_);
        held_.clear();
        reads_done_ = 0;
        reads_given_ = reads_.size();
    }
    if (reads_ahead_ && planned_ && window_used + passed >= threaded_plan_blocks_) {
        if (!reader_.joinable()) {
            reader_ = std::thread(&DirectoryReader::read_ahead, this);
        }
        planned_reads_.notify_one();
        return;
    }
    for (std::size_t r = 0; r < reads_.size(); ++r) {
        read_planned(r);
    }
    reads_done_ = reads_.size();
}

void DirectoryReader::prepare_window() {
    // A page of fresh memory costs a fault where a read first writes it, and a read that faults
    // page by page was measured at twice the time of the same read into memory that has its
    // pages. MADV_POPULATE_WRITE faults them in as a write would, without writing: the reader
    // may be writing the same pages, and nothing it wrote changes. Where the kernel has no such
    // advice, the reads fault as they go.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(window_.get());
    const std::size_t to = std::min(window_prepared_ + prepare_bytes, window_end_);
    // From the page that holds the first byte, which is the window's own, or prepared already.
    const std::uintptr_t start = (base + window_prepared_) / page * page;
    const std::uintptr_t end = (base + to) / page * page;
    window_prepared_ = to;
    if (end > start &&
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) != 0 &&
        errno != EINTR && errno != EAGAIN) {
        window_preparable_ = false;
    }
}

void DirectoryReader::tell_from(std::size_t directory) {
    // The directories not told yet, in walk order, as the window would take them.
    told_.clear();
    std::int64_t total = 0;
    const std::size_t from = std::max(told_until_, directory);
    std::size_t d = from;
    for (const std::size_t queued = queue_.queued(); d < queued && total < told_blocks; ++d) {
        const DirectoryQueue::Place place = queue_.place(d);
        const std::int64_t blocks = (std::int64_t{place.length} + block_bytes - 1) / block_bytes;
        if (blocks <= 0 || place.extent < 0) {
            continue;
        }
        total += blocks;
        told_.push_back({static_cast<std::uint64_t>(place.extent) * BLOCK_SIZE,
                         static_cast<std::uint64_t>(blocks) * BLOCK_SIZE});
    }
    told_until_ = d;
    tell_again_at_ = std::max(from + (d - from) / 2, directory + 1);
    if (!told_.empty()) {
        blocks_.will_read(told_);
    }
}

void DirectoryReader::read_ahead() {
    std::unique_lock lock(mutex_);
    for (;;) {
        planned_reads_.wait(lock, [&] { return stopping_ || reads_done_ < reads_given_; });
        if (stopping_) {
            return;
        }
        const std::size_t read = reads_done_;
        lock.unlock();
        std::exception_ptr failure;
        try {
            read_planned(read);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure) {
            // The walk meets it at its next wait; the rest of the plan is given up.
            failure_ = failure;
            reads_done_ = reads_given_;
        } else {
            ++reads_done_;
        }
        landed_.notify_all();
    }
}

void DirectoryReader::read_planned(std::size_t r) {
    const PlannedRead& read = reads_[r];
    pass_over(read.first, read.passed);
    const std::int64_t got = read_into_window(read.first, read.blocks, read.offset, r);
    if (got == read.blocks || stopping_) {
        return;
    }
    // The read stopped at a block that could not be read. Each directory from there on is read
    // again on its own, and block by block from where that stops, so that the window knows the
    // first block of each that cannot be read: the one the walk, reading in its own order, names.
    // Only this thread changes held_, so it looks at it without the lock.
    auto at = [&](std::int64_t block) {
        return read.offset + static_cast<std::size_t>(block - read.first) * BLOCK_SIZE;
    };
    for (std::size_t s = read.first_span; s < read.end_span && !stopping_; ++s) {
        const Span& span = spans_[s];
        const std::int64_t end = span.first + span.blocks;
        const Held* last = held_.empty() ? nullptr : &held_.back();
        const std::int64_t last_end = last ? last->first + last->blocks : 0;
        const std::int64_t known = std::max(read.first + got, last_end);
        if (end <= known || (last && last->fails && last_end == known && span.first <= known)) {
            continue; // held, or held up to the block where it fails
        }
        std::int64_t from = std::max(span.first, known);
        const std::int64_t again = read_into_window(from, end - from, at(from), r);
        // A block that failed as a read of its own is not read again.
        const bool failed_alone = end - from == 1 && again == 0;
        for (from += again; from < end && !stopping_; ++from) {
            if (failed_alone || read_into_window(from, 1, at(from), r) != 1) {
                hold(from, 0, at(from), true, r);
                break;
            }
        }
    }
}

void DirectoryReader::pass_over(std::int64_t first, std::int64_t passed) {
    // A block of the gap that cannot be read is no directory's: the pass ends there, and a
    // directory found there later meets the failure when the walk reads it.
    for (std::int64_t done = 0; done < passed && !stopping_;) {
        const std::int64_t piece = std::min(passed - done, piece_blocks);
        const auto size = static_cast<std::size_t>(piece) * BLOCK_SIZE;
        const auto got = static_cast<std::int64_t>(
            read_blocks(blocks_, first - passed + done, std::span(pass_buffer_.get(), size)));
        if (got < piece) {
            return;
        }
        done += got;
    }
}

std::int64_t DirectoryReader::read_into_window(std::int64_t first, std::int64_t blocks,
                                               std::size_t offset, std::size_t read) {
    std::int64_t done = 0;
    while (done < blocks && !stopping_) {
        const std::int64_t piece = std::min(blocks - done, piece_blocks);
        const std::size_t at = offset + static_cast<std::size_t>(done) * BLOCK_SIZE;
        const std::size_t size = static_cast<std::size_t>(piece) * BLOCK_SIZE;
        const auto got = static_cast<std::int64_t>(
            read_blocks(blocks_, first + done, std::span(window_.get() + at, size)));
        // What a name's sixteen-byte read may see past the blocks read: never bytes of an
        // earlier plan.
        std::fill_n(window_.get() + at + static_cast<std::size_t>(got) * BLOCK_SIZE, slack, 0);
        hold(first + done, got, at, false, read);
        done += got;
        if (got < piece) {
            break;
        }
    }
    return done;
}

void DirectoryReader::hold(std::int64_t first, std::int64_t blocks, std::size_t offset, bool fails,
                           std::size_t read) {
    if (blocks == 0 && !fails) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        Held* last = held_.empty() ? nullptr : &held_.back();
        if (last != nullptr && !last->fails && last->first + last->blocks == first &&
            last->offset + static_cast<std::size_t>(last->blocks) * BLOCK_SIZE == offset) {
            last->blocks += blocks;
            last->fails = fails;
        } else {
            held_.push_back({first, blocks, offset, fails, read});
        }
    }
    landed_.notify_all();
}

} // namespace iso_extents
