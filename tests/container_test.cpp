// Containers read in place: every container lists what its image lists, from memory and
// through a pipe; a damaged container lists what the image lists with the same blocks
// unreadable; the messages of containers that cannot be read; and ECM decodes to the bytes of the
// image it was made from.
#include "container_builder.hpp"
#include "iso_builder.hpp"
#include "program_run.hpp"

#include "containers/chd_huffman.hpp"
#include "containers/codecs.hpp"
#include "containers/crc16.hpp"
#include "containers/xz_stream.hpp"
#include "disc/ecm_sectors.hpp"
#include "formats/formats.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using isotest::BlockFormat;
using isotest::ChdCodec;
using isotest::ChdOptions;
using isotest::CsoOptions;
using isotest::dir;
using isotest::EcmInput;
using isotest::EcmOptions;
using isotest::Entry;
using isotest::file;
using Outcome = isotest::Run;
using isotest::WholeFile;

// An image read from memory whose size is not known, as no container reports one, and whose
// blocks from `holes` cannot be read: a read stops at the first of them.
class HoleyImage final : public iso_extents::ImageSource {
public:
    HoleyImage(std::span<const std::uint8_t> bytes, std::set<std::uint64_t> holes, std::string name)
        : bytes_(bytes), holes_(std::move(holes)), name_(std::move(name)) {}
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size() && offset + done < bytes_.size() &&
               !holes_.contains((offset + done) / 2048)) {
            out[done] = bytes_[static_cast<std::size_t>(offset + done)];
            ++done;
        }
        return done;
    }
    const std::string& name() const override { return name_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::set<std::uint64_t> holes_;
    std::string name_;
};

Outcome run_source(iso_extents::ImageSource& source, iso_extents::FormatLimits limits = {}) {
    iso_extents::StringSink out;
    iso_extents::StringSink err;
    int status = iso_extents::list_image(source, std::nullopt, out, err, {}, limits);
    return {status, out.text, err.text};
}

Outcome run_container(std::span<const std::uint8_t> bytes, bool piped = false,
                      iso_extents::FormatLimits limits = {}) {
    if (piped) {
        return isotest::run_walk_through_pipe(bytes, std::nullopt, {}, "test.img", nullptr, limits);
    }
    iso_extents::MemoryImage image(bytes, "test.img");
    return run_source(image, limits);
}

// What the image lists with `holes` unreadable, named as the container is.
Outcome run_iso(const isotest::Image& iso, std::set<std::uint64_t> holes = {}) {
    HoleyImage image(iso.span(), std::move(holes), "test.img");
    return run_source(image);
}

void expect_same(const std::string& what, const Outcome& got, const Outcome& want) {
    EXPECT_EQ(got.out, want.out) << what;
    EXPECT_EQ(got.err, want.err) << what;
    EXPECT_EQ(got.status, want.status) << what;
}

// The trees every format is tried with.
struct Tree {
    const char* name;
    std::vector<Entry> root;
};
std::vector<Tree> trees() {
    std::vector<Entry> many;
    for (int i = 0; i < 150; ++i) {
        many.push_back(file("FILE_" + std::to_string(i) + ".TXT;1"));
    }
    return {
        {"a plain tree", {file("README.TXT;1"), dir("DOCS", {file("A.TXT;1")})}},
        {"a directory of several blocks", {dir("MANY", many), file("LAST.TXT;1")}},
        {"a deep tree", isotest::chain(40, "D", {file("BOTTOM.TXT;1")})},
    };
}

// Every container the lister reads, by what makes it from an image.
struct Format {
    std::string name;
    std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> make;
};

std::vector<std::uint8_t> chd_of(std::span<const std::uint8_t> iso, ChdOptions options) {
    if (options.codec == ChdCodec::cd_zlib || options.codec == ChdCodec::cd_zstd ||
        options.codec == ChdCodec::cd_lzma) {
        options.hunk_bytes = 8 * 2448;
        options.unit_bytes = 2448;
        options.tracks = {isotest::mode1_track(iso.size() / 2048)};
        return isotest::make_chd(isotest::cd_frames(iso), options).bytes;
    }
    return isotest::make_chd(iso, options).bytes;
}

std::vector<Format> formats() {
    std::vector<Format> all;
    for (auto [name, options] : std::vector<std::pair<std::string, CsoOptions>>{
             {"CSO 1", {}},
             {"CSO 1, 4 KiB blocks, index shift 2", {BlockFormat::cso, 1, 4096, 2}},
             {"CSO 2", {BlockFormat::cso, 2}},
             {"ZSO", {BlockFormat::zso, 1}}}) {
        all.push_back(
            {name, [options](auto iso) { return isotest::make_cso(iso, options).bytes; }});
    }
    for (auto [name, codec] :
         std::vector<std::pair<std::string, ChdCodec>>{{"CHD stored", ChdCodec::none},
                                                       {"CHD no codecs", ChdCodec::uncompressed},
                                                       {"CHD zlib", ChdCodec::zlib},
                                                       {"CHD zstd", ChdCodec::zstd},
                                                       {"CHD lzma", ChdCodec::lzma},
                                                       {"CD CHD cdzl", ChdCodec::cd_zlib},
                                                       {"CD CHD cdzs", ChdCodec::cd_zstd},
                                                       {"CD CHD cdlz", ChdCodec::cd_lzma}}) {
        all.push_back({name, [codec](auto iso) {
                           ChdOptions options;
                           options.codec = codec;
                           return chd_of(iso, options);
                       }});
    }
    for (auto [name, layout, stored] :
         std::vector<std::tuple<std::string, isotest::RawLayout, std::set<std::size_t>>>{
             {"PBP", isotest::RawLayout::mode2_form1_2352, {}},
             {"PBP of Mode 1 sectors, its first two blocks stored",
              isotest::RawLayout::mode1_2352,
              {0, 1}}}) {
        all.push_back({name, [layout, stored](auto iso) {
                           const auto raw = isotest::to_raw_layout(iso, layout);
                           return isotest::make_pbp({raw}, {.stored = stored}).bytes;
                       }});
    }
    // The smallest hunks that are read: a hard disk's sectors, 128 bytes each, four a hunk.
    all.push_back({"CHD zlib, hunks of 512 bytes", [](auto iso) {
                       ChdOptions options;
                       options.hunk_bytes = 512;
                       options.unit_bytes = 128;
                       return chd_of(iso, options);
                   }});
    for (WholeFile format : {WholeFile::gzip, WholeFile::xz, WholeFile::xz_blocks, WholeFile::zstd,
                             WholeFile::bzip2}) {
        all.push_back({isotest::whole_file_name(format), [format](auto iso) {
                           return isotest::compress_whole(iso, format, 16 * 1024);
                       }});
    }
    // ECM of each kind of image it keeps: literal records that end inside blocks, sectors in
    // type 1 records, and Mode 2 sectors in type 2 records, after their sync and header as
    // literal bytes where they have them.
    for (auto [name, layout, options] :
         std::vector<std::tuple<std::string, std::optional<isotest::RawLayout>, EcmOptions>>{
             {"ECM of a plain image", std::nullopt, {EcmInput::plain, 3000}},
             {"ECM of a raw Mode 1 image", isotest::RawLayout::mode1_2352, {EcmInput::raw_2352}},
             {"ECM of a raw Mode 2 image",
              isotest::RawLayout::mode2_form1_2352,
              {EcmInput::raw_2352}},
             {"ECM of a Mode 2 image of 2336-byte sectors",
              isotest::RawLayout::mode2_2336,
              {EcmInput::mode2_2336}}}) {
        all.push_back({name, [layout, options](auto iso) {
                           auto image = layout ? isotest::to_raw_layout(iso, *layout)
                                               : std::vector<std::uint8_t>(iso.begin(), iso.end());
                           return isotest::make_ecm(image, options).bytes;
                       }});
    }
    return all;
}

TEST(Containers, EveryFormatListsWhatItsImageLists) {
    for (const Tree& tree : trees()) {
        isotest::Image iso = isotest::build_image(tree.root);
        const Outcome want = run_iso(iso);
        ASSERT_EQ(want.status, 0) << tree.name << want.err;
        for (const Format& format : formats()) {
            std::vector<std::uint8_t> bytes = format.make(iso.span());
            const std::string what = format.name + ", " + tree.name;
            expect_same(what, run_container(bytes), want);
            expect_same(what + ", through a pipe", run_container(bytes, true), want);
        }
    }
}

// The tree of the damage cases: its last directory is the last block of the image.
isotest::Image damage_image() {
    return isotest::build_image(isotest::base_tree());
}
constexpr std::uint64_t last_directory = 20;

