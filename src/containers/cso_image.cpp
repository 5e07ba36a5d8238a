// CSO (versions 1 and 2) and ZSO (version 1) images: a header, an index of block offsets, and
// blocks each stored as they are or compressed (deflate, or LZ4 in ZSO and in CSO version 2).
#include "containers/codecs.hpp"
#include "containers/containers.hpp"
#include "source/decode_pool.hpp"
#include "source/hunk_cache.hpp"
#include "source/image_source.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace iso_extents {

// Its damage is named by its row, below.
extern const Format cso_format;
extern const Format zso_format;

#if defined(ISO_EXTENTS_FORMAT_CSO) || defined(ISO_EXTENTS_FORMAT_ZSO)

namespace {

// The header's fields (all little-endian), by offset from the start of the file.
namespace cso_field {
// The magic, "CISO" or "ZISO", at 0 is the row's; the header size at 4 (4 bytes, 0 or 24) is not
// relied on.
inline constexpr std::size_t total_bytes = 8;  // 8 bytes: the size of the image inside
inline constexpr std::size_t block_size = 16;  // 4 bytes
inline constexpr std::size_t version = 20;     // 1 byte
inline constexpr std::size_t index_shift = 21; // 1 byte: index entries count in 2^shift bytes
inline constexpr std::size_t index = 24;       // one 4-byte entry per block, and one for the end
// In an entry, the top bit and the position of the block in units of 2^shift.
inline constexpr std::uint32_t entry_flag = 0x80000000;
inline constexpr std::uint32_t entry_position = 0x7FFFFFFF;
} // namespace cso_field

class CsoImage final : public ImageSource, private PieceDecoder {
public:
    // Reads the header and the index of `file`, which it does not own; `format` is cso or zso.
    // Throws the damaged-image error when either cannot be read or makes no sense.
    CsoImage(ImageSource& file, const Format& format, const ContainerLimits& limits);

    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    const std::string& name() const override { return file_.name(); }
    bool decodes_its_reads() const override { return true; }
    void will_read(std::span<const ByteRange> ranges) override {
        if (pool_) {
            pool_->will_read(ranges);
        }
    }
    std::optional<std::uint64_t> stated_size() const override { return total_bytes_; }

private:
    // The decompressed bytes of block `n`, or nothing when it cannot be read or decoded.
    std::span<const std::uint8_t> block(std::uint64_t n);
    // Decodes block `n` into `out`, where the walk is: its size, or nothing when it cannot be
    // read or decoded.
    std::optional<std::size_t> decode_alone(std::uint64_t n, std::span<std::uint8_t> out);
    void read_ahead(std::uint64_t first, std::uint64_t last);
    bool decode_block(codecs::Decoders& decoders, std::span<const std::uint8_t> stored, bool flag,
                      std::span<std::uint8_t> out);
    std::optional<Stored> stored(std::uint64_t n) const override;
    std::optional<std::size_t> decode(std::size_t thread, std::uint64_t n,
                                      std::span<const std::uint8_t> stored,
                                      std::span<std::uint8_t> out) override;
    bool kept(std::uint64_t n) const override { return !cache_.find(n).empty(); }
    std::size_t block_bytes(std::uint64_t n) const {
        return static_cast<std::size_t>(
            std::min<std::uint64_t>(block_size_, total_bytes_ - n * block_size_));
    }
    // Compressed data a little larger than the block is possible; anything beyond twice the
    // block is no block a tool writes.
    std::size_t most_stored() const { return std::size_t{block_size_} * 2 + 64; }
    // The index is read a page at a time, when a block it covers is first read: the directories
    // lie in a few pages, where the whole index of a 1 GB image (2 MB) took a fifth of a listing's
    // time to read and convert at open. 4 KiB of entries, for 2 MiB of image in 2 KiB blocks.
    static constexpr std::size_t index_page_entries = 1024;
    enum class Page : std::uint8_t { unread, read, unreadable };
    // Reads the index page `page`; false when the file does not hold all of it.
    bool read_index_page(std::uint64_t page) const;
    // Whether the entries of block `n` and of the one after it, which ends it, are read, reading
    // them if need be: false when the file does not give them.
    bool has_entries(std::uint64_t n) const;
    std::uint64_t position_of(std::uint64_t n) const {
        return std::uint64_t{index_[n] & cso_field::entry_position} << shift_;
    }

