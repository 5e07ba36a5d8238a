#include "walk/directory_reader.hpp"

#include <algorithm>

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

} // namespace

DirectoryReader::DirectoryReader(ImageSource& blocks, std::uint64_t window_bytes,
                                 const DirectoryQueue& queue)
    : blocks_(blocks),
      // A stream reads from front to back whatever the order: sorting gains nothing there, and
      // its time and temporary copy stay what they are. A container that decodes what it reads
      // would decode the blocks across gaps for nothing, and its cache keeps the hunks near.
      window_blocks_(blocks.is_stream() || blocks.decodes_its_reads()
                         ? 0
                         : static_cast<std::int64_t>(
                               std::min<std::uint64_t>(window_bytes / BLOCK_SIZE, INT32_MAX))),
      wide_gap_allowance_(window_blocks_), queue_(queue),
      chunk_(max_read_blocks * BLOCK_SIZE + slack),
      tells_(!blocks.is_stream() && blocks.decodes_its_reads()) {}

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
    std::int64_t got = held_.empty() ? -1 : served(first, wanted);
    if (got < 0 && first >= 0 && directory >= planned_until_) {
        if (!probed && blocks_.read_at_without_waiting(
                           static_cast<std::uint64_t>(first) * BLOCK_SIZE, direct)) {
            return direct;
        }
        plan_from(directory);
        got = served(first, wanted);
    }
    if (got >= 0) {
        const Held& held = *held_at(first);
        const std::size_t offset =
            held.offset + static_cast<std::size_t>(first - held.first) * BLOCK_SIZE;
        return std::span(window_.get() + offset, static_cast<std::size_t>(got) * BLOCK_SIZE);
    }
    // Beyond the window: read where the walk is, as it asks.
    return direct.first(read_blocks(blocks_, first, direct) * BLOCK_SIZE);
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
    // window then serves without another read. The allowance bounds what an image laid out
    // otherwise can make the walk read for nothing: one window's worth in the whole run.
    reads_.clear();
    std::int64_t window_used = 0;
    for (std::size_t s = 0; s < spans_.size(); ++s) {
        const std::int64_t end = spans_[s].first + spans_[s].blocks;
        if (!reads_.empty()) {
            PlannedRead& read = reads_.back();
            const std::int64_t read_end = read.first + read.blocks;
            const std::int64_t gap = spans_[s].first - read_end;
            const std::int64_t more = std::max<std::int64_t>(end - read_end, 0);
            const bool wide = gap > small_gap_blocks;
            if (window_used + more <= window_blocks_ && (!wide || gap <= wide_gap_allowance_)) {
                if (wide) {
                    wide_gap_allowance_ -= gap;
                }
                read.end_span = s + 1;
                read.blocks += more;
                window_used += more;
                continue;
            }
        }
        reads_.push_back({spans_[s].first, spans_[s].blocks, s, s + 1});
        window_used += spans_[s].blocks;
    }

    held_.clear();
    const std::size_t window_size = static_cast<std::size_t>(window_used) * BLOCK_SIZE + slack;
    if (window_capacity_ < window_size) {
        // Not filled: only the pages that reads reach take memory.
        window_.reset();
        window_ = std::make_unique_for_overwrite<std::uint8_t[]>(window_size);
        window_capacity_ = window_size;
    }
    std::size_t offset = 0;
    for (const PlannedRead& read : reads_) {
        read_planned(read, offset);
        offset += static_cast<std::size_t>(read.blocks) * BLOCK_SIZE;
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

void DirectoryReader::read_planned(const PlannedRead& read, std::size_t offset) {
    const std::int64_t got = read_into_window(read.first, read.blocks, offset);
    hold(read.first, got, offset, false);
    if (got == read.blocks) {
        return;
    }
    // The read stopped at a block that could not be read. Each directory from there on is read
    // again on its own, and block by block from where that stops, so that the window knows the
    // first block of each that cannot be read: the one the walk, reading in its own order, names.
    auto at = [&](std::int64_t block) {
        return offset + static_cast<std::size_t>(block - read.first) * BLOCK_SIZE;
    };
    for (std::size_t s = read.first_span; s < read.end_span; ++s) {
        const Span& span = spans_[s];
        const std::int64_t end = span.first + span.blocks;
        const Held* last = held_.empty() ? nullptr : &held_.back();
        const std::int64_t last_end = last ? last->first + last->blocks : 0;
        const std::int64_t known = std::max(read.first + got, last_end);
        if (end <= known || (last && last->fails && last_end == known && span.first <= known)) {
            continue; // held, or held up to the block where it fails
        }
        std::int64_t from = std::max(span.first, known);
        const std::int64_t again = read_into_window(from, end - from, at(from));
        hold(from, again, at(from), false);
        // A block that failed as a read of its own is not read again.
        const bool failed_alone = end - from == 1 && again == 0;
        for (from += again; from < end; ++from) {
            const bool ok = !failed_alone && read_into_window(from, 1, at(from)) == 1;
            hold(from, ok ? 1 : 0, at(from), !ok);
            if (!ok) {
                break;
            }
        }
    }
}

std::int64_t DirectoryReader::read_into_window(std::int64_t first, std::int64_t blocks,
                                               std::size_t offset) {
    std::int64_t done = 0;
    while (done < blocks) {
        const std::int64_t piece = std::min(blocks - done, piece_blocks);
        const std::size_t at = offset + static_cast<std::size_t>(done) * BLOCK_SIZE;
        const std::size_t size = static_cast<std::size_t>(piece) * BLOCK_SIZE;
        const auto got = static_cast<std::int64_t>(
            read_blocks(blocks_, first + done, std::span(window_.get() + at, size)));
        // What a name's sixteen-byte read may see past the blocks read: never bytes of an
        // earlier plan.
        std::fill_n(window_.get() + at + static_cast<std::size_t>(got) * BLOCK_SIZE, slack, 0);
        done += got;
        if (got < piece) {
            break;
        }
    }
    return done;
}

void DirectoryReader::hold(std::int64_t first, std::int64_t blocks, std::size_t offset,
                           bool fails) {
    if (blocks == 0 && !fails) {
        return;
    }
    if (!held_.empty()) {
        Held& last = held_.back();
        if (!last.fails && last.first + last.blocks == first &&
            last.offset + static_cast<std::size_t>(last.blocks) * BLOCK_SIZE == offset) {
            last.blocks += blocks;
            last.fails = fails;
            return;
        }
    }
    held_.push_back({first, blocks, offset, fails});
}

} // namespace iso_extents