TEST(Containers, ADamagedContainerListsAsItsImageWithTheSameBlocksUnreadable) {
    const isotest::Image iso = damage_image();
    // PBP blocks hold sixteen sectors: its directories from block 46 on put the last, 48, alone
    // in block 3.
    const isotest::Image far = isotest::build_image_at(isotest::base_tree(), 46);
    struct Case {
        std::string what;
        std::vector<std::uint8_t> bytes;
        std::set<std::uint64_t> holes;
        const isotest::Image* holds = nullptr; // the image inside, when not the damage image
    };
    std::vector<Case> cases;

    // CSO and ZSO: one block a logical block.
    for (auto format : {BlockFormat::cso, BlockFormat::zso}) {
        const std::string name = format == BlockFormat::cso ? "CSO" : "ZSO";
        CsoOptions options{format, 1};
        auto cso = isotest::make_cso(iso.span(), options);
        auto truncated = cso.bytes;
        truncated.resize(cso.block_start[last_directory] + 10);
        cases.push_back({name + " truncated inside its last block", truncated, {last_directory}});
        // An entry before the previous one: the block would have a negative size.
        auto backwards = cso.bytes;
        const std::size_t at = cso.index_position(last_directory + 1);
        std::fill_n(backwards.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
        cases.push_back({name + " with an index entry before the one ahead of it",
                         backwards,
                         {last_directory}});
        if (format == BlockFormat::zso) {
            // LZ4 has no check of its own: a block cut one byte short is what shows.
            auto short_block = cso.bytes;
            short_block[cso.index_position(last_directory + 1)] -= 1;
            cases.push_back({name + " with an index entry that cuts a block short",
                             short_block,
                             {last_directory}});
        } else {
            auto bad = cso.bytes;
            bad[cso.block_start[last_directory] + 1] ^= 0xFF;
            cases.push_back({name + " with a damaged block", bad, {last_directory}});
        }
    }
    // A stored block shorter than the block: the data is too short for it.
    {
        auto cso = isotest::make_cso(iso.span(), {BlockFormat::cso, 2});
        auto bad = cso.bytes;
        bad[cso.block_start[last_directory] + 2] ^= 0x55;
        cases.push_back({"CSO 2 with a damaged block", bad, {last_directory}});
    }

    // CHD: hunks of two blocks for a raw image, of eight frames for a CD.
    for (ChdCodec codec : {ChdCodec::zlib, ChdCodec::none, ChdCodec::cd_zstd}) {
        const bool cd = codec == ChdCodec::cd_zstd;
        const std::uint64_t per_hunk = cd ? 8 : 2;
        const std::uint64_t hunk = last_directory / per_hunk;
        std::set<std::uint64_t> holes;
        for (std::uint64_t b = hunk * per_hunk; b < (hunk + 1) * per_hunk; ++b) {
            holes.insert(b);
        }
        ChdOptions options;
        options.codec = codec;
        if (cd) {
            options.hunk_bytes = 8 * 2448;
            options.unit_bytes = 2448;
            options.tracks = {isotest::mode1_track(iso.bytes.size() / 2048)};
        }
        auto image = cd ? isotest::cd_frames(iso.span()) : iso.bytes;
        const std::string name = std::string(cd ? "CD CHD" : "CHD") +
                                 (codec == ChdCodec::none ? " stored" : " compressed");
        auto chd = isotest::make_chd(image, options);
        auto truncated = chd.bytes;
        truncated.resize(chd.hunk_position[hunk] + 10);
        cases.push_back({name + " truncated inside a hunk", truncated, holes});
        auto bad = chd.bytes;
        bad[chd.hunk_position[hunk] + 40] ^= 0x01;
        cases.push_back({name + " with a damaged hunk (its CRC does not match)", bad, holes});
        for (auto [what, copies] :
             std::vector<std::pair<std::string, std::map<std::uint64_t, std::uint64_t>>>{
                 {"a copy of itself", {{hunk, hunk}}},
                 {"a copy of a later hunk, which is a copy of it",
                  {{hunk - 1, hunk}, {hunk, hunk - 1}}}}) {
            options.copies = copies;
            std::set<std::uint64_t> copy_holes = holes;
            if (copies.size() == 2) {
                // The earlier hunk names a later one, and is as unreadable; the later takes the
                // earlier's entry.
                for (std::uint64_t b = (hunk - 1) * per_hunk; b < hunk * per_hunk; ++b) {
                    copy_holes.insert(b);
                }
            }
            cases.push_back({name + " with a hunk that is " + what,
                             isotest::make_chd(image, options).bytes, copy_holes});
            options.copies.clear();
        }
        options.parent_hunks = {hunk};
        cases.push_back({name + " with a hunk of a parent it does not have",
                         isotest::make_chd(image, options).bytes, holes});
        options.parent_hunks.clear();
    }

    // PBP: a block of sixteen sectors, deflated or stored.
    for (const std::set<std::size_t>& stored : {std::set<std::size_t>{}, {3}}) {
        const std::string name = stored.empty() ? "PBP" : "PBP with its last block stored";
        const auto raw = isotest::to_raw_layout(far.span(), isotest::RawLayout::mode2_form1_2352);
        auto pbp = isotest::make_pbp({raw}, {.stored = stored});
        auto truncated = pbp.bytes;
        truncated.resize(pbp.block_start[3] + 10);
        cases.push_back({name + " truncated inside its last block", truncated, {48}, &far});
        // Deflate need not reach its end code once the block is full, so a deflated block is
        // cut to half; a stored one by a byte, which makes it a deflated one.
        auto short_block = pbp.bytes;
        const std::uint64_t size = pbp.block_start[4] - pbp.block_start[3];
        const std::uint64_t cut = stored.empty() ? size / 2 : size - 1;
        short_block[pbp.index_position(3) + 4] = static_cast<std::uint8_t>(cut);
        short_block[pbp.index_position(3) + 5] = static_cast<std::uint8_t>(cut >> 8);
        cases.push_back(
            {name + " with an index entry that cuts a block short", short_block, {48}, &far});
    }

    for (const Case& c : cases) {
        // The image would be too short for a reader that cannot see past the hole; a container
        // says how long its image is.
        const Outcome want = c.holes.contains(16)
                                 ? Outcome{1, "", "Unable to read block 16 of file test.img\n"}
                                 : run_iso(c.holds != nullptr ? *c.holds : iso, c.holes);
        expect_same(c.what, run_container(c.bytes), want);
    }
}

// An image of a known size whose reads of the bytes in [from, to) stop short, as a bad spot
// on a disk would make them.
class BadSpotImage final : public iso_extents::ImageSource {
public:
    BadSpotImage(std::span<const std::uint8_t> bytes, std::uint64_t from, std::uint64_t to)
        : bytes_(bytes), from_(from), to_(to) {}
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size() && offset + done < bytes_.size() &&
               (offset + done < from_ || offset + done >= to_)) {
            out[done] = bytes_[static_cast<std::size_t>(offset + done)];
            ++done;
        }
        return done;
    }
    const std::string& name() const override { return name_; }
    std::optional<std::uint64_t> known_size() const override { return bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t from_;
    std::uint64_t to_;
    std::string name_ = "test.img";
};

// A CSO index is read where the blocks it covers are, a few thousand entries at a time: every
// directory is found wherever its entries fall, either side of where one such read ends, from a
// file (read in pieces) and through a pipe (whole at the start); and entries that cannot be read
// make only the blocks they place unreadable.
TEST(Containers, ACsoIndexIsReadWhereItsBlocksAre) {
    std::vector<Entry> many;
    for (int i = 0; i < 150; ++i) {
        many.push_back(file("FILE_" + std::to_string(i) + ".TXT;1"));
    }
    const std::vector<Entry> tree = {file("ROOT.TXT;1"), dir("MANY", many),
                                     dir("DOCS", {file("A.TXT;1")})};
    for (auto format : {BlockFormat::cso, BlockFormat::zso}) {
        const std::string name = format == BlockFormat::cso ? "CSO" : "ZSO";
        // Directories from just before 1024 blocks on, the root alone in the last block whose
        // entries the first read holds but for its end, and from after 3000.
        for (std::int32_t first : {1021, 1023, 3001}) {
            const isotest::Image iso = isotest::build_image_at(tree, first);
            const Outcome want = run_iso(iso);
            ASSERT_EQ(want.status, 0) << want.err;
            const auto cso = isotest::make_cso(iso.span(), {format, 1});
            const std::string what = name + " with directories from block " + std::to_string(first);
            expect_same(what, run_container(cso.bytes), want);
            expect_same(what + ", through a pipe", run_container(cso.bytes, true), want);
        }
        // The entries from block 3072 to the index's end, within one read's worth (3072 to 4095),
        // unreadable: the root, at 3070, is read, and the directories after it, whose block 3071
        // ends at entry 3072, are not.
        const isotest::Image iso = isotest::build_image_at(tree, 3070);
        const auto cso = isotest::make_cso(iso.span(), {format, 1});
        std::set<std::uint64_t> holes;
        for (std::uint64_t b = 3071; b < 4096; ++b) {
            holes.insert(b);
        }
        const Outcome want = run_iso(iso, holes);
        ASSERT_NE(want.out, "");
        const std::size_t blocks = iso.bytes.size() / 2048;
        ASSERT_LT(blocks, 4096U);
        BadSpotImage image(cso.bytes, cso.index_position(3072), cso.index_position(blocks + 1));
        expect_same(name + " with a part of its index unreadable", run_source(image), want);
        // A file of no known size, whose index is read whole at the start.
        HoleyImage whole(cso.bytes, {}, "test.img");
        expect_same(name + " of no known size", run_source(whole), run_iso(iso));
    }
}

