// PBP files (a PSP's "EBOOT.PBP") that hold a PlayStation disc: a header of offsets to the file's
// eight parts, the last of which, the data part, holds one disc (PSISOIMG0000) or a table of up
// to five (PSTITLEIMG000000), of which the one chosen is read. A disc keeps its raw 2352-byte
// sectors in blocks of sixteen, each raw deflate or stored as it is, found through an index in the
// disc's header; the sectors are read as a disc of one data track.
#include "containers/codecs.hpp"
#include "containers/containers.hpp"
#include "disc/disc_image.hpp"
#include "source/decode_pool.hpp"
#include "source/format.hpp"
#include "source/hunk_cache.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace iso_extents {

// Its damage is named by its row, below.
extern const Format pbp_format;

namespace {

using namespace std::string_view_literals;

// The file's header, all little-endian: the magic, a version, then the offset of each part from
// the start of the file.
namespace file_field {
constexpr std::size_t data_part = 0x24; // 4 bytes: the last part's offset
constexpr std::size_t size = 0x28;
} // namespace file_field

// The data part, from its offset: one of these first.
constexpr std::string_view one_disc = "PSISOIMG0000"sv;
constexpr std::string_view several_discs = "PSTITLEIMG000000"sv;
// A PSP game's own disc image, which is always encrypted.
constexpr std::string_view psp_game = "NPUMDIMG"sv;

std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        value = value << 8 | bytes[i];
    }
    return value;
}

bool begins_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
    return bytes.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The data part's first bytes, or fewer where the file ends.
std::span<const std::uint8_t> data_part_head(const Probe& probe) {
    const auto header = probe.head(file_field::size);
    if (header.size() != file_field::size) {
        return {};
    }
    return probe.bytes_at(little_endian(header.subspan(file_field::data_part, 4)),
                          several_discs.size());
}

bool recognise_pbp(const Probe& probe) {
    const auto magic = data_part_head(probe);
    return begins_with(magic, one_disc) || begins_with(magic, several_discs) ||
           begins_with(magic, psp_game);
}

#ifdef ISO_EXTENTS_FORMAT_PBP

// The data part of several discs, from its offset.
namespace several_field {
// Each disc's offset from the data part, 4 bytes a slot; an empty slot (0) ends them.
constexpr std::size_t disc_table = 0x200;
constexpr std::size_t disc_slots = 5;
} // namespace several_field

// A disc, from where its PSISOIMG0000 begins.
namespace disc_field {
constexpr std::size_t header = 0x400; // the disc's header: its number, its table of contents ...
constexpr std::size_t index = 0x4000; // the block index, inside the header
constexpr std::size_t entry_size = 32;
constexpr std::size_t entry_offset = 0; // 4 bytes: from the start of the blocks
constexpr std::size_t entry_stored = 4; // 2 bytes: the block's bytes in the file; 0 ends the index
// Then 2 bytes of flags, 16 of a checksum of the stored bytes and 8 of padding, not read.
constexpr std::size_t blocks = 0x100000; // the first block
} // namespace disc_field

// An encrypted part begins with this where a plain one has its own first bytes: the disc
// header of a disc sold for download, and the table of discs of a set of them.
constexpr std::string_view encrypted = "\0PGD"sv;

constexpr std::size_t sector_bytes = 2352;
constexpr std::size_t sectors_per_block = 16;
constexpr std::size_t block_bytes = sectors_per_block * sector_bytes;
// The index ends where the blocks begin: 32,256 entries, 1.2 GB of sectors, more than a CD has.
constexpr std::size_t most_entries =
    (disc_field::blocks - disc_field::index) / disc_field::entry_size;

struct Block {
    std::uint64_t position; // in the file
    std::uint32_t stored;   // bytes in the file: a whole block is stored as it is
};

