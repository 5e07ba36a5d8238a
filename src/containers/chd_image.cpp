// CHD images, version 5: the bytes of the image inside (a hard disk's or a DVD's, read as any
// image; a CD's frames of 2,448 bytes, which disc_of_tracks() says how to read as a disc). A hunk
// is decompressed when a block in it is read, and the last few are kept.
#include "containers/chd_format.hpp"
#include "containers/chd_huffman.hpp"
#include "containers/codecs.hpp"
#include "containers/containers.hpp"
#include "containers/crc16.hpp"
#include "disc/cd_sector.hpp"
#include "disc/disc_image.hpp"
#include "source/decode_pool.hpp"
#include "source/hunk_cache.hpp"
#include "source/image_source.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace iso_extents {

// Its damage is named by its row, below.
extern const Format chd_format;

#ifdef ISO_EXTENTS_FORMAT_CHD

namespace {

class ChdImage final : public ImageSource, private PieceDecoder {
public:
    // Reads the header, the map and the track metadata of `file`, which it does not own. Throws
    // "File %s needs its parent CHD", "File %s uses the unknown codec %s", or the damaged-image
    // error.
    ChdImage(ImageSource& file, const ContainerLimits& limits);

    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    std::optional<std::size_t> read_strided(std::uint64_t offset, std::size_t stride,
                                            std::size_t piece,
                                            std::span<std::uint8_t> out) override;
    const std::string& name() const override { return file_.name(); }
    bool decodes_its_reads() const override { return true; }
    void will_read(std::span<const ByteRange> ranges) override {
        if (pool_) {
            pool_->will_read(ranges);
        }
    }
    std::optional<std::uint64_t> stated_size() const override { return logical_bytes_; }
    // For a CD, its tracks from their metadata as a disc kept in one file, this image's frames:
    // every track in one session, but for a GD-ROM, whose high-density area from its third
    // track on is a session of its own. Nothing for another image.
    std::optional<DiscMap> disc_of_tracks() const;

    // A CD track as the file keeps it: where its frames lie on the disc and in the file, and
    // where the 2048 bytes of user data sit in each frame (none for audio and Form 2).
    struct Track {
        std::int64_t first_block;  // the disc block of its first frame in the file
        std::int64_t index_1;      // the disc block of its INDEX 01, after any pregap
        std::uint32_t frames;      // frames in the file, without a GD-ROM's padding
        std::uint64_t first_frame; // its first frame's number among the file's frames
        std::uint32_t data_offset;
        bool has_user_data;
        bool audio;
        int session;
    };
    const std::vector<Track>& tracks() const { return tracks_; }

private:
    void read_header(const ContainerLimits& limits);
    void read_map(const ContainerLimits& limits);
    void read_compressed_map(const ContainerLimits& limits);
    void read_tracks(const ContainerLimits& limits);
    // The decompressed bytes of hunk `n`, or an empty span when it cannot be read.
    std::span<const std::uint8_t> hunk(std::uint64_t n);
    bool decode_hunk(std::uint64_t n, std::span<std::uint8_t> out);
    std::optional<Stored> stored(std::uint64_t n) const override;
    std::optional<std::size_t> decode(std::size_t thread, std::uint64_t n,
                                      std::span<const std::uint8_t> stored,
                                      std::span<std::uint8_t> out) override;
    bool kept(std::uint64_t n) const override { return !cache_.find(n).empty(); }
    // What one decoding thread decodes with, its own.
    struct Workspace {
        codecs::Decoders decoders;
        std::vector<std::uint8_t> stored;
        std::vector<std::uint8_t> scratch;
    };
    bool decode_with(Workspace& ws, std::uint32_t codec, std::span<const std::uint8_t> in,
                     std::span<std::uint8_t> out);
    bool decode_cd(Workspace& ws, std::uint32_t codec, std::span<const std::uint8_t> in,
                   std::span<std::uint8_t> out);
    [[noreturn]] void damaged(std::string_view why) const;