// A copy of an earlier hunk reads as that hunk, as a writer records repeated data.
TEST(Containers, ACopyOfAnEarlierHunkReadsAsThatHunk) {
    // Two directories of the same records at blocks 20 and 22 would be a loop; a copy of data
    // blocks is enough: the root's blocks 18 and 19 hold what blocks 24 and 25 hold.
    const isotest::Image iso = isotest::build_image(isotest::base_tree());
    std::vector<std::uint8_t> image = iso.bytes;
    image.resize(26 * 2048);
    std::copy_n(image.begin() + 18 * 2048, 2 * 2048, image.begin() + 24 * 2048);
    ChdOptions options;
    options.copies = {{12, 9}};
    auto chd = isotest::make_chd(image, options);
    iso_extents::MemoryImage file(chd.bytes, "test.chd");
    auto inside = iso_extents::open_container(file, {});
    ASSERT_TRUE(inside);
    std::vector<std::uint8_t> got(2 * 2048);
    ASSERT_EQ(inside->read_at(24 * 2048, got), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + 18 * 2048));
}

TEST(Containers, MessagesOfContainersThatCannotBeRead) {
    const isotest::Image iso = damage_image();
    auto chd = [&](const std::function<void(ChdOptions&)>& change) {
        ChdOptions options;
        change(options);
        return isotest::make_chd(iso.span(), options);
    };
    auto cso = isotest::make_cso(iso.span());
    auto with_byte = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    // A big-endian number of `size` bytes put at `at`, as CHD fields are.
    auto with_number = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint64_t value,
                          std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
        }
        return bytes;
    };
    auto good_chd = chd([](ChdOptions&) {});
    auto cd_chd_file = [&](std::vector<std::string> tracks) {
        ChdOptions options;
        options.hunk_bytes = 8 * 2448;
        options.unit_bytes = 2448;
        options.tracks = std::move(tracks);
        return isotest::make_chd(isotest::cd_frames(iso.span()), options);
    };
    auto cd_chd = [&](std::vector<std::string> tracks) {
        return cd_chd_file(std::move(tracks)).bytes;
    };
    const std::string track_1 = isotest::mode1_track(iso.bytes.size() / 2048);
    const std::string track_2 = "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:4";
    // The metadata entry `last` names entry `to` as the next one.
    auto metadata_loop = [&](std::size_t last, std::size_t to) {
        auto chd = cd_chd_file({track_1, track_2});
        return with_number(chd.bytes, chd.metadata_position.at(last) + 8,
                           chd.metadata_position.at(to), 8);
    };
    // 2^22 hunks of 4 KiB claimed by a file cut 100 bytes into its map: without codecs a map of
    // 16 MiB; with them the 4 MiB claimed below, which 2^22 hunks may need.
    auto claiming_hunks = [&](std::vector<std::uint8_t> bytes, std::size_t map_position) {
        bytes = with_number(std::move(bytes), 32, std::uint64_t{4096} << 22, 8);
        bytes.resize(map_position + 100);
        return bytes;
    };
    auto uncompressed = chd([](ChdOptions& o) { o.codec = ChdCodec::uncompressed; });
    auto map_crc = good_chd.bytes;
    map_crc[good_chd.map_crc_position] ^= 0x01;
    auto short_map = good_chd.bytes;
    short_map.resize(good_chd.map_position + 20);

    // The hunk that holds blocks 16 and 17, damaged: the header says the image is long enough.
    auto bad_first = good_chd.bytes;
    bad_first[good_chd.hunk_position[8] + 3] ^= 0x01;
    auto cso_bad_first = cso.bytes;
    std::fill_n(cso_bad_first.begin() + static_cast<std::ptrdiff_t>(cso.index_position(17)), 4, 0);
    const auto raw = isotest::to_raw_layout(iso.span(), isotest::RawLayout::mode2_form1_2352);
    const auto pbp = isotest::make_pbp({raw});
    const auto two_discs = isotest::make_pbp({raw, raw});
    auto with_le = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint32_t value,
                      int size) {
        for (int i = 0; i < size; ++i) {
            bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        return bytes;
    };
    auto with_text = [](std::vector<std::uint8_t> bytes, std::size_t at, std::string_view text) {
        std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return bytes;
    };
    const std::size_t disc_table = two_discs.data_position + 0x200;
    const std::string damaged_pbp = "File test.img is a damaged PBP image: ";
    const std::string unread_pbp = "File test.img is a PBP image that cannot be read: ";
    const std::string damaged_chd = "File test.img is a damaged CHD image: ";
    const std::string damaged_cso = "File test.img is a damaged CSO image: ";
    const std::string damaged_ecm = "File test.img is a damaged ECM image: ";

    // ECM: the plain image in one literal record, its header 3 bytes at byte 4 (the count less
    // one, 43,007, is 16 bits: 5, 7 and 4 of them); the raw Mode 2 image in a record of its
    // sync and header and one of its sector, for every sector.
    auto ecm = isotest::make_ecm(iso.span());
    ASSERT_EQ(ecm.record_position, (std::vector<std::size_t>{4}));
    auto ecm_mode2 =
        isotest::make_ecm(isotest::to_raw_layout(iso.span(), isotest::RawLayout::mode2_form1_2352),
                          {EcmInput::raw_2352});
    auto ecm_with = [](std::vector<std::uint8_t> records) {
        records.insert(records.begin(), {'E', 'C', 'M', 0});
        return records;
    };
    auto cut = [](const std::vector<std::uint8_t>& bytes, std::size_t size) {
        return std::vector<std::uint8_t>(bytes.begin(),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(size));
    };
    // The third header byte holds bits 12 to 18 of the count: 4,096 bytes more than the file has.
    auto ecm_longer = ecm.bytes;
    ecm_longer[6] += 1;
    auto ecm_marker_of_type_3 = ecm.bytes;
    ecm_marker_of_type_3[ecm.end_marker_position] |= 3;
    const std::size_t cut_record = ecm_mode2.record_position[21];
    const std::string damaged_zso = "File test.img is a damaged ZSO image: ";
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {chd([](ChdOptions& o) { o.parent_sha1[0] = 1; }).bytes,
         "File test.img needs its parent CHD\n"},
        {chd([](ChdOptions& o) { o.extra_codec = 0x61766875; }).bytes,
         "File test.img uses the unknown codec avhu\n"},
        {chd([](ChdOptions& o) { o.extra_codec = 0x01020304; }).bytes,
         "File test.img uses the unknown codec 0x1020304\n"},
        {bad_first, "Unable to read block 16 of file test.img\n"},
        {cso_bad_first, "Unable to read block 16 of file test.img\n"},
        {map_crc, damaged_chd + "its map does not match its checksum\n"},
        {cd_chd({"TRACK:1 TYPE:MODE3 SUBTYPE:NONE FRAMES:21"}),
         damaged_chd + "its track 1 has an unknown type\n"},
        {cd_chd({"TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:twenty"}),
         damaged_chd + "its track metadata cannot be read\n"},
        {cd_chd({"TRACK:100 TYPE:MODE1 SUBTYPE:NONE FRAMES:21"}),
         damaged_chd + "its track metadata cannot be read\n"},
        {cd_chd({"TRACK:2 TYPE:MODE1 SUBTYPE:NONE FRAMES:21"}),
         damaged_chd + "its tracks are not numbered 1 to 1\n"},
        {short_map, damaged_chd + "its map reaches past the end of the file\n"},
        {with_byte(good_chd.bytes, 15, 4), damaged_chd + "version 4 is not read, only version 5\n"},
        {with_byte(good_chd.bytes, 57, 0xFF), damaged_chd + "its hunk size is 16715776\n"},
        {std::vector<std::uint8_t>(good_chd.bytes.begin(), good_chd.bytes.begin() + 100),
         damaged_chd + "its header is cut short\n"},
        {with_byte(cso.bytes, 20, 3), damaged_cso + "version 3 is not known\n"},
        {with_byte(with_byte(cso.bytes, 17, 0), 16, 0), damaged_cso + "its block size is 0\n"},
        {with_byte(cso.bytes, 21, 40), damaged_cso + "its index shift is 40\n"},
        {std::vector<std::uint8_t>(cso.bytes.begin(), cso.bytes.begin() + 40),
         damaged_cso + "its index reaches past the end of the file\n"},
        {cut(ecm.bytes, 6), damaged_ecm + "its record header at byte 4 is cut short\n"},
        {ecm_with({0x81, 0x80, 0x80, 0x80, 0x80, 0x00}),
         damaged_ecm + "its record header at byte 4 is longer than 5 bytes\n"},
        // Type 1, count less one 2^31 - 1: 0x1F in the first byte, 7 bits in each of three
        // more, 0x1F in the fifth.
        {ecm_with({0xFD, 0xFF, 0xFF, 0xFF, 0x1F}),
         damaged_ecm + "its record at byte 4 has a count of 2147483648, past 2^31 - 1\n"},
        {ecm_marker_of_type_3, damaged_ecm + "its record at byte " +
                                   std::to_string(ecm.end_marker_position) +
                                   " is an end marker of type 3, not 0\n"},
        {ecm_longer, damaged_ecm + "its record at byte 4 reaches past the end of the file\n"},
        {cut(ecm_mode2.bytes, cut_record + 100), damaged_ecm + "its record at byte " +
                                                     std::to_string(cut_record) +
                                                     " reaches past the end of the file\n"},
        {cut(ecm.bytes, ecm.end_marker_position),
         damaged_ecm + "its records end before their end marker\n"},
        {ecm_with({}), damaged_ecm + "its records end before their end marker\n"},
        // The block that holds blocks 16 to 31 cut to half by its index entry.
        {with_le(pbp.bytes, pbp.index_position(1) + 4,
                 static_cast<std::uint32_t>(pbp.block_start[2] - pbp.block_start[1]) / 2, 2),
         "Unable to read block 16 of file test.img\n"},
        {isotest::make_pbp({raw}, {.stored = {}, .encrypted = true}).bytes,
         unread_pbp + "its disc header is encrypted\n"},
        {isotest::make_pbp({raw, raw}, {.stored = {}, .encrypted = true}).bytes,
         unread_pbp + "its table of discs is encrypted\n"},
        {with_text(pbp.bytes, pbp.data_position, "NPUMDIMG"),
         unread_pbp + "it holds an encrypted PSP game\n"},
        {with_le(pbp.bytes, pbp.index_position(1) + 4, 16 * 2352 + 1, 2),
         damaged_pbp + "its block 1 is stored in 37633 bytes, more than it holds\n"},
        {with_le(pbp.bytes, pbp.index_position(1), 0, 4),
         damaged_pbp + "its block 1 begins before the block ahead of it ends\n"},
        {with_le(pbp.bytes, pbp.index_position(0) + 4, 0, 2),
         damaged_pbp + "its index lists no block\n"},
        {std::vector<std::uint8_t>(pbp.bytes.begin(),
                                   pbp.bytes.begin() +
                                       static_cast<std::ptrdiff_t>(pbp.index_position(1) + 8)),
         damaged_pbp + "its index reaches past the end of the file\n"},
        {with_le(two_discs.bytes, disc_table, 0, 4),
         damaged_pbp + "its table of discs lists none\n"},
        {with_le(two_discs.bytes, disc_table,
                 static_cast<std::uint32_t>(two_discs.disc_position - two_discs.data_position + 1),
                 4),
         damaged_pbp + "its first disc is not where its table of discs says\n"},

        // Hunks and blocks smaller than any image is made of, and units that do not fill a hunk.
        {chd([](ChdOptions& o) {
             o.hunk_bytes = 256;
             o.unit_bytes = 128;
         }).bytes,
         damaged_chd + "its hunk size is 256\n"},
        {chd([](ChdOptions& o) {
             o.codec = ChdCodec::uncompressed;
             o.hunk_bytes = 1;
             o.unit_bytes = 1;
         }).bytes,
         damaged_chd + "its hunk size is 1\n"},
        {chd([](ChdOptions& o) { o.unit_bytes = 3000; }).bytes,
         damaged_chd + "its unit size is 3000\n"},
        {isotest::make_cso(iso.span(), {BlockFormat::cso, 1, 1024}).bytes,
         damaged_cso + "its block size is 1024\n"},
        {isotest::make_cso(iso.span(), {BlockFormat::zso, 1, 1}).bytes,
         damaged_zso + "its block size is 1\n"},

        // Metadata that leads back to an entry already read, and a track text longer than any.
        {metadata_loop(0, 0), damaged_chd + "its metadata entries form a loop\n"},
        {metadata_loop(1, 0), damaged_chd + "its metadata entries form a loop\n"},
        {cd_chd({track_1 + std::string(1024 - track_1.size(), ' ')}),
         damaged_chd + "its track metadata is longer than any track's\n"},

        // Maps that claim more than their hunks need, or than the file holds.
        {with_number(good_chd.bytes, good_chd.map_position, 0xFFFFFFF0, 4),
         damaged_chd + "its map is longer than its hunks need\n"},
        {claiming_hunks(with_number(good_chd.bytes, good_chd.map_position, 4 << 20, 4),
                        good_chd.map_position),
         damaged_chd + "its map reaches past the end of the file\n"},
        {claiming_hunks(uncompressed.bytes, uncompressed.map_position),
         damaged_chd + "its map reaches past the end of the file\n"},
    };
    for (const auto& [bytes, message] : cases) {
        for (bool piped : {false, true}) {
            Outcome run = run_container(bytes, piped);
            const char* how = piped ? ", through a pipe" : "";
            EXPECT_EQ(run.err, message) << how;
            EXPECT_EQ(run.out, "") << message << how;
            EXPECT_EQ(run.status, 1) << message << how;
        }
    }
}

