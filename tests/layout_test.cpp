// iso-layout's rows over images made by the test builder: the parts of a multi-extent file, the
// loops of directories and of continuation areas, and the names' text.
#include "formats/formats.hpp"
#include "iso_builder.hpp"
#include "layout/layout.hpp"
#include "layout/layout_output.hpp"
#include "layout/names.hpp"
#include "listing/listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <tuple>

namespace {

using namespace isotest;
using iso_extents::BLOCK_SIZE;

struct LayoutRun {
    int status;
    std::string out;
    std::string err;
};

LayoutRun run_layout(iso_extents::ImageSource& file, iso_extents::LayoutOptions options = {},
                     bool tree_order = true) {
    iso_extents::StringSink out;
    iso_extents::StringSink err;
    const auto volume = iso_extents::open_volume(file, {});
    iso_extents::Layout layout;
    options.tree_order = tree_order;
    try {
        layout = iso_extents::build_layout(*volume.blocks, volume.location, options, err);
    } catch (const iso_extents::FatalError& error) {
        return {1, "", err.text + error.what()};
    }
    iso_extents::OutputOptions output;
    output.header = false;
    output.max_output_bytes = options.limits.walk.max_output_bytes;
    output.image = "test.iso";
    try {
        iso_extents::write_layout(layout, output, out);
    } catch (const iso_extents::FatalError& error) {
        return {1, out.text, err.text + error.what()};
    }
    return {layout.complete ? 0 : 1, out.text, err.text};
}

LayoutRun run_layout(const Image& image, iso_extents::LayoutOptions options = {},
                     bool tree_order = true) {
    iso_extents::MemoryImage file(image.span(), "test.iso");
    return run_layout(file, options, tree_order);
}

// The rows of one kind, each as the given columns joined by spaces.
std::string columns_of(const std::string& tsv, std::string_view kind,
                       std::initializer_list<std::size_t> columns) {
    std::istringstream lines(tsv);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) {
            f.push_back(field);
        }
        f.resize(11);
        if (f[6] != kind) {
            continue;
        }
        const char* separator = "";
        for (const std::size_t column : columns) {
            out += separator + f[column];
            separator = " ";
        }
        out += "\n";
    }
    return out;
}

// The rows of one kind, each as "first blocks last bytes part path".
std::string rows_of(const std::string& tsv, std::string_view kind) {
    return columns_of(tsv, kind, {0, 1, 2, 3, 5, 9});
}

std::vector<std::uint8_t> with_system_use(std::vector<std::uint8_t> record,
                                          const std::vector<std::uint8_t>& system_use) {
    record.insert(record.end(), system_use.begin(), system_use.end());
    if (record.size() % 2 != 0) {
        record.push_back(0); // records keep to even lengths (9.1.12)
    }
    record[record_length] = static_cast<std::uint8_t>(record.size());
    return record;
}