    ImageSource& file_;
    std::uint32_t compressors_[4] = {};
    std::uint64_t logical_bytes_ = 0;
    std::uint64_t map_offset_ = 0;
    std::uint64_t meta_offset_ = 0;
    std::uint32_t hunk_bytes_ = 0;
    std::uint32_t unit_bytes_ = 0;
    std::uint64_t hunk_count_ = 0;
    // 12 bytes a hunk as chd_format.hpp lays them out, copies already resolved; or, in a file
    // without compression, the 4-byte hunk numbers the file holds.
    std::vector<std::uint8_t> map_;
    bool compressed_ = false;
    std::vector<Track> tracks_;
    HunkCache cache_;
    std::unique_ptr<Workspace[]> workspaces_;
    // Last, so that its threads stop before anything they decode with goes.
    std::unique_ptr<DecodePool> pool_;
};

std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes) {
        value = value << 8 | byte;
    }
    return value;
}

void put_big_endian(std::span<std::uint8_t> bytes, std::uint64_t value) {
    for (std::size_t i = bytes.size(); i-- > 0; value >>= 8) {
        bytes[i] = static_cast<std::uint8_t>(value);
    }
}

// Where a GD-ROM's high-density area begins.
constexpr std::int64_t gd_high_density_start = 45000;

// An entry whose hunk cannot be read: a copy of itself or of a later hunk, or of a parent.
constexpr std::uint8_t unreadable_entry = 0xFF;

bool is_known_codec(std::uint32_t codec) {
    using namespace chd;
    for (std::uint32_t known : {codec_zlib, codec_lzma, codec_zstd, codec_huff, codec_flac,
                                codec_cd_zlib, codec_cd_lzma, codec_cd_zstd, codec_cd_flac}) {
        if (codec == known) {
            return true;
        }
    }
    return false;
}

// A codec tag as a message shows it: its four letters, or its number where they are not
// printable.
std::string codec_text(std::uint32_t codec) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<char>(codec >> shift);
        if (c < 0x21 || c > 0x7E) {
            char hex[11];
            auto end = std::to_chars(hex, hex + sizeof hex, codec, 16).ptr;
            return "0x" + std::string(hex, end);
        }
        text += c;
    }
    return text;
}

// The FLAC block size that the CHD writers use for `bytes` of samples: a quarter of them,
// halved until it is no more than `largest`.
std::uint32_t flac_block_size(std::size_t bytes, std::uint32_t largest) {
    auto size = static_cast<std::uint32_t>(bytes / 4);
    while (size > largest) {
        size /= 2;
    }
    return size;
}

} // namespace

void ChdImage::damaged(std::string_view why) const {
    throw_damaged(file_, chd_format, why);
}

ChdImage::ChdImage(ImageSource& file, const ContainerLimits& limits) : file_(file), cache_(0, 0) {
    read_header(limits);
    read_map(limits);
    read_tracks(limits);
    cache_ = HunkCache(hunk_bytes_, limits.max_cache_bytes);
    // A thread's decoders: zlib's window, an LZMA dictionary and a zstd context of at most a
    // hunk each, and its two buffers of a hunk.
    const PieceShape shape{hunk_count_, hunk_bytes_, hunk_bytes_,
                           (std::size_t{256} << 10) + 5 * std::size_t{hunk_bytes_}};
    const std::size_t threads = DecodePool::threads_within(
        shape, decoding_threads(limits.max_decode_threads), limits.max_pool_bytes);
    // A stream is read in the walk's order only, whose copy would grow by what is read ahead.
    if (threads > 1 && !file_.is_stream()) {
        pool_ = std::make_unique<DecodePool>(file_, static_cast<PieceDecoder&>(*this), shape,
                                             threads, limits.max_pool_bytes);
    }
    workspaces_ = std::make_unique<Workspace[]>(pool_ ? pool_->threads() : 1);
}