// The images of the ECM tests: a raw Mode 1 image with one sector that is no Mode 1 sector (its
// sync pattern broken), kept as literal bytes; a raw Mode 2 image with every third sector Form 2;
// the same without sync and header; and a plain image. The builder's sectors have zeros for EDC
// and ECC, as the reader rebuilds them, so each decodes to exactly its image. Each image is of
// 80 blocks, so that the record headers of the Mode 2 images and of the short literal records
// lie across the 64 KiB pieces in which the reader looks for them.
struct EcmCase {
    std::string what;
    std::vector<std::uint8_t> image;
    EcmOptions options;
    std::size_t records;
};
std::vector<EcmCase> ecm_cases() {
    isotest::Image iso = damage_image();
    const std::size_t blocks = 80;
    iso.bytes.resize(blocks * 2048);
    auto mode1 = isotest::to_raw_layout(iso.span(), isotest::RawLayout::mode1_2352);
    mode1[5 * 2352 + 3] = 0x7F;
    auto form2 = [](std::vector<std::uint8_t> image, std::size_t sector_size,
                    std::size_t subheader) {
        for (std::size_t at = 0; at + sector_size <= image.size(); at += 3 * sector_size) {
            image[at + subheader + 2] = 0x20; // submode: Form 2, in both copies
            image[at + subheader + 6] = 0x20;
        }
        return image;
    };
    auto mode2 =
        form2(isotest::to_raw_layout(iso.span(), isotest::RawLayout::mode2_form1_2352), 2352, 16);
    auto headless =
        form2(isotest::to_raw_layout(iso.span(), isotest::RawLayout::mode2_2336), 2336, 0);
    return {
        // Sectors 0 to 4, the literal sector 5, the rest.
        {"raw Mode 1, one sector literal", mode1, {EcmInput::raw_2352}, 3},
        {"raw Mode 2, Forms 1 and 2", mode2, {EcmInput::raw_2352}, 2 * blocks},
        // Form 2, then two of Form 1, for every three sectors.
        {"Mode 2 of 2336-byte sectors",
         headless,
         {EcmInput::mode2_2336},
         blocks / 3 * 2 + blocks % 3},
        {"plain", iso.bytes, {EcmInput::plain}, 1},
        // Records of 1283 bytes and a 2-byte header: the header at byte 65,539 lies across the
        // end of the first 64 KiB that the reader looks at, from byte 4.
        {"plain, in literal records of 1283 bytes",
         iso.bytes,
         {EcmInput::plain, 1283},
         (iso.bytes.size() + 1282) / 1283},
    };
}

TEST(Ecm, DecodesToTheBytesOfItsImage) {
    for (const EcmCase& c : ecm_cases()) {
        auto ecm = isotest::make_ecm(c.image, c.options);
        // The builder wrote the records the case is about.
        EXPECT_EQ(ecm.record_position.size(), c.records) << c.what;
        iso_extents::MemoryImage file(ecm.bytes, "test.ecm");
        auto inside = iso_extents::open_container(file, {});
        ASSERT_TRUE(inside) << c.what;
        EXPECT_EQ(inside->stated_size(), c.image.size()) << c.what;
        // In one read, and in pieces of 1000 bytes, which start and end inside sectors and
        // records; a read past the end gets what there is.
        for (std::size_t piece : {c.image.size() + 10, std::size_t{1000}}) {
            std::vector<std::uint8_t> got(c.image.size() + 10);
            std::size_t done = 0;
            while (done < got.size()) {
                const std::size_t size = std::min(piece, got.size() - done);
                const std::size_t read = inside->read_at(done, std::span(got).subspan(done, size));
                done += read;
                if (read < size) {
                    break;
                }
            }
            EXPECT_EQ(done, c.image.size()) << c.what << ", pieces of " << piece;
            got.resize(done);
            EXPECT_TRUE(got == c.image) << c.what << ", pieces of " << piece;
        }
    }
}

