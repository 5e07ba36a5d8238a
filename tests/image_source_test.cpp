// Where the blocks come from: raw CD sector layouts, the volume descriptor set, images that are
// not ISO 9660 at all, and streams read through a pipe with their temporary copy.
#include "disc/sector_layout.hpp"
#include "iso_builder.hpp"
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using isotest::base_listing;
using isotest::base_tree;
using isotest::build_image;
using isotest::dir;
using isotest::Entry;
using isotest::file;
using isotest::Image;
using isotest::link;
using isotest::RawLayout;
using isotest::record_extent;
using isotest::with_name;

const std::string docs_listing = "a.txt\t40\nold/b.txt\t50\n";

isotest::Run run_bytes(std::span<const std::uint8_t> bytes, bool piped) {
    if (piped) {
        return isotest::run_walk_through_pipe(bytes, std::nullopt, {}, "test.iso");
    }
    iso_extents::MemoryImage image(bytes, "test.iso");
    iso_extents::StringSink out;
    iso_extents::StringSink err;
    int status = iso_extents::list_image(image, std::nullopt, out, err);
    return {status, out.text, err.text};
}

// Every form of an image: as 2048-byte blocks and in each raw layout, from memory and through
// a pipe. The expected results are the same for all of them.
// `past_end` is what a source that knows its size adds at the end: memory does, a pipe does not.
// `piped_err`, where given, is what a pipe says instead of `err`: it cannot tell a directory
// past its end before it reads there.
void expect_every_form(const std::string& what, const Image& image, const std::string& out,
                       const std::string& err, int status, const std::string& past_end = "",
                       const std::optional<std::string>& piped_err = std::nullopt) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> forms = {
        {"2048-byte blocks", image.bytes}};
    for (RawLayout layout : isotest::raw_layouts) {
        forms.emplace_back(isotest::layout_name(layout),
                           isotest::to_raw_layout(image.span(), layout));
    }
    for (const auto& [form, bytes] : forms) {
        for (bool piped : {false, true}) {
            isotest::Run run = run_bytes(bytes, piped);
            const std::string shown = what + ", " + form + (piped ? ", through a pipe" : "");
            EXPECT_EQ(run.status, status) << shown;
            EXPECT_EQ(run.out, out) << shown;
            EXPECT_EQ(run.err,
                      with_name(piped ? piped_err.value_or(err) : err + past_end, "test.iso"))
                << shown;
        }
    }
}

const std::string docs_past_end = "Skipping directory past the end of the image at /DOCS/\n";
const std::string old_past_end = "Skipping directory past the end of the image at /DOCS/OLD/\n";

TEST(SectorLayouts, EveryLayoutListsWhatTheIsoImageLists) {
    const struct {
        const char* what;
        std::function<Image()> make;
        std::string out;
        std::string err;
        int status;
        std::string past_end = "";
        std::optional<std::string> piped_err = std::nullopt;
    } rows[] = {
        {"a good image", [] { return build_image(base_tree()); }, base_listing, "", 0},
        {"an image that ends before OLD",
         [] {
             Image image = build_image(base_tree());
             image.truncate_blocks(20);
             return image;
         },
         "readme.txt\t30\nzeta\t31\ndocs/a.txt\t40\n", old_past_end, 1, isotest::past_end_note(3),
         "Unable to read block 20 of file {image}\n"},
        // The last sector holds 1000 bytes of OLD's user data.
        {"an image cut inside OLD",
         [] {
             Image image = build_image(base_tree());
             image.bytes.resize(image.block_position(20, 1000));
             return image;
         },
         "readme.txt\t30\nzeta\t31\ndocs/a.txt\t40\n", old_past_end, 1, isotest::past_end_note(3),
         "Unable to read block 20 of file {image}\n"},
        {"a directory that records its parent",
         [] {
             return build_image(
                 {file("README.TXT;1", 30), dir("DOCS", {link("UP", "/"), file("A.TXT;1", 40)})});
         },
         "readme.txt\t30\ndocs/a.txt\t40\n", "Skipping directory loop at /DOCS/UP/\n", 0},
        {"a directory extent past the end",
         [] {
             Image image = build_image(base_tree());
             image.put_both_endian_32(image.record_position("/", "DOCS") + record_extent, 1000);
             return image;
         },
         "readme.txt\t30\nzeta\t31\n", docs_past_end, 1, "",
         "Unable to read block 1000 of file {image}\n"},
        {"a directory extent of 2^31",
         [] {
             Image image = build_image(base_tree());
             image.put_both_endian_32(image.record_position("/", "DOCS") + record_extent,
                                      0x80000000);
             return image;
         },
         "readme.txt\t30\nzeta\t31\n", docs_past_end, 1, "",
         "Unable to read block -2147483648 of file {image}\n"},
    };
    for (const auto& row : rows) {
        expect_every_form(row.what, row.make(), row.out, row.err, row.status, row.past_end,
                          row.piped_err);
    }
}

std::size_t user_data_offset(RawLayout layout) {
    switch (layout) {
    case RawLayout::mode1_2352:
    case RawLayout::mode1_2448:
        return 16; // sync and header
    case RawLayout::mode2_2336:
        return 8; // subheader
    default:
        return 24; // sync, header and subheader
    }
}

TEST(SectorLayouts, TheBytesAfterTheLastUserDataNeedNotBeThere) {
    // Cut after OLD, so that its block is the last.
    Image image = build_image(base_tree());
    image.truncate_blocks(21);
    const std::string past_end = isotest::with_name(isotest::past_end_note(4), "test.iso");
    for (RawLayout layout : isotest::raw_layouts) {
        std::vector<std::uint8_t> raw = isotest::to_raw_layout(image.span(), layout);
        // What follows the user data: error correction, and for 2448-byte sectors subchannel.
        const std::size_t after = isotest::sector_size(layout) - user_data_offset(layout) - 2048;
        raw.resize(raw.size() - after);
        isotest::Run run = run_bytes(raw, false);
        EXPECT_EQ(run.status, 0) << isotest::layout_name(layout);
        EXPECT_EQ(run.out, base_listing) << isotest::layout_name(layout);
        EXPECT_EQ(run.err, past_end) << isotest::layout_name(layout);
        raw.pop_back();
        run = run_bytes(raw, false);
        EXPECT_EQ(run.err, old_past_end + isotest::with_name(isotest::past_end_note(3), "test.iso"))
            << isotest::layout_name(layout) << ", one byte of user data short";
    }
}

