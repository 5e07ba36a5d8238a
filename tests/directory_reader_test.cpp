// The directory reader over a source that counts and orders its reads: queued directories are
// read ahead in block order, merged, within the window; what the walk gets is what it would get
// reading in its own order, failures included, whether the reads are made on the walk's thread or
// on the reader's own while the walk goes on.
#include "iso_builder.hpp"
#include "walk/directory_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using iso_extents::BLOCK_SIZE;
using iso_extents::DirectoryReader;

// One read the source was asked for, in blocks.
struct Read {
    std::int64_t first;
    std::int64_t blocks;
    bool operator==(const Read&) const = default;
};

std::string shown(const std::vector<Read>& reads) {
    std::string text;
    for (const Read& r : reads) {
        text += "[" + std::to_string(r.first) + " +" + std::to_string(r.blocks) + "] ";
    }
    return text;
}

// `blocks` blocks, each holding its own number in its first four bytes; the blocks in `bad`
// cannot be read, so that a read stops before the first of them, as a read of a damaged disc
// does. Every read is noted. With `threads` set, the source lets its reads be made on another
// thread, and notes how many were; a read from block `gate` on then waits until the test opens
// the gate, and a read that takes in block `throws_at` throws. With `cached` set, the blocks a
// read has brought are had again without waiting, as from a page cache, and such a read is no
// read of the medium: it is not noted.
class CountingSource final : public iso_extents::ImageSource {
public:
    CountingSource(std::int64_t blocks, std::set<std::int64_t> bad = {}, bool stream = false,
                   bool at_hand = false)
        : CountingSource(numbered(blocks), std::move(bad)) {
        stream_ = stream;
        at_hand_ = at_hand;
    }
    CountingSource(std::vector<std::uint8_t> bytes, std::set<std::int64_t> bad)
        : bytes_(std::move(bytes)), bad_(std::move(bad)) {}

    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        const auto first = static_cast<std::int64_t>(offset / BLOCK_SIZE);
        const auto blocks = static_cast<std::int64_t>(out.size() / BLOCK_SIZE);
        {
            std::unique_lock lock(mutex_);
            reads.push_back({first, blocks});
            if (std::this_thread::get_id() != owner_) {
                ++reads_elsewhere;
            }
            if (gate >= 0 && first >= gate) {
                at_gate = true;
                changed_.notify_all();
                // A reader that never lets the walk go on would otherwise hang the test.
                gate_timed_out =
                    !changed_.wait_for(lock, std::chrono::seconds(10), [&] { return gate_open; });
            }
        }
        if (throws_at >= first && throws_at < first + blocks) {
            throw iso_extents::FatalError("block " + std::to_string(throws_at) + " throws\n");
        }
        std::uint64_t end = std::min<std::uint64_t>(offset + out.size(), bytes_.size());
        for (std::int64_t b : bad_) {
            const auto at = static_cast<std::uint64_t>(b) * BLOCK_SIZE;
            if (at >= offset && at < end) {
                end = at;
                break;
            }
        }
        if (end <= offset) {
            return 0;
        }
        std::memcpy(out.data(), bytes_.data() + offset, end - offset);
        {
            const std::lock_guard lock(mutex_);
            for (std::uint64_t at = offset; at + BLOCK_SIZE <= end; at += BLOCK_SIZE) {
                brought_.insert(static_cast<std::int64_t>(at / BLOCK_SIZE));
            }
        }
        return static_cast<std::size_t>(end - offset);
    }
    bool read_at_without_waiting(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (cached) {
            const auto first = static_cast<std::int64_t>(offset / BLOCK_SIZE);
            const auto blocks = static_cast<std::int64_t>(out.size() / BLOCK_SIZE);
            const std::lock_guard lock(mutex_);
            for (std::int64_t b = first; b < first + blocks; ++b) {
                if (!brought_.contains(b)) {
                    return false;
                }
            }
            std::memcpy(out.data(), bytes_.data() + offset, out.size());
            return true;
        }
        return at_hand_ && read_at(offset, out) == out.size();
    }
    bool can_read_without_waiting() const override { return at_hand_ || cached; }
    bool reads_from_any_thread() const override { return threads; }
    bool is_stream() const override { return stream_; }
    bool decodes_its_reads() const override { return decodes; }
    const std::string& name() const override { return name_; }

    void wait_for_a_read_at_the_gate() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return at_gate; });
    }
    void open_gate() {
        const std::lock_guard lock(mutex_);
        gate_open = true;
        changed_.notify_all();
    }
    // The reads so far, taken while the reader may still be making them.
    std::vector<Read> reads_now() {
        const std::lock_guard lock(mutex_);
        return reads;
    }

    std::vector<Read> reads;
    bool decodes = false; // as a compressed container
    bool threads = false;
    bool cached = false;
    std::size_t reads_elsewhere = 0;
    std::int64_t gate = -1;
    bool at_gate = false;
    bool gate_open = false;
    bool gate_timed_out = false;
    std::int64_t throws_at = -1;