// A sheet's track file kept as ECM reads as the track file, with its size; any other file reads
// as it is.
TEST(Ecm, ATrackFileIsReadThroughEcmWhenItIsOne) {
    const auto raw = isotest::to_raw_layout(damage_image().span(), isotest::RawLayout::mode1_2352);
    const auto ecm = isotest::make_ecm(raw, {EcmInput::raw_2352});
    const std::uint64_t max_records = iso_extents::ContainerLimits{}.max_ecm_records;
    auto track = iso_extents::open_track_file(
        std::make_unique<iso_extents::MemoryImage>(ecm.bytes, "game.bin.ecm"), max_records);
    EXPECT_EQ(track->name(), "game.bin.ecm");
    EXPECT_EQ(track->stated_size(), raw.size());
    std::vector<std::uint8_t> got(raw.size());
    ASSERT_EQ(track->read_at(0, got), raw.size());
    EXPECT_TRUE(got == raw);

    auto plain = std::make_unique<iso_extents::MemoryImage>(raw, "game.bin");
    const iso_extents::ImageSource* given = plain.get();
    EXPECT_EQ(iso_extents::open_track_file(std::move(plain), max_records).get(), given);
}

// The index holds as many records as the limit allows, and a file of more is damaged.
TEST(Ecm, TheRecordsAreBounded) {
    const auto raw =
        isotest::to_raw_layout(damage_image().span(), isotest::RawLayout::mode2_form1_2352);
    const auto ecm = isotest::make_ecm(raw, {EcmInput::raw_2352});
    const std::size_t records = ecm.record_position.size();
    iso_extents::MemoryImage file(ecm.bytes, "test.ecm");
    iso_extents::ContainerLimits limits;
    limits.max_ecm_records = records;
    auto inside = iso_extents::open_container(file, limits);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->stated_size(), raw.size());
    limits.max_ecm_records = records - 1;
    try {
        iso_extents::open_container(file, limits);
        ADD_FAILURE() << "a file of more records than the limit was read";
    } catch (const iso_extents::FatalError& error) {
        EXPECT_STREQ(error.what(), "File test.ecm is a damaged ECM image: it has more records "
                                   "than any disc needs\n");
    }
}

// A file of several discs lists its first and says how many it holds, as a note: the listing is
// whole, and the status 0.
TEST(Containers, AFileOfSeveralDiscsListsTheFirstWithANote) {
    const isotest::Image first = damage_image();
    const isotest::Image other = isotest::build_image({file("OTHER.TXT;1", 77)});
    const Outcome want = run_iso(first);
    ASSERT_EQ(want.status, 0) << want.err;
    auto raw = [](const isotest::Image& image) {
        return isotest::to_raw_layout(image.span(), isotest::RawLayout::mode2_form1_2352);
    };
    const auto a = raw(first);
    const auto b = raw(other);
    for (const std::vector<std::span<const std::uint8_t>>& discs :
         {std::vector<std::span<const std::uint8_t>>{a, b}, {a, b, b}, {a, b, b, b, b}}) {
        const std::string count = std::to_string(discs.size());
        expect_same(
            count + " discs", run_container(isotest::make_pbp(discs).bytes),
            {0, want.out, "File test.img holds " + count + " discs; only the first is listed\n"});
    }
}

// iso-layout reads the disc of a file of several that --disc names, each laid out as the same
// disc alone in a PBP, with a note that names the disc read; a disc the file lacks, and a later
// disc that is damaged or encrypted, are refused as the first would be. iso-extents still lists
// the first with its note.
TEST(Containers, IsoLayoutReadsTheDiscItIsToldOf) {
    namespace fs = std::filesystem;
    const fs::path scratch =
        fs::temp_directory_path() / ("iso-extents-pbp-discs-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    auto write = [&](const std::string& folder, std::span<const std::uint8_t> bytes) {
        fs::create_directories(scratch / folder);
        std::ofstream(scratch / folder / "game.pbp", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    auto run = [&](const char* program, const std::string& folder,
                   std::vector<std::string> options) {
        options.push_back("game.pbp");
        return isotest::run_program(program, options, scratch / folder);
    };
    const std::vector<std::vector<Entry>> trees = {
        {file("FIRST.TXT;1")},
        {dir("SAVES", {file("SECOND.DAT;1"), file("SLOT.DAT;1")})},
        {file("THIRD.BIN;1"), dir("MOVIES")},
    };
    std::vector<std::vector<std::uint8_t>> raws;
    for (const auto& tree : trees) {
        raws.push_back(isotest::to_raw_layout(isotest::build_image(tree).span(),
                                              isotest::RawLayout::mode2_form1_2352));
    }
    const std::vector<std::span<const std::uint8_t>> discs(raws.begin(), raws.end());
    const isotest::PbpFile several = isotest::make_pbp(discs);
    write("several", several.bytes);
    std::vector<std::string> alone;
    for (std::size_t d = 0; d < discs.size(); ++d) {
        const std::string folder = "alone" + std::to_string(d + 1);
        write(folder, isotest::make_pbp({discs[d]}).bytes);
        const Outcome want = run(ISO_LAYOUT_BINARY, folder, {});
        ASSERT_EQ(want.status, 0) << want.err;
        ASSERT_EQ(want.err, "");
        for (const std::string& other : alone) {
            ASSERT_NE(want.out, other) << "each disc must lay out apart from the others";
        }
        alone.push_back(want.out);
    }
    ASSERT_NE(alone[1].find("SAVES/SECOND.DAT"), std::string::npos) << alone[1];
    for (std::size_t d = 0; d < discs.size(); ++d) {
        const std::string n = std::to_string(d + 1);
        expect_same("--disc=" + n, run(ISO_LAYOUT_BINARY, "several", {"--disc=" + n}),
                    {0, alone[d], "File game.pbp holds 3 discs; disc " + n + " is read\n"});
    }
    expect_same("no --disc", run(ISO_LAYOUT_BINARY, "several", {}),
                {0, alone[0], "File game.pbp holds 3 discs; disc 1 is read\n"});
    expect_same("iso-extents", run(ISO_EXTENTS_BINARY, "several", {}),
                {0, run(ISO_EXTENTS_BINARY, "alone1", {}).out,
                 "File game.pbp holds 3 discs; only the first is listed\n"});

    // Disc 2 damaged in one way a case, each where its own slot of the table leads.
    const std::size_t slot = several.data_position + 0x200 + 4;
    const std::size_t second =
        several.data_position + (several.bytes[slot] | several.bytes[slot + 1] << 8 |
                                 several.bytes[slot + 2] << 16 |
                                 std::size_t{several.bytes[slot + 3]} << 24);
    auto changed = [&](std::size_t at, std::string_view bytes) {
        auto copy = several.bytes;
        std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
        return copy;
    };
    const std::string damaged = "File game.pbp is a damaged PBP image: ";
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string option;
        std::string err;
    } refused[] = {
        {"a disc past the table's", several.bytes, "--disc=4",
         "File game.pbp holds 3 discs; there is no disc 4\n"},
        {"a second disc of a file of one", isotest::make_pbp({discs[0]}).bytes, "--disc=2",
         "File game.pbp holds one disc; there is no disc 2\n"},
        {"a slot after the empty one that ends the table",
         [&] {
             auto two = isotest::make_pbp({discs[0], discs[1]}).bytes;
             const std::size_t table = several.data_position + 0x200;
             std::copy_n(two.begin() + static_cast<std::ptrdiff_t>(table), 4,
                         two.begin() + static_cast<std::ptrdiff_t>(table + 12));
             return two;
         }(),
         "--disc=4", "File game.pbp holds 2 discs; there is no disc 4\n"},
        {"disc 2's slot leads to no disc", changed(second, "PSISOIMG0001"), "--disc=2",
         damaged + "its disc 2 is not where its table of discs says\n"},
        {"disc 2's header encrypted", changed(second + 0x400, std::string_view("\0PGD", 4)),
         "--disc=2",
         "File game.pbp is a PBP image that cannot be read: its disc header is "
         "encrypted\n"},
        {"disc 2's index empty", changed(second + 0x4000 + 4, std::string_view("\0\0", 2)),
         "--disc=2", damaged + "its index lists no block\n"},
    };
    for (const auto& c : refused) {
        write("refused", c.bytes);
        expect_same(c.what, run(ISO_LAYOUT_BINARY, "refused", {c.option}), {1, "", c.err});
    }
    // The damage of disc 2 is none of disc 1's.
    write("refused", refused[3].bytes);
    expect_same("disc 1 beside a damaged disc 2", run(ISO_LAYOUT_BINARY, "refused", {}),
                {0, alone[0], "File game.pbp holds 3 discs; disc 1 is read\n"});
    fs::remove_all(scratch);
}

// A PBP index of more entries than the limit allows is damaged, however many the file holds.
TEST(Containers, APbpIndexLongerThanTheLimitIsDamaged) {
    const isotest::Image iso = damage_image();
    const auto raw = isotest::to_raw_layout(iso.span(), isotest::RawLayout::mode1_2352);
    const auto pbp = isotest::make_pbp({raw});
    const std::uint64_t blocks = pbp.block_start.size() - 1;
    iso_extents::MemoryImage file(pbp.bytes, "test.pbp");
    EXPECT_TRUE(iso_extents::open_container(file, {.max_map_entries = blocks}));
    try {
        iso_extents::open_container(file, {.max_map_entries = blocks - 1});
        ADD_FAILURE() << "an index of " << blocks
                      << " entries was taken within a limit of one less";
    } catch (const iso_extents::FatalError& error) {
        EXPECT_STREQ(error.what(), "File test.pbp is a damaged PBP image: its index has more "
                                   "entries than any disc needs\n");
    }
}

// A hunk or block that decompresses to more than its size is damaged, as one that gives less.
TEST(Containers, APieceThatDecompressesToMoreOrLessThanItsSizeIsDamaged) {
    std::vector<std::uint8_t> data(4096, 'x');
    auto gz = isotest::make_cso(data, {BlockFormat::cso, 1, 4096});
    auto piece =
        std::span(gz.bytes).subspan(gz.block_start[0], gz.block_start[1] - gz.block_start[0]);
    std::vector<std::uint8_t> out(4096);
    iso_extents::codecs::Decoders decoders;
    EXPECT_TRUE(decoders.inflate_raw(piece, out));
    std::vector<std::uint8_t> shorter(4095);
    EXPECT_FALSE(decoders.inflate_raw(piece, shorter));
    std::vector<std::uint8_t> longer(4097);
    EXPECT_FALSE(decoders.inflate_raw(piece, longer));

    auto zso = isotest::make_cso(data, {BlockFormat::zso, 1, 4096});
    auto lz4 =
        std::span(zso.bytes).subspan(zso.block_start[0], zso.block_start[1] - zso.block_start[0]);
    EXPECT_TRUE(iso_extents::codecs::lz4_block(lz4, out));
    EXPECT_FALSE(iso_extents::codecs::lz4_block(lz4, shorter));
    EXPECT_FALSE(iso_extents::codecs::lz4_block(lz4, longer));
}

// Text of a few words in a random order, so that deflate makes matches and a code of its own.
std::vector<std::uint8_t> wordy_bytes(std::size_t size, std::uint32_t seed) {
    static constexpr std::string_view words[] = {"track ", "sector ", "hunk ", "block ", "CD\n"};
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < size) {
        seed = seed * 1103515245 + 12345;
        std::string_view word = words[(seed >> 16) % std::size(words)];
        bytes.insert(bytes.end(), word.begin(), word.end());
    }
    bytes.resize(size);
    return bytes;
}