void ChdImage::read_header(const ContainerLimits& limits) {
    namespace field = chd::header_field;
    std::array<std::uint8_t, field::size> header{};
    // The version comes first: an older header is shorter.
    if (file_.read_at(0, std::span(header).first(16)) != 16) {
        damaged("its header is cut short");
    }
    auto at = [&](std::size_t offset, std::size_t size) {
        return big_endian(std::span(header).subspan(offset, size));
    };
    const std::uint64_t version = at(field::version, 4);
    if (version != chd::version) {
        damaged("version " + std::to_string(version) + " is not read, only version 5");
    }
    if (file_.read_at(0, header) != header.size()) {
        damaged("its header is cut short");
    }
    if (at(field::length, 4) != field::size) {
        damaged("its header length is " + std::to_string(at(field::length, 4)));
    }
    auto parent = std::span(header).subspan(field::parent_sha1, 20);
    if (std::any_of(parent.begin(), parent.end(), [](std::uint8_t b) { return b != 0; })) {
        throw FatalError("File " + file_.name() + " needs its parent CHD\n");
    }
    for (std::size_t i = 0; i < 4; ++i) {
        compressors_[i] = static_cast<std::uint32_t>(at(field::compressors + 4 * i, 4));
        if (compressors_[i] != 0 && !is_known_codec(compressors_[i])) {
            throw FatalError("File " + file_.name() + " uses the unknown codec " +
                             codec_text(compressors_[i]) + "\n");
        }
    }
    compressed_ = compressors_[0] != 0;
    logical_bytes_ = at(field::logical_bytes, 8);
    map_offset_ = at(field::map_offset, 8);
    meta_offset_ = at(field::meta_offset, 8);
    hunk_bytes_ = static_cast<std::uint32_t>(at(field::hunk_bytes, 4));
    unit_bytes_ = static_cast<std::uint32_t>(at(field::unit_bytes, 4));
    if (hunk_bytes_ < limits.min_hunk_bytes || hunk_bytes_ > limits.max_hunk_bytes) {
        damaged("its hunk size is " + std::to_string(hunk_bytes_));
    }
    // A hunk holds whole units, as its writer requires. A unit has no least size of its own:
    // disks of 128-byte sectors are written so, and nothing but a parent is addressed by units.
    if (unit_bytes_ == 0 || hunk_bytes_ % unit_bytes_ != 0) {
        damaged("its unit size is " + std::to_string(unit_bytes_));
    }
    hunk_count_ = logical_bytes_ / hunk_bytes_ + (logical_bytes_ % hunk_bytes_ != 0);
    if (hunk_count_ > limits.max_map_entries) {
        damaged("its map has more hunks than any disc needs");
    }
}

void ChdImage::read_map(const ContainerLimits& limits) {
    if (compressed_) {
        read_compressed_map(limits);
        return;
    }
    // Without compression the map is a 4-byte hunk number for each hunk, 0 for a hunk of zeros.
    auto map = read_claimed(file_, map_offset_, hunk_count_ * 4);
    if (!map) {
        damaged("its map reaches past the end of the file");
    }
    map_ = std::move(*map);
}