// A CE entry naming `length` bytes at `offset` of block `block`.
std::vector<std::uint8_t> ce_entry(std::uint32_t block, std::uint32_t offset,
                                   std::uint32_t length) {
    std::vector<std::uint8_t> e = {'C', 'E', 28, 1};
    for (std::uint32_t value : {block, offset, length}) {
        for (int i = 0; i < 4; ++i) {
            e.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
        for (int i = 3; i >= 0; --i) {
            e.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    return e;
}

const std::vector<std::uint8_t> sp_entry = {'S', 'P', 7, 1, 0xBE, 0xEF, 0};

// An NM entry: its flags and this piece of the name.
std::vector<std::uint8_t> nm_entry(std::uint8_t flags, std::string_view text) {
    std::vector<std::uint8_t> e = {'N', 'M', static_cast<std::uint8_t>(5 + text.size()), 1, flags};
    for (const char c : text) {
        e.push_back(static_cast<std::uint8_t>(c));
    }
    return e;
}

// A Rock Ridge name of pieces, in the record and in continuation areas (blocks 19 and 20), as the
// pieces' flags join them: a piece is read where it lies, so one that the next area's reading
// takes the room of must have been kept by then.
TEST(Layout, RockRidgeNamesOfPiecesInEveryArea) {
    constexpr std::uint8_t continues = 0x01;
    auto join = [](std::initializer_list<std::vector<std::uint8_t>> entries) {
        std::vector<std::uint8_t> joined;
        for (const auto& e : entries) {
            joined.insert(joined.end(), e.begin(), e.end());
        }
        return joined;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> record, area19, area20;
        std::string path;
    };
    const Case cases[] = {
        {"one piece in the record", nm_entry(0, "ONE"), {}, {}, "/ONE"},
        {"pieces across three areas", join({nm_entry(continues, "AB"), ce_entry(19, 0, 64)}),
         join({nm_entry(continues, "CD"), ce_entry(20, 0, 64)}), nm_entry(0, "EF"), "/ABCDEF"},
        {"a whole name in an area, the next area without one",
         ce_entry(19, 0, 64),
         join({nm_entry(0, "KEPT"), ce_entry(20, 0, 64)}),
         // Bytes of another entry where the name's were, in the room they shared.
         {'T', 'F', 16, 1, 0, 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'},
         "/KEPT"},
        {"a piece that continues, then a name of its own",
         join({nm_entry(continues, "AB"), nm_entry(0, "CD"), nm_entry(0, "EF")}),
         {},
         {},
         "/EF"},
        {"pieces joined, the last in an area",
         join({nm_entry(continues, "AB"), nm_entry(continues, "CD"), ce_entry(19, 0, 64)}),
         nm_entry(0, "EF"),
         {},
         "/ABCDEF"},
        {"the current and parent flags",
         join({nm_entry(continues | 0x02, "X"), nm_entry(0x04, "Y")}),
         {},
         {},
         "/..."},
    };
    for (const Case& c : cases) {
        Image image = build_raw_root(
            {raw_block({{0, with_system_use(directory_record(std::string(1, '\0'), 18, 2048, 0x02),
                                            sp_entry)},
                        {42, with_system_use(directory_record("F.TXT;1", 30, 1, 0), c.record)}}),
             raw_block({{0, c.area19}}), raw_block({{0, c.area20}})});
        image.set_root_length(2048);
        const auto run = run_layout(image, {.names = iso_extents::NameChoice::rockridge});
        EXPECT_EQ(run.err, "") << c.name;
        EXPECT_EQ(columns_of(run.out, "file", {9}), c.path + "\n") << c.name;
    }
}

TEST(Layout, MultiExtentFilesGiveOneRowAPart) {
    // Three records of BIG.DAT, the first two flagged as continuing (9.1.6, bit 7), then a file
    // of one extent, then a second multi-extent file straight after the first.
    const Image image = build_raw_root({raw_block({
        {0, directory_record(std::string(1, '\0'), 18, 2048, 0x02)},
        {34, directory_record(std::string(1, '\1'), 18, 2048, 0x02)},
        {68, directory_record("BIG.DAT;1", 20, 4096, 0x80)},
        {110, directory_record("BIG.DAT;1", 22, 2048, 0x80)},
        {152, directory_record("BIG.DAT;1", 23, 100, 0)},
        {194, directory_record("SMALL.DAT;1", 24, 10, 0)},
        {238, directory_record("TWO.DAT;1", 25, 2048, 0x80)},
        {280, directory_record("TWO.DAT;1", 26, 1, 0)},
    })});
    const auto run = run_layout(image, {.names = iso_extents::NameChoice::recorded});
    EXPECT_EQ(rows_of(run.out, "file"), "20 2 21 4096 1 /BIG.DAT;1\n"
                                        "22 1 22 2048 2 /BIG.DAT;1\n"
                                        "23 1 23 100 3 /BIG.DAT;1\n"
                                        "24 1 24 10  /SMALL.DAT;1\n"
                                        "25 1 25 2048 1 /TWO.DAT;1\n"
                                        "26 1 26 1 2 /TWO.DAT;1\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST(Layout, LoopsAreWarningsAndTheRunCompletes) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> records;
        std::string warning;
    };
    const Case cases[] = {
        {"a directory that records the root",
         {{42, directory_record("LOOP", 18, 2048, 0x02)}},
         "Skipping directory loop at /LOOP/\n"},
        {"a continuation area that continues in itself",
         {{42, with_system_use(directory_record("F.TXT;1", 30, 1, 0), ce_entry(19, 0, 28))}},
         "Skipping continuation loop at /F.TXT;1\n"},
    };
    for (const Case& c : cases) {
        auto records = c.records;
        records.insert(
            records.begin(),
            {0, with_system_use(directory_record(std::string(1, '\0'), 18, 2048, 0x02), sp_entry)});
        // Block 19 holds a CE that names itself.
        Image image = build_raw_root({raw_block(records), raw_block({{0, ce_entry(19, 0, 28)}})});
        image.set_root_length(2048);
        const auto run = run_layout(image, {.names = iso_extents::NameChoice::rockridge});
        EXPECT_EQ(run.err, c.warning) << c.name;
        EXPECT_EQ(run.status, 0) << c.name;
    }
}

TEST(Layout, HostileTreesMeetTheirBounds) {
    struct Case {
        const char* name;
        Image image;
        iso_extents::LayoutLimits limits;
        std::string err_end; // how standard error ends
        int status;
    };
    iso_extents::LayoutLimits few_directories;
    few_directories.walk.max_directories = 100;
    iso_extents::LayoutLimits shallow;
    shallow.walk.max_depth = 5;
    iso_extents::LayoutLimits few_rows;
    few_rows.max_rows = 10;
    iso_extents::LayoutLimits little_output;
    little_output.walk.max_output_bytes = 100;
    iso_extents::LayoutLimits few_blocks;
    few_blocks.walk.max_directory_blocks = 10;
    iso_extents::LayoutLimits few_names;
    few_names.max_name_bytes = 20;
    const Case cases[] = {
        {"2^9 paths of shared directories", build_image(shared_levels(8, "/", "A", "B")),
         few_directories, "Too many directories in file test.iso\n", 1},
        {"a chain deeper than the bound", build_image(chain(8, "D", {file("F;1")})), shallow,
         "Skipping directory too deep at /D/D/D/D/D/D/\n", 1},
        {"more rows than the bound", build_image(shared_levels(4, "/", "A", "B")), few_rows,
         "Too many rows in file test.iso\n", 1},
        {"more names than the bound", build_image(shared_levels(4, "/", "A", "B")), few_names,
         "Too many names in file test.iso\n", 1},
        {"more directory blocks than the bound", build_image(shared_levels(4, "/", "A", "B")),
         few_blocks, "Too many directory blocks in file test.iso\n", 1},
        {"more output than the bound", build_image(shared_levels(4, "/", "A", "B")), little_output,
         "Output for file test.iso exceeds 4 GiB\n", 1},
        {"the same tree within every bound",
         build_image(shared_levels(4, "/", "A", "B")),
         {},
         "",
         0},
    };
    for (const Case& c : cases) {
        const auto run = run_layout(c.image, {.limits = c.limits});
        EXPECT_TRUE(run.err.ends_with(c.err_end)) << c.name << ": " << run.err;
        EXPECT_EQ(run.status, c.status) << c.name;
    }
}

// Directories that the tree records more than once are kept by the reader after their second
// reading: what it serves from memory must be what it read, a directory of several blocks too.
TEST(Layout, DirectoriesRecordedAgainGiveTheSameRowsWhateverIsKept) {
    std::vector<Entry> wide;
    for (int i = 0; i < 300; ++i) {
        wide.push_back(file("F" + std::to_string(i) + ".TXT;1"));
    }
    std::vector<Entry> root = shared_levels(3, "/", "A", "B");
    root.push_back(dir("WIDE", wide));
    for (const char* name : {"L1", "L2", "L3"}) {
        root.push_back(isotest::link(name, "/WIDE/"));
    }
    const Image image = build_image(root);
    iso_extents::LayoutOptions nothing_kept{.names = iso_extents::NameChoice::recorded};
    nothing_kept.limits.walk.max_kept_directory_bytes = 0;
    const auto expected = run_layout(image, nothing_kept);
    ASSERT_EQ(expected.status, 0);
    ASSERT_NE(expected.out.find("/L3/F299.TXT;1"), std::string::npos);
    for (const std::uint64_t kept : {std::uint64_t{2048 + 16}, std::uint64_t{8} << 20}) {
        iso_extents::LayoutOptions options = nothing_kept;
        options.limits.walk.max_kept_directory_bytes = kept;
        for (const bool tree_order : {true, false}) {
            const auto run = run_layout(image, options, tree_order);
            EXPECT_EQ(run.out,
                      tree_order ? expected.out : run_layout(image, nothing_kept, false).out)
                << "kept " << kept;
            EXPECT_EQ(run.err, expected.err) << "kept " << kept;
            EXPECT_EQ(run.status, 0) << "kept " << kept;
        }
    }
}

TEST(Layout, LoopsAcrossTheCheckGroupsOfSixteenLevels) {
    // Links from the bottom of a chain of 40 to an ancestor in each group of sixteen levels, to
    // the bottom itself, and to a directory beside the chain, which is no loop.
    std::string path = "/";
    std::vector<std::string> levels;
    for (int i = 0; i < 40; ++i) {
        path += "D/";
        levels.push_back(path);
    }
    std::vector<Entry> bottom = {isotest::link("A", levels[2]), isotest::link("B", levels[20]),
                                 isotest::link("C", levels[39]),
                                 isotest::link("E", std::string("/SIDE/"))};
    std::vector<Entry> root = chain(40, "D", bottom);
    root.push_back(dir("SIDE", {file("S.TXT;1")}));
    const auto run = run_layout(build_image(root), {.names = iso_extents::NameChoice::recorded});
    const std::string head = "Skipping directory loop at " + repeat("/D", 40) + "/";
    EXPECT_EQ(run.err, head + "A/\n" + head + "B/\n" + head + "C/\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(repeat("/D", 40) + "/E/S.TXT;1"), std::string::npos);
}

TEST(Layout, EveryBlockIsInOneRow) {
    const Image image = build_image(base_tree());
    const auto run = run_layout(image, {}, false);
    std::map<std::int64_t, int> held;
    std::istringstream lines(run.out);
    std::int64_t end = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::int64_t first = 0;
        std::int64_t blocks = 0;
        fields >> first >> blocks;
        for (std::int64_t b = first; b < first + blocks; ++b) {
            ++held[b];
        }
        end = std::max(end, first + blocks);
    }
    EXPECT_EQ(end * static_cast<std::int64_t>(BLOCK_SIZE),
              static_cast<std::int64_t>(image.bytes.size()));
    for (std::int64_t b = 0; b < end; ++b) {
        EXPECT_EQ(held[b], 1) << "block " << b;
    }
}

// An image whose blocks in [missing_first, missing_end) are not stored, as a disc's gap between
// sessions is not: a read stops at the first of them.
class ImageWithHole final : public iso_extents::ImageSource {
public:
    ImageWithHole(std::vector<std::uint8_t> bytes, std::int64_t missing_first,
                  std::int64_t missing_end)
        : bytes_(std::move(bytes)), missing_first_(missing_first * BLOCK_SIZE),
          missing_end_(missing_end * BLOCK_SIZE) {}
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset >= missing_first_ && offset < missing_end_) {
            return 0;
        }
        std::uint64_t end = std::min<std::uint64_t>(offset + out.size(), bytes_.size());
        if (offset < missing_first_) {
            end = std::min(end, missing_first_);
        }
        if (end <= offset) {
            return 0;
        }
        std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(end), out.begin());
        return static_cast<std::size_t>(end - offset);
    }
    const std::string& name() const override { return name_; }
    std::optional<std::uint64_t> known_size() const override { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t missing_first_;
    std::uint64_t missing_end_;
    std::string name_ = "test.iso";
};

TEST(Layout, CheckedGapsAreRunsOfOneAnswerEach) {
    // Past the volume: 10 blocks of data, 10 that are not stored, 10 zero blocks, then 1 of data.
    // Only stored and unstored blocks make runs of their own: zeros and data together are data.
    // A gap is judged only as far as max_gap_blocks_checked reads; its last run takes the rest.
    const Image image = build_image(base_tree());
    const auto end = static_cast<std::int64_t>(image.bytes.size() / BLOCK_SIZE);
    std::vector<std::uint8_t> bytes = image.bytes;
    bytes.resize(bytes.size() + 31 * BLOCK_SIZE, 0);
    std::fill_n(bytes.begin() + end * BLOCK_SIZE, 10 * BLOCK_SIZE, 0xFF);
    bytes[(end + 30) * BLOCK_SIZE + 7] = 1;
    auto at = [&](std::int64_t b, std::int64_t blocks, const char* mark) {
        return std::to_string(end + b) + " " + std::to_string(blocks) + " " + mark + "\n";
    };
    struct Case {
        std::uint64_t checked;
        std::string runs;
    };
    const Case cases[] = {
        {1 << 22, at(0, 10, "data") + at(10, 10, "unstored") + at(20, 11, "data")},
        {15, at(0, 10, "data") + at(10, 21, "unstored")},
        {25, at(0, 10, "data") + at(10, 10, "unstored") + at(20, 11, "zero")},
        {1, at(0, 31, "data")},
    };
    for (const Case& c : cases) {
        ImageWithHole file(bytes, end + 10, end + 20);
        iso_extents::LayoutOptions options{.check_gaps = true};
        options.limits.max_gap_blocks_checked = c.checked;
        const auto run = run_layout(file, options, false);
        // Each run past the volume as "first blocks state".
        const std::string runs = columns_of(run.out, "past-end", {0, 1, 8});
        EXPECT_EQ(runs, c.runs) << "checked " << c.checked;
        EXPECT_EQ(run.status, 0);
    }
}

// The form and sector bytes of each file, as "path form sector_bytes".
std::string forms_of(const std::string& tsv) {
    return columns_of(tsv, "file", {9, 7, 4});
}

TEST(Layout, FormTwoFilesOfARawImageByTheirSubheader) {
    // A.STR's first sector is made Form 2 (submode bit 5) in every Mode 2 layout; a Mode 1
    // sector has no subheader, and a 2048-byte image no sectors.
    const Image image = build_image({file("A.STR;1"), file("B.DAT;1")});
    const std::size_t record = image.record_position("/", "A.STR;1");
    const std::uint32_t a = image.bytes[record + record_extent] |
                            static_cast<std::uint32_t>(image.bytes[record + record_extent + 1])
                                << 8;
    struct Case {
        RawLayout layout;
        std::size_t submode; // its byte in the sector, from the sector's start
        std::string forms;
    };
    const Case cases[] = {
        {RawLayout::mode2_form1_2352, 16 + 2, "/A.STR;1 form2 2324\n/B.DAT;1 form1 \n"},
        {RawLayout::mode2_form1_2448, 16 + 2, "/A.STR;1 form2 2324\n/B.DAT;1 form1 \n"},
        {RawLayout::mode2_2336, 2, "/A.STR;1 form2 2324\n/B.DAT;1 form1 \n"},
        {RawLayout::mode1_2352, 0, "/A.STR;1  \n/B.DAT;1  \n"},
    };
    for (const Case& c : cases) {
        auto raw = to_raw_layout(image.span(), c.layout);
        if (c.submode != 0) {
            raw[a * sector_size(c.layout) + c.submode] = 0x20 | 0x04; // Form 2, XA audio
        }
        iso_extents::MemoryImage file(raw, "test.bin");
        const auto run = run_layout(file, {.names = iso_extents::NameChoice::recorded});
        EXPECT_EQ(forms_of(run.out), c.forms) << layout_name(c.layout);
    }
    const auto plain = run_layout(image, {.names = iso_extents::NameChoice::recorded});
    EXPECT_EQ(forms_of(plain.out), "/A.STR;1  \n/B.DAT;1  \n");
}

TEST(Layout, RandomDamageNeverCrashes) {
    // A few bytes changed at random in the descriptors and directories of an image with Rock
    // Ridge entries and a CE, for every choice of names: the sanitizer build catches what a
    // crash would hide. A fixed seed, so that a failure repeats.
    auto records = std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>{
        {0, with_system_use(directory_record(std::string(1, '\0'), 18, 2048, 0x02), sp_entry)},
        {42, with_system_use(directory_record("F.TXT;1", 30, 1, 0), ce_entry(19, 0, 28))},
        {90, directory_record("SUB", 18, 2048, 0x02)},
        {124, directory_record("BIG;1", 20, 4096, 0x80)},
        {160, directory_record("BIG;1", 22, 10, 0)}};
    const Image good = build_raw_root({raw_block(records), raw_block({{0, ce_entry(19, 0, 28)}})});
    std::mt19937 random(20261225);
    for (int round = 0; round < 400; ++round) {
        Image damaged = good;
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int c = 0; c < changes; ++c) {
            const std::size_t at =
                16 * BLOCK_SIZE + random() % (damaged.bytes.size() - 16 * BLOCK_SIZE);
            damaged.bytes[at] = static_cast<std::uint8_t>(random());
        }
        for (auto names : {iso_extents::NameChoice::automatic, iso_extents::NameChoice::iso,
                           iso_extents::NameChoice::recorded}) {
            const auto run =
                run_layout(damaged, {.names = names, .check_gaps = true}, round % 2 == 0);
            ASSERT_TRUE(run.status == 0 || run.status == 1) << "round " << round;
        }
    }
}

// A file that the primary and Joliet trees both record (its first block, bytes and part) is one
// row, from the tree the names come from; the other tree's records of it give none. Here one
// first block holds files of three sizes, met in different orders in the two trees, and one
// more that only the Joliet tree has; a first block of its own holds a file of both trees, and
// another one file of each size, which are two; and the Joliet tree has a file past every
// first block of the primary's. Each with the first blocks mapped and without.
TEST(Layout, AFileOfTwoTreesIsOneRow) {
    struct File {
        std::string identifier;
        std::int32_t extent;
        std::int32_t bytes;
    };
    auto records = [](const std::vector<File>& files) {
        std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> placed = {
            {0, directory_record(std::string(1, '\0'), 18, 2048, 0x02)},
            {34, directory_record("\1", 18, 2048, 0x02)}};
        std::size_t offset = 68;
        for (const auto& [identifier, extent, bytes] : files) {
            placed.emplace_back(offset, directory_record(identifier, extent, bytes, 0));
            offset += placed.back().second.size();
        }
        return raw_block(placed);
    };
    using namespace std::string_literals;
    Image image = build_raw_root({records({{"A;1", 30, 5000},
                                           {"B;1", 30, 100},
                                           {"C;1", 30, 2048},
                                           {"E;1", 33, 10},
                                           {"F;1", 34, 300}}),
                                  records({{"\0B"s, 30, 100},
                                           {"\0A"s, 30, 5000},
                                           {"\0D"s, 30, 7},
                                           {"\0C"s, 30, 2048},
                                           {"\0E"s, 33, 10},
                                           {"\0F"s, 34, 301},
                                           {"\0G"s, 36, 1}})},
                                 2048);
    // Block 17 becomes a Joliet descriptor (UCS-2 level 3) whose root is block 19.
    std::copy_n(image.bytes.begin() + 16 * BLOCK_SIZE, BLOCK_SIZE,
                image.bytes.begin() + 17 * BLOCK_SIZE);
    image.put_u8(17 * BLOCK_SIZE, 2); // Volume Descriptor Type: supplementary
    for (std::size_t i = 0; i < 3; ++i) {
        image.put_u8(17 * BLOCK_SIZE + 88 + i, static_cast<std::uint8_t>("%/E"[i]));
    }
    const auto root = directory_record(std::string(1, '\0'), 19, 2048, 0x02);
    for (std::size_t i = 0; i < root.size(); ++i) {
        image.put_u8(17 * BLOCK_SIZE + 156 + i, root[i]);
    }
    image.bytes.resize(40 * BLOCK_SIZE, 0);
    struct Case {
        iso_extents::NameChoice names;
        std::string tree_files; // as "bytes marks path"
        std::string disc_files;
    };
    const Case cases[] = {
        {iso_extents::NameChoice::joliet,
         "100  /B\n5000  /A\n7  /D\n2048  /C\n10  /E\n301  /F\n1  /G\n300 primary /F;1\n",
         "100  /B\n5000  /A\n7  /D\n2048  /C\n10  /E\n301  /F\n300 primary /F;1\n1  /G\n"},
        {iso_extents::NameChoice::recorded,
         "5000  /A;1\n100  /B;1\n2048  /C;1\n10  /E;1\n300  /F;1\n7 joliet /D\n301 joliet /F\n"
         "1 joliet /G\n",
         "5000  /A;1\n100  /B;1\n2048  /C;1\n7 joliet /D\n10  /E;1\n300  /F;1\n301 joliet /F\n"
         "1 joliet /G\n"},
    };
    for (const Case& c : cases) {
        for (const bool tree_order : {true, false}) {
            for (const std::int64_t mapped : {std::int64_t{1} << 25, std::int64_t{0}}) {
                iso_extents::LayoutOptions options{.names = c.names};
                options.limits.max_mapped_blocks = mapped;
                const auto run = run_layout(image, options, tree_order);
                EXPECT_EQ(run.err, "");
                // Disc order keeps the order the rows were made in among those of one first
                // block.
                EXPECT_EQ(columns_of(run.out, "file", {3, 8, 9}),
                          tree_order ? c.tree_files : c.disc_files)
                    << tree_order << " " << mapped;
            }
        }
    }
}

// The two orders' sequences of rows made by hand, against a plain stable sort: rows in walk
// order, the directories laid out before their files, one row far ahead of the rest, firsts
// shared, an extent of 2^31 and above read signed, a first past the sort key's range, and a
// shuffle.
TEST(LayoutOrder, SequencesAgainstAPlainSort) {
    using iso_extents::RowKind;
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, RowKind>> rows; // in the order they were made
    };
    const RowKind f = RowKind::file;
    const RowKind d = RowKind::directory;
    const RowKind g = RowKind::gap;
    const RowKind p = RowKind::primary_descriptor;
    std::vector<Case> cases = {
        {"in order", {{0, p}, {16, p}, {18, d}, {20, f}, {21, f}, {22, g}}},
        {"directories apart", {{16, p}, {40, d}, {18, d}, {30, d}, {19, d}, {50, f}, {51, f}}},
        {"one far ahead", {{900, f}, {1, f}, {2, f}, {3, d}, {4, f}, {0, p}}},
        {"firsts shared", {{5, f}, {5, d}, {3, f}, {5, f}, {3, g}, {5, p}, {3, f}}},
        {"read signed", {{20, f}, {-2147483647 - 1, f}, {-1, d}, {0, p}, {2147483647, f}}},
        {"past the key",
         {{20, f}, {std::int64_t{1} << 45, g}, {3, f}, {-(std::int64_t{1} << 40), f}}},
    };
    std::mt19937 random(7);
    Case shuffled{"shuffled", {}};
    for (int i = 0; i < 3000; ++i) {
        const RowKind kinds[] = {f, f, f, d, g, p};
        shuffled.rows.emplace_back(random() % 2000, kinds[random() % 6]);
    }
    cases.push_back(shuffled);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        iso_extents::Layout layout;
        for (const auto& [first, kind] : c.rows) {
            layout.rows.push_back({.first = first, .kind = kind});
        }
        std::vector<std::uint32_t> disc(layout.rows.size());
        std::iota(disc.begin(), disc.end(), std::uint32_t{0});
        std::stable_sort(disc.begin(), disc.end(), [&](std::uint32_t a, std::uint32_t b) {
            return layout.rows[a].first < layout.rows[b].first;
        });
        iso_extents::sort_by_disc(layout);
        EXPECT_EQ(layout.sequence, disc);
        // Tree order: the rows outside the trees in disc order, the trees' as made, the gaps.
        auto group = [&](std::uint32_t i) {
            const RowKind kind = layout.rows[i].kind;
            return kind == d || kind == f ? 1 : kind == g ? 2 : 0;
        };
        std::vector<std::uint32_t> tree;
        for (int wanted : {0, 1, 2}) {
            if (wanted == 1) {
                for (std::uint32_t i = 0; i < layout.rows.size(); ++i) {
                    if (group(i) == 1) {
                        tree.push_back(i);
                    }
                }
                continue;
            }
            std::copy_if(disc.begin(), disc.end(), std::back_inserter(tree),
                         [&](std::uint32_t i) { return group(i) == wanted; });
        }
        iso_extents::sort_by_tree(layout);
        EXPECT_EQ(layout.sequence, tree);
        iso_extents::sort_by_disc(layout);
        EXPECT_EQ(layout.sequence, disc);
    }
}

