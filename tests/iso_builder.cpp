/*
 * Builds small ISO 9660 images in memory, lets tests alter chosen fields, and runs the extent
 * listing on the result. Trees made with file, dir and link go to build_image_at, which first
 * assigns blocks to the directories and then writes their records, because a record needs the
 * extents of its target and its parent. Image carries the bytes and a map from directory path to
 * extent and length; links and record_position both look directories up there. Finished bytes can
 * be written to disk, wrapped in raw CD sectors or given to run_walk.
 */
#include "iso_builder.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace isotest {

namespace {

// Primary volume descriptor (8.4) fields the builder fills in.
constexpr std::size_t volume_descriptor_type = 0;    // BP 1
constexpr std::size_t standard_identifier = 1;       // BP 2 to 6, "CD001"
constexpr std::size_t volume_descriptor_version = 6; // BP 7
constexpr std::size_t volume_space_size = 80;        // BP 81 to 88, both-byte order
constexpr std::size_t volume_set_size = 120;         // BP 121 to 124, both-byte order 16
constexpr std::size_t volume_sequence_number = 124;  // BP 125 to 128, both-byte order 16
constexpr std::size_t logical_block_size = 128;      // BP 129 to 132, both-byte order 16
constexpr std::size_t root_directory_record = 156;   // BP 157 to 190
constexpr std::size_t file_structure_version = 881;  // BP 882

// Directory record fields (9.1).

constexpr std::uint8_t directory_flag = 0x02;
// Blocks 16 and 17 hold the primary descriptor and the terminator written by blank_image, so 18 is
// the first block free for directories.
constexpr std::int32_t first_directory_block = 18;

void put_le32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
void put_be32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
    }
}
// Little-endian half first, then big-endian, eight bytes in all: 0x01020304 is stored as 04 03 02
// 01 01 02 03 04.
void put_both32(std::uint8_t* at, std::uint32_t v) {
    put_le32(at, v);
    put_be32(at + 4, v);
}
// The 16-bit form takes four bytes: 0x0102 is stored as 02 01 01 02.
void put_both16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}

// Rounds the record up to an even length. With the identifier at offset 33, "README.TXT;1" gives
// 33 + 12 = 45, padded to 46, while a one-byte identifier gives 34 and needs no padding.
std::size_t record_size(std::size_t identifier_length) {
    std::size_t size = record_identifier + identifier_length;
    return size + (size % 2); // padding field (9.1.12)
}

// One directory that gets blocks of its own; links have no Layout. The first three fields are
// filled by position in push_back, so their order matters, and the rest are set when the loop in
// build_image_at reaches the directory.
struct Layout {
    std::string path;
    std::size_t parent; // index of the parent's layout; the root is its own parent
    // Points into the caller's tree, which must stay unchanged until the image is built.
    const std::vector<Entry>* entries;
    std::int32_t extent = 0;
    std::int32_t blocks = 0;
    std::size_t first_child = 0; // index of the layout of its first subdirectory
    // Covers whole blocks, including the unused tail of the last one.
    std::int32_t length() const { return blocks * static_cast<std::int32_t>(BLOCK_SIZE); }
};

// Walks the records of one directory as they will be placed, calling `place(block, offset,
// index)` for each, with index -2 for "." and -1 for "..".
template <typename Place>
std::int32_t place_records(const std::vector<Entry>& entries, Place place) {
    std::int32_t block = 0;
    std::size_t offset = 0;
    auto next = [&](std::size_t size, long index) {
        // A directory record may not straddle two blocks, so one that does not fit moves to the
        // next block and the remainder of the old block stays zero. A record that ends exactly at
        // the block end still fits.
        if (offset + size > BLOCK_SIZE) {
            ++block;
            offset = 0;
        }
        place(block, offset, index);
        offset += size;
    };
    // The records for the directory itself and its parent come first, ahead of the entries; both
    // have one-byte identifiers.
    next(record_size(1), -2);
    next(record_size(1), -1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        next(record_size(entries[i].identifier.size()), static_cast<long>(i));
    }
    // The last block index plus one is the block count, at least 1 even for a directory without
    // entries.
    return block + 1;
}

} // namespace

// Without an extent, build_image_at assigns a data block. The extra flags become the whole flags
// byte of a file's record.
Entry file(std::string identifier, std::optional<std::int32_t> extent, std::uint8_t extra_flags) {
    Entry e;
    e.identifier = std::move(identifier);
    e.extent = extent;
    e.extra_flags = extra_flags;
    return e;
}