// Raw deflate of `in` at `level`, its last block written (Z_FINISH) or the stream left open
// after a flush to a byte boundary (Z_SYNC_FLUSH), as a writer that never finishes does.
std::vector<std::uint8_t> deflate_with(std::span<const std::uint8_t> in, int level, int flush) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Which deflate pieces are taken: those that give exactly their size, whether or not their
// stream's last block comes, and whatever follows its end; the bytes are the data's.
TEST(Codecs, ADeflatePieceIsTakenWhenItGivesExactlyItsSize) {
    const std::vector<std::uint8_t> data = wordy_bytes(4096, 7);
    const auto finished = deflate_with(data, 9, Z_FINISH);
    const auto open = deflate_with(data, 9, Z_SYNC_FLUSH);
    const auto stored = deflate_with(data, 0, Z_FINISH);
    auto padded = finished;
    padded.insert(padded.end(), 11, 0xA5);
    auto bad_complement = stored;
    bad_complement.at(3) ^= 0x01; // the first stored block's NLEN
    struct Case {
        const char* name;
        std::vector<std::uint8_t> piece;
        std::size_t size;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"a whole stream", finished, 4096, true},
        {"a whole stream, its size told one byte more", finished, 4097, false},
        {"a whole stream, its size told one byte less", finished, 4095, false},
        {"padded past its end", padded, 4096, true},
        {"stored", stored, 4096, true},
        {"stored, a block length's complement wrong", bad_complement, 4096, false},
        {"without its last block", open, 4096, true},
        {"without its last block, its size told one byte more", open, 4097, false},
        {"without its last block, its size told one byte less", open, 4095, false},
        {"cut in two", {finished.begin(), finished.begin() + finished.size() / 2}, 4096, false},
        {"empty", {}, 4096, false},
        {"empty, of size 0", {}, 0, false},
    };
    // One set of decoders for every case, as a container keeps it from one piece to the next.
    iso_extents::codecs::Decoders decoders;
    for (const Case& c : cases) {
        std::vector<std::uint8_t> out(c.size, 0xEE);
        EXPECT_EQ(decoders.inflate_raw(c.piece, out), c.taken) << c.name;
        if (c.taken) {
            EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << c.name;
        }
    }
}

// On pieces damaged at random, a piece that zlib inflates whole to its size is still taken,
// as zlib's bytes, and a piece taken where zlib came to the size before it stopped gives the
// same bytes as far as zlib went.
TEST(Codecs, APieceZlibInflatesWholeIsTakenAsZlibsBytes) {
    const std::vector<std::uint8_t> data = wordy_bytes(2048, 11);
    // Damage to stored data leaves the stream whole, with other bytes.
    const std::vector<std::uint8_t> good[] = {deflate_with(data, 6, Z_FINISH),
                                              deflate_with(data, 0, Z_FINISH)};
    iso_extents::codecs::Decoders decoders;
    std::uint32_t state = 20261225;
    auto next = [&state](std::uint32_t below) {
        state = state * 1103515245 + 12345;
        return (state >> 8) % below;
    };
    int whole_by_zlib = 0;
    for (int round = 0; round < 3000; ++round) {
        auto piece = good[round % 2];
        for (std::uint32_t flips = 1 + next(3); flips > 0; --flips) {
            piece[next(static_cast<std::uint32_t>(piece.size()))] ^=
                static_cast<std::uint8_t>(1u << next(8));
        }
        if (next(4) == 0) {
            piece.resize(next(static_cast<std::uint32_t>(piece.size())));
        }
        std::vector<std::uint8_t> by_zlib(data.size());
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
        z.next_in = piece.data();
        z.avail_in = static_cast<uInt>(piece.size());
        z.next_out = by_zlib.data();
        z.avail_out = static_cast<uInt>(by_zlib.size());
        const bool whole = inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_out == 0;
        const bool full = z.avail_out == 0;
        inflateEnd(&z);
        std::vector<std::uint8_t> by_decoders(data.size());
        const bool taken = decoders.inflate_raw(piece, by_decoders);
        if (whole) {
            ++whole_by_zlib;
            EXPECT_TRUE(taken) << "round " << round;
        }
        if (taken && full) {
            EXPECT_EQ(by_decoders, by_zlib) << "round " << round;
        }
    }
    // Damage that leaves a stream whole must have come up, or the comparison proved nothing.
    EXPECT_GT(whole_by_zlib, 0);
}

// Whole-file compression: checks, the xz index against its blocks, and the bounds.

std::vector<std::uint8_t> flipped(std::vector<std::uint8_t> bytes, std::size_t at) {
    bytes.at(at) ^= 0x01;
    return bytes;
}