private:
    static std::vector<std::uint8_t> numbered(std::int64_t blocks) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(blocks) * BLOCK_SIZE);
        for (std::int64_t b = 0; b < blocks; ++b) {
            const auto number = static_cast<std::uint32_t>(b);
            std::memcpy(bytes.data() + static_cast<std::size_t>(b) * BLOCK_SIZE, &number, 4);
        }
        return bytes;
    }

    std::vector<std::uint8_t> bytes_;
    std::set<std::int64_t> bad_;
    bool stream_ = false;
    bool at_hand_ = false;
    std::string name_ = "counted.iso";
    std::thread::id owner_ = std::this_thread::get_id();
    std::set<std::int64_t> brought_; // by a read of the medium
    std::mutex mutex_;
    std::condition_variable changed_;
};

struct Directory {
    std::int32_t extent;
    std::int32_t blocks;
};

using Level = std::vector<Directory>;

// The levels of a tree entered in turn, each directory read as the walk reads it: 32 blocks at
// a time, and block by block from where a read stops, up to the first block that cannot be read.
// Each level is queued once the first directory of the one before it has been read, as the walk
// queues subdirectories while it scans. Returns, for each directory, the numbers of the blocks it
// got and "x" and the number of the one that failed.
// The walk's queue, kept by the test.
struct TestQueue final : iso_extents::DirectoryQueue {
    std::size_t queued() const override { return places.size(); }
    Place place(std::size_t directory) const override { return places[directory]; }
    std::vector<Place> places;
    std::size_t entered_one = 0;
};

// What the reads are made from, beside the image's blocks.
struct SourceKind {
    bool stream = false;
    bool at_hand = false; // in the page cache
    bool decodes = false;
    bool threads = false; // its reads may be made on another thread
    bool cached = false;  // what a read brought is had again without waiting
};

// The block numbers that a view holds, each followed by a space.
void numbers(std::span<const std::uint8_t> view, std::string& into) {
    for (std::size_t at = 0; at < view.size(); at += BLOCK_SIZE) {
        std::uint32_t number;
        std::memcpy(&number, view.data() + at, 4);
        into += std::to_string(number) + " ";
    }
}

std::vector<std::string> walk(std::int64_t image_blocks, const std::set<std::int64_t>& bad,
                              std::uint64_t window, const std::vector<Level>& levels,
                              std::vector<Read>* reads = nullptr, SourceKind kind = {},
                              std::size_t* reads_elsewhere = nullptr) {
    CountingSource source(image_blocks, bad, kind.stream, kind.at_hand);
    source.decodes = kind.decodes;
    source.threads = kind.threads;
    source.cached = kind.cached;
    TestQueue queue;
    // With threads, every plan is read on the reader's thread, however small.
    std::optional<DirectoryReader> reader(std::in_place, source, window, queue, 0);
    auto queue_level = [&](std::size_t level) {
        if (level < levels.size()) {
            for (const Directory& d : levels[level]) {
                queue.places.push_back(
                    {d.extent, d.blocks * static_cast<std::int32_t>(BLOCK_SIZE)});
            }
        }
    };
    std::vector<std::string> got;
    queue_level(0);
    for (std::size_t level = 0; level < levels.size(); ++level) {
        for (const Directory& d : levels[level]) {
            std::string blocks;
            for (std::int64_t block = d.extent, end = d.extent + d.blocks; block < end;) {
                const std::int64_t wanted = std::min<std::int64_t>(end - block, 32);
                auto view =
                    reader->read(queue.entered_one, block, static_cast<std::size_t>(wanted));
                numbers(view, blocks);
                auto i = static_cast<std::int64_t>(view.size() / BLOCK_SIZE);
                for (; i < wanted; ++i) {
                    auto one = reader->read(queue.entered_one, block + i, 1);
                    if (one.empty()) {
                        break;
                    }
                    numbers(one, blocks);
                }
                if (i < wanted) {
                    blocks += "x" + std::to_string(block + i);
                    break;
                }
                block += wanted;
            }
            got.push_back(blocks);
            if (&d == &levels[level].front()) {
                queue_level(level + 1);
            }
            ++queue.entered_one;
        }
    }
    reader.reset();
    if (reads != nullptr) {
        *reads = source.reads;
    }
    if (reads_elsewhere != nullptr) {
        *reads_elsewhere = source.reads_elsewhere;
    }
    return got;
}