Entry dir(std::string identifier, std::vector<Entry> children) {
    Entry e;
    e.identifier = std::move(identifier);
    e.directory = true;
    e.children = std::move(children);
    return e;
}

// A directory entry without children whose record reuses the extent of another directory. The
// target must be written as the path keys are, with a slash at both ends, such as "/DOCS/OLD/".
Entry link(std::string identifier, std::string target_path) {
    Entry e = dir(std::move(identifier));
    e.link = std::move(target_path);
    return e;
}

// Wraps from the inside out: each pass makes the current level the only child of a new directory.
// Depth 2 with name "D" puts bottom in D/D, and depth 0 returns bottom unchanged.
std::vector<Entry> chain(int depth, const std::string& name, std::vector<Entry> bottom) {
    std::vector<Entry> level = std::move(bottom);
    for (int i = 0; i < depth; ++i) {
        std::vector<Entry> parent;
        parent.push_back(dir(name, std::move(level)));
        level = std::move(parent);
    }
    return level;
}

// Builds a tree whose number of paths doubles with each level while the directories grow by only
// one. At every level, a is a real directory and b a link to that same directory, so 3 levels give
// 8 paths to the bottom from 3 directories. The top argument must be the path, with its closing
// slash, of the directory that will hold the result, or the links name the wrong place.
std::vector<Entry> shared_levels(int levels, const std::string& top, const std::string& a,
                                 const std::string& b,
                                 const std::function<std::vector<Entry>(int)>& files) {
    // The bottom level is built first and passed upward; files may be an empty function, which
    // leaves only the a and b entries.
    std::vector<Entry> level = files ? files(levels) : std::vector<Entry>{};
    for (int i = levels - 1; i >= 0; --i) {
        std::vector<Entry> parent = files ? files(i) : std::vector<Entry>{};
        parent.push_back(dir(a, std::move(level)));
        // Level i lies i directories below top, so its a child is i + 1 down: with top "/" and a
        // "A", level 1 links to "/A/A/".
        parent.push_back(link(b, top + repeat(a + "/", i + 1)));
        level = std::move(parent);
    }
    return level;
}

// With one block per directory, build_image places the root at 18, DOCS at 19 and OLD at 20. The
// file at 50 then stretches the image to 51 blocks.
std::vector<Entry> base_tree() {
    return {
        file("README.TXT;1", 30),
        dir("DOCS", {file("A.TXT;1", 40), dir("OLD", {file("B.TXT;1", 50)})}),
        file("ZETA.;1", 31),
    };
}