// Sectors in memory that give their user data a piece at a time (read_strided), as a container
// that holds its sectors decoded does, rather than as one run read whole.
class StridedImage final : public iso_extents::ImageSource {
public:
    explicit StridedImage(std::span<const std::uint8_t> bytes) : image_(bytes, "test.bin") {}
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return image_.read_at(offset, out);
    }
    std::optional<std::size_t> read_strided(std::uint64_t offset, std::size_t stride,
                                            std::size_t piece,
                                            std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        for (std::uint64_t at = offset; done < out.size(); at += stride) {
            const std::size_t wanted = std::min(piece, out.size() - done);
            const std::size_t got = image_.read_at(at, out.subspan(done, wanted));
            done += got;
            if (got < wanted) {
                break;
            }
        }
        return done;
    }
    const std::string& name() const override { return image_.name(); }

private:
    iso_extents::MemoryImage image_;
};

// read_at takes any logical offset and size, as every source does: from inside a block, across
// sectors, and over more sectors than one positioned read takes. The walk itself only asks for
// whole blocks.
TEST(SectorLayouts, AnyRunOfLogicalBytesIsTheImagesBytes) {
    std::vector<Entry> root;
    for (int i = 0; i < 2000; ++i) {
        root.push_back(file("F" + std::to_string(10000 + i) + ".T;1", i));
    }
    const Image image = build_image(root);
    const std::size_t size = image.bytes.size();
    ASSERT_GT(size, 40u * 2048);
    const std::size_t offsets[] = {0,           1,       2047, 2048, 2049, 5000, 16 * 2048 + 100,
                                   size - 2055, size - 1};
    const std::size_t sizes[] = {1, 2047, 2048, 2049, 3 * 2048 + 5, 40 * 2048 + 3};
    for (RawLayout layout : isotest::raw_layouts) {
        const std::vector<std::uint8_t> raw = isotest::to_raw_layout(image.span(), layout);
        iso_extents::MemoryImage sectors(raw, "test.bin");
        iso_extents::SectorLayoutImage logical(
            sectors, {isotest::sector_size(layout), user_data_offset(layout)});
        // The same sectors given a piece at a time, whole and cut short inside a sector's user
        // data, in its error correction, and at the end of a sector: the same bytes, and as
        // many, as the run read whole gives.
        for (std::size_t cut : {std::size_t{0}, std::size_t{100}, std::size_t{2100},
                                std::size_t{isotest::sector_size(layout)}}) {
            const std::vector<std::uint8_t> cut_raw(
                raw.begin(),
                raw.end() - static_cast<std::ptrdiff_t>(
                                cut == 0 ? 0 : 7 * isotest::sector_size(layout) + cut));
            iso_extents::MemoryImage whole(cut_raw, "test.bin");
            StridedImage pieces(cut_raw);
            const iso_extents::SectorLayout sector_layout{isotest::sector_size(layout),
                                                          user_data_offset(layout)};
            iso_extents::SectorLayoutImage as_run(whole, sector_layout);
            iso_extents::SectorLayoutImage as_pieces(pieces, sector_layout);
            for (std::size_t offset : offsets) {
                for (std::size_t wanted : sizes) {
                    std::vector<std::uint8_t> from_run(wanted);
                    std::vector<std::uint8_t> from_pieces(wanted);
                    const std::size_t got = as_run.read_at(offset, from_run);
                    EXPECT_EQ(as_pieces.read_at(offset, from_pieces), got)
                        << isotest::layout_name(layout) << " cut " << cut << " " << offset << "+"
                        << wanted;
                    EXPECT_TRUE(std::equal(from_run.begin(),
                                           from_run.begin() + static_cast<std::ptrdiff_t>(got),
                                           from_pieces.begin()))
                        << isotest::layout_name(layout) << " cut " << cut << " " << offset << "+"
                        << wanted;
                }
            }
        }
        for (std::size_t offset : offsets) {
            for (std::size_t wanted : sizes) {
                std::vector<std::uint8_t> out(wanted);
                const std::size_t got = logical.read_at(offset, out);
                const std::size_t present = std::min(wanted, size - offset);
                EXPECT_EQ(got, present)
                    << isotest::layout_name(layout) << " " << offset << "+" << wanted;
                EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got),
                                       image.bytes.begin() + static_cast<std::ptrdiff_t>(offset)))
                    << isotest::layout_name(layout) << " " << offset << "+" << wanted;
            }
        }
    }
}

// Remembers every read, to see how the blocks of a directory are fetched.
class RecordingImage final : public iso_extents::ImageSource {
public:
    explicit RecordingImage(std::span<const std::uint8_t> bytes) : image_(bytes, "test.bin") {}
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        reads.emplace_back(offset, out.size());
        return image_.read_at(offset, out);
    }
    const std::string& name() const override { return image_.name(); }

    std::vector<std::pair<std::uint64_t, std::size_t>> reads;

private:
    iso_extents::MemoryImage image_;
};

TEST(SectorLayouts, ARunOfBlocksIsOnePositionedReadOfWholeSectors) {
    // A root of 150 blocks: the walk asks for 128 blocks and then 22, and each request is one
    // read of the run of sectors, up to the end of the last one's user data.
    std::vector<Entry> root;
    for (int i = 0; i < 150 * 48; ++i) {
        root.push_back(file("F" + std::to_string(10000 + i) + ".T;1", i));
    }
    const Image image = build_image(root);
    const std::int32_t blocks = image.directories.at("/").length / 2048;
    ASSERT_GT(blocks, 128);
    ASSERT_EQ(image.directories.at("/").extent, 18);
    const std::vector<std::uint8_t> raw =
        isotest::to_raw_layout(image.span(), RawLayout::mode1_2352);

    RecordingImage source(raw);
    iso_extents::StringSink out;
    iso_extents::StringSink err;
    ASSERT_EQ(iso_extents::list_image(source, std::nullopt, out, err), 0) << err.text;
    EXPECT_EQ(std::count(out.text.begin(), out.text.end(), '\n'), 150 * 48);

    // The walk's reads: those of the directories, after the first look at the root's first
    // block, which tells that the blocks are numbered as the file system numbers them.
    std::vector<std::pair<std::uint64_t, std::size_t>> directory_reads;
    bool root_seen = false;
    for (const auto& read : source.reads) {
        if (read.first >= 18 * 2352) {
            if (!root_seen && read.second == 16 + 2048) {
                root_seen = true;
                continue;
            }
            directory_reads.push_back(read);
        }
    }
    // The walk asks for runs of up to 32 blocks (64 KiB); each is one read, from the first
    // sector's start to the end of the last sector's user data.
    std::vector<std::pair<std::uint64_t, std::size_t>> expected;
    for (std::int32_t first = 0; first < blocks; first += 32) {
        const std::int32_t run = std::min(32, blocks - first);
        expected.emplace_back(std::uint64_t(18 + first) * 2352,
                              static_cast<std::size_t>(run - 1) * 2352 + 16 + 2048);
    }
    EXPECT_EQ(directory_reads, expected);
}