std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& pieces) {
    std::vector<std::uint8_t> all;
    for (const auto& piece : pieces) {
        all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
}

// The damage image cut after OLD, so that reading OLD takes the decompression to the end of
// what holds the image.
isotest::Image ending_at_old() {
    isotest::Image iso = damage_image();
    iso.truncate_blocks(last_directory + 1);
    return iso;
}
// Its lines ahead of OLD, when the run ends as OLD is read, and ahead of DOCS.
const std::string ahead_of_old = "readme.txt\t30\nzeta\t31\ndocs/a.txt\t40\n";
const std::string ahead_of_docs = "readme.txt\t30\nzeta\t31\n";
const std::string damaged_xz = "File test.img is a damaged xz image: ";
// What the stream decoder says of any damage it finds in an .xz file.
const std::string xz_stream_damage =
    damaged_xz + "a block does not decompress or fails its check, or an index does not match "
                 "its blocks\n";

// A check is verified once the decompression comes to it: reading OLD, the last block, takes
// the decompression to the end of the member, block, frame or stream, and a check that fails
// there ends the run with the lines of what came before. Where the image goes on after OLD, the
// walk stops short of the check and the run is whole: nothing is decompressed for a check alone.
TEST(Containers, ACheckTheDecompressionComesToIsVerified) {
    const isotest::Image iso = ending_at_old();
    isotest::Image padded = iso;
    padded.truncate_blocks(iso.bytes.size() / 2048 + 16);
    const struct {
        const char* what;
        std::function<std::vector<std::uint8_t>(const isotest::Image&)> damaged;
        std::string message;                   // from a file and from a pipe
        std::string message_through_pipe = ""; // where the two differ
    } rows[] = {
        {"gzip, a bit of its CRC-32",
         [](const isotest::Image& image) {
             auto gz = isotest::compress_whole(image.span(), WholeFile::gzip);
             return flipped(gz, gz.size() - 8);
         },
         "File test.img is a damaged gzip image: member 1 fails its CRC-32 check\n"},
        {"gzip, a bit of its ISIZE",
         [](const isotest::Image& image) {
             auto gz = isotest::compress_whole(image.span(), WholeFile::gzip);
             return flipped(gz, gz.size() - 3);
         },
         "File test.img is a damaged gzip image: member 1 is not as long as its ISIZE says\n"},
        {"xz of one block, a bit of its check",
         [](const isotest::Image& image) {
             auto xz = isotest::make_xz_stream(image.span(), image.bytes.size(), false);
             return flipped(xz.bytes, xz.check_position(0) + 3);
         },
         xz_stream_damage},
        {"xz of blocks of 16 KiB, a bit of the check of the block that holds OLD",
         [](const isotest::Image& image) {
             auto xz = isotest::make_xz_stream(image.span(), 16 * 1024, true);
             return flipped(xz.bytes, xz.check_position(20 * 2048 / (16 * 1024)));
         },
         damaged_xz + "block 3 fails its check\n", xz_stream_damage},
        {"zstd, a bit of its checksum",
         [](const isotest::Image& image) {
             auto zst = isotest::compress_whole(image.span(), WholeFile::zstd);
             return flipped(zst, zst.size() - 2);
         },
         "File test.img is a damaged zstd image: frame 1 fails its checksum\n"},
        {"bzip2, a bit of its block's CRC",
         [](const isotest::Image& image) {
             // "BZh9", the block's 48-bit magic, then its CRC.
             return flipped(isotest::compress_whole(image.span(), WholeFile::bzip2), 11);
         },
         "File test.img is a damaged bzip2 image: stream 1 does not decompress or fails a CRC "
         "check\n"},
        {"bzip2, a bit of its stream's CRC",
         [](const isotest::Image& image) {
             // The stream's CRC is its last 32 bits but up to 7 of padding.
             auto bz = isotest::compress_whole(image.span(), WholeFile::bzip2);
             return flipped(bz, bz.size() - 2);
         },
         "File test.img is a damaged bzip2 image: stream 1 does not decompress or fails a CRC "
         "check\n"},
    };
    const Outcome whole = run_iso(padded);
    ASSERT_EQ(whole.status, 0);
    for (const auto& row : rows) {
        for (bool piped : {false, true}) {
            const std::string what = std::string(row.what) + (piped ? ", through a pipe" : "");
            const std::string message =
                piped && !row.message_through_pipe.empty() ? row.message_through_pipe : row.message;
            expect_same(what, run_container(row.damaged(iso), piped), {1, ahead_of_old, message});
            expect_same(what + ", the image going on after OLD",
                        run_container(row.damaged(padded), piped), whole);
        }
    }
}

// An index that does not tell its blocks as they are, its CRCs made right: the first stream of
// two holds blocks 0 to 19 of the damage image in blocks of 16 KiB (the last one of 8 KiB, from
// block 16 to DOCS), the second OLD. A block is held to its entry once it is decompressed to its
// end (or its header says its sizes); a stream through a pipe is held to its index when the
// decompression comes to the index, right after DOCS.
TEST(Containers, AnXzIndexThatDoesNotTellItsBlocksIsDamage) {
    const isotest::Image iso = ending_at_old();
    const auto first = std::span(iso.bytes).first(20 * 2048);
    const auto second = std::span(iso.bytes).subspan(20 * 2048);
    using isotest::XzRecord;
    using Records = std::vector<XzRecord>;
    auto total = [](const XzRecord& r) { return (r.unpadded + 3) / 4 * 4; };
    // The last block's compressed data, its header's size (from its first byte) and its CRC64
    // taken from its unpadded size, and that size told a byte off within the padding after it.
    const auto plain = isotest::make_xz_stream(first, 16 * 1024, false);
    const XzRecord last = plain.records.at(2);
    const std::uint64_t last_header =
        (plain.bytes.at(12 + total(plain.records[0]) + total(plain.records[1])) + 1u) * 4;
    const std::uint64_t off_by_one = last.unpadded % 4 == 0 ? last.unpadded - 1 : last.unpadded + 1;
    const struct {
        const char* what;
        bool sizes_in_headers;
        std::function<Records(Records)> lie;
        Outcome from_file;
    } rows[] = {
        {"one block less: the last two told as one",
         false,
         [&](Records r) {
             r[1] = {total(r[1]) + r[2].unpadded, r[1].uncompressed + r[2].uncompressed};
             r.pop_back();
             return r;
         },
         // Block 16, the volume descriptor, lies 16 KiB into the second entry's 24 KiB.
         {1, "", damaged_xz + "block 2 holds 16384 bytes, where its index entry says 24576\n"}},
        {"one block more: the last told as two",
         false,
         [&](Records r) {
             const XzRecord last = r[2];
             r[2] = {64, 4096};
             r.push_back({last.unpadded - 64, last.uncompressed - 4096});
             return r;
         },
         {1, "", damaged_xz + "block 3 is longer than its index entry says\n"}},
        {"the last block told one byte longer",
         false,
         [&](Records r) {
             r[2].uncompressed += 1;
             return r;
         },
         // DOCS's read takes the block to its end, where it ends a byte short.
         {1, ahead_of_docs,
          damaged_xz + "block 3 holds 8192 bytes, where its index entry says 8193\n"}},
        {"the last block told one byte shorter",
         false,
         [&](Records r) {
             r[2].uncompressed -= 1;
             return r;
         },
         // DOCS now reaches a byte past the block, which goes on.
         {1, ahead_of_docs,
          damaged_xz + "block 3 holds 8192 bytes, where its index entry says 8191\n"}},
        {"the last block's compressed size told a byte off, within its padding",
         false,
         [&](Records r) {
             r[2].unpadded = off_by_one;
             return r;
         },
         {1, ahead_of_docs,
          damaged_xz + "block 3 holds " + std::to_string(last.unpadded - last_header - 8) +
              " compressed bytes, where its index entry says " +
              std::to_string(off_by_one - last_header - 8) + "\n"}},
        {"the last block told one byte longer than its header says",
         true,
         [&](Records r) {
             r[2].uncompressed += 1;
             return r;
         },
         {1, "", damaged_xz + "block 3 does not match its index entry\n"}},
    };
    const auto tail = isotest::compress_whole(second, WholeFile::xz);
    for (const auto& row : rows) {
        const auto stream = isotest::make_xz_stream(first, 16 * 1024, row.sizes_in_headers);
        ASSERT_EQ(stream.records.size(), 3u);
        const auto bytes = joined({isotest::with_xz_index(stream, row.lie(stream.records)), tail});
        expect_same(row.what, run_container(bytes), row.from_file);
        expect_same(std::string(row.what) + ", through a pipe", run_container(bytes, true),
                    {1, ahead_of_docs, xz_stream_damage});
    }
    // The same file with the index it was written with lists as the image.
    const auto honest = isotest::make_xz_stream(first, 16 * 1024, false);
    expect_same("the index as written", run_container(joined({honest.bytes, tail})), run_iso(iso));
}

// Streams are read through their indexes up to the bound, and from the front past it; either way
// the file lists as its image. Streams of blocks, padding between them, and empty streams.
TEST(Containers, AnXzFileOfMoreStreamsThanTheBoundIsReadFromItsFront) {
    const isotest::Image iso = ending_at_old();
    const auto part = [&](std::size_t from, std::size_t to) {
        return std::span(iso.bytes).subspan(from * 2048, (to - from) * 2048);
    };
    const auto empty = isotest::compress_whole({}, WholeFile::xz);
    const std::vector<std::uint8_t> padding(8, 0);
    const auto three_streams =
        joined({isotest::make_xz_stream(part(0, 17), 8192, false).bytes, padding,
                isotest::make_xz_stream(part(17, 19), 2048, true).bytes,
                isotest::compress_whole(part(19, 21), WholeFile::xz), padding});
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::uint32_t max_streams;
        bool through_the_index;
    } rows[] = {
        {"three streams with padding, bound 3", three_streams, 3, true},
        {"three streams with padding, bound 2", three_streams, 2, false},
        {"blocks, then three empty streams, bound 4",
         joined({isotest::compress_whole(iso.span(), WholeFile::xz_blocks, 16 * 1024), empty, empty,
                 empty}),
         4, true},
        {"blocks, then four empty streams, bound 4",
         joined({isotest::compress_whole(iso.span(), WholeFile::xz_blocks, 16 * 1024), empty, empty,
                 empty, empty}),
         4, false},
    };
    const Outcome want = run_iso(iso);
    for (const auto& row : rows) {
        iso_extents::FormatLimits limits;
        limits.containers.max_xz_streams = row.max_streams;
        expect_same(row.what, run_container(row.bytes, false, limits), want);
        iso_extents::MemoryImage file(row.bytes, "test.img");
        auto inside = iso_extents::open_container(file, limits.containers);
        ASSERT_TRUE(inside) << row.what;
        EXPECT_EQ(inside->is_stream(), !row.through_the_index) << row.what;
    }
}