// Tree order finds the gaps and the shared extents in a map of the blocks, where it can, and
// in the rows sorted by first block otherwise (max_mapped_blocks of 0, or a map that a hostile
// image's vast extents would take too long to fill); disc order counts the rows of each first
// block where the image has few blocks a row and sorts them otherwise, with the gaps from the map
// or from the sorted rows. All must give the same rows, with the same marks.
TEST(LayoutOrder, TreeOrderWithAndWithoutTheBlockMap) {
    struct Case {
        const char* name;
        Image image;
        std::string gaps; // the gap and past-end rows, as "first blocks kind", or "" unchecked
        int shared;       // file rows marked shared
        // Every row in disc order and in tree order, as "first kind", or "" unchecked.
        std::string disc = "";
        std::string tree = "";
    };
    auto padded = [](Image image, std::size_t blocks) {
        image.bytes.resize(image.bytes.size() + blocks * BLOCK_SIZE, 0);
        return image;
    };
    const Image base = build_image(base_tree());
    const auto end = static_cast<std::int64_t>(base.bytes.size() / BLOCK_SIZE);
    auto at = [&](std::int64_t b, std::int64_t blocks, const char* kind) {
        return std::to_string(end + b) + " " + std::to_string(blocks) + " " + kind + "\n";
    };
    std::vector<Entry> far = base_tree();
    far.push_back(file("FAR.DAT;1", static_cast<std::int32_t>(end + 10)));
    far.push_back(file("FAR2.DAT;1", static_cast<std::int32_t>(end + 11)));
    far.push_back(file("LAST.DAT;1", static_cast<std::int32_t>(end + 30)));
    // Files of one byte: three records of one extent, one of another.
    const std::vector<Entry> links = {file("A.DAT;1", 30), file("B.DAT;1", 30),
                                      dir("D", {file("C.DAT;1", 30), file("E.DAT;1", 31)})};
    // Extents of 2^31 and above, read signed: before block 0, outside any map.
    const std::vector<Entry> below = {file("N1.DAT;1", INT32_MIN + 4),
                                      file("N2.DAT;1", INT32_MIN + 4), file("N3.DAT;1", -7)};
    // Eight records of one extent of a million blocks, in a volume that says it has 2^21: a map
    // that they would fill eight times over.
    std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> vast;
    std::size_t offset = 0;
    for (char c = 'A'; c < 'I'; ++c) {
        vast.emplace_back(offset, directory_record(std::string(1, c) + ";1", 20, 0x7FFFF800, 0));
        offset += vast.back().second.size();
    }
    Image vast_image = build_raw_root({raw_block(vast)});
    vast_image.put_both_endian_32(16 * BLOCK_SIZE + 80, 1 << 21); // Volume Space Size
    // One such extent, which the map takes, and an empty file where the gap before it starts.
    Image one_vast =
        build_raw_root({raw_block({{0, directory_record("E;1", 19, 0, 0)},
                                   {36, directory_record("V;1", 20, 0x7FFFF800, 0)}})});
    one_vast.put_both_endian_32(16 * BLOCK_SIZE + 80, 1 << 21);
    // A Rock Ridge root whose file's continuation area is in the system area: a row outside the
    // trees, made after them, that comes before the descriptors.
    Image early_area = build_raw_root({raw_block(
        {{0, with_system_use(directory_record(std::string(1, '\0'), 18, 2048, 0x02), sp_entry)},
         {42, with_system_use(directory_record("F.TXT;1", 30, 1, 0), ce_entry(3, 0, 28))}})});
    early_area.set_root_length(2048);
    const Case cases[] = {
        {"the base tree", base, "", 0},
        // The volume reaches the last file; the blocks added after it are past its end.
        {"files far ahead", padded(build_image(far), 40),
         "21 9 gap\n32 8 gap\n41 9 gap\n" + at(0, 10, "gap") + at(12, 18, "gap") +
             at(31, 40, "past-end"),
         0},
        {"three records of one extent", padded(build_image(links), 20), "", 3},
        {"extents read signed", build_image(below), "", 2},
        {"shared directories",
         build_image(shared_levels(3, "/", "A", "B",
                                   [](int level) {
                                       return std::vector<Entry>{
                                           file("F" + std::to_string(level) + ".DAT;1")};
                                   })),
         "", 14},
        {"vast extents over a vast volume", vast_image, "", 8},
        {"one vast extent and an empty file", one_vast, "19 1 gap\n1048595 1048557 gap\n", 0,
         "0 system-area\n16 primary-descriptor\n17 terminator\n18 directory\n19 file\n19 "
         "gap\n20 file\n1048595 gap\n",
         "0 system-area\n16 primary-descriptor\n17 terminator\n18 directory\n19 file\n20 "
         "file\n19 gap\n1048595 gap\n"},
        {"a continuation area before the descriptors", early_area, "", 0, "",
         "0 system-area\n3 continuation-area\n16 primary-descriptor\n17 terminator\n18 "
         "directory\n30 file\n"},
    };
    auto firsts_of = [](const std::string& out) {
        std::string firsts;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string first;
            std::string field;
            std::getline(fields, first, '\t');
            for (int column = 1; column <= 6; ++column) {
                std::getline(fields, field, '\t');
            }
            firsts += first + " " + field + "\n";
        }
        return firsts;
    };
    auto sorted_lines = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tree = run_layout(c.image, {}, true);
        iso_extents::LayoutOptions unmapped;
        unmapped.limits.max_mapped_blocks = 0;
        const auto sorted_tree = run_layout(c.image, unmapped, true);
        const auto disc = run_layout(c.image, {}, false);
        EXPECT_EQ(tree.out, sorted_tree.out);
        EXPECT_EQ(tree.err, sorted_tree.err);
        for (const std::int64_t mapped_blocks : {std::int64_t{0}, std::int64_t{1} << 25}) {
            for (const std::int64_t blocks_per_row : {std::int64_t{0}, std::int64_t{1} << 40}) {
                SCOPED_TRACE(std::to_string(mapped_blocks) + " mapped, " +
                             std::to_string(blocks_per_row) + " counted a row");
                iso_extents::LayoutOptions other;
                other.limits.max_mapped_blocks = mapped_blocks;
                other.limits.max_counted_blocks_per_row = blocks_per_row;
                const auto other_disc = run_layout(c.image, other, false);
                EXPECT_EQ(other_disc.out, disc.out);
                EXPECT_EQ(other_disc.err, disc.err);
                EXPECT_EQ(other_disc.status, disc.status);
            }
        }
        EXPECT_EQ(sorted_lines(tree.out), sorted_lines(disc.out));
        EXPECT_EQ(tree.status, disc.status);
        if (!c.gaps.empty()) {
            EXPECT_EQ(columns_of(disc.out, "gap", {0, 1, 6}) +
                          columns_of(disc.out, "past-end", {0, 1, 6}),
                      c.gaps);
        }
        if (!c.disc.empty()) {
            EXPECT_EQ(firsts_of(disc.out), c.disc);
        }
        if (!c.tree.empty()) {
            EXPECT_EQ(firsts_of(tree.out), c.tree);
        }
        const std::string marks = columns_of(tree.out, "file", {8});
        int shared = 0;
        for (std::size_t i = marks.find("shared"); i != std::string::npos;
             i = marks.find("shared", i + 1)) {
            ++shared;
        }
        EXPECT_EQ(shared, c.shared);
    }
}

