// The blocks of an .xz file that are too large for the decoding pool, decoded ahead whole by
// threads of the file's own: every read gives what the walk's own decoder gives, a damaged block
// fails where and as it fails without the threads, a file's read that would wait is made by the
// walk, and a run that stops while the threads decode leaves at once. The blocks here are 16 KiB
// and the pool's largest piece is held to 8 KiB, so that the threads take them.
#include "container_builder.hpp"
#include "half_cached_file.hpp"
#include "iso_builder.hpp"

#include "app/list_image.hpp"
#include "containers/xz_stream.hpp"
#include "source/decode_pool.hpp"
#include "source/sink.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using iso_extents::ByteRange;
using iso_extents::FatalError;
using isotest::dir;
using isotest::Entry;
using isotest::file;
using isotest::HalfCachedFile;

constexpr std::size_t block_bytes = 16 * 1024;

// The page cache holds every other 16 KiB: the threads read some of a block's bytes themselves
// and wait for the walk to read the others.
constexpr std::uint64_t cached_page = 16 * 1024;

// Many directories over many blocks: 24 at the top, each with three below it, each of those
// with a few files.
isotest::Image wide_image() {
    std::vector<Entry> top;
    for (int d = 0; d < 24; ++d) {
        std::vector<Entry> below;
        for (int s = 0; s < 3; ++s) {
            std::vector<Entry> files;
            for (int f = 0; f < 5 + (d + s) % 4; ++f) {
                files.push_back(file("F" + std::to_string(f) + ".TXT;1"));
            }
            below.push_back(dir("S" + std::to_string(s), files));
        }
        top.push_back(dir("D" + std::to_string(d), below));
    }
    return isotest::build_image(top);
}

iso_extents::FormatLimits limits_with(std::size_t threads) {
    iso_extents::FormatLimits limits;
    limits.containers.max_decode_threads = threads;
    limits.containers.max_hunk_bytes = block_bytes / 2;
    return limits;
}

isotest::Run run_with_threads(std::span<const std::uint8_t> bytes, std::size_t threads,
                              bool half_cached, iso_extents::WalkLimits walk = {}) {
    return isotest::list_maybe_half_cached(bytes, cached_page, half_cached, walk,
                                           limits_with(threads));
}

std::vector<std::uint8_t> flipped(std::vector<std::uint8_t> bytes, std::size_t at) {
    bytes.at(at) ^= 0x5A;
    return bytes;
}

struct Variant {
    std::string what;
    std::vector<std::uint8_t> bytes;
    bool damaged;
};

// The image in blocks of 16 KiB, sound and damaged in the block that holds a directory in the
// middle of the walk: its check (which shows only once a read reaches the block's end), its data
// near its start and near its end, its header, and its index entry telling it a byte longer or
// shorter, or its compressed size a byte off.
std::vector<Variant> variants(const isotest::Image& iso) {
    const std::int32_t middle = iso.directories.at("/D13/S1/").extent;
    const std::size_t n = static_cast<std::size_t>(middle) * 2048 / block_bytes;
    std::vector<Variant> all;
    for (bool sizes_in_headers : {true, false}) {
        const auto xz = isotest::make_xz_stream(iso.span(), block_bytes, sizes_in_headers);
        const std::size_t check = xz.check_position(n);
        const std::size_t padded = (xz.records[n].unpadded + 3) / 4 * 4;
        const std::size_t start = check + 8 - padded;
        const std::string name = sizes_in_headers ? "sizes in headers" : "sizes in the index";
        all.push_back({name, xz.bytes, false});
        all.push_back({name + ", a check damaged", flipped(xz.bytes, check + 2), true});
        all.push_back(
            {name + ", data damaged at a block's start", flipped(xz.bytes, start + 30), true});
        all.push_back(
            {name + ", data damaged at a block's end", flipped(xz.bytes, check - 12), true});
        all.push_back({name + ", a header damaged", flipped(xz.bytes, start + 1), true});
        auto lie = [&](const std::string& what, std::function<void(isotest::XzRecord&)> change) {
            auto records = xz.records;
            change(records[n]);
            all.push_back({name + ", " + what, isotest::with_xz_index(xz, records), true});
        };
        lie("a block told a byte longer", [](isotest::XzRecord& r) { ++r.uncompressed; });
        lie("a block told a byte shorter", [](isotest::XzRecord& r) { --r.uncompressed; });
        lie("a block's compressed size told a byte off",
            [](isotest::XzRecord& r) { r.unpadded += r.unpadded % 4 == 0 ? -1 : 1; });
    }
    return all;
}