// A source whose every byte is at hand, as a file's are in the page cache.
class AtHandImage final : public iso_extents::ImageSource {
public:
    explicit AtHandImage(std::span<const std::uint8_t> bytes) : image_(bytes, "test.iso") {}
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return image_.read_at(offset, out);
    }
    bool read_at_without_waiting(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return image_.read_at(offset, out) == out.size();
    }
    const std::string& name() const override { return image_.name(); }

private:
    iso_extents::MemoryImage image_;
};

TEST(ReadWithoutWaiting, GivesWhatAReadGivesOrSaysNo) {
    const Image image = build_image(base_tree());
    const std::vector<std::uint8_t> raw =
        isotest::to_raw_layout(image.span(), RawLayout::mode2_form1_2352);
    const std::size_t end = image.bytes.size();
    std::vector<std::uint8_t> got(3 * 2048);
    std::vector<std::uint8_t> read(3 * 2048);

    // Through a sector layout: the logical blocks of the source's sectors, or no when the source
    // cannot tell or the image ends inside the run.
    AtHandImage at_hand(raw);
    iso_extents::SectorLayoutImage layout(at_hand, {2352, 24});
    ASSERT_TRUE(layout.read_at_without_waiting(18 * 2048, got));
    EXPECT_EQ(layout.read_at(18 * 2048, read), read.size());
    EXPECT_EQ(got, read);
    EXPECT_FALSE(layout.read_at_without_waiting(end - 2048, got));
    iso_extents::MemoryImage cannot_tell(raw, "test.iso");
    iso_extents::SectorLayoutImage unknown(cannot_tell, {2352, 24});
    EXPECT_FALSE(unknown.read_at_without_waiting(18 * 2048, got));

    // A file in the page cache, where the file system can say so; a read past its end never.
    const fs::path path =
        fs::temp_directory_path() / ("iso-extents-nowait-" + std::to_string(::getpid()) + ".iso");
    image.write_file(path);
    auto file = iso_extents::FileImage::open(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->read_at(18 * 2048, read), read.size());
    // A file that has said yes says that it may again, so that the walk can leave to the page
    // cache what a read brings; memory that cannot tell never says it may.
    if (file->read_at_without_waiting(18 * 2048, got)) {
        EXPECT_EQ(got, read);
        EXPECT_TRUE(file->can_read_without_waiting());
    }
    EXPECT_FALSE(cannot_tell.can_read_without_waiting());
    EXPECT_FALSE(file->read_at_without_waiting(end - 2048, got));
    fs::remove(path);
}

// The 2048-byte reading of block 16 without "CD001", in files that are no image at all or whose
// sector 16 is not quite a raw sector: after the message, the walk goes on from the root that
// block 16 read as 2048 bytes gives, and the run fails.
TEST(SectorLayouts, TheLayoutIsChosenByBlock16ThenBySector16) {
    const std::string message = "No ISO 9660 volume descriptor at block 16 of file test.iso\n";

    // A 2048-byte image that also shows a raw Mode 1 sector 16, sync, mode byte and "CD001",
    // in the unused end of its root directory's block. Read as raw, its root would be empty.
    Image decoy = build_image(base_tree());
    const std::uint8_t sync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    const std::size_t sector16 = 16 * 2352;
    ASSERT_EQ(decoy.bytes[sector16 - 1], 0) << "the root's records reach the decoy";
    std::memcpy(&decoy.bytes[sector16], sync, sizeof sync);
    decoy.put_u8(sector16 + 15, 1);
    std::memcpy(&decoy.bytes[sector16 + 16],
                "\x01"
                "CD001\x01",
                7);

    // Raw sectors whose mode byte does not match where the user data is.
    std::vector<std::uint8_t> wrong_mode =
        isotest::to_raw_layout(build_image(base_tree()).span(), RawLayout::mode1_2352);
    wrong_mode[sector16 + 15] = 2;
    std::vector<std::uint8_t> no_sync =
        isotest::to_raw_layout(build_image(base_tree()).span(), RawLayout::mode1_2448);
    no_sync[16 * 2448 + 5] = 0xFE;

    // Random bytes: the walk takes their root record, whose extent lies far beyond them.
    std::vector<std::uint8_t> random(64 * 2048);
    std::mt19937 rng(20261222);
    for (auto& b : random) {
        b = static_cast<std::uint8_t>(rng());
    }
    std::memcpy(&random[16 * 2048 + 158], "\x00\x00\x00\x40", 4); // extent 2^30
    std::memcpy(&random[16 * 2048 + 166], "\x00\x08\x00\x00", 4); // Data Length 2048

    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string out;
        std::string err;
        int status;
        std::optional<std::string> piped_err = std::nullopt; // where a pipe differs
    } rows[] = {
        {"an ISO image with a raw sector 16 inside it", decoy.bytes, base_listing, "", 0},
        // The 2048-byte reading of block 16 lies in sectors 13 and 14: with mode byte 2 the root
        // record reads as a Data Length of -1 (sync bytes), too large to read. Nothing is listed.
        {"raw Mode 1 sectors with mode byte 2", wrong_mode, "",
         message + "Skipping directory too large at /\n", 1},
        {"raw sectors with a damaged sync pattern", no_sync, "", message, 1},
        {"a file of zeros", std::vector<std::uint8_t>(40 * 2048, 0), "", message, 1},
        {"random bytes", random, "",
         message + "Skipping directory past the end of the image at /\n", 1,
         message + "Unable to read block 1073741824 of file test.iso\n"},
    };
    for (const auto& row : rows) {
        for (bool piped : {false, true}) {
            isotest::Run run = run_bytes(row.bytes, piped);
            const std::string shown = std::string(row.what) + (piped ? ", through a pipe" : "");
            EXPECT_EQ(run.status, row.status) << shown;
            EXPECT_EQ(run.out, row.out) << shown;
            EXPECT_EQ(run.err, piped ? row.piped_err.value_or(row.err) : row.err) << shown;
        }
    }
}

// The volume descriptor set from block 16: the kinds of descriptor in order.
enum class Descriptor { primary, other_primary, boot, supplementary, terminator, none };

// Primary volume descriptors copied from a real tree's image, and a boot record, a second
// primary descriptor and a terminator whose root records name DOCS, the decoy tree that a
// reader which stops at block 16 would list.
Image with_descriptor_set(const std::vector<Descriptor>& set) {
    Image image = isotest::build_image_at(base_tree(), 40);
    const auto docs = image.directories.at("/DOCS/");
    std::vector<std::uint8_t> primary(image.bytes.begin() + 16 * 2048,
                                      image.bytes.begin() + 17 * 2048);
    std::fill(image.bytes.begin() + 16 * 2048, image.bytes.begin() + 40 * 2048, 0);
    for (std::size_t i = 0; i < set.size(); ++i) {
        std::uint8_t* block = &image.bytes[image.block_position(16 + static_cast<int>(i))];
        if (set[i] == Descriptor::none) {
            continue;
        }
        if (set[i] == Descriptor::primary) {
            std::copy(primary.begin(), primary.end(), block);
            continue;
        }
        const std::uint8_t type[] = {1, 1, 0, 2, 255};
        block[0] = type[static_cast<int>(set[i])];
        std::memcpy(block + 1, "CD001\x01", 6);
        auto root =
            isotest::directory_record(std::string_view("\0", 1), docs.extent, docs.length, 0x02);
        std::copy(root.begin(), root.end(), block + 156);
    }
    return image;
}