    ImageSource& file_;
    const Format& format_;
    std::uint8_t version_ = 0;
    std::uint8_t shift_ = 0;
    std::uint64_t total_bytes_ = 0;
    std::uint32_t block_size_ = 0;
    std::uint64_t blocks_ = 0;
    // blocks_ + 1 entries, of which only those of the pages read hold anything. Read from the
    // walk's thread only (it alone asks where a block is stored, the decoding threads only for the
    // flag of a block it asked for), so a const lookup may read a page in.
    mutable std::unique_ptr<std::uint32_t[]> index_;
    mutable std::vector<Page> pages_;
    HunkCache cache_;
    // One set for each decoding thread, the walk's first.
    std::unique_ptr<codecs::Decoders[]> decoders_;
    // Stored data read from the file: stored_got_ bytes from stored_start_.
    std::vector<std::uint8_t> stored_;
    std::uint64_t stored_start_ = 0;
    std::size_t stored_got_ = 0;
    // Last, so that its threads stop before anything they decode with goes.
    std::unique_ptr<DecodePool> pool_;
};

std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        value = value << 8 | bytes[i];
    }
    return value;
}

} // namespace

CsoImage::CsoImage(ImageSource& file, const Format& format, const ContainerLimits& limits)
    : file_(file), format_(format), cache_(0, 0) {
    namespace field = cso_field;
    std::array<std::uint8_t, field::index> header{};
    if (file.read_at(0, header) != header.size()) {
        throw_damaged(file, format, "its header is cut short");
    }
    auto at = [&](std::size_t offset, std::size_t size) {
        return little_endian(std::span(header).subspan(offset, size));
    };
    total_bytes_ = at(field::total_bytes, 8);
    block_size_ = static_cast<std::uint32_t>(at(field::block_size, 4));
    version_ = header[field::version];
    shift_ = header[field::index_shift];
    const std::uint8_t newest = &format == &zso_format ? 1 : 2;
    if (version_ > newest) {
        throw_damaged(file, format, "version " + std::to_string(version_) + " is not known");
    }
    if (block_size_ < limits.min_block_bytes || block_size_ > limits.max_hunk_bytes) {
        throw_damaged(file, format, "its block size is " + std::to_string(block_size_));
    }
    // Positions are 31 bits shifted; past 32 bits of shift they would leave 64.
    if (shift_ > 32) {
        throw_damaged(file, format, "its index shift is " + std::to_string(shift_));
    }
    blocks_ = total_bytes_ / block_size_ + (total_bytes_ % block_size_ != 0 ? 1 : 0);
    if (blocks_ >= limits.max_map_entries) {
        throw_damaged(file, format, "its index has more entries than any disc needs");
    }
    // Not filled: only the pages read take memory.
    index_ = std::make_unique_for_overwrite<std::uint32_t[]>(static_cast<std::size_t>(blocks_ + 1));
    pages_.assign(static_cast<std::size_t>(blocks_ / index_page_entries + 1), Page::unread);
    const std::uint64_t index_bytes = (blocks_ + 1) * 4;
    const auto file_bytes = file.known_size();
    if (file_bytes && !file.is_stream()) {
        if (field::index > *file_bytes || index_bytes > *file_bytes - field::index) {
            throw_damaged(file, format, "its index reaches past the end of the file");
        }
    } else {
        // A stream, or a file of no known size, gives its index in full now or never.
        for (std::uint64_t page = 0; page < pages_.size(); ++page) {
            if (!read_index_page(page)) {
                throw_damaged(file, format, "its index reaches past the end of the file");
            }
        }
    }
    cache_ = HunkCache(block_size_, limits.max_cache_bytes);
    // A thread's decoders: zlib's state and window (LZ4 keeps none).
    const PieceShape shape{blocks_, block_size_, most_stored(), std::size_t{64} << 10};
    const std::size_t threads = DecodePool::threads_within(
        shape, decoding_threads(limits.max_decode_threads), limits.max_pool_bytes);
    // A stream is read in the walk's order only, whose copy would grow by what is read ahead.
    // ZSO's LZ4 blocks decode faster where the walk is than they are handed between threads
    // (on the benchmark's image, 33 ms alone against 40 ms with the pool).
    if (threads > 1 && !file_.is_stream() && &format_ != &zso_format) {
        pool_ = std::make_unique<DecodePool>(file_, static_cast<PieceDecoder&>(*this), shape,
                                             threads, limits.max_pool_bytes);
    }
    decoders_ = std::make_unique<codecs::Decoders[]>(pool_ ? pool_->threads() : 1);
}