// A layout made by hand: the rows of each kind of column the formats treat apart, in the order
// written.
struct HandLayout {
    iso_extents::Layout layout;

    std::uint32_t node(std::uint32_t parent, std::string_view text, bool directory,
                       bool unlisted = false) {
        layout.nodes.push_back({parent, static_cast<std::uint32_t>(layout.texts.size()),
                                static_cast<std::uint16_t>(text.size()), directory, unlisted});
        layout.texts.append(text);
        return static_cast<std::uint32_t>(layout.nodes.size() - 1);
    }
    void row(iso_extents::RowKind kind, std::int64_t first, std::uint64_t blocks,
             std::uint64_t bytes, std::uint32_t node = iso_extents::no_node,
             iso_extents::Form form = iso_extents::Form::none, std::uint16_t part = 0,
             std::uint16_t marks = 0, std::uint32_t target = iso_extents::no_node) {
        iso_extents::Row r;
        r.first = first, r.blocks = blocks, r.bytes = bytes, r.node = node, r.form = form;
        r.part = part, r.marks = marks, r.target = target, r.kind = kind;
        layout.rows.push_back(r);
    }
};

std::string write_rows(const iso_extents::Layout& layout, iso_extents::OutputFormat format,
                       bool header = false) {
    iso_extents::OutputOptions options;
    options.format = format;
    options.header = header;
    iso_extents::StringSink out;
    iso_extents::write_layout(layout, options, out);
    return out.text;
}