// The bound on what a compressed stream gives is the same through the index as through a pipe:
// DOCS, moved to block 40, lies past a bound of 40 blocks.
TEST(Containers, NoBlockPastTheStreamBoundIsReadOnAnyPath) {
    isotest::Image iso = ending_at_old();
    iso.put_both_endian_32(iso.record_position("/", "DOCS") + isotest::record_extent, 40);
    iso.truncate_blocks(48);
    std::copy_n(iso.bytes.begin() + 19 * 2048, 2048, iso.bytes.begin() + 40 * 2048);
    iso_extents::FormatLimits limits;
    limits.containers.decompressed.max_stream_bytes = 40 * 2048;
    const Outcome want = {1, "readme.txt\t30\nzeta\t31\n",
                          "Unable to read block 40 of file test.img\n"};
    for (WholeFile format : {WholeFile::xz_blocks, WholeFile::gzip, WholeFile::xz}) {
        const auto bytes = isotest::compress_whole(iso.span(), format, 16 * 1024);
        const std::string what = isotest::whole_file_name(format);
        expect_same(what, run_container(bytes, false, limits), want);
        expect_same(what + ", through a pipe", run_container(bytes, true, limits), want);
    }
}

// Through the index, a block whose decoder was let go is decompressed again from its start; the
// bound counts those bytes too, so that a walk to and fro among more blocks than the decoders kept
// costs no more than a stream's bound of decompression.
TEST(Containers, DecompressingAgainCountsAgainstTheBound) {
    std::vector<std::uint8_t> image(5 * 64 * 1024);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7 / 3);
    }
    const auto xz = isotest::compress_whole(image, WholeFile::xz_blocks, 64 * 1024);
    // Each block 2 KiB further on in turn, the decoders four: every read starts a block again.
    auto to_and_fro = [&](std::uint64_t bound) {
        iso_extents::MemoryImage file(xz, "test.img");
        iso_extents::ContainerLimits limits;
        limits.decompressed.max_stream_bytes = bound;
        // The walk's own decoders, which go on where they stopped: the threads that decode
        // ahead put a whole block in the copy at once, and decode none again.
        limits.max_decode_threads = 1;
        auto blocks = iso_extents::XzBlockImage::open(file, xz.size(), limits,
                                                      std::filesystem::temp_directory_path());
        std::uint64_t read = 0;
        for (std::uint64_t step = 1; step < 32; ++step) {
            for (std::uint64_t b = 0; b < 5; ++b) {
                std::vector<std::uint8_t> out(2048);
                const std::uint64_t at = b * 64 * 1024 + step * 2048;
                if (blocks->read_at(at, out) != out.size() ||
                    !std::equal(out.begin(), out.end(), image.begin() + at)) {
                    return read;
                }
                read += out.size();
            }
        }
        return read;
    };
    EXPECT_EQ(to_and_fro(std::uint64_t{1} << 33), 31u * 5 * 2048) << "every read, within 8 GiB";
    EXPECT_LT(to_and_fro(1 << 20), 31u * 5 * 2048) << "1 MiB decompressed stops it, the image "
                                                      "being 320 KiB";
}

// A run of zeros decompressed through the index is a hole in the copy.
TEST(Containers, ZerosDecompressedThroughTheIndexTakeNoDisk) {
    isotest::Image iso = ending_at_old();
    constexpr std::int32_t far = 4096; // 8 MiB in
    iso.put_both_endian_32(iso.record_position("/", "DOCS") + isotest::record_extent, far);
    iso.truncate_blocks(far + 1);
    std::copy_n(iso.bytes.begin() + 19 * 2048, 2048, iso.bytes.begin() + far * 2048);
    const auto xz = isotest::compress_whole(iso.span(), WholeFile::xz_blocks, 1 << 20);
    iso_extents::MemoryImage file(xz, "test.img");
    auto blocks = iso_extents::XzBlockImage::open(file, xz.size(), {},
                                                  std::filesystem::temp_directory_path());
    ASSERT_TRUE(blocks);
    expect_same("through the index", run_source(*blocks), run_iso(iso));
    // Blocks 16 to 20 and DOCS's copy: at most four pages of 4 KiB.
    std::uint64_t pages = 0;
    for (std::size_t at = 0; at < iso.bytes.size(); at += 4096) {
        pages += std::any_of(iso.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             iso.bytes.begin() + static_cast<std::ptrdiff_t>(at + 4096),
                             [](std::uint8_t b) { return b != 0; });
    }
    EXPECT_LE(blocks->copy().disk_bytes(), pages * 4096);
}

// The CRC of eight bytes a step against the plain one, over every length up to three steps and
// a hunk, from every start within a step, and the check value of the standard's test text.
TEST(ChdCrc16, EightBytesAStepIsThePlainWay) {
    std::vector<std::uint8_t> bytes(19584 + 8);
    std::uint32_t state = 20261224;
    for (std::uint8_t& b : bytes) {
        state = state * 1103515245 + 12345;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    for (std::size_t start = 0; start < 8; ++start) {
        for (std::size_t size : {0, 1, 2, 7, 8, 9, 15, 16, 17, 24, 19584}) {
            auto piece = std::span(bytes).subspan(start, size);
            EXPECT_EQ(iso_extents::crc16(piece), iso_extents::crc16_plain(piece)) << size;
        }
    }
    const std::string check = "123456789";
    auto text = std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
    EXPECT_EQ(iso_extents::crc16(text), 0x29B1); // CRC-16/CCITT-FALSE
    EXPECT_EQ(iso_extents::crc16_plain(text), 0x29B1);
}

// Every fast form of the CRC against the plain one: each length up to 64 (below, at and past the
// steps of 8, 16 and 64 bytes) from each of 16 starts, longer pieces around the folds' steps and
// a hunk, over random bytes, all ones and all zeros, and from a register other than the start.
TEST(ChdCrc16, EveryFastFormIsThePlainWay) {
    using Form = std::uint16_t (*)(std::span<const std::uint8_t>);
    std::vector<std::pair<const char*, Form>> forms = {
        {"crc16", [](std::span<const std::uint8_t> b) { return iso_extents::crc16(b); }},
        {"by tables",
         [](std::span<const std::uint8_t> b) { return iso_extents::crc16_by_tables(b); }},
    };
#ifdef ISO_EXTENTS_CRC16_CARRYLESS
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3")) {
        forms.emplace_back("carry-less", [](std::span<const std::uint8_t> b) {
            return iso_extents::crc16_carryless(b);
        });
    }
#endif
    std::vector<std::uint8_t> random(19584 + 16);
    std::uint32_t state = 20261225;
    for (std::uint8_t& b : random) {
        state = state * 1103515245 + 12345;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    const std::vector<std::uint8_t> ones(random.size(), 0xFF);
    const std::vector<std::uint8_t> zeros(random.size(), 0);
    std::vector<std::size_t> sizes(65);
    std::iota(sizes.begin(), sizes.end(), std::size_t{0});
    sizes.insert(sizes.end(), {79, 80, 81, 127, 128, 129, 143, 144, 1000, 19583, 19584});
    const std::vector<std::uint8_t>* inputs[] = {&random, &ones, &zeros};
    for (const auto& [name, form] : forms) {
        for (const auto* bytes : inputs) {
            for (std::size_t start = 0; start < 16; ++start) {
                for (std::size_t size : sizes) {
                    auto piece = std::span(*bytes).subspan(start, size);
                    ASSERT_EQ(form(piece), iso_extents::crc16_plain(piece))
                        << name << ", " << size << " bytes from " << start << ", byte "
                        << int{(*bytes)[0]};
                }
            }
        }
    }
    for (std::size_t size : sizes) {
        auto piece = std::span(random).first(size);
        EXPECT_EQ(iso_extents::crc16_by_tables(piece, 0x1234),
                  iso_extents::crc16_plain(piece, 0x1234))
            << size;
    }
}

// The map's code: the lengths as a compressed map writes them, and codes longest first.
TEST(ChdHuffman, CodesAreGivenLongestFirstAndAnIncompleteCodeIsRefused) {
    // Lengths 1, 2, 3, 3 for symbols 0 to 3 and none for the other twelve, in 4-bit fields: a
    // length of 1 is written twice, a run as 1, the length, and the count less 3. Longest first,
    // symbols 2 and 3 get 000 and 001, symbol 1 gets 01 and symbol 0 gets 1.
    const std::vector<std::uint8_t> bytes = {
        0x11, 0x23, 0x31, 0x09, // 1 1 | 2 | 3 | 3 | run: 1, length 0, 12 - 3
        0xA0, 0x80,             // symbols 0 to 3: 1 01 000 001, then zero padding
    };
    iso_extents::chd::BitReader bits(bytes);
    iso_extents::chd::HuffmanDecoder decoder(16, 8);
    ASSERT_TRUE(decoder.read_lengths_plain(bits));
    std::vector<unsigned> symbols;
    for (int i = 0; i < 4; ++i) {
        auto symbol = decoder.decode(bits);
        ASSERT_TRUE(symbol);
        symbols.push_back(*symbol);
    }
    EXPECT_EQ(symbols, (std::vector<unsigned>{0, 1, 2, 3}));
    EXPECT_FALSE(bits.overrun());

    // Lengths 1 and 2 alone leave a code unused: no prefix code a writer makes.
    const std::vector<std::uint8_t> incomplete = {0x11, 0x21, 0x0B}; // 1 1 | 2 | run: 1, 0, 14 - 3
    iso_extents::chd::BitReader more(incomplete);
    iso_extents::chd::HuffmanDecoder refused(16, 8);
    EXPECT_FALSE(refused.read_lengths_plain(more));
}

} // namespace