// What the walk gets reading every directory itself: the reference.
std::vector<std::string> walk_in_walk_order(std::int64_t image_blocks,
                                            const std::set<std::int64_t>& bad,
                                            const std::vector<Level>& levels) {
    return walk(image_blocks, bad, 0, levels);
}

constexpr std::uint64_t window_of(std::int64_t blocks) {
    return static_cast<std::uint64_t>(blocks) * BLOCK_SIZE;
}

TEST(DirectoryReader, ReadsQueuedDirectoriesInBlockOrder) {
    const struct {
        const char* why;
        Level queue; // in walk order
        std::uint64_t window;
        std::vector<Read> reads;
    } cases[] = {
        {"laid out in reverse: one read",
         {{50, 2}, {48, 2}, {46, 2}, {45, 1}, {40, 5}},
         window_of(64),
         {{40, 12}}},
        {"shuffled: one read",
         {{44, 1}, {40, 3}, {47, 2}, {43, 1}, {45, 2}},
         window_of(64),
         {{40, 9}}},
        {"a directory recorded twice, and two that overlap, are read once",
         {{60, 4}, {50, 3}, {60, 4}, {52, 4}},
         window_of(64),
         {{50, 14}}},
        {"a small gap is read across", {{90, 2}, {40, 2}, {74, 1}}, window_of(64), {{40, 52}}},
        {"a window smaller than one directory: it is read in walk order",
         {{60, 40}, {10, 3}},
         window_of(8),
         {{10, 3}, {60, 32}, {92, 8}}},
        {"a level larger than the window: sorted parts, in walk order",
         {{70, 2}, {40, 2}, {60, 2}, {50, 2}, {30, 2}, {20, 2}},
         window_of(4),
         {{40, 2}, {70, 2}, {50, 2}, {60, 2}, {20, 2}, {30, 2}}},
        {"empty, negative and zero-length directories are left to the walk",
         {{40, 0}, {-5, 1}, {45, 1}, {44, 1}},
         window_of(64),
         {{44, 2}}},
    };
    for (const bool threads : {false, true}) {
        for (const auto& c : cases) {
            std::vector<Read> reads;
            std::size_t elsewhere = 0;
            EXPECT_EQ(walk(200, {}, c.window, {c.queue}, &reads, {.threads = threads}, &elsewhere),
                      walk_in_walk_order(200, {}, {c.queue}))
                << c.why;
            EXPECT_EQ(reads, c.reads) << c.why << ": " << shown(reads);
            EXPECT_EQ(elsewhere != 0, threads) << c.why;
        }
    }
}

