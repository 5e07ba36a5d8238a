// Pieces decoded ahead on several threads: each comes out as the walk's own decoding gives it,
// wherever the reads go and whatever they were said to be; a damaged piece fails alone and a
// piece whose reading or decoding throws throws when it is asked for, as without the threads;
// queued work is dropped when the pool goes while threads decode. Then the containers: every one
// lists the same bytes, messages and status on one thread and on several, damaged or stopped
// early by the walk, and files that are no containers start no thread.
#include "container_builder.hpp"
#include "half_cached_file.hpp"
#include "iso_builder.hpp"

#include "app/list_image.hpp"
#include "source/decode_pool.hpp"
#include "source/sink.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using isotest::HalfCachedFile;

using iso_extents::ByteRange;
using iso_extents::DecodePool;
using iso_extents::FatalError;
using iso_extents::PieceShape;

// Pieces of 64 KiB, two a chunk, each stored as a key byte and its bytes xor the key. A key of
// 0 marks a damaged piece; 0xEE one whose decoding throws.
constexpr std::size_t piece_bytes = 64 * 1024;
constexpr std::size_t stored_bytes = piece_bytes + 1;
constexpr std::uint8_t damaged_key = 0;
constexpr std::uint8_t throwing_key = 0xEE;

std::uint8_t byte_of(std::uint64_t piece, std::size_t i) {
    return static_cast<std::uint8_t>(piece * 7 + i / 3);
}

std::vector<std::uint8_t> stored_pieces(std::uint64_t count, std::set<std::uint64_t> damaged = {},
                                        std::set<std::uint64_t> throwing = {}) {
    std::vector<std::uint8_t> bytes(count * stored_bytes);
    for (std::uint64_t n = 0; n < count; ++n) {
        auto piece = std::span(bytes).subspan(n * stored_bytes, stored_bytes);
        const std::uint8_t key = damaged.contains(n)    ? damaged_key
                                 : throwing.contains(n) ? throwing_key
                                                        : static_cast<std::uint8_t>(1 + n % 200);
        piece[0] = key;
        for (std::size_t i = 0; i < piece_bytes; ++i) {
            piece[1 + i] = byte_of(n, i) ^ key;
        }
    }
    return bytes;
}

class XorPieces final : public iso_extents::PieceDecoder {
public:
    explicit XorPieces(std::chrono::microseconds delay = {}) : delay_(delay) {}

    std::optional<Stored> stored(std::uint64_t n) const override {
        return Stored{n * stored_bytes, stored_bytes};
    }
    std::optional<std::size_t> decode(std::size_t, std::uint64_t n,
                                      std::span<const std::uint8_t> in,
                                      std::span<std::uint8_t> out) override {
        ++decoded;
        if (delay_.count() > 0) {
            std::this_thread::sleep_for(delay_);
        }
        if (in[0] == damaged_key) {
            return std::nullopt;
        }
        if (in[0] == throwing_key) {
            throw FatalError("piece " + std::to_string(n) + " threw\n");
        }
        for (std::size_t i = 0; i < piece_bytes; ++i) {
            out[i] = in[1 + i] ^ in[0];
        }
        return piece_bytes;
    }
    bool kept(std::uint64_t) const override { return false; }

    std::atomic<std::size_t> decoded{0};

private:
    std::chrono::microseconds delay_;
};

// The page cache of the pool's tests holds every other 64 KiB.
constexpr std::uint64_t cached_page = 64 * 1024;

PieceShape shape_of(std::uint64_t count) {
    return {count, piece_bytes, stored_bytes, 64 * 1024};
}

std::vector<ByteRange> ranges_of(const std::vector<std::uint64_t>& pieces) {
    std::vector<ByteRange> ranges;
    for (std::uint64_t n : pieces) {
        ranges.push_back({n * piece_bytes, piece_bytes});
    }
    return ranges;
}