TEST(VolumeDescriptorSet, TheRootIsThePrimaryDescriptorsAsAMountTakesIt) {
    using enum Descriptor;
    auto many = [](std::vector<Descriptor> first, int supplementary, Descriptor last) {
        first.insert(first.end(), static_cast<std::size_t>(supplementary),
                     Descriptor::supplementary);
        first.push_back(last);
        return first;
    };
    const struct {
        const char* what;
        std::vector<Descriptor> set;
        std::string out;
    } rows[] = {
        {"a primary descriptor at block 16", {primary, terminator}, base_listing},
        {"two primary descriptors: the first", {primary, other_primary, terminator}, base_listing},
        {"a boot record, then the primary descriptor", {boot, primary, terminator}, base_listing},
        {"a boot record and supplementary descriptors, then the primary descriptor",
         {boot, supplementary, supplementary, primary, terminator},
         base_listing},
        {"the primary descriptor at block 32, the last one searched", many({boot}, 15, primary),
         base_listing},
        {"the primary descriptor at block 33, past the search", many({boot}, 16, primary),
         docs_listing},
        {"no primary descriptor in the set: block 16",
         {boot, supplementary, terminator},
         docs_listing},
        {"a primary descriptor after the terminator", {boot, terminator, primary}, docs_listing},
        {"a primary descriptor after a block that is no descriptor",
         {boot, none, primary},
         docs_listing},
        {"a terminator at block 16 is taken as it is", {terminator, primary}, docs_listing},
    };
    for (const auto& row : rows) {
        expect_every_form(row.what, with_descriptor_set(row.set), row.out, "", 0);
    }
}

// A stream whose directories are not in walk order, and whose last block is a directory.
TEST(StreamImage, BlocksBehindTheReadPositionAndTheLastBlockAreRead) {
    // A at block 19 and B at 20, recorded the other way round: the walk reads 18, 20, then 19.
    Image swapped = build_image({dir("A", {file("X;1", 1)}), dir("B", {file("Y;1", 2)})});
    std::swap_ranges(swapped.bytes.begin() + 19 * 2048, swapped.bytes.begin() + 20 * 2048,
                     swapped.bytes.begin() + 20 * 2048);
    swapped.put_both_endian_32(swapped.record_position("/", "A") + record_extent, 20);
    swapped.put_both_endian_32(swapped.record_position("/", "B") + record_extent, 19);
    ASSERT_EQ(swapped.bytes.size(), 21 * 2048);

    // The base tree cut after OLD, so that OLD is in the image's last block.
    Image ending_at_old = build_image(base_tree());
    ending_at_old.truncate_blocks(21);
    Image cut = ending_at_old;
    cut.bytes.pop_back();
    const struct {
        const char* what;
        Image image;
        std::string out;
        std::string err;
        int status;
        std::string past_end = "";
        std::optional<std::string> piped_err = std::nullopt;
    } rows[] = {
        {"a directory behind one already read", swapped, "a/x\t1\nb/y\t2\n", "", 0},
        {"a directory in the image's last block", ending_at_old, base_listing, "", 0,
         isotest::past_end_note(4)},
        {"the last block one byte short", cut, "readme.txt\t30\nzeta\t31\ndocs/a.txt\t40\n",
         old_past_end, 1, isotest::past_end_note(3), "Unable to read block 20 of file {image}\n"},
    };
    for (const auto& row : rows) {
        expect_every_form(row.what, row.image, row.out, row.err, row.status, row.past_end,
                          row.piped_err);
    }
}

TEST(StreamImage, ReadsNoFurtherThanTheWalkNeeds) {
    // 64 MiB of zeros after the 21 blocks of the image: the walk needs blocks 16 to 20.
    const Image image = build_image(base_tree());
    isotest::PipeFeed feed(image.span(), 64 << 20);
    {
        iso_extents::StreamImage stream(feed.take_read_end(), "test.iso", fs::temp_directory_path(),
                                        iso_extents::SourceLimits{});
        iso_extents::StringSink out;
        iso_extents::StringSink err;
        EXPECT_EQ(iso_extents::list_image(stream, std::nullopt, out, err), 0);
        EXPECT_EQ(out.text, base_listing);
        EXPECT_EQ(err.text, "");
        EXPECT_EQ(stream.bytes_read(), 21 * 2048) << "read up to the end of block 20, no more";
    }
    isotest::PipeFeed::Result fed = feed.finish();
    EXPECT_TRUE(fed.closed_pipe);
    EXPECT_LT(fed.written, 1u << 20) << "what the pipe holds beyond what was read, no more";
}

TEST(StreamImage, NoBlockBeyondTheStreamLimitIsRead) {
    // DOCS at block 2^22, the first past the limit, with zeros after the image to that far
    // and beyond: nothing more is read, and the block is one past the end.
    Image image = build_image(base_tree());
    image.put_both_endian_32(image.record_position("/", "DOCS") + record_extent, 1u << 22);
    isotest::PipeFeed endless(image.span(), std::uint64_t{16} << 30);
    {
        iso_extents::StreamImage stream(endless.take_read_end(), "test.iso",
                                        fs::temp_directory_path(), iso_extents::SourceLimits{});
        iso_extents::StringSink out;
        iso_extents::StringSink err;
        EXPECT_EQ(iso_extents::list_image(stream, std::nullopt, out, err), 1);
        EXPECT_EQ(out.text, "readme.txt\t30\nzeta\t31\n");
        EXPECT_EQ(err.text, "Unable to read block 4194304 of file test.iso\n");
        EXPECT_EQ(stream.bytes_read(), 19 * 2048);
    }
    EXPECT_LT(endless.finish().written, 1u << 20);
}