TEST(DirectoryReader, AWideGapIsReadWhileTheAllowanceLasts) {
    // The gaps of 500 blocks between the directories of the first level are read across, as the
    // run has read no more than a window's worth of them; the window then serves the second
    // level, which lay in the gaps, without another read.
    const std::vector<Level> levels = {{{1500, 2}, {1, 2}, {1000, 2}, {500, 2}},
                                       {{700, 1}, {3, 1}, {1300, 1}}};
    for (const bool threads : {false, true}) {
        const SourceKind kind{.threads = threads};
        std::vector<Read> reads;
        EXPECT_EQ(walk(2000, {}, window_of(1600), levels, &reads, kind),
                  walk_in_walk_order(2000, {}, levels));
        EXPECT_EQ(reads, (std::vector<Read>{{1, 512}, {513, 512}, {1025, 477}})) << shown(reads);

        // In a smaller window the first gap is read across and spends half the allowance; the
        // others do not fit, and the second level's gaps are wider than what is left of it.
        EXPECT_EQ(walk(2000, {}, window_of(1000), levels, &reads, kind),
                  walk_in_walk_order(2000, {}, levels));
        EXPECT_EQ(reads,
                  (std::vector<Read>{{1, 501}, {1000, 2}, {1500, 2}, {3, 1}, {700, 1}, {1300, 1}}))
            << shown(reads);

        // A small gap is read across when the allowance no longer covers it.
        const std::vector<Level> spent = {{{90, 1}, {0, 1}}, {{230, 1}, {200, 1}}};
        EXPECT_EQ(walk(2000, {}, window_of(100), spent, &reads, kind),
                  walk_in_walk_order(2000, {}, spent));
        EXPECT_EQ(reads, (std::vector<Read>{{0, 91}, {200, 31}})) << shown(reads);
    }
}

TEST(DirectoryReader, AWideGapIsReadPastTheWindowWhereThePageCacheKeepsIt) {
    // The same tree as above, over a medium whose reads the page cache keeps: the gaps are read
    // in the same pass from front to back, but only the first level's directories go to the
    // window, and the second level is taken from the page cache, with no read of the medium
    // where a gap brought it.
    const std::vector<Level> levels = {{{1500, 2}, {1, 2}, {1000, 2}, {500, 2}},
                                       {{700, 1}, {3, 1}, {1300, 1}}};
    const struct {
        const char* why;
        std::uint64_t window; // and so the allowance
        std::set<std::int64_t> bad;
        std::vector<Read> reads;
    } cases[] = {
        {"every gap within the allowance",
         window_of(1600),
         {},
         {{1, 2}, {3, 497}, {500, 2}, {502, 498}, {1000, 2}, {1002, 498}, {1500, 2}}},
        // The third gap is wider than what is left of the allowance: the medium seeks over it,
        // and the directory of the second level that lay there is read when its turn comes.
        {"the allowance spent",
         window_of(1000),
         {},
         {{1, 2}, {3, 497}, {500, 2}, {502, 498}, {1000, 2}, {1500, 2}, {1300, 1}}},
        // A gap's pass stops at a block it cannot read (the medium is asked for the whole gap
        // and gives what comes before it); the directory past it that the pass did not bring
        // plans the second level again, and no directory loses a block.
        {"a bad block in a gap",
         window_of(1600),
         {600},
         {{1, 2},
          {3, 497},
          {500, 2},
          {502, 498},
          {1000, 2},
          {1002, 498},
          {1500, 2},
          {3, 1},
          {700, 1},
          {1300, 1}}},
        // The directory is read again on its own, as in a plan where nothing was passed.
        {"a bad block in a directory of the second level that a gap holds",
         window_of(1600),
         {700},
         {{1, 2},
          {3, 497},
          {500, 2},
          {502, 498},
          {1000, 2},
          {1002, 498},
          {1500, 2},
          {3, 1},
          {700, 1},
          {700, 1},
          {1300, 1}}},
    };
    for (const bool threads : {false, true}) {
        for (const auto& c : cases) {
            const SourceKind kind{.threads = threads, .cached = true};
            std::vector<Read> reads;
            EXPECT_EQ(walk(2000, c.bad, c.window, levels, &reads, kind),
                      walk_in_walk_order(2000, c.bad, levels))
                << c.why;
            EXPECT_EQ(reads, c.reads) << c.why << ": " << shown(reads);
        }
    }
}