TEST(XzBlocksAhead, ListTheSameOnOneThreadAndOnSeveralDamagedOrNot) {
    const isotest::Image iso = wide_image();
    const isotest::Run plain = isotest::run_walk(iso, std::nullopt, {}, "test.img");
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const Variant& v : variants(iso)) {
        SCOPED_TRACE(v.what);
        const isotest::Run one = run_with_threads(v.bytes, 1, false);
        if (v.damaged) {
            EXPECT_NE(one.err, "");
            EXPECT_NE(one.status, 0);
        } else {
            EXPECT_EQ(one.out, plain.out);
            EXPECT_EQ(one.err, plain.err);
        }
        for (bool half_cached : {false, true}) {
            for (std::size_t threads : {2, 4, 8}) {
                SCOPED_TRACE(std::to_string(threads) + " threads" +
                             (half_cached ? ", half the file cached" : ""));
                const isotest::Run many = run_with_threads(v.bytes, threads, half_cached);
                EXPECT_EQ(many.out, one.out);
                EXPECT_EQ(many.err, one.err);
                EXPECT_EQ(many.status, one.status);
            }
        }
    }
}

// The file read straight, each block told ahead, in reads that start and end anywhere and go
// forwards, backwards and at random: every byte is the image's, or a damaged block throws at the
// same read with the same message as on one thread, after the same bytes.
TEST(XzBlocksAhead, ReadsAnywhereGiveWhatTheWalksDecoderGives) {
    const isotest::Image iso = wide_image();
    const std::uint64_t size = iso.bytes.size();
    std::mt19937 random(20261225);
    struct Read {
        std::uint64_t offset;
        std::size_t size;
    };
    std::vector<std::pair<std::string, std::vector<Read>>> orders;
    std::vector<Read> forwards;
    for (std::uint64_t at = 0; at < size; at += 6000) {
        forwards.push_back({at, 6000});
    }
    orders.push_back({"forwards", forwards});
    orders.push_back({"backwards", {forwards.rbegin(), forwards.rend()}});
    std::vector<Read> scattered;
    for (int i = 0; i < 200; ++i) {
        scattered.push_back({random() % size, 1 + random() % (3 * block_bytes)});
    }
    orders.push_back({"at random", scattered});

    struct Outcome {
        std::vector<std::vector<std::uint8_t>> got;
        std::string thrown;
        std::size_t threads;
    };
    auto read_all = [&](const std::vector<std::uint8_t>& xz, const std::vector<Read>& reads,
                        std::size_t threads, bool half_cached) {
        iso_extents::MemoryImage memory(xz, "test.img");
        HalfCachedFile cached(xz, cached_page);
        iso_extents::ImageSource& file =
            half_cached ? static_cast<iso_extents::ImageSource&>(cached) : memory;
        auto blocks =
            iso_extents::XzBlockImage::open(file, xz.size(), limits_with(threads).containers,
                                            std::filesystem::temp_directory_path());
        Outcome outcome{{}, "", blocks->threads_ahead()};
        std::vector<ByteRange> told;
        for (const Read& r : reads) {
            told.push_back({r.offset, r.size});
        }
        blocks->will_read(told);
        try {
            for (const Read& r : reads) {
                std::vector<std::uint8_t> out(r.size);
                out.resize(blocks->read_at(r.offset, out));
                outcome.got.push_back(std::move(out));
            }
        } catch (const FatalError& e) {
            outcome.thrown = e.what();
        }
        return outcome;
    };
    for (const Variant& v : variants(iso)) {
        for (const auto& [order, reads] : orders) {
            SCOPED_TRACE(v.what + ", " + order);
            const Outcome one = read_all(v.bytes, reads, 1, false);
            ASSERT_EQ(one.threads, 0u);
            if (!v.damaged) {
                ASSERT_EQ(one.thrown, "");
                for (std::size_t i = 0; i < reads.size(); ++i) {
                    const auto want = std::span(iso.bytes).subspan(
                        reads[i].offset,
                        std::min<std::uint64_t>(reads[i].size, size - reads[i].offset));
                    ASSERT_TRUE(
                        std::equal(one.got[i].begin(), one.got[i].end(), want.begin(), want.end()))
                        << "read " << i;
                }
            }
            for (bool half_cached : {false, true}) {
                const Outcome many = read_all(v.bytes, reads, 4, half_cached);
                if (iso_extents::decoding_threads(4) > 1) {
                    EXPECT_GT(many.threads, 0u);
                }
                EXPECT_EQ(many.thrown, one.thrown) << (half_cached ? "half cached" : "");
                EXPECT_TRUE(many.got == one.got) << (half_cached ? "half cached" : "");
            }
        }
    }
}