TEST(StreamImage, ACopyThatCannotBeMadeOrWrittenEndsTheRun) {
    const fs::path scratch =
        fs::temp_directory_path() / ("iso-extents-copy-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);

    // No such folder: the copy cannot be made, before any block is read.
    Image image = build_image(base_tree());
    {
        isotest::PipeFeed feed(image.span());
        iso_extents::StreamImage stream(feed.take_read_end(), "piped.iso",
                                        (scratch / "missing").string(),
                                        iso_extents::SourceLimits{});
        iso_extents::StringSink out;
        iso_extents::StringSink err;
        EXPECT_EQ(iso_extents::list_image(stream, std::nullopt, out, err), 1);
        EXPECT_EQ(out.text, "");
        EXPECT_EQ(err.text, "Unable to write a temporary copy of file piped.iso\n");
    }

    // The program with files capped. The copy is written only as bytes leave the program's
    // memory (32 MiB), so the cap is met only by a stream that goes further, and what lies
    // before the cap or still in memory can be read, however the pipe's pieces fell: the bytes
    // up to 40 KiB past 32 MiB, with a cap of 40 KiB (blocks 16 to 19, the first that hold
    // anything, fit in it exactly). DOCS and OLD are moved far, with bytes that are not zeros
    // before them (zeros would be holes, which take no write); OLD follows DOCS. Near, DOCS ends
    // at that edge and OLD begins there; far, DOCS lies 2 MiB past it. Standard output and error
    // are small enough to be written. The SIGXFSZ of the failed write is the program's to hold
    // back, not the test's.
    const auto memory = static_cast<std::int64_t>(iso_extents::SourceLimits{}.stream_memory);
    const std::int64_t edge = (memory + (40 << 10)) / 2048;
    auto moved = [&](std::int64_t docs) {
        Image far = build_image(base_tree());
        const std::size_t old_record = far.record_position("/DOCS/", "OLD") - 19 * 2048;
        far.truncate_blocks(21);
        far.bytes.resize(static_cast<std::size_t>(docs + 2) * 2048, 1);
        std::copy_n(far.bytes.begin() + 19 * 2048, 2 * 2048,
                    far.bytes.begin() + static_cast<std::ptrdiff_t>(docs) * 2048);
        far.put_both_endian_32(far.record_position("/", "DOCS") + record_extent,
                               static_cast<std::uint32_t>(docs));
        far.put_both_endian_32(static_cast<std::size_t>(docs) * 2048 + old_record + record_extent,
                               static_cast<std::uint32_t>(docs + 1));
        return far;
    };
    moved(edge - 1).write_file(scratch / "near.iso");
    moved(edge + 1024).write_file(scratch / "far.iso");
    const struct {
        const char* image;
        rlim_t cap;
        const char* out;
    } rows[] = {
        {"far.iso", 40 << 10, "readme.txt\t30\nzeta\t31\n"},
        {"near.iso", 40 << 10, "readme.txt\t30\nzeta\t31\ndocs/a.txt\t40\n"},
    };
    for (const auto& row : rows) {
        isotest::Run run = isotest::run_program_through_pipe(
            ISO_EXTENTS_BINARY, {row.image}, scratch, row.image, "", [&] {
                ::setenv("TMPDIR", scratch.c_str(), 1);
                rlimit limit{row.cap, row.cap};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            });
        EXPECT_EQ(run.status, 1) << row.image;
        EXPECT_EQ(run.out, row.out) << row.image;
        EXPECT_EQ(run.err, "Unable to write a temporary copy of file /dev/stdin\n") << row.image;
    }
    fs::remove(scratch / "near.iso");
    fs::remove(scratch / "far.iso");
    fs::remove(scratch / "stdout");
    fs::remove(scratch / "stderr");
    EXPECT_TRUE(fs::is_empty(scratch)) << "the copy is never left behind";
    fs::remove_all(scratch);
}

// The 4 KiB pieces of `bytes`, the unit a file system allocates, that hold anything but zeros.
std::uint64_t nonzero_pages(std::span<const std::uint8_t> bytes) {
    std::uint64_t pages = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
        auto page = bytes.subspan(at, std::min<std::size_t>(4096, bytes.size() - at));
        pages += std::any_of(page.begin(), page.end(), [](std::uint8_t b) { return b != 0; });
    }
    return pages;
}

// Each case writes pieces of the same bytes in its own order, some of them splitting a page; the
// copy reads back as those bytes and takes no more disk than their non-zero pages.
TEST(SparseCopy, RunsOfZerosAreHolesThatReadBackAsZeros) {
    constexpr std::size_t size = 1 << 20;
    auto with_bytes_at = [](std::vector<std::size_t> positions) {
        std::vector<std::uint8_t> bytes(size, 0);
        for (std::size_t p : positions) {
            bytes[p] = static_cast<std::uint8_t>(p % 251 + 1);
        }
        return bytes;
    };
    std::vector<std::uint8_t> plain(size);
    for (std::size_t i = 0; i < size; ++i) {
        plain[i] = static_cast<std::uint8_t>(i % 251 + 1);
    }
    std::vector<std::uint8_t> data_then_zeros(size, 0);
    std::fill_n(data_then_zeros.begin(), 5000, 7);
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::vector<std::pair<std::size_t, std::size_t>> writes; // offset, size
    } rows[] = {
        {"zeros only", std::vector<std::uint8_t>(size, 0), {{0, size}}},
        {"one byte among zeros", with_bytes_at({600001}), {{0, 65536}, {65536, size - 65536}}},
        {"a page written in two pieces, each with a byte",
         with_bytes_at({5000, 7000}),
         {{0, 6000}, {6000, size - 6000}}},
        {"data, then zeros to the end", data_then_zeros, {{0, 3000}, {3000, size - 3000}}},
        {"pieces out of order, as blocks of an index are read",
         with_bytes_at({4095, 4096, size - 1}),
         {{size - 10000, 10000}, {0, 8192}, {8192, size - 18192}}},
        {"no zeros at all", plain, {{0, 100000}, {100000, size - 100000}}},
    };
    for (const auto& row : rows) {
        iso_extents::SparseCopy copy;
        ASSERT_TRUE(copy.open(fs::temp_directory_path().string()));
        for (auto [offset, length] : row.writes) {
            ASSERT_TRUE(copy.write(offset, std::span(row.bytes).subspan(offset, length)));
        }
        std::vector<std::uint8_t> back(size, 0xEE);
        EXPECT_EQ(copy.read(0, back), size) << row.what;
        EXPECT_TRUE(back == row.bytes) << row.what;
        // The last byte alone, past where a file that ends in a hole has its end.
        std::uint8_t last = 0xEE;
        EXPECT_EQ(copy.read(size - 1, std::span(&last, 1)), 1u) << row.what;
        EXPECT_EQ(last, row.bytes.back()) << row.what;
        EXPECT_LE(copy.disk_bytes(), nonzero_pages(row.bytes) * 4096) << row.what;
    }
}