TEST(DirectoryReader, AFailedReadIsTriedAgainByDirectoryThenByBlock) {
    const struct {
        const char* why;
        std::set<std::int64_t> bad;
        Level queue;
        std::vector<Read> reads;
        std::vector<std::string> got;
    } cases[] = {
        {"a bad block inside the middle directory of a merged read",
         {43},
         {{44, 2}, {40, 4}, {46, 2}},
         // The merged read, the middle directory from its bad block (a read of that block
         // alone), and each directory after it; the walk's own retry of block 43 is answered
         // from what the window knows.
         {{40, 8}, {43, 1}, {44, 2}, {46, 2}},
         {"44 45 ", "40 41 42 x43", "46 47 "}},
        {"a bad block in a gap: no directory loses anything",
         {42},
         {{43, 2}, {40, 2}},
         {{40, 5}, {43, 2}},
         {"43 44 ", "40 41 "}},
        {"the image ends inside the last directory, and the next lies past it",
         {},
         {{195, 10}, {190, 2}, {300, 1}},
         {{190, 111}, {200, 5}, {200, 1}, {300, 1}},
         {"195 196 197 198 199 x200", "190 191 ", "x300"}},
        {"two directories that overlap, a bad block in both: the second is not read again",
         {43},
         {{40, 4}, {42, 4}},
         {{40, 6}, {43, 1}},
         {"40 41 42 x43", "42 x43"}},
        {"a bad first block",
         {40},
         {{40, 3}, {43, 1}},
         {{40, 4}, {40, 3}, {40, 1}, {43, 1}},
         {"x40", "43 "}},
    };
    for (const bool threads : {false, true}) {
        for (const auto& c : cases) {
            std::vector<Read> reads;
            EXPECT_EQ(walk(200, c.bad, window_of(1000), {c.queue}, &reads, {.threads = threads}),
                      c.got)
                << c.why;
            EXPECT_EQ(walk_in_walk_order(200, c.bad, {c.queue}), c.got) << c.why;
            EXPECT_EQ(reads, c.reads) << c.why << ": " << shown(reads);
        }
    }
}

TEST(DirectoryReader, StreamsContainersAndBlocksAtHandAreReadWhereTheWalkIs) {
    const std::vector<Level> queue = {{{50, 2}, {40, 2}, {45, 40}}};
    const std::vector<Read> walk_order = {{50, 2}, {40, 2}, {45, 32}, {77, 8}};
    const struct {
        const char* what;
        SourceKind kind;
    } sources[] = {
        {"stream", {.stream = true}},
        {"at hand", {.at_hand = true}},
        // As on a warm run: no thread is started, and every read is the walk's own.
        {"at hand, and readable from any thread", {.at_hand = true, .threads = true}},
        {"a container that decodes what it reads", {.decodes = true}},
    };
    for (const auto& s : sources) {
        std::vector<Read> reads;
        std::size_t elsewhere = 0;
        EXPECT_EQ(walk(200, {}, window_of(1000), queue, &reads, s.kind, &elsewhere),
                  walk_in_walk_order(200, {}, queue));
        EXPECT_EQ(reads, walk_order) << s.what << ": " << shown(reads);
        EXPECT_EQ(elsewhere, 0U) << s.what;
    }
}

TEST(DirectoryReaderThread, APlanOfOnePieceIsReadWhereTheWalkIs) {
    // The walk needs the first piece of a plan before it can go on: a plan of no more than that
    // is read on its own thread, with no handover. One a block larger goes to the reader.
    for (const std::int32_t blocks : {512, 513}) {
        CountingSource source(2000);
        source.threads = true;
        TestQueue queue;
        queue.places = {{1, blocks * static_cast<std::int32_t>(BLOCK_SIZE)}};
        {
            DirectoryReader reader(source, window_of(1600), queue);
            std::string got;
            numbers(reader.read(0, 1, 2), got);
            EXPECT_EQ(got, "1 2 ");
        }
        // The walk waits for the reader's first piece; the second may or may not be read before
        // the reader is gone, which waits for a read in flight and starts no other.
        if (blocks > 512) {
            EXPECT_GE(source.reads_elsewhere, 1U) << blocks;
        } else {
            EXPECT_EQ(source.reads_elsewhere, 0U) << blocks;
        }
    }
}

// One directory at the start of a read of three pieces and one at its end, the second piece
// held up at the gate until the test opens it.
constexpr std::int64_t piece = 512;
const Level far_apart = {{1, 2}, {2 * piece + 100, 2}};