TEST(XzBlocksAhead, AWalkThatStopsEarlyLeavesWhileThreadsDecode) {
    const isotest::Image iso = wide_image();
    iso_extents::WalkLimits walk;
    walk.max_directories = 30; // the walk fails inside the second level
    for (const Variant& v : variants(iso)) {
        SCOPED_TRACE(v.what);
        const isotest::Run one = run_with_threads(v.bytes, 1, false, walk);
        ASSERT_NE(one.status, 0);
        for (bool half_cached : {false, true}) {
            const isotest::Run many = run_with_threads(v.bytes, 4, half_cached, walk);
            EXPECT_EQ(many.out, one.out);
            EXPECT_EQ(many.err, one.err);
            EXPECT_EQ(many.status, one.status);
        }
    }
}

// A thread takes its decoder (the first block's, its dictionary cut to the block) and a piece in
// and out, within the pool's bound; where none fits, or one core is given, the walk decodes
// alone, and lists the same.
TEST(XzBlocksAhead, TheThreadsAreHeldToTheCoresAndTheMemory) {
    const isotest::Image iso = wide_image();
    const auto xz = isotest::make_xz_stream(iso.span(), block_bytes, true).bytes;
    const isotest::Run one = run_with_threads(xz, 1, false);
    ASSERT_EQ(one.status, 0) << one.err;
    const bool cores = iso_extents::decoding_threads(8) > 1;
    struct Row {
        const char* what;
        std::size_t threads;
        std::size_t pool_bytes;
        std::uint64_t decoder_bytes;
        bool starts;
    };
    for (const Row& row : {
             Row{"one core", 1, std::size_t{16} << 20, std::uint64_t{256} << 20, false},
             Row{"a pool smaller than a thread's decoder", 8, 64 * 1024, std::uint64_t{256} << 20,
                 false},
             Row{"room for several", 8, std::size_t{16} << 20, std::uint64_t{256} << 20, cores},
         }) {
        SCOPED_TRACE(row.what);
        iso_extents::FormatLimits limits = limits_with(row.threads);
        limits.containers.max_pool_bytes = row.pool_bytes;
        limits.containers.max_decoder_memory = row.decoder_bytes;
        iso_extents::MemoryImage file(xz, "test.img");
        auto blocks = iso_extents::XzBlockImage::open(file, xz.size(), limits.containers,
                                                      std::filesystem::temp_directory_path());
        ASSERT_TRUE(blocks);
        EXPECT_EQ(blocks->threads_ahead() > 0, row.starts);
        iso_extents::StringSink out;
        iso_extents::StringSink err;
        iso_extents::MemoryImage image(xz, "test.img");
        EXPECT_EQ(iso_extents::list_image(image, std::nullopt, out, err, {}, limits), one.status);
        EXPECT_EQ(out.text, one.out);
        EXPECT_EQ(err.text, one.err);
    }
}

} // namespace