iso_extents::Layout odd_rows(iso_extents::NameChoice names) {
    using iso_extents::RowKind;
    using namespace iso_extents::mark;
    HandLayout hand;
    hand.layout.names = names;
    const auto root = hand.node(iso_extents::no_node, "", true);
    const auto dir = hand.node(root, "dir,\"q\"", true);
    const auto tab = hand.node(dir, "tab\there", false);
    const auto bad = hand.node(root, "bad\xC3x", false);
    const auto slash = hand.node(dir, "back\\slash", false);
    const auto link = hand.node(root, "link", false);
    const auto target = hand.node(iso_extents::no_node, "../a/b\x01", false);
    const auto dot = hand.node(root, ".hidden", false, true);
    hand.row(RowKind::system_area, 0, 16, 32768);
    hand.row(RowKind::directory, 20, 1, 2048, root);
    hand.row(RowKind::directory, 21, 1, 2048, dir);
    // Eight digits, the most one word holds, and nine.
    hand.row(RowKind::file, 12345678, 1, 5, tab);
    hand.row(RowKind::file, 100000000, 1, 3000000000, bad);
    hand.row(RowKind::file, 30, 3, 6972, slash, iso_extents::Form::form2, 2, shared | hidden);
    hand.row(RowKind::file, 33, 0, 0, slash, iso_extents::Form::none, 0, shared);
    hand.row(RowKind::symlink, 34, 0, 0, link, iso_extents::Form::none, 0, 0, target);
    hand.row(RowKind::file, 35, 1, 1, dot);
    hand.row(RowKind::gap, 99999999, 1, 2048);
    return hand.layout;
}