class PbpImage final : public ImageSource, private PieceDecoder {
public:
    // Reads disc `number` (from 1) of a file of several.
    PbpImage(ImageSource& file, const ContainerLimits& limits, int number)
        : file_(file), cache_(block_bytes, limits.max_cache_bytes) {
        const std::uint64_t disc = find_disc(number);
        std::array<std::uint8_t, encrypted.size()> header{};
        if (file.read_at(disc + disc_field::header, header) == header.size() &&
            begins_with(header, encrypted)) {
            throw_unreadable(file, pbp_format, "its disc header is encrypted");
        }
        read_index(disc + disc_field::index, disc + disc_field::blocks, limits);
        stored_.resize(block_bytes);
        // A thread's decoders: zlib's state and window.
        const PieceShape shape{index_.size(), block_bytes, block_bytes, std::size_t{64} << 10};
        const std::size_t threads = DecodePool::threads_within(
            shape, decoding_threads(limits.max_decode_threads), limits.max_pool_bytes);
        // A stream is read in the walk's order only, whose copy would grow by what is read
        // ahead.
        if (threads > 1 && !file_.is_stream()) {
            pool_ = std::make_unique<DecodePool>(file_, static_cast<PieceDecoder&>(*this), shape,
                                                 threads, limits.max_pool_bytes);
        }
        decoders_ = std::make_unique<codecs::Decoders[]>(pool_ ? pool_->threads() : 1);
    }

    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    const std::string& name() const override { return file_.name(); }
    bool decodes_its_reads() const override { return true; }
    void will_read(std::span<const ByteRange> ranges) override {
        if (pool_) {
            pool_->will_read(ranges);
        }
    }
    std::optional<std::uint64_t> stated_size() const override {
        return std::uint64_t{index_.size()} * block_bytes;
    }
    std::size_t discs() const { return discs_; }
    std::int64_t sectors() const {
        return static_cast<std::int64_t>(index_.size() * sectors_per_block);
    }

private:
    [[noreturn]] void damaged(const std::string& why) const {
        throw_damaged(file_, pbp_format, why);
    }
    // Where disc `number`'s PSISOIMG0000 begins; counts the discs.
    std::uint64_t find_disc(int number);
    void read_index(std::uint64_t at, std::uint64_t blocks, const ContainerLimits& limits);
    // The sectors of block `n`, or nothing when it cannot be read or decoded.
    std::span<const std::uint8_t> block(std::uint64_t n);
    std::optional<Stored> stored(std::uint64_t n) const override {
        const Block& entry = index_[static_cast<std::size_t>(n)];
        return Stored{entry.position, entry.stored};
    }
    std::optional<std::size_t> decode(std::size_t thread, std::uint64_t,
                                      std::span<const std::uint8_t> stored,
                                      std::span<std::uint8_t> out) override {
        out = out.first(block_bytes);
        if (stored.size() == block_bytes) {
            std::copy(stored.begin(), stored.end(), out.begin());
        } else if (!decoders_[thread].inflate_raw(stored, out)) {
            return std::nullopt;
        }
        return block_bytes;
    }
    bool kept(std::uint64_t n) const override { return !cache_.find(n).empty(); }

    ImageSource& file_;
    std::size_t discs_ = 1;
    std::vector<Block> index_;
    HunkCache cache_;
    // One set for each decoding thread, the walk's first.
    std::unique_ptr<codecs::Decoders[]> decoders_;
    std::vector<std::uint8_t> stored_;
    // Last, so that its threads stop before anything they decode with goes.
    std::unique_ptr<DecodePool> pool_;
};

std::uint64_t PbpImage::find_disc(int number) {
    std::array<std::uint8_t, file_field::size> header{};
    if (file_.read_at(0, header) != header.size()) {
        damaged("its header is cut short");
    }
    const std::uint64_t data = little_endian(std::span(header).subspan(file_field::data_part, 4));
    std::array<std::uint8_t, several_discs.size()> magic{};
    const auto got = std::span(magic).first(file_.read_at(data, magic));
    if (begins_with(got, one_disc)) {
        if (number > 1) {
            throw FatalError("File " + file_.name() + " holds one disc; there is no disc " +
                             std::to_string(number) + "\n");
        }
        return data;
    }
    if (begins_with(got, psp_game)) {
        throw_unreadable(file_, pbp_format, "it holds an encrypted PSP game");
    }
    if (!begins_with(got, several_discs)) {
        damaged("its data part holds no disc");
    }
    std::array<std::uint8_t, several_field::disc_slots * 4> table{};
    if (file_.read_at(data + several_field::disc_table, table) != table.size()) {
        damaged("its table of discs is cut short");
    }
    if (begins_with(table, encrypted)) {
        throw_unreadable(file_, pbp_format, "its table of discs is encrypted");
    }
    discs_ = 0;
    while (discs_ < several_field::disc_slots &&
           little_endian(std::span(table).subspan(discs_ * 4, 4)) != 0) {
        ++discs_;
    }
    if (discs_ == 0) {
        damaged("its table of discs lists none");
    }
    const auto slot = static_cast<std::size_t>(number - 1);
    if (number < 1 || slot >= discs_) {
        throw FatalError("File " + file_.name() + " holds " + std::to_string(discs_) +
                         " discs; there is no disc " + std::to_string(number) + "\n");
    }
    const std::uint64_t disc = data + little_endian(std::span(table).subspan(slot * 4, 4));
    std::array<std::uint8_t, one_disc.size()> disc_magic{};
    if (file_.read_at(disc, disc_magic) != disc_magic.size() ||
        !begins_with(disc_magic, one_disc)) {
        damaged(
            (number == 1 ? std::string("its first disc") : "its disc " + std::to_string(number)) +
            " is not where its table of discs says");
    }
    return disc;
}