void ChdImage::read_compressed_map(const ContainerLimits&) {
    namespace field = chd::map_header_field;
    namespace type = chd::map_type;
    std::array<std::uint8_t, field::size> header{};
    if (file_.read_at(map_offset_, header) != header.size()) {
        damaged("its map reaches past the end of the file");
    }
    auto at = [&](std::size_t offset, std::size_t size) {
        return big_endian(std::span(header).subspan(offset, size));
    };
    const std::uint64_t compressed_size = at(field::compressed_size, 4);
    const unsigned length_bits = header[field::length_bits];
    const unsigned self_bits = header[field::self_bits];
    const unsigned parent_bits = header[field::parent_bits];
    if (length_bits > 24 || self_bits > 32 || parent_bits > 32) {
        damaged("its map header is not valid");
    }
    // The code's 16 lengths take at most 8 bits each; a hunk takes at most 8 for its type and
    // then its widest fields, a length and a CRC or a hunk or unit number. No writer makes a map
    // longer than that, so a longer one is a claim, refused before anything is read for it.
    const std::uint64_t hunk_bits = 8 + std::max({length_bits + 16, self_bits, parent_bits});
    if (compressed_size > (16 * 8 + hunk_count_ * hunk_bits + 7) / 8) {
        damaged("its map is longer than its hunks need");
    }
    auto stored_map = read_claimed(file_, map_offset_ + field::size, compressed_size);
    if (!stored_map) {
        damaged("its map reaches past the end of the file");
    }
    const std::vector<std::uint8_t> compressed = std::move(*stored_map);

    namespace entry = chd::map_entry_field;
    map_.assign(static_cast<std::size_t>(hunk_count_) * entry::size, 0);
    chd::BitReader bits(compressed);
    chd::HuffmanDecoder types(type::count, 8);
    if (!types.read_lengths_plain(bits)) {
        damaged("its map cannot be decoded");
    }
    // First every hunk's type, with runs of the last one.
    std::uint8_t last = 0;
    std::uint32_t repeat = 0;
    for (std::uint64_t h = 0; h < hunk_count_; ++h) {
        std::uint8_t& slot = map_[static_cast<std::size_t>(h) * entry::size + entry::type];
        if (repeat > 0) {
            slot = last;
            --repeat;
            continue;
        }
        auto symbol = types.decode(bits);
        if (!symbol) {
            damaged("its map cannot be decoded");
        }
        if (*symbol == type::rle_small || *symbol == type::rle_large) {
            auto a = types.decode(bits);
            auto b = *symbol == type::rle_large ? types.decode(bits) : std::optional<unsigned>(0);
            if (!a || !b) {
                damaged("its map cannot be decoded");
            }
            // This hunk and 2 + 4 bits more, or 2 + 16 + 8 bits more: runs of 3 to 274.
            repeat = *symbol == type::rle_small ? 2 + *a : 2 + 16 + (*a << 4) + *b;
            slot = last;
        } else {
            slot = last = static_cast<std::uint8_t>(*symbol);
        }
    }
    // Then each hunk's length, place and CRC, or the hunk it is a copy of.
    std::uint64_t next_offset = at(field::first_offset, 6);
    std::uint64_t last_self = 0;
    std::uint64_t last_parent = 0;
    const std::uint64_t units_per_hunk = hunk_bytes_ / unit_bytes_;
    for (std::uint64_t h = 0; h < hunk_count_; ++h) {
        auto e = std::span(map_).subspan(static_cast<std::size_t>(h) * entry::size, entry::size);
        std::uint8_t kind = e[entry::type];
        std::uint64_t offset = next_offset;
        std::uint64_t length = 0;
        std::uint16_t crc = 0;
        switch (kind) {
        case type::codec_0:
        case type::codec_0 + 1:
        case type::codec_0 + 2:
        case type::codec_3:
            length = bits.read(length_bits);
            next_offset += length;
            crc = static_cast<std::uint16_t>(bits.read(16));
            break;
        case type::none:
            length = hunk_bytes_;
            next_offset += length;
            crc = static_cast<std::uint16_t>(bits.read(16));
            break;
        case type::self:
            offset = last_self = bits.read(self_bits);
            break;
        case type::parent:
            offset = last_parent = bits.read(parent_bits);
            break;
        case type::self_1:
            ++last_self;
            [[fallthrough]];
        case type::self_0:
            kind = type::self;
            offset = last_self;
            break;
        case type::parent_self:
            kind = type::parent;
            offset = last_parent = h * units_per_hunk;
            break;
        case type::parent_1:
            last_parent += units_per_hunk;
            [[fallthrough]];
        case type::parent_0:
            kind = type::parent;
            offset = last_parent;
            break;
        default:
            damaged("its map cannot be decoded");
        }
        e[entry::type] = kind;
        put_big_endian(e.subspan(entry::length, 3), length);
        put_big_endian(e.subspan(entry::offset, 6), offset);
        put_big_endian(e.subspan(entry::crc, 2), crc);
    }
    if (bits.overrun() || crc16(map_) != at(field::crc, 2)) {
        damaged("its map does not match its checksum");
    }
    // A copy names an earlier hunk, which is resolved by now: it takes that hunk's entry. One
    // that names itself or a later hunk could make a cycle, and is not read.
    for (std::uint64_t h = 0; h < hunk_count_; ++h) {
        auto e = std::span(map_).subspan(static_cast<std::size_t>(h) * entry::size, entry::size);
        if (e[entry::type] == type::self) {
            const std::uint64_t source = big_endian(e.subspan(entry::offset, 6));
            if (source < h) {
                std::copy_n(map_.begin() + static_cast<std::ptrdiff_t>(source * entry::size),
                            entry::size, e.begin());
            } else {
                e[entry::type] = unreadable_entry;
            }
        } else if (e[entry::type] == type::parent) {
            e[entry::type] = unreadable_entry;
        }
    }
}