// Whether the pool gives piece `n` as decoding it alone would.
::testing::AssertionResult gives(DecodePool& pool, std::uint64_t n) {
    const auto bytes = pool.piece(n);
    if (bytes.size() != piece_bytes) {
        return ::testing::AssertionFailure()
               << "piece " << n << " has " << bytes.size() << " bytes";
    }
    for (std::size_t i = 0; i < piece_bytes; ++i) {
        if (bytes[i] != byte_of(n, i)) {
            return ::testing::AssertionFailure() << "piece " << n << " differs at byte " << i;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(DecodePool, EveryPieceComesOutAsDecodedAloneWhereverTheReadsGo) {
    constexpr std::uint64_t count = 120;
    std::mt19937 random(29);
    std::vector<std::uint64_t> jumps;
    for (int i = 0; i < 150; ++i) {
        jumps.push_back(random() % count);
    }
    std::vector<std::uint64_t> in_order(60);
    for (std::uint64_t n = 0; n < in_order.size(); ++n) {
        in_order[n] = n;
    }
    const std::vector<std::uint64_t> scattered = {17, 90, 3, 4, 5, 61, 62, 18, 100, 2, 119, 40};
    // Each piece read again after the next, and the first again at the end, as a container that
    // keeps no copy of its own asks where directories share a piece.
    std::vector<std::uint64_t> again;
    for (std::size_t i = 0; i < scattered.size(); ++i) {
        again.push_back(scattered[i]);
        if (i > 0) {
            again.push_back(scattered[i - 1]);
        }
    }
    again.push_back(scattered[0]);
    std::vector<std::uint64_t> backwards(scattered.rbegin(), scattered.rend());
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint64_t>> told; // each a will_read, before the reads
        std::vector<std::uint64_t> reads;
        // The reads follow what was told: no piece is decoded twice, nor one not read.
        bool each_decoded_once;
    };
    const std::vector<Case> cases = {
        {"told and read in that order", {scattered}, scattered, true},
        {"told in two parts", {{17, 90, 3, 4}, {5, 61, 62, 18, 100, 2, 119, 40}}, scattered, true},
        {"told twice over", {{17, 90, 3, 4, 5, 61}, scattered}, scattered, true},
        {"told, and each piece read again after the next", {scattered}, again, false},
        {"told one order, read in another", {scattered}, backwards, false},
        {"told pieces that are never read", {jumps}, scattered, false},
        {"never told, read one after another", {}, in_order, false},
        {"never told, read at random", {}, jumps, false},
        {"told, then read more than was told", {{3, 4}}, jumps, false},
    };
    const auto bytes = stored_pieces(count);
    for (const Case& c : cases) {
        // A slow decoder keeps the walk waiting for pieces of chunks still being decoded, and
        // decoding pieces of the next queued chunk meanwhile, which it hands back half done.
        struct Run {
            std::size_t threads;
            bool half_cached;
            bool slow;
        };
        for (auto [threads, half_cached, slow] : std::vector<Run>{{2, false, false},
                                                                  {3, false, false},
                                                                  {8, false, false},
                                                                  {2, true, false},
                                                                  {8, true, false},
                                                                  {2, false, true},
                                                                  {4, true, true}}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads" +
                         (half_cached ? ", half the file cached" : "") +
                         (slow ? ", slow decoding" : ""));
            iso_extents::MemoryImage memory(bytes, "pieces");
            HalfCachedFile cached(bytes, cached_page, "pieces");
            iso_extents::ImageSource& file =
                half_cached ? static_cast<iso_extents::ImageSource&>(cached) : memory;
            XorPieces decoder(std::chrono::microseconds(slow ? 300 : 0));
            {
                DecodePool pool(file, decoder, shape_of(count), threads, 16 << 20);
                for (const auto& told : c.told) {
                    pool.will_read(ranges_of(told));
                }
                for (std::uint64_t n : c.reads) {
                    ASSERT_TRUE(gives(pool, n));
                }
            }
            if (c.each_decoded_once) {
                EXPECT_EQ(decoder.decoded.load(),
                          std::set<std::uint64_t>(c.reads.begin(), c.reads.end()).size());
            }
        }
    }
}

TEST(DecodePool, ADamagedPieceFailsAloneAndAThrowComesWithItsPiece) {
    constexpr std::uint64_t count = 20;
    const auto bytes = stored_pieces(count, {7}, {11});
    for (auto [told, slow] :
         std::vector<std::pair<bool, bool>>{{true, false}, {false, false}, {true, true}}) {
        SCOPED_TRACE(std::string(told ? "told" : "not told") + (slow ? ", slow decoding" : ""));
        iso_extents::MemoryImage file(bytes, "pieces");
        XorPieces decoder(std::chrono::microseconds(slow ? 300 : 0));
        DecodePool pool(file, decoder, shape_of(count), 4, 16 << 20);
        if (told) {
            pool.will_read(std::vector<ByteRange>{{0, count * piece_bytes}});
        }
        for (std::uint64_t n = 0; n < 11; ++n) {
            if (n == 7) {
                EXPECT_TRUE(pool.piece(n).empty());
            } else {
                EXPECT_TRUE(gives(pool, n));
            }
        }
        try {
            pool.piece(11);
            ADD_FAILURE() << "piece 11 did not throw";
        } catch (const FatalError& e) {
            EXPECT_STREQ(e.what(), "piece 11 threw\n");
        }
        // The pieces after it, in the same chunk or not, come as before.
        EXPECT_TRUE(gives(pool, 10));
        EXPECT_TRUE(gives(pool, 13));
    }
}

// A file whose read of any byte in [from, to) throws, as a failing copy of a stream does.
class ThrowingFile final : public iso_extents::ImageSource {
public:
    ThrowingFile(std::span<const std::uint8_t> bytes, std::uint64_t from, std::uint64_t to)
        : memory_(bytes, "pieces"), from_(from), to_(to) {}
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset < to_ && offset + out.size() > from_) {
            throw FatalError("Unable to read at " + std::to_string(offset) + "\n");
        }
        return memory_.read_at(offset, out);
    }
    const std::string& name() const override { return memory_.name(); }

