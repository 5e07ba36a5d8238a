// One-shot decompression of one hunk or block with the field's libraries. Each returns true only
// when `out` came out filled exactly: a piece that decompresses to more or less than its size is
// damaged, and no call ever writes past `out`. A codec whose library the build leaves out is not
// declared (the ISO_EXTENTS_HAVE_* macros say which are in).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace iso_extents::codecs {

// The decoders of deflate, LZMA and zstd, kept from one piece to the next: setting one up costs
// more than decoding a 2 KiB block with it.
class Decoders {
public:
    Decoders();
    Decoders(const Decoders&) = delete;
    Decoders& operator=(const Decoders&) = delete;
    ~Decoders();

#ifdef ISO_EXTENTS_HAVE_DEFLATE
    // Deflate without a zlib or gzip wrapper (RFC 1951), in one call of libdeflate, which
    // inflates whole pieces about twice as fast as zlib, and zlib for what libdeflate refuses: a
    // stream that fills `out` but stops short of its last block is taken as it always was. The
    // one damage libdeflate passes where zlib stops is a length code the format reserves (286 or
    // 287), read as a length of 258: such a piece is taken if it still comes to its size.
    bool inflate_raw(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
#endif
#ifdef ISO_EXTENTS_HAVE_LZMA
    // An LZMA1 stream without a header or an end marker, with the literal and position settings
    // lc=3, lp=0, pb=2 and a dictionary no larger than `out`.
    bool lzma_raw(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
#endif
#ifdef ISO_EXTENTS_HAVE_ZSTD
    // One or more zstd frames.
    bool zstd_frames(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
#endif

private:
    struct State;
    State* state_;
};

#ifdef ISO_EXTENTS_HAVE_LZ4
// One LZ4 block, without a frame around it.
bool lz4_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
#endif

#ifdef ISO_EXTENTS_HAVE_FLAC
// FLAC frames of 16-bit stereo audio without a stream header, decoded as interleaved samples in
// the byte order asked for, `block_size` samples per frame at most. Returns how many bytes of `in`
// the frames took, or nothing when they do not give exactly `out`.
std::optional<std::size_t> flac_frames(std::span<const std::uint8_t> in,
                                       std::span<std::uint8_t> out, std::uint32_t block_size,
                                       bool big_endian);
#endif

} // namespace iso_extents::codecs