namespace {

// The words of a track's metadata text, KEY:VALUE each.
struct TrackText {
    std::uint32_t number = 0;
    std::string_view type;
    std::uint32_t frames = 0;
    std::uint32_t pregap = 0;
    std::string_view pregap_type;
    std::uint32_t postgap = 0;
    std::uint32_t pad = 0;
};

bool parse_number(std::string_view text, std::uint32_t& value) {
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::optional<TrackText> parse_track(std::string_view text) {
    TrackText track;
    bool has_number = false;
    bool has_frames = false;
    while (!text.empty()) {
        std::size_t space = text.find(' ');
        std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        if (word.empty()) {
            continue;
        }
        std::size_t colon = word.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view key = word.substr(0, colon);
        std::string_view value = word.substr(colon + 1);
        bool ok = true;
        if (key == "TRACK") {
            ok = parse_number(value, track.number);
            has_number = true;
        } else if (key == "TYPE") {
            track.type = value;
        } else if (key == "FRAMES") {
            ok = parse_number(value, track.frames);
            has_frames = true;
        } else if (key == "PREGAP") {
            ok = parse_number(value, track.pregap);
        } else if (key == "PGTYPE") {
            track.pregap_type = value;
        } else if (key == "POSTGAP") {
            ok = parse_number(value, track.postgap);
        } else if (key == "PAD") {
            ok = parse_number(value, track.pad);
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    if (!has_number || !has_frames || track.number < 1 || track.number > 99) {
        return std::nullopt;
    }
    return track;
}

// Where a track type keeps the 2048 bytes of user data in its frames' 2352 bytes.
struct TrackLayout {
    std::string_view type;
    std::uint32_t data_offset;
    bool has_user_data;
};
constexpr TrackLayout track_layouts[] = {
    {"MODE1", 0, true},          // 2048 bytes, as a .iso holds them
    {"MODE1_RAW", 16, true},     // 2352: sync and header first
    {"MODE2", 8, true},          // 2336: the subheader first
    {"MODE2_FORM1", 0, true},    // 2048
    {"MODE2_FORM2", 0, false},   // 2324 bytes of Form 2: no 2048-byte blocks
    {"MODE2_FORM_MIX", 8, true}, // 2336
    {"MODE2_RAW", 24, true},     // 2352: sync, header and subheader first
    {"AUDIO", 0, false},
};

} // namespace

void ChdImage::read_tracks(const ContainerLimits& limits) {
    namespace field = chd::metadata_field;
    std::vector<TrackText> texts;
    std::vector<std::string> keep; // the texts' bytes
    keep.reserve(99);
    std::vector<std::uint64_t> visited;
    bool gd_rom = false;
    std::uint64_t at = meta_offset_;
    for (std::uint32_t n = 0; at != 0; ++n) {
        if (n == limits.max_metadata_entries) {
            damaged("its metadata has more entries than any image needs");
        }
        // An entry met again would be read again and again, each time as a track of its own.
        if (std::find(visited.begin(), visited.end(), at) != visited.end()) {
            damaged("its metadata entries form a loop");
        }
        visited.push_back(at);
        std::array<std::uint8_t, field::size> header{};
        if (file_.read_at(at, header) != header.size()) {
            damaged("its metadata reaches past the end of the file");
        }
        const auto tag = static_cast<std::uint32_t>(big_endian(std::span(header).first(4)));
        const auto length =
            static_cast<std::size_t>(big_endian(std::span(header).subspan(field::length + 1, 3)));
        const std::uint64_t next = big_endian(std::span(header).subspan(field::next, 8));
        if (tag == chd::cd_track || tag == chd::cd_track_old || tag == chd::gd_track) {
            if (texts.size() == 99) {
                damaged("its metadata names more than 99 tracks");
            }
            if (length > limits.max_track_text_bytes) {
                damaged("its track metadata is longer than any track's");
            }
            std::string text(length, '\0');
            if (file_.read_at(at + field::size,
                              std::span(reinterpret_cast<std::uint8_t*>(text.data()), length)) !=
                length) {
                damaged("its metadata reaches past the end of the file");
            }
            text = text.substr(0, text.find('\0'));
            keep.push_back(std::move(text));
            auto track = parse_track(keep.back());
            if (!track) {
                damaged("its track metadata cannot be read");
            }
            gd_rom = gd_rom || tag == chd::gd_track;
            texts.push_back(*track);
        }
        at = next;
    }
    if (texts.empty()) {
        return; // no CD: the image inside is read as it is
    }
    if (hunk_bytes_ % chd::frame_bytes != 0) {
        damaged("its hunks do not hold whole CD frames");
    }
    std::sort(texts.begin(), texts.end(),
              [](const TrackText& a, const TrackText& b) { return a.number < b.number; });
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].number != i + 1) {
            damaged("its tracks are not numbered 1 to " + std::to_string(texts.size()));
        }
    }
    // Disc block 0 is the first track's first block after its pregap. A pregap is in the file
    // when its type starts with V; a gap that is not takes disc blocks but no frames.
    std::int64_t disc_block = -std::int64_t{texts.front().pregap};
    std::uint64_t frame = 0;
    for (const TrackText& text : texts) {
        const bool stored_pregap = !text.pregap_type.empty() && text.pregap_type[0] == 'V';
        if (!stored_pregap) {
            disc_block += text.pregap;
        }
        // The high-density area of a GD-ROM starts at block 45,000 with its first track, the
        // third: that is where its INDEX 01 lies.
        if (gd_rom && text.number == 3) {
            disc_block = std::max<std::int64_t>(disc_block, gd_high_density_start -
                                                                (stored_pregap ? text.pregap : 0));
        }
        auto layout = std::find_if(std::begin(track_layouts), std::end(track_layouts),
                                   [&](const TrackLayout& l) { return l.type == text.type; });
        if (layout == std::end(track_layouts)) {
            damaged("its track " + std::to_string(text.number) + " has an unknown type");
        }
        const std::int64_t index_1 = disc_block + (stored_pregap ? text.pregap : 0);
        const std::uint32_t data_frames = text.frames - std::min(text.pad, text.frames);
        tracks_.push_back({disc_block, index_1, data_frames, frame, layout->data_offset,
                           layout->has_user_data, text.type == "AUDIO",
                           gd_rom && text.number >= 3 ? 2 : 1});
        disc_block += std::int64_t{text.frames} + text.postgap;
        // The file pads every track to whole groups of frames, a GD-ROM's too; a GD-ROM's PAD
        // frames are part of FRAMES, the gap before the next track.
        frame += std::uint64_t{text.frames} +
                 (chd::track_padding - text.frames % chd::track_padding) % chd::track_padding;
    }
}