bool CsoImage::read_index_page(std::uint64_t page) const {
    const std::uint64_t first = page * index_page_entries;
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(index_page_entries, blocks_ + 1 - first));
    const std::span bytes(reinterpret_cast<std::uint8_t*>(index_.get() + first), count * 4);
    const bool whole = file_.read_at(cso_field::index + first * 4, bytes) == bytes.size();
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t i = 0; i < count; ++i) {
            index_[first + i] = static_cast<std::uint32_t>(little_endian(bytes.subspan(i * 4, 4)));
        }
    }
    pages_[static_cast<std::size_t>(page)] = whole ? Page::read : Page::unreadable;
    return whole;
}

bool CsoImage::has_entries(std::uint64_t n) const {
    for (const std::uint64_t page : {n / index_page_entries, (n + 1) / index_page_entries}) {
        const Page state = pages_[static_cast<std::size_t>(page)];
        if (state == Page::unreadable || (state == Page::unread && !read_index_page(page))) {
            return false;
        }
    }
    return true;
}

bool CsoImage::decode_block([[maybe_unused]] codecs::Decoders& decoders,
                            std::span<const std::uint8_t> stored, bool flag,
                            std::span<std::uint8_t> out) {
    // Version 2 stores a block that would not shrink at the full block size; its flag then
    // marks LZ4 rather than a stored block.
    const bool as_is = version_ == 2 ? stored.size() >= block_size_ : flag;
    if (as_is) {
        // The last block may be padded past the image's end.
        if (stored.size() < out.size()) {
            return false;
        }
        std::copy_n(stored.begin(), out.size(), out.begin());
        return true;
    }
    [[maybe_unused]] const bool lz4 = &format_ == &zso_format || flag;
#ifdef ISO_EXTENTS_HAVE_LZ4
    if (lz4) {
        return codecs::lz4_block(stored, out);
    }
#endif
#ifdef ISO_EXTENTS_HAVE_DEFLATE
    if (!lz4) {
        return decoders.inflate_raw(stored, out);
    }
#endif
    return false;
}

std::optional<PieceDecoder::Stored> CsoImage::stored(std::uint64_t n) const {
    if (!has_entries(n)) {
        return std::nullopt;
    }
    const std::uint64_t start = position_of(n);
    const std::uint64_t end = position_of(n + 1);
    if (end < start || end - start > most_stored()) {
        return std::nullopt;
    }
    return Stored{start, static_cast<std::size_t>(end - start)};
}

std::optional<std::size_t> CsoImage::decode(std::size_t thread, std::uint64_t n,
                                            std::span<const std::uint8_t> stored,
                                            std::span<std::uint8_t> out) {
    const std::size_t size = block_bytes(n);
    // Its entry was read when where it is stored was asked.
    if (!decode_block(decoders_[thread], stored, (index_[n] & cso_field::entry_flag) != 0,
                      out.first(size))) {
        return std::nullopt;
    }
    return size;
}

std::span<const std::uint8_t> CsoImage::block(std::uint64_t n) {
    // The pool keeps what it decoded until its slot is wanted again: a copy into the cache, and
    // then into the read, was measured at 4 ms of a 30 ms listing. A block is read again only
    // where directories share it, which the pool serves from its slot.
    if (pool_) {
        return pool_->piece(n);
    }
    if (auto kept = cache_.find(n); !kept.empty()) {
        return kept;
    }
    auto room = cache_.room_for(n);
    const auto size = decode_alone(n, room);
    if (!size) {
        return {};
    }
    cache_.keep(*size);
    return room.first(*size);
}