private:
    iso_extents::MemoryImage memory_;
    std::uint64_t from_;
    std::uint64_t to_;
};

TEST(DecodePool, AReadThatThrowsThrowsWhenItsPieceIsAskedFor) {
    constexpr std::uint64_t count = 12;
    const auto bytes = stored_pieces(count);
    // Piece 5's stored bytes, which a read of the run of pieces 4 and 5 takes in too.
    ThrowingFile file(bytes, 5 * stored_bytes + 10, 5 * stored_bytes + 11);
    XorPieces decoder;
    DecodePool pool(file, decoder, shape_of(count), 3, 16 << 20);
    pool.will_read(std::vector<ByteRange>{{0, count * piece_bytes}});
    for (std::uint64_t n = 0; n < 5; ++n) {
        EXPECT_TRUE(gives(pool, n));
    }
    try {
        pool.piece(5);
        ADD_FAILURE() << "piece 5 did not throw";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(),
                     ("Unable to read at " + std::to_string(5 * stored_bytes) + "\n").c_str());
    }
    EXPECT_TRUE(gives(pool, 7));
}

TEST(DecodePool, GoingWhileThreadsDecodeDropsWhatIsQueued) {
    constexpr std::uint64_t count = 400;
    const auto bytes = stored_pieces(count);
    iso_extents::MemoryImage file(bytes, "pieces");
    XorPieces decoder(std::chrono::microseconds(2000));
    std::size_t at_first = 0;
    {
        DecodePool pool(file, decoder, shape_of(count), 3, 16 << 20);
        pool.will_read(std::vector<ByteRange>{{0, count * piece_bytes}});
        ASSERT_TRUE(gives(pool, 0));
        at_first = decoder.decoded.load();
    }
    // The threads finish the chunk each holds and take no more: far from every piece told.
    const std::size_t at_end = decoder.decoded.load();
    EXPECT_GE(at_end, at_first);
    EXPECT_LT(at_end, count / 4);
    // And nothing decodes once the pool is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(decoder.decoded.load(), at_end);
}