bool ChdImage::decode_with(Workspace& ws, std::uint32_t codec, std::span<const std::uint8_t> in,
                           std::span<std::uint8_t> out) {
    using namespace chd;
    if (codec == codec_zlib) {
        return ws.decoders.inflate_raw(in, out);
    }
    if (codec == codec_lzma) {
        return ws.decoders.lzma_raw(in, out);
    }
    if (codec == codec_zstd) {
        return ws.decoders.zstd_frames(in, out);
    }
    if (codec == codec_huff) {
        return decode_huff(in, out);
    }
    if (codec == codec_flac) {
        // The first byte says in which byte order the samples come out: L or B.
        if (in.empty() || (in[0] != 'L' && in[0] != 'B') || out.size() % 4 != 0) {
            return false;
        }
        auto taken = codecs::flac_frames(in.subspan(1), out, flac_block_size(out.size(), 2048),
                                         in[0] == 'B');
        return taken.has_value();
    }
    return decode_cd(ws, codec, in, out);
}

bool ChdImage::decode_cd(Workspace& ws, std::uint32_t codec, std::span<const std::uint8_t> in,
                         std::span<std::uint8_t> out) {
    using namespace chd;
    const std::size_t frames = out.size() / frame_bytes;
    if (frames == 0 || out.size() % frame_bytes != 0) {
        return false;
    }
    // The sectors of all frames, then their subchannel data, each compressed as one piece.
    ws.scratch.resize(frames * frame_bytes);
    auto sectors = std::span(ws.scratch).first(frames * sector_bytes);
    auto subcode = std::span(ws.scratch).subspan(frames * sector_bytes);
    std::span<const std::uint8_t> restored_frames; // one bit a frame: sync and parity left out
    if (codec == codec_cd_flac) {
        // CD audio is big-endian in the file.
        auto taken = codecs::flac_frames(in, sectors, flac_block_size(sectors.size(), 2352), true);
        if (!taken || !ws.decoders.inflate_raw(in.subspan(*taken), subcode)) {
            return false;
        }
    } else {
        // The frames' bits, then the length of the sectors' piece in 2 bytes, or 3 for hunks of
        // 64 KiB and more.
        const std::size_t bitmap_size = (frames + 7) / 8;
        const std::size_t length_size = out.size() < 65536 ? 2 : 3;
        if (in.size() < bitmap_size + length_size) {
            return false;
        }
        restored_frames = in.first(bitmap_size);
        const auto sector_piece =
            static_cast<std::size_t>(big_endian(in.subspan(bitmap_size, length_size)));
        auto rest = in.subspan(bitmap_size + length_size);
        if (sector_piece > rest.size()) {
            return false;
        }
        auto sector_in = rest.first(sector_piece);
        auto subcode_in = rest.subspan(sector_piece);
        bool ok = false;
        if (codec == codec_cd_lzma) {
            ok = ws.decoders.lzma_raw(sector_in, sectors) &&
                 ws.decoders.inflate_raw(subcode_in, subcode);
        } else if (codec == codec_cd_zlib) {
            ok = ws.decoders.inflate_raw(sector_in, sectors) &&
                 ws.decoders.inflate_raw(subcode_in, subcode);
        } else if (codec == codec_cd_zstd) {
            ok = ws.decoders.zstd_frames(sector_in, sectors) &&
                 ws.decoders.zstd_frames(subcode_in, subcode);
        }
        if (!ok) {
            return false;
        }
    }
    for (std::size_t f = 0; f < frames; ++f) {
        auto frame = out.subspan(f * frame_bytes, frame_bytes);
        std::copy_n(sectors.begin() + static_cast<std::ptrdiff_t>(f * sector_bytes), sector_bytes,
                    frame.begin());
        std::copy_n(subcode.begin() + static_cast<std::ptrdiff_t>(f * subcode_bytes), subcode_bytes,
                    frame.begin() + sector_bytes);
        if (!restored_frames.empty() && (restored_frames[f / 8] & (1u << (f % 8))) != 0) {
            cd_sector::restore_sync_and_parity(frame.first<cd_sector::size>());
        }
    }
    return true;
}