std::string with_name(std::string text, const std::string& name) {
    for (auto at = text.find("{image}"); at != std::string::npos; at = text.find("{image}")) {
        // 7 is the length of "{image}".
        text.replace(at, 7, name);
    }
    return text;
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// Builds one complete record with its length byte set. Bytes not assigned below stay zero,
// including any padding. Extent and length are stored by bit pattern, so a negative value can be
// recorded: -1 becomes FFFFFFFF in both halves.
std::vector<std::uint8_t> directory_record(std::string_view identifier, std::int32_t extent,
                                           std::int32_t data_length, std::uint8_t flags) {
    // 33 + 221 bytes is the longest record whose length still fits in its one byte; 222 would
    // need a padding byte and make 256.
    if (identifier.size() > 221) {
        throw std::invalid_argument("identifier too long for one record");
    }
    std::vector<std::uint8_t> r(record_size(identifier.size()), 0);
    r[0] = static_cast<std::uint8_t>(r.size());
    put_both32(&r[record_extent], static_cast<std::uint32_t>(extent));
    put_both32(&r[record_data_length], static_cast<std::uint32_t>(data_length));
    const std::uint8_t date[7] = {126, 12, 22, 12, 0, 0, 0}; // 2026-12-22 12:00:00 GMT
    std::memcpy(&r[record_date], date, sizeof date);
    r[record_flags] = flags;
    put_both16(&r[record_sequence], 1);
    r[record_identifier_length] = static_cast<std::uint8_t>(identifier.size());
    std::memcpy(&r[record_identifier], identifier.data(), identifier.size());
    return r;
}

namespace {

// Files recorded at or past this block are past the end of the image that the builder writes.
constexpr std::int32_t last_padded_extent = 4096;

// Needs at least 18 blocks, because it writes into blocks 16 and 17. The root directory record is
// left zero until put_root_record fills it.
Image blank_image(std::size_t blocks) {
    Image image;
    image.bytes.assign(blocks * BLOCK_SIZE, 0);
    std::uint8_t* pvd = &image.bytes[16 * BLOCK_SIZE];
    pvd[volume_descriptor_type] = 1;
    std::memcpy(pvd + standard_identifier, "CD001", 5);
    pvd[volume_descriptor_version] = 1;
    put_both32(pvd + volume_space_size, static_cast<std::uint32_t>(blocks));
    put_both16(pvd + volume_set_size, 1);
    put_both16(pvd + volume_sequence_number, 1);
    put_both16(pvd + logical_block_size, BLOCK_SIZE);
    pvd[file_structure_version] = 1;
    std::uint8_t* terminator = &image.bytes[17 * BLOCK_SIZE];
    terminator[volume_descriptor_type] = 255;
    std::memcpy(terminator + standard_identifier, "CD001", 5);
    terminator[volume_descriptor_version] = 1;
    return image;
}

void put_root_record(Image& image, std::int32_t extent, std::int32_t length) {
    // The explicit length 1 matters: built from the literal alone, the view would stop at the zero
    // byte and be empty.
    auto root = directory_record(std::string_view("\0", 1), extent, length, directory_flag);
    std::copy(root.begin(), root.end(),
              image.bytes.begin() + 16 * BLOCK_SIZE + root_directory_record);
}

} // namespace

Image build_image(const std::vector<Entry>& root) {
    return build_image_at(root, first_directory_block);
}

// Works in passes: place the directories, count the file blocks, size the image, fill the path
// map, then write the records. The first directory block must be 18 or higher to keep directories
// clear of the descriptors.
Image build_image_at(const std::vector<Entry>& root, std::int32_t first_directory) {
    // Lay the directories out breadth-first, as authoring tools do.
    std::deque<Layout> layouts;
    // The root has index 0 and names itself as parent, so its ".." record points back to the root.
    layouts.push_back({"/", 0, &root});
    std::int32_t next_block = first_directory;
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        // This reference survives the push_back calls below because a deque does not move its
        // elements when it grows at the end; a vector could.
        Layout& d = layouts[i];
        d.extent = next_block;
        // Only the block count is wanted here. The writing pass calls place_records again with the
        // same entries, so both passes agree on every position.
        d.blocks = place_records(*d.entries, [](std::int32_t, std::size_t, long) {});
        next_block += d.blocks;
        // Taken before the children are appended, so the subdirectories of this directory sit in
        // one unbroken run from here, in entry order. Without subdirectories the index is never
        // used to read a layout.
        d.first_child = layouts.size();
        for (const Entry& e : *d.entries) {
            if (e.directory && !e.link) {
                layouts.push_back({d.path + e.identifier + "/", i, &e.children});
            }
        }
    }
    // Files without a given extent get one data block each, holding their identifier.
    std::int32_t data_block = next_block;
    std::size_t data_blocks = 0;
    for (const Layout& d : layouts) {
        for (const Entry& e : *d.entries) {
            data_blocks += !e.directory && !e.extent;
        }
    }

    // The image reaches past the last block a file is recorded at, as an authoring tool's does,
    // unless that block is so far out that the test means an image that ends before it.
    std::size_t blocks = static_cast<std::size_t>(next_block) + data_blocks;
    for (const Layout& d : layouts) {
        for (const Entry& e : *d.entries) {
            // The check for a negative extent must come before the cast, which would turn it into
            // an enormous block count.
            if (!e.directory && e.extent && *e.extent >= 0 && *e.extent < last_padded_extent) {
                blocks = std::max(blocks, static_cast<std::size_t>(*e.extent) + 1);
            }
        }
    }
    Image image = blank_image(blocks);
    for (const Layout& d : layouts) {
        // Every directory has to be in the map before any record is written, since a link may
        // point to a directory later in the order.
        image.directories[d.path] = {d.extent, d.length()};
    }
    put_root_record(image, layouts.front().extent, layouts.front().length());

    for (const Layout& d : layouts) {
        const Image::Directory self = {d.extent, d.length()};
        const Image::Directory parent = {layouts[d.parent].extent, layouts[d.parent].length()};
        std::size_t next_child = d.first_child;
        place_records(*d.entries, [&](std::int32_t block, std::size_t offset, long index) {
            std::vector<std::uint8_t> r;
            if (index == -2) {
                r = directory_record(std::string_view("\0", 1), self.extent, self.length,
                                     directory_flag);
            } else if (index == -1) {
                r = directory_record("\1", parent.extent, parent.length, directory_flag);
            } else {
                const Entry& e = (*d.entries)[static_cast<std::size_t>(index)];
                if (e.directory) {
                    const Image::Directory target =
                        e.link ? image.directories.at(*e.link)
                               : Image::Directory{layouts[next_child].extent,
                                                  layouts[next_child].length()};
                    // Advances only past real subdirectories, matching the order in which their
                    // layouts were appended. Counting a link would shift every later sibling to
                    // the wrong extent.
                    next_child += !e.link;
                    r = directory_record(e.identifier, target.extent, target.length,
                                         static_cast<std::uint8_t>(directory_flag | e.extra_flags));
                } else if (e.extent) {
                    // A file with a given extent is recorded as 1 byte long, and nothing is
                    // written at that block.
                    r = directory_record(e.identifier, *e.extent, 1, e.extra_flags);
                } else {
                    // Takes blocks in the same order and number as the counting loop above, so the
                    // image has room for each.
                    std::int32_t extent = data_block++;
                    std::copy(e.identifier.begin(), e.identifier.end(),
                              image.bytes.begin() + image.block_position(extent));
                    r = directory_record(e.identifier, extent,
                                         static_cast<std::int32_t>(e.identifier.size()),
                                         e.extra_flags);
                }
            }
            std::copy(r.begin(), r.end(),
                      image.bytes.begin() + image.block_position(self.extent + block, offset));
        });
    }
    return image;
}