TEST(DecodePool, TheThreadsAreHeldToTheCoresAndTheMemory) {
    EXPECT_EQ(iso_extents::decoding_threads(1), 1u);
    EXPECT_LE(iso_extents::decoding_threads(64), DecodePool::max_threads);
    EXPECT_LE(iso_extents::decoding_threads(64), std::max(1u, std::thread::hardware_concurrency()));
    // Each thread needs its decoders and two chunks of 2 x (64 KiB + its stored bytes).
    const PieceShape shape = shape_of(100);
    const std::size_t per_thread = shape.decoder_bytes + 2 * 2 * (piece_bytes + stored_bytes);
    EXPECT_EQ(DecodePool::threads_within(shape, 8, 8 * per_thread), 8u);
    EXPECT_EQ(DecodePool::threads_within(shape, 8, 3 * per_thread + 1), 3u);
    EXPECT_EQ(DecodePool::threads_within(shape, 8, per_thread - 1), 0u);
}

// The containers, on one thread and on four.

using isotest::dir;
using isotest::Entry;
using isotest::file;

// Many directories, so that the walk's plan runs over many pieces: 30 at the top, each with
// four below it, each of those with a few files.
std::vector<Entry> wide_tree() {
    std::vector<Entry> top;
    for (int d = 0; d < 30; ++d) {
        std::vector<Entry> below;
        for (int s = 0; s < 4; ++s) {
            std::vector<Entry> files;
            for (int f = 0; f < 6 + (d + s) % 5; ++f) {
                files.push_back(file("F" + std::to_string(f) + ".TXT;1"));
            }
            below.push_back(dir("S" + std::to_string(s), files));
        }
        top.push_back(dir("D" + std::to_string(d), below));
    }
    return top;
}

isotest::Run run_with_threads(std::span<const std::uint8_t> bytes, std::size_t threads,
                              iso_extents::WalkLimits walk = {}, bool half_cached = false) {
    iso_extents::FormatLimits limits;
    limits.containers.max_decode_threads = threads;
    return isotest::list_maybe_half_cached(bytes, cached_page, half_cached, walk, limits);
}

struct Container {
    std::string what;
    std::vector<std::uint8_t> bytes;
    bool damaged;
};