TEST(LayoutOutput, EachFormatShowsEveryKindOfColumn) {
    using iso_extents::OutputFormat;
    const auto layout = odd_rows(iso_extents::NameChoice::recorded);
    const std::string tsv = "0\t16\t15\t32768\t\t\tsystem-area\t\t\t\t\n"
                            "20\t1\t20\t2048\t\t\tdirectory\t\t\t/\t\n"
                            "21\t1\t21\t2048\t\t\tdirectory\t\t\t/dir,\"q\"/\t\n"
                            "12345678\t1\t12345678\t5\t\t\tfile\t\t\t/dir,\"q\"/tab\\x09here\t\n"
                            "100000000\t1\t100000000\t3000000000\t\t\tfile\t\t\t/bad\\xC3x\t\n"
                            "30\t3\t32\t6972\t6972\t2\tfile\tform2\tshared,hidden\t"
                            "/dir,\"q\"/back\\\\slash\t\n"
                            "33\t0\t\t0\t\t\tfile\t\tshared\t/dir,\"q\"/back\\\\slash\t\n"
                            "34\t0\t\t0\t\t\tsymlink\t\t\t/link\t../a/b\\x01\n"
                            "35\t1\t35\t1\t\t\tfile\t\t\t\t\n"
                            "99999999\t1\t99999999\t2048\t\t\tgap\t\t\t\t\n";
    const std::string csv = "0,16,15,32768,,,system-area,,,,\r\n"
                            "20,1,20,2048,,,directory,,,/,\r\n"
                            "21,1,21,2048,,,directory,,,\"/dir,\"\"q\"\"/\",\r\n"
                            "12345678,1,12345678,5,,,file,,,\"/dir,\"\"q\"\"/tab\\x09here\",\r\n"
                            "100000000,1,100000000,3000000000,,,file,,,/bad\\xC3x,\r\n"
                            "30,3,32,6972,6972,2,file,form2,\"shared,hidden\","
                            "\"/dir,\"\"q\"\"/back\\\\slash\",\r\n"
                            "33,0,,0,,,file,,shared,\"/dir,\"\"q\"\"/back\\\\slash\",\r\n"
                            "34,0,,0,,,symlink,,,/link,../a/b\\x01\r\n"
                            "35,1,35,1,,,file,,,,\r\n"
                            "99999999,1,99999999,2048,,,gap,,,,\r\n";
    const std::string json =
        R"({"first":0,"blocks":16,"last":15,"bytes":32768,"sector_bytes":null,"part":null,"kind":"system-area","form":null,"marks":[],"path":"","target":null})"
        "\n"
        R"({"first":20,"blocks":1,"last":20,"bytes":2048,"sector_bytes":null,"part":null,"kind":"directory","form":null,"marks":[],"path":"/","target":null})"
        "\n"
        R"({"first":21,"blocks":1,"last":21,"bytes":2048,"sector_bytes":null,"part":null,"kind":"directory","form":null,"marks":[],"path":"/dir,\"q\"/","target":null})"
        "\n"
        R"({"first":12345678,"blocks":1,"last":12345678,"bytes":5,"sector_bytes":null,"part":null,"kind":"file","form":null,"marks":[],"path":"/dir,\"q\"/tab\\x09here","target":null})"
        "\n"
        R"({"first":100000000,"blocks":1,"last":100000000,"bytes":3000000000,"sector_bytes":null,"part":null,"kind":"file","form":null,"marks":[],"path":"/bad\\xC3x","target":null})"
        "\n"
        R"({"first":30,"blocks":3,"last":32,"bytes":6972,"sector_bytes":6972,"part":2,"kind":"file","form":"form2","marks":["shared","hidden"],"path":"/dir,\"q\"/back\\\\slash","target":null})"
        "\n"
        R"({"first":33,"blocks":0,"last":null,"bytes":0,"sector_bytes":null,"part":null,"kind":"file","form":null,"marks":["shared"],"path":"/dir,\"q\"/back\\\\slash","target":null})"
        "\n"
        R"({"first":34,"blocks":0,"last":null,"bytes":0,"sector_bytes":null,"part":null,"kind":"symlink","form":null,"marks":[],"path":"/link","target":"../a/b\\x01"})"
        "\n"
        R"({"first":35,"blocks":1,"last":35,"bytes":1,"sector_bytes":null,"part":null,"kind":"file","form":null,"marks":[],"path":"","target":null})"
        "\n"
        R"({"first":99999999,"blocks":1,"last":99999999,"bytes":2048,"sector_bytes":null,"part":null,"kind":"gap","form":null,"marks":[],"path":"","target":null})"
        "\n";
    const std::string tsv_head =
        "first\tblocks\tlast\tbytes\tsector_bytes\tpart\tkind\tform\tmarks\t"
        "path\ttarget\n";
    const std::string csv_head = "first,blocks,last,bytes,sector_bytes,part,kind,form,marks,path,"
                                 "target\r\n";
    const std::tuple<OutputFormat, std::string, std::string> cases[] = {
        {OutputFormat::tsv, tsv_head, tsv},
        {OutputFormat::csv, csv_head, csv},
        {OutputFormat::json, "", json},
    };
    for (const auto& [format, head, rows] : cases) {
        EXPECT_EQ(write_rows(layout, format), rows) << static_cast<int>(format);
        EXPECT_EQ(write_rows(layout, format, true), head + rows) << static_cast<int>(format);
        // In disc order the rows come through the sequence.
        auto reversed = layout;
        reversed.sequence.resize(reversed.rows.size());
        std::iota(reversed.sequence.rbegin(), reversed.sequence.rend(), 0u);
        std::vector<std::string> lines;
        std::istringstream in(rows);
        for (std::string line; std::getline(in, line);) {
            lines.insert(lines.begin(), line + "\n");
        }
        EXPECT_EQ(write_rows(reversed, format),
                  std::accumulate(lines.begin(), lines.end(), std::string()))
            << static_cast<int>(format);
    }
}