void PbpImage::read_index(std::uint64_t at, std::uint64_t blocks, const ContainerLimits& limits) {
    // Read in pieces up to the entry that ends it, so that an index is never taken as longer than
    // the file holds; the whole room for it is under a megabyte.
    constexpr std::size_t piece_entries = largest_read / disc_field::entry_size;
    std::vector<std::uint8_t> piece(piece_entries * disc_field::entry_size);
    std::uint64_t end_of_last = 0;
    bool ended = false;
    while (!ended && index_.size() < most_entries) {
        const std::size_t wanted = std::min(piece_entries, most_entries - index_.size());
        const std::uint64_t offset = at + index_.size() * disc_field::entry_size;
        const std::size_t got =
            file_.read_at(offset, std::span(piece).first(wanted * disc_field::entry_size));
        for (std::size_t i = 0; i < got / disc_field::entry_size && !ended; ++i) {
            const auto entry =
                std::span(piece).subspan(i * disc_field::entry_size, disc_field::entry_size);
            const auto stored = static_cast<std::uint32_t>(
                little_endian(entry.subspan(disc_field::entry_stored, 2)));
            const std::uint64_t start = little_endian(entry.subspan(disc_field::entry_offset, 4));
            ended = stored == 0;
            if (ended) {
                break;
            }
            const std::string n = std::to_string(index_.size());
            if (stored > block_bytes) {
                damaged("its block " + n + " is stored in " + std::to_string(stored) +
                        " bytes, more than it holds");
            }
            // Blocks lie in the order of their sectors, each after the one before: one that
            // overlaps another would decode bytes of both.
            if (start < end_of_last) {
                damaged("its block " + n + " begins before the block ahead of it ends");
            }
            if (index_.size() >= limits.max_map_entries) {
                damaged("its index has more entries than any disc needs");
            }
            index_.push_back({blocks + start, stored});
            end_of_last = start + stored;
        }
        if (!ended && got < wanted * disc_field::entry_size) {
            damaged("its index reaches past the end of the file");
        }
    }
    if (index_.empty()) {
        damaged("its index lists no block");
    }
}

std::span<const std::uint8_t> PbpImage::block(std::uint64_t n) {
    if (auto kept = cache_.find(n); !kept.empty()) {
        return kept;
    }
    if (pool_) {
        const auto decoded = pool_->piece(n);
        return decoded.empty() ? decoded : cache_.keep_copy(n, decoded);
    }
    const Block& entry = index_[static_cast<std::size_t>(n)];
    const auto in = std::span(stored_).first(entry.stored);
    if (file_.read_at(entry.position, in) != in.size()) {
        return {};
    }
    auto room = cache_.room_for(n);
    if (!decode(0, n, in, room)) {
        return {};
    }
    cache_.keep(room.size());
    return room;
}

std::size_t PbpImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    const std::uint64_t size = std::uint64_t{index_.size()} * block_bytes;
    std::size_t done = 0;
    while (done < out.size() && offset < size && done < size - offset) {
        const std::uint64_t position = offset + done;
        const auto bytes = block(position / block_bytes);
        const auto within = static_cast<std::size_t>(position % block_bytes);
        if (bytes.size() <= within) {
            break;
        }
        const std::size_t count = std::min(bytes.size() - within, out.size() - done);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(within), count,
                    out.begin() + static_cast<std::ptrdiff_t>(done));
        done += count;
    }
    return done;
}

// The disc's sectors are one data track from disc block 0, Mode 1 or, as PlayStation discs are,
// Mode 2 Form 1: the mode byte of the sector of the volume descriptors says which.
std::unique_ptr<ImageSource> open_pbp(ImageSource& file, const Probe& probe) {
    const int number = probe.disc().value_or(1);
    auto sectors = std::make_unique<PbpImage>(file, probe.limits().containers, number);
    constexpr std::uint64_t descriptor_sector = 16;
    constexpr std::size_t mode_byte = 15; // after the 12 bytes of sync and a 3-byte address
    std::array<std::uint8_t, 1> mode{};
    sectors->read_at(descriptor_sector * sector_bytes + mode_byte, mode);
    DiscMap map;
    map.files.push_back(file.name());
    map.tracks.push_back({.number = 1, .session = 1, .data = true, .start = 0});
    map.runs.push_back({.first_block = 0,
                        .blocks = sectors->sectors(),
                        .file = 0,
                        .offset = 0,
                        .layout = {sector_bytes, mode[0] == 1 ? 16u : 24u}});
    map.end = sectors->sectors();
    const std::size_t discs = sectors->discs();
    // The disc opens its one file once, when its first block is read.
    auto held = std::make_shared<std::unique_ptr<ImageSource>>(std::move(sectors));
    auto disc = std::make_unique<DiscImage>(std::move(map), file.name(),
                                            [held](std::size_t) { return std::move(*held); });
    if (discs > 1) {
        disc->set_note("File " + file.name() + " holds " + std::to_string(discs) + " discs; " +
                       (probe.disc() ? "disc " + std::to_string(number) + " is read"
                                     : std::string("only the first is listed")) +
                       "\n");
    }
    return disc;
}

#endif

} // namespace

extern const Format pbp_format("pbp", "PBP", FormatKind::container, "\0PBP"sv, recognise_pbp,
                               ISO_EXTENTS_BUILT_PBP(open_pbp));

} // namespace iso_extents