std::optional<std::size_t> CsoImage::decode_alone(std::uint64_t n, std::span<std::uint8_t> out) {
    const auto where = stored(n);
    if (!where) {
        return std::nullopt;
    }
    const std::uint64_t start = where->offset;
    const std::uint64_t end = start + where->size;
    const std::size_t stored_size = where->size;
    std::span<const std::uint8_t> stored;
    if (start >= stored_start_ && end - stored_start_ <= stored_got_) {
        stored = std::span(stored_).subspan(static_cast<std::size_t>(start - stored_start_),
                                            stored_size);
    } else {
        if (stored_.size() < stored_size) {
            stored_.resize(stored_size);
        }
        stored_start_ = start;
        stored_got_ = file_.read_at(start, std::span(stored_).first(stored_size));
        if (stored_got_ != stored_size) {
            return std::nullopt;
        }
        stored = std::span(stored_).first(stored_size);
    }
    return decode(0, n, stored, out);
}

void CsoImage::read_ahead(std::uint64_t first, std::uint64_t last) {
    // One read for the stored data of a run of blocks, as the walk reads directory blocks in
    // runs: the blocks lie one after another in the file.
    last = std::min(last, blocks_ - 1);
    if (first >= last || cache_.find(first).data() != nullptr || !has_entries(first) ||
        !has_entries(last)) {
        return;
    }
    const std::uint64_t start = position_of(first);
    const std::uint64_t end = position_of(last + 1);
    constexpr std::uint64_t most = 1 << 20;
    if (end <= start || end - start > most ||
        (start >= stored_start_ && end - stored_start_ <= stored_got_)) {
        return;
    }
    const auto size = static_cast<std::size_t>(end - start);
    if (stored_.size() < size) {
        stored_.resize(size);
    }
    stored_start_ = start;
    stored_got_ = file_.read_at(start, std::span(stored_).first(size));
}

std::size_t CsoImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    // The pool reads the stored blocks ahead itself.
    if (!pool_ && !out.empty() && offset < total_bytes_) {
        read_ahead(offset / block_size_,
                   (offset + std::min<std::uint64_t>(out.size(), total_bytes_ - offset) - 1) /
                       block_size_);
    }
    std::size_t done = 0;
    while (done < out.size() && offset + done >= offset && offset + done < total_bytes_) {
        const std::uint64_t position = offset + done;
        const std::uint64_t n = position / block_size_;
        const auto within = static_cast<std::size_t>(position - n * block_size_);
        // A whole block that the read wants is decoded straight into it: its copy through the
        // cache was measured at a tenth of a ZSO listing. Such a block is seldom read again.
        if (!pool_ && within == 0 && out.size() - done >= block_bytes(n) &&
            cache_.find(n).empty()) {
            const auto size = decode_alone(n, out.subspan(done, block_bytes(n)));
            if (!size) {
                break;
            }
            done += *size;
            continue;
        }
        auto bytes = block(n);
        if (bytes.size() <= within) {
            break;
        }
        std::size_t size = std::min(bytes.size() - within, out.size() - done);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(within), size,
                    out.begin() + static_cast<std::ptrdiff_t>(done));
        done += size;
    }
    return done;
}

#endif

namespace {

#ifdef ISO_EXTENTS_FORMAT_CSO
std::unique_ptr<ImageSource> open_cso(ImageSource& file, const Probe& probe) {
    return std::make_unique<CsoImage>(file, cso_format, probe.limits().containers);
}
#endif
#ifdef ISO_EXTENTS_FORMAT_ZSO
std::unique_ptr<ImageSource> open_zso(ImageSource& file, const Probe& probe) {
    return std::make_unique<CsoImage>(file, zso_format, probe.limits().containers);
}
#endif

} // namespace

extern const Format cso_format("cso", "CSO", FormatKind::container, "CISO", nullptr,
                               ISO_EXTENTS_BUILT_CSO(open_cso));

// The same layout as CSO, with LZ4 blocks.
extern const Format zso_format("zso", "ZSO", FormatKind::container, "ZISO", nullptr,
                               ISO_EXTENTS_BUILT_ZSO(open_zso));

} // namespace iso_extents