TEST(DirectoryReaderThread, ServesTheWalkWhileTheRestOfThePlanIsRead) {
    const struct {
        const char* why;
        std::set<std::int64_t> bad;
        std::vector<Read> reads;
        std::vector<std::string> got;
    } cases[] = {
        {"every block reads", {}, {{1, 512}, {513, 512}, {1025, 101}}, {"1 2 ", "1124 1125 "}},
        {"the read fails in a gap in its second piece, and the directory after it is read again",
         {600},
         {{1, 512}, {513, 512}, {1124, 2}},
         {"1 2 ", "1124 1125 "}},
        {"the last directory fails",
         {1125},
         {{1, 512}, {513, 512}, {1025, 101}, {1125, 1}},
         {"1 2 ", "1124 x1125"}},
    };
    for (const auto& c : cases) {
        CountingSource source(2000, c.bad);
        source.threads = true;
        source.gate = 513;
        TestQueue queue;
        queue.places = {{far_apart[0].extent, 2 * BLOCK_SIZE},
                        {far_apart[1].extent, 2 * BLOCK_SIZE}};
        std::vector<std::string> got(2);
        {
            DirectoryReader reader(source, window_of(1600), queue);
            numbers(reader.read(0, 1, 2), got[0]);
            // Served from the first piece, while the second waits at the gate.
            source.wait_for_a_read_at_the_gate();
            EXPECT_EQ(source.reads_now().size(), 2U) << c.why;
            source.open_gate();
            auto view = reader.read(1, 1124, 2);
            numbers(view, got[1]);
            if (view.size() < 2 * BLOCK_SIZE && reader.read(1, 1125, 1).empty()) {
                got[1] += "x1125";
            }
        }
        EXPECT_FALSE(source.gate_timed_out) << c.why;
        EXPECT_EQ(got, c.got) << c.why;
        EXPECT_EQ(source.reads, c.reads) << c.why << ": " << shown(source.reads);
    }
}

TEST(DirectoryReaderThread, AWalkThatEndsOrFailsWhileAReadIsInFlightStopsTheReader) {
    // The reader is destroyed while its thread is inside a read: it waits for that read to
    // return, and makes no other. Over a page cache, that read is one of the gap's pass.
    const struct {
        bool cached;
        std::vector<Read> reads;
    } sources[] = {{false, {{1, 512}, {513, 512}}}, {true, {{1, 2}, {3, 512}, {515, 512}}}};
    for (const auto& [cached, reads] : sources) {
        for (const bool fails : {false, true}) {
            CountingSource source(2000);
            source.threads = true;
            source.cached = cached;
            source.gate = 513;
            TestQueue queue;
            queue.places = {{far_apart[0].extent, 2 * BLOCK_SIZE},
                            {far_apart[1].extent, 2 * BLOCK_SIZE}};
            std::thread opener;
            try {
                DirectoryReader reader(source, window_of(1600), queue);
                std::string got;
                numbers(reader.read(0, 1, 2), got);
                EXPECT_EQ(got, "1 2 ");
                source.wait_for_a_read_at_the_gate();
                opener = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    source.open_gate();
                });
                if (fails) {
                    throw std::runtime_error("the walk failed");
                }
            } catch (const std::runtime_error&) {
            }
            opener.join();
            EXPECT_FALSE(source.gate_timed_out);
            EXPECT_EQ(source.reads, reads) << cached << ": " << shown(source.reads);
        }
    }
}

TEST(DirectoryReaderThread, AReadThatThrowsOnTheThreadIsThrownToTheWalk) {
    // As a read on the walk's own thread would throw to it: where the walk waits for the
    // blocks, never before it has been served those that came.
    for (const bool threads : {false, true}) {
        CountingSource source(2000);
        source.threads = threads;
        source.throws_at = 700;
        TestQueue queue;
        queue.places = {{far_apart[0].extent, 2 * BLOCK_SIZE},
                        {far_apart[1].extent, 2 * BLOCK_SIZE}};
        DirectoryReader reader(source, window_of(1600), queue);
        try {
            std::string got;
            numbers(reader.read(0, 1, 2), got);
            EXPECT_TRUE(threads) << "a plan read on the walk's thread throws before it serves";
            EXPECT_EQ(got, "1 2 ");
            reader.read(1, 1124, 2);
            ADD_FAILURE() << "no exception";
        } catch (const iso_extents::FatalError& e) {
            EXPECT_STREQ(e.what(), "block 700 throws\n");
        }
    }
}