std::optional<PieceDecoder::Stored> ChdImage::stored(std::uint64_t n) const {
    if (!compressed_) {
        const std::uint64_t number =
            big_endian(std::span(map_).subspan(static_cast<std::size_t>(n) * 4, 4));
        // Hunk 0 of the file stands for a hunk of zeros, which takes no bytes.
        return number == 0 ? Stored{0, 0} : Stored{number * hunk_bytes_, hunk_bytes_};
    }
    namespace entry = chd::map_entry_field;
    auto e = std::span(map_).subspan(static_cast<std::size_t>(n) * entry::size, entry::size);
    const std::uint8_t kind = e[entry::type];
    const auto length = static_cast<std::size_t>(big_endian(e.subspan(entry::length, 3)));
    const std::uint64_t offset = big_endian(e.subspan(entry::offset, 6));
    if (kind == chd::map_type::none) {
        return Stored{offset, hunk_bytes_};
    }
    // A codec is only used where it makes the hunk smaller.
    if (kind <= chd::map_type::codec_3 && compressors_[kind] != 0 && length <= hunk_bytes_) {
        return Stored{offset, length};
    }
    return std::nullopt;
}

std::optional<std::size_t> ChdImage::decode(std::size_t thread, std::uint64_t n,
                                            std::span<const std::uint8_t> stored,
                                            std::span<std::uint8_t> out) {
    out = out.first(hunk_bytes_);
    if (!compressed_) {
        if (stored.empty()) {
            std::fill(out.begin(), out.end(), 0);
        } else {
            std::copy(stored.begin(), stored.end(), out.begin());
        }
        return out.size();
    }
    namespace entry = chd::map_entry_field;
    auto e = std::span(map_).subspan(static_cast<std::size_t>(n) * entry::size, entry::size);
    const std::uint8_t kind = e[entry::type];
    const auto crc = static_cast<std::uint16_t>(big_endian(e.subspan(entry::crc, 2)));
    if (kind == chd::map_type::none) {
        std::copy(stored.begin(), stored.end(), out.begin());
    } else if (!decode_with(workspaces_[thread], compressors_[kind], stored, out)) {
        return std::nullopt;
    }
    if (crc16(out) != crc) {
        return std::nullopt;
    }
    return out.size();
}

bool ChdImage::decode_hunk(std::uint64_t n, std::span<std::uint8_t> out) {
    const auto where = stored(n);
    if (!where) {
        return false;
    }
    std::vector<std::uint8_t>& bytes = workspaces_[0].stored;
    if (bytes.size() < where->size) {
        bytes.resize(where->size);
    }
    auto in = std::span(bytes).first(where->size);
    return file_.read_at(where->offset, in) == in.size() && decode(0, n, in, out).has_value();
}