// With --names=iso the components are the text iso-extents prints, copied as they are; JSON
// still shows a byte that is not UTF-8, and a control byte, as text.
TEST(LayoutOutput, IsoNamesAreCopiedAndJsonStaysUtf8) {
    const auto layout = odd_rows(iso_extents::NameChoice::iso);
    const std::string tsv = write_rows(layout, iso_extents::OutputFormat::tsv);
    // A tab is iso-extents' to refuse, as put_name does; here it shows that bytes are copied.
    for (const std::string_view row :
         {"12345678\t1\t12345678\t5\t\t\tfile\t\t\tdir,\"q\"/tab\there\t\n",
          "100000000\t1\t100000000\t3000000000\t\t\tfile\t\t\tbad\xC3x\t\n",
          "\tshared\tdir,\"q\"/back\\slash\t\n", "35\t1\t35\t1\t\t\tfile\t\t\t\t\n"}) {
        EXPECT_NE(tsv.find(row), std::string::npos) << row;
    }
    EXPECT_EQ(columns_of(tsv, "directory", {0, 9}), "20 /\n21 dir,\"q\"/\n");
    const std::string json = write_rows(layout, iso_extents::OutputFormat::json);
    EXPECT_NE(json.find(R"("path":"dir,\"q\"/tab\u0009here")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("path":"bad\\xC3x")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("path":"dir,\"q\"/back\\slash")"), std::string::npos) << json;
}

// Keeps the size of each write.
class PieceSink final : public iso_extents::Sink {
public:
    void write(std::string_view bytes) override {
        pieces.push_back(bytes.size());
        text.append(bytes);
    }
    std::vector<std::size_t> pieces;
    std::string text;
};

// Many rows under directories whose kept texts share a slot, in turns, and a chain deep enough
// that the kept texts of its directories are dropped and made again: each path is still its own.
TEST(LayoutOutput, PathsOfManyDirectoriesAndDeepChains) {
    using iso_extents::RowKind;
    HandLayout hand;
    hand.layout.names = iso_extents::NameChoice::recorded;
    const auto root = hand.node(iso_extents::no_node, "", true);
    std::vector<std::uint32_t> directories;
    for (int d = 0; d < 8200; ++d) {
        directories.push_back(hand.node(root, "d" + std::to_string(d), true));
    }
    std::string expected;
    for (int f = 0; f < 3000; ++f) {
        // Nodes 4096 apart, and a directory met again after many others.
        const int d = f % 3 == 0 ? 5 : f % 3 == 1 ? 5 + 4096 : f;
        const std::string name = "f" + std::to_string(f);
        hand.row(RowKind::file, f, 1, 1, hand.node(directories[d], name, false));
        expected += "/d" + std::to_string(d) + "/" + name + "\n";
    }
    // 4,000 bytes a level, 100 levels: more than every kept text together may take.
    std::uint32_t parent = root;
    std::string path = "/";
    const std::string long_name(4000, 'n');
    for (int level = 0; level < 100; ++level) {
        parent = hand.node(parent, long_name + std::to_string(level), true);
        path += long_name + std::to_string(level) + "/";
        hand.row(RowKind::file, 10000 + level, 1, 1, hand.node(parent, "f", false));
        expected += path + "f\n";
    }
    const std::string tsv = write_rows(hand.layout, iso_extents::OutputFormat::tsv);
    EXPECT_TRUE(columns_of(tsv, "file", {9}) == expected);
}

// Directories whose kept texts are about to be written over, and children of theirs whose paths
// are made from them, at every distance from the oldest kept text: each path is still its own,
// with its directory's text whole and its own component shown as the rows show it.
TEST(LayoutOutput, PathsMadeFromTheOldestKeptTexts) {
    using iso_extents::RowKind;
    HandLayout hand;
    hand.layout.names = iso_extents::NameChoice::recorded;
    const auto root = hand.node(iso_extents::no_node, "", true);
    // Twice what every kept text together may take, in directories of 4,000 bytes.
    const int count = 9000;
    std::vector<std::uint32_t> directories;
    std::vector<std::string> names;
    for (int d = 0; d < count; ++d) {
        names.push_back(std::to_string(d) + std::string(4000, static_cast<char>('a' + d % 26)));
        directories.push_back(hand.node(root, names.back(), true));
    }
    std::string expected;
    const std::string child_name = std::string(2000, 'c') + "\x01";
    for (int d = 0; d < count; ++d) {
        hand.row(RowKind::file, d, 1, 1, hand.node(directories[d], "f", false));
        expected += "/" + names[d] + "/f\n";
        // A directory met between 3,000 and 4,200 directories before, about as far back as
        // the oldest kept texts are.
        if (d >= 4200) {
            const int older = d - 3000 - d % 1200;
            if (d % 2 == 0) {
                hand.row(RowKind::file, d, 1, 1, hand.node(directories[older], "g", false));
                expected += "/" + names[older] + "/g\n";
            } else {
                const auto child = hand.node(directories[older], child_name, true);
                hand.row(RowKind::file, d, 1, 1, hand.node(child, "h", false));
                expected += "/" + names[older] + "/" + std::string(2000, 'c') + "\\x01/h\n";
            }
        }
    }
    const std::string tsv = write_rows(hand.layout, iso_extents::OutputFormat::tsv);
    EXPECT_TRUE(columns_of(tsv, "file", {9}) == expected);
}

// However many rows, the output goes out in pieces of about the flush size as it is made, never
// held whole; and a bound on the output ends the run with its message, having written no more.
TEST(LayoutOutput, RowsGoOutInPiecesWithinTheirBound) {
    using iso_extents::OutputFormat;
    HandLayout hand;
    hand.layout.names = iso_extents::NameChoice::recorded;
    const auto root = hand.node(iso_extents::no_node, "", true);
    const auto dir = hand.node(root, std::string(200, 'd'), true);
    for (int f = 0; f < 20000; ++f) {
        hand.row(iso_extents::RowKind::file, f, 1, 1,
                 hand.node(dir, std::string(100, 'f') + std::to_string(f), false));
    }
    for (const OutputFormat format : {OutputFormat::tsv, OutputFormat::csv, OutputFormat::json}) {
        iso_extents::OutputOptions options;
        options.format = format;
        PieceSink out;
        iso_extents::write_layout(hand.layout, options, out);
        ASSERT_GT(out.text.size(), 4 * iso_extents::output_flush_size);
        ASSERT_GE(out.pieces.size(), 4u);
        for (std::size_t i = 0; i + 1 < out.pieces.size(); ++i) {
            EXPECT_GE(out.pieces[i], iso_extents::output_flush_size);
            EXPECT_LT(out.pieces[i], iso_extents::output_flush_size + 4096);
        }

        options.max_output_bytes = out.text.size() / 2;
        options.image = "big.iso";
        PieceSink bounded;
        try {
            iso_extents::write_layout(hand.layout, options, bounded);
            ADD_FAILURE() << "no bound for format " << static_cast<int>(format);
        } catch (const iso_extents::FatalError& error) {
            EXPECT_STREQ(error.what(), "Output for file big.iso exceeds 4 GiB\n");
        }
        EXPECT_LE(bounded.text.size(), options.max_output_bytes);
        EXPECT_EQ(bounded.text, out.text.substr(0, bounded.text.size()));
    }
}

TEST(LayoutNames, ShownComponents) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain.txt", "plain.txt"},
        {"tab\there", "tab\\x09here"},
        {"new\nline", "new\\x0Aline"},
        {"a/b", "a\\x2Fb"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xC3", "bad\\xC3"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"}, // a surrogate is not UTF-8
        {"\xC0\xAF", "\\xC0\\xAF"},          // nor is an overlong "/"
        {"del\x7F", "del\\x7F"},
        {"", ""},
        // Past the first eight bytes, and across the second eight.
        {"longer name.txt;1", "longer name.txt;1"},
        {"eight by/tes", "eight by\\x2Ftes"},
        {"sixteen bytes \\!x", "sixteen bytes \\\\!x"},
        {"sixteen bytes o\x1F", "sixteen bytes o\\x1F"},
        {"sixteen bytes o\xC3\xA9", "sixteen bytes o\xC3\xA9"},
        // Eight bytes and a few more, whose last eight overlap the first eight.
        {"abcdefgh", "abcdefgh"},
        {"abcdefg/", "abcdefg\\x2F"},
        {"abcdefgh\x01", "abcdefgh\\x01"},
        {"abcdefghi/", "abcdefghi\\x2F"},
        {"abcdefg\xC3\xA9", "abcdefg\xC3\xA9"},
        {"abcdefghijklmn\xC3", "abcdefghijklmn\\xC3"},
    };
    for (auto [name, shown] : cases) {
        std::string out = "/";
        iso_extents::append_shown_component(out, name);
        EXPECT_EQ(out, "/" + std::string(shown)) << name;
        EXPECT_LE(shown.size(), iso_extents::longest_shown_component(name.size())) << name;
    }
}