// The whole walk, over images whose directories an authoring tool laid out in an order of its
// own: the root holds R and the directories A, B and C, which each hold a file and one more
// directory, X, Y and Z. Every directory is one block.
using isotest::dir;
using isotest::file;

isotest::Image two_level_tree() {
    return isotest::build_image({file("R;1", 1),
                                 dir("A", {file("A1;1", 2), dir("X", {file("X1;1", 5)})}),
                                 dir("B", {file("B1;1", 3), dir("Y", {file("Y1;1", 6)})}),
                                 dir("C", {file("C1;1", 4), dir("Z", {file("Z1;1", 7)})})});
}
const std::string two_level_listing =
    "r\t1\na/a1\t2\nb/b1\t3\nc/c1\t4\na/x/x1\t5\nb/y/y1\t6\nc/z/z1\t7\n";

// Moves every directory to the end of the image, in the order given, and records the new places
// in the parents, in each directory's own "." and its subdirectories' "..", and in the volume
// descriptor; the old places are left zero, an empty directory. Returns the first block of the
// new places.
std::int32_t lay_out_again(isotest::Image& image, const std::vector<std::string>& order) {
    const auto start = static_cast<std::int32_t>(image.bytes.size() / BLOCK_SIZE);
    std::map<std::string, isotest::Image::Directory> moved;
    std::int32_t next = start;
    for (const std::string& path : order) {
        const auto old = image.directories.at(path);
        const std::int32_t blocks = old.length / static_cast<std::int32_t>(BLOCK_SIZE);
        image.bytes.resize(image.bytes.size() + static_cast<std::size_t>(blocks) * BLOCK_SIZE);
        const auto from =
            image.bytes.begin() + static_cast<std::ptrdiff_t>(image.block_position(old.extent));
        std::copy(from, from + old.length,
                  image.bytes.begin() + static_cast<std::ptrdiff_t>(image.block_position(next)));
        moved[path] = {next, old.length};
        next += blocks;
    }
    for (const auto& [path, place] : moved) {
        if (path == "/") {
            image.set_root_extent(place.extent);
            continue;
        }
        const std::size_t slash = path.rfind('/', path.size() - 2);
        const std::string parent = path.substr(0, slash + 1);
        const std::string name = path.substr(slash + 1, path.size() - slash - 2);
        const std::size_t within = image.record_position(parent, name) -
                                   image.block_position(image.directories.at(parent).extent);
        image.put_both_endian_32(image.block_position(moved.at(parent).extent) + within +
                                     isotest::record_extent,
                                 static_cast<std::uint32_t>(place.extent));
    }
    // "." is the first record of a directory and ".." the second (6.8.2.2).
    for (const auto& [path, place] : moved) {
        const std::size_t self = image.block_position(place.extent);
        image.put_both_endian_32(self + isotest::record_extent,
                                 static_cast<std::uint32_t>(place.extent));
        const std::size_t slash = path.rfind('/', path.size() - 2);
        const std::string parent = path == "/" ? "/" : path.substr(0, slash + 1);
        image.put_both_endian_32(self + image.bytes[self] + isotest::record_extent,
                                 static_cast<std::uint32_t>(moved.at(parent).extent));
    }
    for (const auto& [path, place] : moved) {
        const auto old = image.directories.at(path);
        std::fill_n(image.bytes.begin() +
                        static_cast<std::ptrdiff_t>(image.block_position(old.extent)),
                    old.length, 0);
    }
    image.directories =
        std::unordered_map<std::string, isotest::Image::Directory>(moved.begin(), moved.end());
    return start;
}

struct CountedRun {
    int status;
    std::string output; // standard output and standard error as one stream
    std::vector<Read> reads;
};

CountedRun run_counted(const isotest::Image& image, std::set<std::int64_t> bad,
                       std::uint64_t window, bool threads = false) {
    CountingSource source(image.bytes, std::move(bad));
    source.threads = threads;
    iso_extents::StringSink out;
    int status =
        iso_extents::list_image(source, std::nullopt, out, out,
                                {.max_read_ahead_bytes = window, .threaded_read_ahead_bytes = 0});
    return {status, out.text, source.reads};
}