std::span<const std::uint8_t> ChdImage::hunk(std::uint64_t n) {
    if (pool_) {
        return pool_->piece(n);
    }
    if (auto kept = cache_.find(n); !kept.empty()) {
        return kept;
    }
    auto room = cache_.room_for(n);
    if (!decode_hunk(n, room)) {
        return {};
    }
    cache_.keep(room.size());
    return room;
}

std::optional<DiscMap> ChdImage::disc_of_tracks() const {
    if (tracks_.empty()) {
        return std::nullopt;
    }
    DiscMap map;
    map.files.push_back(file_.name());
    for (std::size_t t = 0; t < tracks_.size(); ++t) {
        const Track& track = tracks_[t];
        map.tracks.push_back({static_cast<int>(t + 1), track.session, !track.audio, track.index_1});
        map.end = std::max(map.end, track.first_block + std::int64_t{track.frames});
        if (!track.has_user_data || track.frames == 0) {
            continue;
        }
        // Frames before disc block 0, a first track's pregap, are not addressed.
        const std::int64_t skipped = std::max<std::int64_t>(0, -track.first_block);
        if (skipped >= track.frames) {
            continue;
        }
        map.runs.push_back(
            {track.first_block + skipped,
             track.frames - skipped,
             0,
             (track.first_frame + static_cast<std::uint64_t>(skipped)) * chd::frame_bytes,
             {chd::frame_bytes, track.data_offset}});
    }
    return map;
}

std::size_t ChdImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size() && offset + done >= offset && offset + done < logical_bytes_) {
        const std::uint64_t position = offset + done;
        const std::uint64_t n = position / hunk_bytes_;
        auto bytes = hunk(n);
        const auto within = static_cast<std::size_t>(position - n * hunk_bytes_);
        if (bytes.size() <= within) {
            break;
        }
        // The last hunk reaches past the image's end.
        std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(
            {bytes.size() - within, out.size() - done, logical_bytes_ - position}));
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(within), size,
                    out.begin() + static_cast<std::ptrdiff_t>(done));
        done += size;
    }
    return done;
}

std::optional<std::size_t> ChdImage::read_strided(std::uint64_t offset, std::size_t stride,
                                                  std::size_t piece, std::span<std::uint8_t> out) {
    // Each piece straight from its hunk, as read_at takes it: the run stops where a hunk does.
    std::size_t done = 0;
    for (std::uint64_t at = offset; done < out.size(); at += stride) {
        const std::size_t wanted = std::min(piece, out.size() - done);
        const std::size_t got = read_at(at, out.subspan(done, wanted));
        done += got;
        if (got < wanted || at > UINT64_MAX - stride) {
            break;
        }
    }
    return done;
}

namespace {

// A source that others share, such as a CD's frames, which its disc reads.
class SharedSource final : public ImageSource {
public:
    explicit SharedSource(std::shared_ptr<ImageSource> source) : source_(std::move(source)) {}
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return source_->read_at(offset, out);
    }
    std::optional<std::size_t> read_strided(std::uint64_t offset, std::size_t stride,
                                            std::size_t piece,
                                            std::span<std::uint8_t> out) override {
        return source_->read_strided(offset, stride, piece, out);
    }
    const std::string& name() const override { return source_->name(); }
    bool is_stream() const override { return source_->is_stream(); }
    bool decodes_its_reads() const override { return source_->decodes_its_reads(); }
    void will_read(std::span<const ByteRange> ranges) override { source_->will_read(ranges); }

private:
    std::shared_ptr<ImageSource> source_;
};

std::unique_ptr<ImageSource> open_chd(ImageSource& file, const Probe& probe) {
    auto chd = std::make_unique<ChdImage>(file, probe.limits().containers);
    auto map = chd->disc_of_tracks();
    if (!map) {
        return chd;
    }
    // A CD's frames are the one file of its disc, owned by the disc.
    std::shared_ptr<ImageSource> frames(std::move(chd));
    return std::make_unique<DiscImage>(std::move(*map), file.name(), [frames](std::size_t) {
        return std::make_unique<SharedSource>(frames);
    });
}
} // namespace
#endif

extern const Format chd_format("chd", "CHD", FormatKind::container, "MComprHD", nullptr,
                               ISO_EXTENTS_BUILT_CHD(open_chd));

} // namespace iso_extents