TEST(LayoutNames, JolietText) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"\0a\0b\0;\0001"s, "ab"},
        {"\0a\0;\0002"s, "a;2"},
        {"\x00\xE9"s, "\xC3\xA9"},
        {"\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"}, // a surrogate pair
        {"\xD8\x3D\0a"s, "\xED\xA0\xBD"
                         "a"}, // a lone high surrogate stays not UTF-8
        {"\0a\0"s, "a\0"s},    // an odd byte at the end is kept
        // Names of four units and more, read four at a time while they are ASCII: a unit that is
        // not (a high byte set, a low byte of 0x80 and up) ends the run wherever it stands.
        {"\0l\0o\0n\0g\0e\0r\0n\0a\0m\0e\0;\0001"s, "longername"},
        {"\0a\0b\0c\x01\x41\0d\0e\0f\0g"s, "abc\xC5\x81"
                                           "defg"},
        {"\0a\0b\0c\0\x80\0d"s, "abc\xC2\x80"
                                "d"},
        {"\0a\0b\0c\0d\xD8\x3D\xDE\x00\0e\0f\0g\0h"s, "abcd\xF0\x9F\x98\x80"
                                                      "efgh"},
        {"\0a\0b\0c\0d\0e\0f\0g\0h\0"s, "abcdefgh\0"s},
        {"\0a\0b\0c\0d\0\x7F\0;\0001"s, "abcd\x7F"},
    };
    for (const auto& [identifier, text] : cases) {
        EXPECT_EQ(iso_extents::joliet_text(identifier), text);
        // After the path's text so far, whose own end is no version.
        std::string after = "d;1/";
        iso_extents::append_joliet_text(after, identifier);
        EXPECT_EQ(after, "d;1/" + text);
    }
}

} // namespace