// A copy capped at 64 KiB (RLIMIT_FSIZE, its signal ignored): each write gives how much of its
// bytes, from the front, the copy holds, which read back as they were: what lies before the cap,
// and pages of zeros wherever they are, as they take no write.
TEST(SparseCopy, AWriteThatFailsPartWaySaysHowMuchIsHeld) {
    constexpr std::size_t cap = 64 << 10;
    auto pattern = [](std::size_t size, std::size_t zeros_from, std::size_t zeros_to) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = i >= zeros_from && i < zeros_to ? 0 : static_cast<std::uint8_t>(i % 251 + 1);
        }
        return bytes;
    };
    const struct {
        const char* what;
        std::uint64_t offset;
        std::vector<std::uint8_t> bytes;
        std::size_t held;
    } rows[] = {
        {"data across the cap", 0, pattern(100000, 0, 0), cap},
        {"zeros, then data across the cap", 0, pattern(100000, 0, 40960), cap},
        {"a piece that starts below the cap", 60000, pattern(10000, 0, 0), cap - 60000},
        {"a piece below the cap", 0, pattern(30000, 0, 0), 30000},
        {"a piece past the cap", 70000, pattern(1000, 0, 0), 0},
        {"data, then zeros past the cap", 0, pattern(200000, 50000, 200000), 200000},
        {"zeros only", 0, pattern(200000, 0, 200000), 200000},
    };
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < cap) {
        GTEST_SKIP() << "files are capped below the test's cap";
    }
    const auto held_signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = before;
    capped.rlim_cur = cap;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    for (const auto& row : rows) {
        iso_extents::SparseCopy copy;
        ASSERT_TRUE(copy.open(fs::temp_directory_path().string()));
        EXPECT_EQ(copy.write_front(row.offset, row.bytes), row.held) << row.what;
        EXPECT_EQ(copy.write(row.offset, row.bytes), row.held == row.bytes.size()) << row.what;
        std::vector<std::uint8_t> back(row.held, 0xEE);
        EXPECT_EQ(copy.read(row.offset, back), row.held) << row.what;
        EXPECT_TRUE(std::equal(back.begin(), back.end(), row.bytes.begin())) << row.what;
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, held_signal);
}

// A stream whose one far directory lies after 64 MiB of zeros: the copy takes the disk of the
// pages that hold something, not of the 64 MiB.
TEST(StreamImage, ZerosReadFromTheStreamTakeNoDisk) {
    Image image = build_image(base_tree());
    constexpr std::int32_t far = 32768;
    image.put_both_endian_32(image.record_position("/", "DOCS") + record_extent, far);
    image.truncate_blocks(far + 1);
    std::copy_n(image.bytes.begin() + 19 * 2048, 2048, image.bytes.begin() + far * 2048);
    // OLD, at block 20, is read again from where DOCS now records it.
    isotest::PipeFeed feed(image.span());
    {
        iso_extents::StreamImage stream(feed.take_read_end(), "test.iso", fs::temp_directory_path(),
                                        iso_extents::SourceLimits{});
        iso_extents::StringSink out;
        iso_extents::StringSink err;
        EXPECT_EQ(iso_extents::list_image(stream, std::nullopt, out, err), 0) << err.text;
        EXPECT_EQ(out.text, base_listing);
        EXPECT_EQ(stream.bytes_read(), image.bytes.size());
        EXPECT_LE(stream.copy().disk_bytes(), nonzero_pages(image.bytes) * 4096);
    }
    feed.finish();
}

TEST(StreamImage, TheProgramReadsAPipeAndLeavesTheRestUnread) {
    // The built program on standard input: the writer of 64 MiB after the image sees a closed
    // pipe once the listing is done, and nothing is left in $TMPDIR.
    const fs::path scratch =
        fs::temp_directory_path() / ("iso-extents-stream-" + std::to_string(::getpid()));
    const fs::path temporary = scratch / "tmp";
    fs::remove_all(scratch);
    fs::create_directories(temporary);
    const Image image = build_image(base_tree());
    isotest::PipeFeed feed(image.span(), 64 << 20);
    const int stream = feed.read_end();
    isotest::Run run =
        isotest::run_program(ISO_EXTENTS_BINARY, {"/dev/stdin", "cd/"}, scratch, "", [&] {
            ::setenv("TMPDIR", temporary.c_str(), 1);
            ::dup2(stream, 0);
        });
    isotest::PipeFeed::Result fed = feed.finish();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "cd/readme.txt\t30\ncd/zeta\t31\ncd/docs/a.txt\t40\ncd/docs/old/b.txt\t50\n");
    EXPECT_TRUE(fed.closed_pipe);
    EXPECT_LT(fed.written, 1u << 20);
    EXPECT_TRUE(fs::is_empty(temporary));
    fs::remove_all(scratch);
}

void write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        ASSERT_GT(n, 0);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

// Byte i of a test stream: never zero and unlike its neighbours, so that a byte read from the
// wrong place of memory or of the copy shows.
std::uint8_t pattern_byte(std::uint64_t i) {
    return static_cast<std::uint8_t>(i % 251 + 1);
}

// A stream of pattern bytes that ends at `length`, or fails at `fails_at`: by returning nothing, as
// a failed read does, or by throwing, as a decompressor does at damage (the bytes of that read
// are lost with it). `ahead` says whether it may be read ahead, and so whether a thread reads it.
class PatternStream final : public iso_extents::ByteStream {
public:
    enum class Failure { none, read_error, damage };
    PatternStream(std::uint64_t length, bool ahead, Failure failure = Failure::none,
                  std::uint64_t fails_at = 0)
        : length_(length), ahead_(ahead), failure_(failure), fails_at_(fails_at) {}

    std::size_t read(std::span<std::uint8_t> out) override {
        std::uint64_t end = std::min<std::uint64_t>(length_, position_ + out.size());
        if (failure_ != Failure::none && end > fails_at_) {
            if (failure_ == Failure::damage) {
                throw iso_extents::FatalError("File test.iso is damaged\n");
            }
            end = std::max(position_, fails_at_);
            if (end == position_) {
                return 0;
            }
        }
        const auto n = static_cast<std::size_t>(end - position_);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = pattern_byte(position_ + i);
        }
        position_ = end;
        return n;
    }
    bool can_read_ahead() const override { return ahead_; }

private:
    std::uint64_t length_;
    bool ahead_;
    Failure failure_;
    std::uint64_t fails_at_;
    std::uint64_t position_ = 0;
};

// Whether `bytes`, read from `offset`, are the pattern's.
bool is_pattern(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != pattern_byte(offset + i)) {
            return false;
        }
    }
    return true;
}