// Each container of the wide tree, good and with the piece of one directory in the middle of
// the walk damaged.
std::vector<Container> containers(const isotest::Image& iso) {
    const std::int32_t middle = iso.directories.at("/D17/S2/").extent;
    std::vector<Container> all;
    auto flip = [](std::vector<std::uint8_t> bytes, std::uint64_t at) {
        bytes[static_cast<std::size_t>(at)] ^= 0x5A;
        return bytes;
    };
    for (auto [name, codec] : std::vector<std::pair<std::string, isotest::ChdCodec>>{
             {"CHD zlib", isotest::ChdCodec::zlib},
             {"CHD lzma", isotest::ChdCodec::lzma},
             {"CHD zstd", isotest::ChdCodec::zstd}}) {
        isotest::ChdOptions options;
        options.codec = codec;
        const auto chd = isotest::make_chd(iso.span(), options);
        const std::uint64_t hunk = std::uint64_t{static_cast<std::uint32_t>(middle)} * 2048 / 4096;
        all.push_back({name, chd.bytes, false});
        all.push_back({name + ", damaged", flip(chd.bytes, chd.hunk_position[hunk] + 3), true});
    }
    {
        isotest::ChdOptions options;
        options.codec = isotest::ChdCodec::cd_lzma;
        options.hunk_bytes = 8 * 2448;
        options.unit_bytes = 2448;
        options.tracks = {isotest::mode1_track(iso.bytes.size() / 2048)};
        const auto chd = isotest::make_chd(isotest::cd_frames(iso.span()), options);
        all.push_back({"CD CHD cdlz", chd.bytes, false});
        all.push_back({"CD CHD cdlz, damaged",
                       flip(chd.bytes, chd.hunk_position[static_cast<std::size_t>(middle / 8)] + 5),
                       true});
    }
    for (std::uint8_t version : {1, 2}) {
        const auto cso = isotest::make_cso(iso.span(), {isotest::BlockFormat::cso, version});
        const std::string name = "CSO " + std::to_string(version);
        all.push_back({name, cso.bytes, false});
        all.push_back({name + ", damaged",
                       flip(cso.bytes, cso.block_start[static_cast<std::size_t>(middle)] + 1),
                       true});
    }
    // xz of many blocks, with their sizes in their headers and without: a bit of the check of
    // the block that holds the middle directory, which shows only once the walk reads that block
    // to its end, and a bit of its data.
    for (bool sizes_in_headers : {true, false}) {
        constexpr std::size_t block = 16 * 1024;
        const auto xz = isotest::make_xz_stream(iso.span(), block, sizes_in_headers);
        const std::size_t n = static_cast<std::size_t>(middle) * 2048 / block;
        const std::size_t check = xz.check_position(n);
        const std::size_t start = check + 8 - (xz.records[n].unpadded + 3) / 4 * 4;
        const std::string name =
            std::string("xz of 16 KiB blocks") + (sizes_in_headers ? ", sizes in headers" : "");
        all.push_back({name, xz.bytes, false});
        all.push_back({name + ", its check damaged", flip(xz.bytes, check + 2), true});
        all.push_back({name + ", its data damaged", flip(xz.bytes, start + 40), true});
    }
    {
        const auto raw = isotest::to_raw_layout(iso.span(), isotest::RawLayout::mode2_form1_2352);
        const auto pbp = isotest::make_pbp({raw});
        all.push_back({"PBP", pbp.bytes, false});
        all.push_back({"PBP, damaged",
                       flip(pbp.bytes, pbp.block_start[static_cast<std::size_t>(middle / 16)] + 1),
                       true});
    }
    return all;
}

TEST(DecodePool, EveryContainerListsTheSameOnOneThreadAndOnSeveral) {
    const isotest::Image iso = isotest::build_image(wide_tree());
    const isotest::Run plain = run_with_threads(iso.span(), 1);
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const Container& c : containers(iso)) {
        SCOPED_TRACE(c.what);
        const isotest::Run one = run_with_threads(c.bytes, 1);
        if (c.damaged) {
            // The damage shows: a message and the listing cut where the directory is, or (LZ4,
            // which has no check) other names.
            EXPECT_TRUE(one.err != "" || one.out != plain.out);
        } else {
            EXPECT_EQ(one.out, plain.out);
            EXPECT_EQ(one.err, plain.err);
        }
        for (bool half_cached : {false, true}) {
            for (std::size_t threads : {2, 4}) {
                SCOPED_TRACE(std::to_string(threads) + " threads" +
                             (half_cached ? ", half the file cached" : ""));
                const isotest::Run many = run_with_threads(c.bytes, threads, {}, half_cached);
                EXPECT_EQ(many.out, one.out);
                EXPECT_EQ(many.err, one.err);
                EXPECT_EQ(many.status, one.status);
            }
        }
    }
}

// An .xz whose blocks' decoders do not fit twice in the memory given decodes on the walk's
// thread alone, and lists as it does there; where two fit, threads start.
TEST(DecodePool, XzBlocksDecodeOnFewerThreadsWhereTheirDecodersTakeMore) {
    const isotest::Image iso = isotest::build_image(wide_tree());
    const auto xz = isotest::compress_whole(iso.span(), isotest::WholeFile::xz_blocks, 64 * 1024);
    const isotest::Run one = run_with_threads(xz, 1);
    ASSERT_EQ(one.status, 0) << one.err;
    struct Row {
        const char* what;
        std::size_t pool_bytes;
        bool starts;
    };
    // A thread takes its decoder (64 KiB of dictionary and LZMA2's state) and two chunks of two
    // blocks with their stored bytes, some 400 KiB: 256 KiB holds none, 16 MiB several.
    for (const Row& row : {Row{"256 KiB", std::size_t{256} << 10, false},
                           Row{"16 MiB", std::size_t{16} << 20, true}}) {
        SCOPED_TRACE(row.what);
        iso_extents::FormatLimits limits;
        limits.containers.max_decode_threads = 4;
        limits.containers.max_pool_bytes = row.pool_bytes;
        iso_extents::MemoryImage image(xz, "test.img");
        iso_extents::StringSink out;
        iso_extents::StringSink err;
        const std::size_t before = DecodePool::threads_started();
        const int status = iso_extents::list_image(image, std::nullopt, out, err, {}, limits);
        EXPECT_EQ(out.text, one.out);
        EXPECT_EQ(err.text, one.err);
        EXPECT_EQ(status, one.status);
        if (iso_extents::decoding_threads(4) > 1) {
            EXPECT_EQ(DecodePool::threads_started() > before, row.starts);
        }
    }
}