// Places caller-made blocks as the root directory, adding no records, not even "." or "..". Short
// blocks are zero-filled and long ones cut at the block size. A given length replaces the real
// size both in the descriptor and in the map that record_position uses.
Image build_raw_root(const std::vector<std::vector<std::uint8_t>>& blocks,
                     std::optional<std::int32_t> length) {
    Image image = blank_image(first_directory_block + blocks.size());
    auto size = static_cast<std::int32_t>(blocks.size() * BLOCK_SIZE);
    image.directories["/"] = {first_directory_block, length.value_or(size)};
    put_root_record(image, first_directory_block, length.value_or(size));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::copy_n(blocks[i].begin(), std::min(blocks[i].size(), BLOCK_SIZE),
                    image.bytes.begin() + image.block_position(first_directory_block + i));
    }
    return image;
}

std::vector<std::uint8_t>
raw_block(const std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>& placed) {
    std::vector<std::uint8_t> block(BLOCK_SIZE, 0);
    for (const auto& [offset, bytes] : placed) {
        // The offset must not exceed the block size, since the subtraction is unsigned. Bytes past
        // the block end are dropped, and where pieces overlap the later one wins.
        std::size_t n = std::min(bytes.size(), BLOCK_SIZE - offset);
        std::copy_n(bytes.begin(), n, block.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    return block;
}

// Returns the byte position in the image of the first matching record, ready for adding a field
// offset and patching. It steps by each record's length byte, and a zero there ends the block, so
// changing a length byte can hide the records after it from later searches.
std::size_t Image::record_position(const std::string& path, std::string_view identifier) const {
    const Directory d = directories.at(path);
    for (std::int32_t b = 0; b * static_cast<std::int32_t>(BLOCK_SIZE) < d.length; ++b) {
        std::size_t start = block_position(d.extent + b);
        for (std::size_t offset = 0; offset < BLOCK_SIZE && bytes[start + offset] != 0;
             offset += bytes[start + offset]) {
            std::size_t at = start + offset;
            std::string_view name(reinterpret_cast<const char*>(&bytes[at + record_identifier]),
                                  bytes[at + record_identifier_length]);
            if (name == identifier) {
                return at;
            }
        }
    }
    throw std::out_of_range("no record " + std::string(identifier) + " in " + path);
}

void Image::put_u8(std::size_t position, std::uint8_t value) {
    bytes.at(position) = value;
}

// A separate big-endian value makes the two halves disagree on purpose; otherwise both hold the
// same value. The whole eight-byte field is checked before anything is written.
void Image::put_both_endian_32(std::size_t position, std::uint32_t value,
                               std::optional<std::uint32_t> big_endian) {
    if (position + 8 > bytes.size()) {
        throw std::out_of_range("field beyond the image");
    }
    put_le32(&bytes[position], value);
    put_be32(&bytes[position + 4], big_endian.value_or(value));
}

// Changes only the descriptor's copy of the root record. The "." record and the path map keep the
// old length, so record_position still works with the directory as built.
void Image::set_root_length(std::int32_t length) {
    put_both_endian_32(16 * BLOCK_SIZE + root_directory_record + record_data_length,
                       static_cast<std::uint32_t>(length));
}

void Image::set_root_extent(std::int32_t extent) {
    put_both_endian_32(16 * BLOCK_SIZE + root_directory_record + record_extent,
                       static_cast<std::uint32_t>(extent));
}

void Image::write_file(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // One check after the write also catches a failed open, because the stream stays in its failed
    // state.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

const char* layout_name(RawLayout layout) {
    switch (layout) {
    case RawLayout::mode1_2352:
        return "raw Mode 1, 2352-byte sectors";
    case RawLayout::mode2_form1_2352:
        return "raw Mode 2 Form 1, 2352-byte sectors";
    case RawLayout::mode2_2336:
        return "Mode 2, 2336-byte sectors";
    case RawLayout::mode1_2448:
        return "raw Mode 1 with subchannel, 2448-byte sectors";
    case RawLayout::mode2_form1_2448:
        return "raw Mode 2 Form 1 with subchannel, 2448-byte sectors";
    }
    return "?";
}

// The default covers both 2352-byte layouts.
std::size_t sector_size(RawLayout layout) {
    switch (layout) {
    case RawLayout::mode2_2336:
        return 2336;
    case RawLayout::mode1_2448:
    case RawLayout::mode2_form1_2448:
        return 2448;
    default:
        return 2352;
    }
}

// Appends one sector, with user data starting at byte 16 for Mode 1, 24 for Mode 2 Form 1 and 8
// for the 2336-byte layout, which has no sync or header.
void append_raw_sector(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> user_data,
                       std::uint32_t number, RawLayout layout) {
    const bool mode1 = layout == RawLayout::mode1_2352 || layout == RawLayout::mode1_2448;
    const std::size_t start = out.size();
    if (layout != RawLayout::mode2_2336) {
        // Sync pattern, then the header: the address in minutes, seconds and frames, in BCD,
        // counted from the 2-second pregap (150 frames), and the mode byte.
        const std::uint8_t sync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
        out.insert(out.end(), std::begin(sync), std::end(sync));
        const std::uint32_t address = number + 150;
        // Each decimal digit takes four bits. Sector 16 has address 166, which is 0 minutes, 2
        // seconds and 16 frames, written as bytes 00 02 16 in hex.
        auto bcd = [](std::uint32_t v) {
            return static_cast<std::uint8_t>((v / 10) << 4 | v % 10);
        };
        out.push_back(bcd(address / (60 * 75)));
        out.push_back(bcd(address / 75 % 60));
        out.push_back(bcd(address % 75));
        out.push_back(mode1 ? 1 : 2);
    }
    if (!mode1) {
        // Subheader, written twice: file 0, channel 0, submode "data" (Form 1), coding 0.
        const std::uint8_t subheader[8] = {0, 0, 0x08, 0, 0, 0, 0x08, 0};
        out.insert(out.end(), std::begin(subheader), std::end(subheader));
    }
    out.insert(out.end(), user_data.begin(), user_data.end());
    // Only a full block is filled out to the sector size, with zeros in place of error correction
    // and subchannel data. Shorter user data leaves the sector cut off right after it.
    if (user_data.size() == BLOCK_SIZE) {
        out.resize(start + sector_size(layout), 0);
    }
}

std::vector<std::uint8_t> to_raw_layout(std::span<const std::uint8_t> image, RawLayout layout) {
    std::vector<std::uint8_t> out;
    // The extra sector leaves room for a partial last block.
    out.reserve((image.size() / BLOCK_SIZE + 1) * sector_size(layout));
    for (std::size_t at = 0, n = 0; at < image.size(); at += BLOCK_SIZE, ++n) {
        append_raw_sector(out, image.subspan(at, std::min(BLOCK_SIZE, image.size() - at)),
                          static_cast<std::uint32_t>(n), layout);
    }
    return out;
}

// Separate sinks keep the listing and the messages apart, so a test can check each on its own
// beside the returned status.
Run run_walk(const Image& image, std::optional<std::string_view> prefix,
             iso_extents::WalkLimits limits, std::string name) {
    iso_extents::MemoryImage memory(image.span(), std::move(name));
    iso_extents::StringSink out;
    iso_extents::StringSink err;
    int status = iso_extents::list_image(memory, prefix, out, err, limits);
    return {status, std::move(out.text), std::move(err.text)};
}

} // namespace isotest