// 64 KiB of memory and 16 KiB of read ahead: a read within 64 KiB of the furthest byte taken
// (which the read ahead takes at most 16 KiB past what was asked) comes from memory, an older one
// from the copy, and either gives the stream's bytes, across the end of the memory's ring too.
// The same with a reader thread and without one.
TEST(StreamImage, RecentBytesAreReadFromMemoryAndOlderOnesFromTheCopy) {
    constexpr std::uint64_t length = 1 << 20;
    const iso_extents::SourceLimits limits{.stream_memory = 64 << 10,
                                           .stream_read_ahead = 16 << 10};
    const struct {
        std::uint64_t offset;
        std::size_t size;
        bool from_copy;
    } reads[] = {
        {0, 2048, false},           {100000, 5000, false},
        {60000, 2048, false}, // 45,000 behind the furthest byte asked for
        {10000, 3000, true},  // 95,000 behind
        {65000, 2000, false}, // over the ring's end, at 65,536
        {0, 100000, true},    // more than memory holds
        {length - 100, 200, false}, {length, 10, false},
    };
    for (bool ahead : {true, false}) {
        iso_extents::StreamImage stream(std::make_unique<PatternStream>(length, ahead), "test.iso",
                                        fs::temp_directory_path(), limits);
        std::uint64_t copy_reads = 0;
        for (const auto& read : reads) {
            const std::string shown = std::string(ahead ? "read ahead" : "read as asked") + ", " +
                                      std::to_string(read.offset) + "+" + std::to_string(read.size);
            std::vector<std::uint8_t> out(read.size, 0);
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(read.size, length - std::min(length, read.offset)));
            ASSERT_EQ(stream.read_at(read.offset, out), want) << shown;
            EXPECT_TRUE(is_pattern(std::span(out).first(want), read.offset)) << shown;
            copy_reads += read.from_copy;
            EXPECT_EQ(stream.copy_reads(), copy_reads) << shown;
            // What memory no longer holds is in the copy, whichever thread wrote it.
            EXPECT_GE(stream.bytes_copied() + limits.stream_memory, stream.bytes_taken()) << shown;
            EXPECT_LE(stream.bytes_copied(), stream.bytes_taken()) << shown;
        }
        EXPECT_EQ(stream.bytes_read(), length);
        EXPECT_EQ(stream.bytes_taken(), length);
    }
}

// Only what leaves memory goes to the copy: a stream that memory holds whole is never written, and
// one that outgrows it has in the copy what memory gave up, no less; a read across the edge of
// what memory holds takes its older part from the copy and the rest from memory, in one read.
// The walk writes the copy ahead of the reader, by two of its pieces of 512 KiB: with memory of
// 3 MiB, the newest bytes are not in the copy yet.
TEST(StreamImage, TheCopyTakesOnlyWhatLeavesMemory) {
    const struct {
        const char* what;
        std::uint64_t length;
        std::size_t memory;
        std::size_t across; // the last read's size, up to the stream's end
        bool copied;
    } rows[] = {
        {"1 MiB, memory of 4 MiB", 1 << 20, 4 << 20, 300 << 10, false},
        {"1 MiB, memory of 256 KiB", 1 << 20, 256 << 10, 300 << 10, true},
        {"8 MiB, memory of 3 MiB", 8 << 20, 3 << 20, (3 << 20) + (44 << 10), true},
    };
    for (const auto& row : rows) {
        for (bool ahead : {true, false}) {
            const std::string shown =
                std::string(row.what) + (ahead ? ", read ahead" : ", read as asked");
            const iso_extents::SourceLimits limits{.stream_memory = row.memory,
                                                   .stream_read_ahead = 64 << 10};
            const std::uint64_t length = row.length;
            iso_extents::StreamImage stream(std::make_unique<PatternStream>(length, ahead),
                                            "test.iso", fs::temp_directory_path(), limits);
            std::vector<std::uint8_t> out(64 << 10);
            for (std::uint64_t at = 0; at < length; at += out.size()) {
                ASSERT_EQ(stream.read_at(at, out), out.size()) << shown;
            }
            std::vector<std::uint8_t> across(row.across);
            ASSERT_EQ(stream.read_at(length - across.size(), across), across.size()) << shown;
            EXPECT_TRUE(is_pattern(across, length - across.size())) << shown;
            ASSERT_EQ(stream.read_at(0, out), out.size()) << shown;
            EXPECT_TRUE(is_pattern(out, 0)) << shown;
            EXPECT_EQ(stream.bytes_taken(), length) << shown;
            EXPECT_LE(stream.bytes_copied(), stream.bytes_taken()) << shown;
            if (row.copied) {
                EXPECT_GE(stream.bytes_copied() + row.memory, length) << shown;
                EXPECT_EQ(stream.copy_reads(), 2u) << shown;
            } else {
                EXPECT_EQ(stream.bytes_copied(), 0u) << shown;
                EXPECT_EQ(stream.copy().disk_bytes(), 0u) << shown;
                EXPECT_EQ(stream.copy_reads(), 0u) << shown;
            }
        }
    }
}

// A stream that fails part way, by a failed read or by damage the decompressor finds: what came
// before can be read, behind the failure and after what memory holds too; a read that needs what
// was to come after is short, or throws the damage, every time it is asked. A failure past what
// any read needs is never seen.
TEST(StreamImage, AFailurePartWayEndsTheStreamWhereItIsNeeded) {
    using Failure = PatternStream::Failure;
    constexpr std::uint64_t length = 1 << 20;
    constexpr std::uint64_t fails_at = 300000;
    const iso_extents::SourceLimits limits{.stream_memory = 64 << 10,
                                           .stream_read_ahead = 16 << 10};
    for (bool ahead : {true, false}) {
        for (Failure failure : {Failure::read_error, Failure::damage}) {
            const std::string shown = std::string(ahead ? "read ahead" : "read as asked") +
                                      (failure == Failure::damage ? ", damage" : ", read error");
            iso_extents::StreamImage stream(
                std::make_unique<PatternStream>(length, ahead, failure, fails_at), "test.iso",
                fs::temp_directory_path(), limits);
            std::vector<std::uint8_t> out(2048);
            ASSERT_EQ(stream.read_at(100000, out), out.size()) << shown;
            EXPECT_TRUE(is_pattern(out, 100000)) << shown;
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (failure == Failure::damage) {
                    EXPECT_THROW(
                        {
                            try {
                                stream.read_at(400000, out);
                            } catch (const iso_extents::FatalError& error) {
                                EXPECT_STREQ(error.what(), "File test.iso is damaged\n") << shown;
                                throw;
                            }
                        },
                        iso_extents::FatalError)
                        << shown;
                } else {
                    EXPECT_EQ(stream.read_at(400000, out), 0u) << shown;
                    // Its end is where the failed read was, the bytes before it all there.
                    EXPECT_EQ(stream.read_at(fails_at - 1000, out), 1000u) << shown;
                    EXPECT_TRUE(is_pattern(std::span(out).first(1000), fails_at - 1000)) << shown;
                }
            }
            ASSERT_EQ(stream.read_at(2048, out), out.size()) << shown;
            EXPECT_TRUE(is_pattern(out, 2048)) << shown;
        }
        // A failure 8 KiB past the last byte asked for, within the read ahead's 16 KiB. A stream
        // that proves damaged (a decompressor) is read as asked, never ahead.
        for (Failure failure : {Failure::read_error, Failure::damage}) {
            if (ahead && failure == Failure::damage) {
                continue;
            }
            iso_extents::StreamImage stream(
                std::make_unique<PatternStream>(length, ahead, failure, 110000), "test.iso",
                fs::temp_directory_path(), limits);
            std::vector<std::uint8_t> out(2048);
            EXPECT_EQ(stream.read_at(0, out), out.size());
            EXPECT_EQ(stream.read_at(100000, out), out.size());
            EXPECT_TRUE(is_pattern(out, 100000));
        }
    }
}