TEST(DecodePool, AWalkThatStopsEarlyLeavesWhileThreadsDecode) {
    const isotest::Image iso = isotest::build_image(wide_tree());
    iso_extents::WalkLimits walk;
    walk.max_directories = 40; // the walk fails inside the second level
    for (const Container& c : containers(iso)) {
        if (c.damaged) {
            continue;
        }
        SCOPED_TRACE(c.what);
        const isotest::Run one = run_with_threads(c.bytes, 1, walk);
        ASSERT_NE(one.status, 0);
        const isotest::Run many = run_with_threads(c.bytes, 4, walk);
        EXPECT_EQ(many.out, one.out);
        EXPECT_EQ(many.err, one.err);
        EXPECT_EQ(many.status, one.status);
    }
}

TEST(DecodePool, AFileThatIsNoContainerStartsNoThread) {
    const isotest::Image iso = isotest::build_image(wide_tree());
    const auto folder =
        std::filesystem::temp_directory_path() / ("decode-pool-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    iso.write_file((folder / "plain.iso").string());
    const auto raw = isotest::to_raw_layout(iso.span(), isotest::RawLayout::mode1_2352);
    std::ofstream((folder / "raw.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    std::ofstream(folder / "disc.cue") << "FILE \"raw.bin\" BINARY\n  TRACK 01 MODE1/2352\n"
                                          "    INDEX 01 00:00:00\n";
    auto list = [&](const std::string& name) {
        auto image = iso_extents::open_image((folder / name).string());
        EXPECT_NE(image, nullptr) << name;
        iso_extents::StringSink out;
        iso_extents::StringSink err;
        iso_extents::FormatLimits limits;
        limits.containers.max_decode_threads = 4;
        EXPECT_EQ(iso_extents::list_image(*image, std::nullopt, out, err, {}, limits), 0)
            << name << ": " << err.text;
    };
    const std::size_t before = DecodePool::threads_started();
    for (const char* name : {"plain.iso", "raw.bin", "disc.cue"}) {
        list(name);
        EXPECT_EQ(DecodePool::threads_started(), before) << name;
    }
    // Where the machine has the cores, a container does start them.
    if (iso_extents::decoding_threads(4) > 1) {
        const auto cso = isotest::make_cso(iso.span());
        std::ofstream((folder / "image.cso"), std::ios::binary)
            .write(reinterpret_cast<const char*>(cso.bytes.data()),
                   static_cast<std::streamsize>(cso.bytes.size()));
        list("image.cso");
        EXPECT_GT(DecodePool::threads_started(), before);
        const std::size_t after_cso = DecodePool::threads_started();
        const auto xz =
            isotest::compress_whole(iso.span(), isotest::WholeFile::xz_blocks, 16 * 1024);
        std::ofstream((folder / "image.iso.xz"), std::ios::binary)
            .write(reinterpret_cast<const char*>(xz.data()),
                   static_cast<std::streamsize>(xz.size()));
        list("image.iso.xz");
        EXPECT_GT(DecodePool::threads_started(), after_cso);
    }
    std::filesystem::remove_all(folder);
}

} // namespace