// The walk's reads, in blocks from `start`: those after the volume descriptor's and after the
// first look at the root's first block, which tells that the blocks are numbered as the file
// system numbers them.
std::vector<Read> reads_from(const std::vector<Read>& reads, std::int32_t start) {
    std::vector<Read> from;
    bool root_seen = false;
    for (const Read& r : reads) {
        if (r.first == iso_extents::VOLUME_DESCRIPTOR_BLOCK) {
            continue;
        }
        if (!root_seen && r.blocks == 1) {
            root_seen = true;
            continue;
        }
        from.push_back({r.first - start, r.blocks});
    }
    return from;
}

TEST(WalkReadAhead, ListsInWalkOrderAndReadsInBlockOrder) {
    const struct {
        const char* why;
        std::vector<std::string> layout;
        std::vector<Read> reads; // from the start of the new places
    } cases[] = {
        {"laid out in reverse",
         {"/C/Z/", "/B/Y/", "/A/X/", "/C/", "/B/", "/A/", "/"},
         {{6, 1}, {3, 3}, {0, 3}}},
        // X is in the window that was read for A, B and C; Y is not, and the window is read
        // again for Y and Z, Z included.
        {"shuffled",
         {"/B/", "/C/Z/", "/", "/A/X/", "/C/", "/A/", "/B/Y/"},
         {{2, 1}, {0, 6}, {1, 6}}},
    };
    for (const auto& c : cases) {
        for (const bool threads : {false, true}) {
            isotest::Image image = two_level_tree();
            const std::int32_t start = lay_out_again(image, c.layout);
            const CountedRun ahead = run_counted(image, {}, std::uint64_t{32} << 20, threads);
            EXPECT_EQ(ahead.status, 0) << c.why;
            EXPECT_EQ(ahead.output, two_level_listing) << c.why;
            EXPECT_EQ(reads_from(ahead.reads, start), c.reads)
                << c.why << ": " << shown(reads_from(ahead.reads, start));

            // Without a window, one read for each directory, in walk order.
            const CountedRun in_walk_order = run_counted(image, {}, 0);
            EXPECT_EQ(in_walk_order.output, two_level_listing) << c.why;
            std::vector<Read> one_by_one;
            for (const char* path : {"/", "/A/", "/B/", "/C/", "/A/X/", "/B/Y/", "/C/Z/"}) {
                one_by_one.push_back({image.directories.at(path).extent - start, 1});
            }
            EXPECT_EQ(reads_from(in_walk_order.reads, start), one_by_one) << c.why;
        }
    }
}

TEST(WalkReadAhead, AReadErrorInAMergedReadIsReportedWhereTheWalkMeetsIt) {
    // B cannot be read: the merged read of C, B and A stops at it, A is read again on its own,
    // and the message stands after A's lines and before C's, as without the window.
    isotest::Image image = two_level_tree();
    const std::int32_t start =
        lay_out_again(image, {"/C/Z/", "/B/Y/", "/A/X/", "/C/", "/B/", "/A/", "/"});
    const std::string b = std::to_string(start + 4);
    const std::string expected = "r\t1\na/a1\t2\nUnable to read block " + b +
                                 " of file counted.iso\nc/c1\t4\na/x/x1\t5\nc/z/z1\t7\n";
    for (const bool threads : {false, true}) {
        const CountedRun ahead = run_counted(image, {start + 4}, std::uint64_t{32} << 20, threads);
        EXPECT_EQ(ahead.status, 1);
        EXPECT_EQ(ahead.output, expected);
        EXPECT_EQ(reads_from(ahead.reads, start),
                  (std::vector<Read>{{6, 1}, {3, 3}, {4, 1}, {5, 1}, {0, 3}}))
            << shown(reads_from(ahead.reads, start));
    }
    const CountedRun in_walk_order = run_counted(image, {start + 4}, 0);
    EXPECT_EQ(in_walk_order.status, 1);
    EXPECT_EQ(in_walk_order.output, expected);
}

} // namespace