// The walk is done while the reader thread waits for a writer that neither writes nor closes its
// end: the image is closed all the same, and the run ends (a wait for ever fails by the test's
// timeout). A stream of a megabyte or more has its pipe widened, a small one not, so that the
// writer of a small image gets little into the pipe that is never read.
TEST(StreamImage, TheWalkEndsWhileTheReaderWaitsForMore) {
    Image image = build_image(base_tree());
    image.truncate_blocks(21);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    write_all(ends[1], image.span());
    const int default_size = ::fcntl(ends[0], F_GETPIPE_SZ);
    {
        iso_extents::StreamImage stream(ends[0], "test.iso", fs::temp_directory_path());
        iso_extents::StringSink out;
        iso_extents::StringSink err;
        EXPECT_EQ(iso_extents::list_image(stream, std::nullopt, out, err), 0);
        EXPECT_EQ(out.text, base_listing);
        EXPECT_EQ(err.text, "");
        EXPECT_EQ(stream.bytes_taken(), image.bytes.size());
        EXPECT_EQ(::fcntl(ends[1], F_GETPIPE_SZ), default_size) << "a small stream's pipe";
    }
    ::close(ends[1]);

    isotest::PipeFeed feed(image.span(), 4 << 20);
    const int read_end = feed.take_read_end();
    {
        iso_extents::StreamImage stream(read_end, "test.iso", fs::temp_directory_path());
        std::vector<std::uint8_t> out(2048);
        EXPECT_EQ(stream.read_at(2 << 20, out), out.size());
        // Widened as far as this system lets a process ask, which may be no wider.
        int probe[2];
        ASSERT_EQ(::pipe2(probe, O_CLOEXEC), 0);
        int largest = 0;
        std::ifstream("/proc/sys/fs/pipe-max-size") >> largest;
        const bool can_widen =
            largest >= (1 << 20) && ::fcntl(probe[0], F_SETPIPE_SZ, 1 << 20) >= (1 << 20);
        ::close(probe[0]);
        ::close(probe[1]);
        if (can_widen) {
            EXPECT_GE(::fcntl(read_end, F_GETPIPE_SZ), 1 << 20) << "a long stream's pipe";
        }
    }
    feed.finish();
}

// Standard input named as a descriptor is read from that descriptor, whatever it is: opened
// again by its name, which leads through /proc, a socket (as inetd or socket activation gives a
// service) cannot be opened at all (ENXIO), and a FIFO waits for a writer, for ever once its
// writer has gone (`iso-extents /dev/stdin < fifo`). A pipe left non-blocking is waited on until
// its writer comes. A descriptor open for writing only cannot be read, and the file it names is
// opened by name instead. A name of a descriptor that is not open is a path that cannot be
// opened.
TEST(StreamImage, TheProgramReadsTheDescriptorAPathNames) {
    const fs::path scratch =
        fs::temp_directory_path() / ("iso-extents-descriptor-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    // Up to the last directory's block, so that it fits in a pipe's buffer: a stream has no end
    // to be found past.
    Image image = build_image(base_tree());
    image.truncate_blocks(21);
    ASSERT_LT(image.bytes.size(), 64u << 10);
    const fs::path whole = scratch / "whole.iso";
    build_image(base_tree()).write_file(whole);
    enum class Input { socket, fifo_without_writer, non_blocking_pipe, write_only_file };
    const struct {
        Input input;
        const char* what;
        const char* path;
        int status;
        std::string out;
        std::string err;
    } rows[] = {
        {Input::socket, "a socket", "/dev/stdin", 0, base_listing, ""},
        {Input::socket, "a socket", "/dev/fd/0", 0, base_listing, ""},
        {Input::socket, "a socket", "/proc/self/fd/0", 0, base_listing, ""},
        {Input::socket, "a socket", "/dev/fd/9", 1, "", "Unable to open file /dev/fd/9\n"},
        {Input::fifo_without_writer, "a FIFO whose writer has gone", "/dev/stdin", 0, base_listing,
         ""},
        {Input::fifo_without_writer, "a FIFO whose writer has gone", "/dev/fd/0", 0, base_listing,
         ""},
        {Input::fifo_without_writer, "a FIFO whose writer has gone", "/proc/self/fd/0", 0,
         base_listing, ""},
        {Input::non_blocking_pipe, "a non-blocking pipe written late", "/dev/stdin", 0,
         base_listing, ""},
        {Input::write_only_file, "a file open for writing only", "/dev/fd/9", 0, base_listing, ""},
    };
    for (const auto& row : rows) {
        const std::string shown = std::string(row.what) + " as " + row.path;
        std::optional<isotest::PipeFeed> feed;
        std::thread late_writer;
        int stream = -1;
        switch (row.input) {
        case Input::socket:
            feed.emplace(image.span(), 0, isotest::PipeFeed::Channel::socket);
            stream = feed->read_end();
            break;
        case Input::fifo_without_writer: {
            const fs::path fifo = scratch / "fifo";
            fs::remove(fifo);
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            stream = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            write_all(writer, image.span());
            ::close(writer);
            ::fcntl(stream, F_SETFL, 0);
            break;
        }
        case Input::non_blocking_pipe: {
            // The image comes once the program has had time to find the pipe empty.
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            stream = ends[0];
            late_writer = std::thread([&image, writer = ends[1]] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                write_all(writer, image.span());
                ::close(writer);
            });
            break;
        }
        case Input::write_only_file:
            stream = ::open(whole.c_str(), O_WRONLY | O_CLOEXEC);
            break;
        }
        ASSERT_GE(stream, 0) << shown;
        const bool non_blocking = row.input == Input::non_blocking_pipe;
        const bool write_only = row.input == Input::write_only_file;
        isotest::Run run = isotest::run_program(ISO_EXTENTS_BINARY, {row.path}, scratch, "", [&] {
            // A program that waits for a writer that never comes is ended, and fails the row.
            ::alarm(30);
            if (write_only) {
                ::dup2(stream, 9);
                return;
            }
            ::dup2(stream, 0);
            if (non_blocking) {
                ::fcntl(0, F_SETFL, O_NONBLOCK);
            }
            ::close(9);
        });
        if (late_writer.joinable()) {
            late_writer.join();
        }
        if (feed) {
            feed->finish();
        } else {
            ::close(stream);
        }
        EXPECT_EQ(run.status, row.status) << shown;
        EXPECT_EQ(run.out, row.out) << shown;
        EXPECT_EQ(run.err, row.err) << shown;
    }
    fs::remove_all(scratch);
}

} // namespace
