#include "containers/codecs.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#ifdef ISO_EXTENTS_HAVE_DEFLATE
// The formats that read deflate pieces need zlib besides, for the pieces libdeflate refuses.
#ifndef ISO_EXTENTS_HAVE_ZLIB
#error "libdeflate is used with zlib"
#endif
#include <libdeflate.h>
#include <zlib.h>
#endif
#ifdef ISO_EXTENTS_HAVE_LZMA
#include <lzma.h>
#endif
#ifdef ISO_EXTENTS_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef ISO_EXTENTS_HAVE_LZ4
#include <lz4.h>
#endif
#ifdef ISO_EXTENTS_HAVE_FLAC
#include <FLAC/stream_decoder.h>
#endif

namespace iso_extents::codecs {

struct Decoders::State {
#ifdef ISO_EXTENTS_HAVE_DEFLATE
    libdeflate_decompressor* deflate = nullptr;
    // Made only when libdeflate first refuses a piece.
    z_stream z{};
    bool z_ready = false;
#endif
#ifdef ISO_EXTENTS_HAVE_LZMA
    // Set up again for each piece: liblzma keeps the memory of a decoder of the same filters.
    lzma_stream lzma = LZMA_STREAM_INIT;
#endif
#ifdef ISO_EXTENTS_HAVE_ZSTD
    ZSTD_DCtx* zstd = nullptr;
#endif
};

Decoders::Decoders() : state_(new State) {}

Decoders::~Decoders() {
#ifdef ISO_EXTENTS_HAVE_DEFLATE
    libdeflate_free_decompressor(state_->deflate);
    if (state_->z_ready) {
        inflateEnd(&state_->z);
    }
#endif
#ifdef ISO_EXTENTS_HAVE_LZMA
    lzma_end(&state_->lzma);
#endif
#ifdef ISO_EXTENTS_HAVE_ZSTD
    ZSTD_freeDCtx(state_->zstd);
#endif
    delete state_;
}

#ifdef ISO_EXTENTS_HAVE_DEFLATE
namespace {

// zlib's verdict on a piece: `out` filled, and nothing more to come.
bool inflate_with_zlib(z_stream& stream, bool& ready, std::span<const std::uint8_t> in,
                       std::span<std::uint8_t> out) {
    // zlib counts in 32 bits; no hunk or block comes near that.
    if (in.size() > UINT_MAX || out.size() > UINT_MAX) {
        return false;
    }
    if (!ready) {
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            return false;
        }
        ready = true;
    } else if (inflateReset(&stream) != Z_OK) {
        return false;
    }
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    int result = inflate(&stream, Z_FINISH);
    bool full = stream.avail_out == 0 &&
                (result == Z_STREAM_END || result == Z_OK || result == Z_BUF_ERROR);
    // A piece whose data goes on past its size is damaged too, though the data need not end
    // with the stream's last block.
    if (full && result != Z_STREAM_END) {
        std::uint8_t more = 0;
        stream.next_out = &more;
        stream.avail_out = 1;
        inflate(&stream, Z_FINISH);
        full = stream.avail_out == 1;
    }
    return full;
}

} // namespace

bool Decoders::inflate_raw(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (state_->deflate == nullptr &&
        (state_->deflate = libdeflate_alloc_decompressor()) == nullptr) {
        return false;
    }
    // Without a place for the size it came to, libdeflate succeeds only when the stream ends
    // with its last block exactly at the end of `out`, and never writes past it. The bytes after
    // the stream's end (a CSO block's padding) are not looked at.
    if (libdeflate_deflate_decompress(state_->deflate, in.data(), in.size(), out.data(), out.size(),
                                      nullptr) == LIBDEFLATE_SUCCESS) {
        return true;
    }
    // A stream cut after the piece's last byte, its last block never reached, fills `out` all
    // the same; libdeflate refuses it. zlib tells it from damage.
    return inflate_with_zlib(state_->z, state_->z_ready, in, out);
}
#endif

#ifdef ISO_EXTENTS_HAVE_LZMA
bool Decoders::lzma_raw(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 9) != 0) {
        return false;
    }
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    // Nothing further back than the start of the hunk can be referred to.
    options.dict_size =
        std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, static_cast<std::uint32_t>(out.size()));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream& stream = state_->lzma;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) {
        return false;
    }
    stream.next_in = in.data();
    stream.avail_in = in.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    // Without an end marker the decoder stops when the output is full or the input runs out.
    lzma_ret result = LZMA_OK;
    while (result == LZMA_OK && stream.avail_out != 0 && stream.avail_in != 0) {
        result = lzma_code(&stream, LZMA_RUN);
    }
    if (result == LZMA_OK && stream.avail_out != 0) {
        result = lzma_code(&stream, LZMA_FINISH);
    }
    return stream.avail_out == 0 && (result == LZMA_OK || result == LZMA_STREAM_END);
}
#endif

#ifdef ISO_EXTENTS_HAVE_ZSTD
bool Decoders::zstd_frames(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (state_->zstd == nullptr && (state_->zstd = ZSTD_createDCtx()) == nullptr) {
        return false;
    }
    std::size_t size =
        ZSTD_decompressDCtx(state_->zstd, out.data(), out.size(), in.data(), in.size());
    return !ZSTD_isError(size) && size == out.size();
}
#endif

#ifdef ISO_EXTENTS_HAVE_LZ4
bool lz4_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (in.size() > INT_MAX || out.size() > INT_MAX) {
        return false;
    }
    int size = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                   reinterpret_cast<char*>(out.data()), static_cast<int>(in.size()),
                                   static_cast<int>(out.size()));
    return size >= 0 && static_cast<std::size_t>(size) == out.size();
}
#endif

#ifdef ISO_EXTENTS_HAVE_FLAC
namespace {

// What the decoder's callbacks share: the stream header made up for the frames, the frames, and
// where the samples go.
struct FlacRun {
    std::array<std::uint8_t, 42> header{};
    std::span<const std::uint8_t> frames;
    std::size_t position = 0; // in header and frames together
    std::span<std::uint8_t> out;
    std::size_t written = 0;
    bool big_endian = false;
    bool failed = false;
};

// "fLaC", then the last and only metadata block, a STREAMINFO of 34 bytes: block sizes, frame
// sizes unknown, 44,100 Hz, 2 channels, 16 bits, a sample count unknown, no MD5 signature.
void make_stream_header(FlacRun& run, std::uint32_t block_size) {
    auto& h = run.header;
    std::memcpy(h.data(), "fLaC", 4);
    h[4] = 0x80;                       // last metadata block, type 0 (STREAMINFO)
    h[7] = 34;                         // its length, 24 bits
    for (std::size_t at : {8u, 10u}) { // minimum and maximum block size
        h[at] = static_cast<std::uint8_t>(block_size >> 8);
        h[at + 1] = static_cast<std::uint8_t>(block_size);
    }
    // sample rate (20 bits), channels - 1 (3 bits), bits per sample - 1 (5 bits), samples (36)
    const std::uint64_t packed =
        std::uint64_t{44100} << 44 | std::uint64_t{1} << 41 | std::uint64_t{15} << 36;
    for (std::size_t i = 0; i < 8; ++i) {
        h[18 + i] = static_cast<std::uint8_t>(packed >> (56 - 8 * i));
    }
}

FLAC__StreamDecoderReadStatus read_frames(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                          std::size_t* bytes, void* data) {
    auto& run = *static_cast<FlacRun*>(data);
    std::size_t total = run.header.size() + run.frames.size();
    if (run.position >= total) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    std::size_t n = std::min(*bytes, total - run.position);
    for (std::size_t i = 0; i < n; ++i, ++run.position) {
        buffer[i] = run.position < run.header.size() ? run.header[run.position]
                                                     : run.frames[run.position - run.header.size()];
    }
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderTellStatus tell_position(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                            void* data) {
    *offset = static_cast<const FlacRun*>(data)->position;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__bool at_end(const FLAC__StreamDecoder*, void* data) {
    const auto& run = *static_cast<const FlacRun*>(data);
    return run.position >= run.header.size() + run.frames.size();
}

FLAC__StreamDecoderWriteStatus write_samples(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                             const FLAC__int32* const channels[], void* data) {
    auto& run = *static_cast<FlacRun*>(data);
    if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
        frame->header.blocksize > (run.out.size() - run.written) / 4) {
        run.failed = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    std::uint8_t* at = run.out.data() + run.written;
    for (std::uint32_t i = 0; i < frame->header.blocksize; ++i) {
        for (int c = 0; c < 2; ++c) {
            auto sample = static_cast<std::uint16_t>(channels[c][i]);
            auto high = static_cast<std::uint8_t>(sample >> 8);
            auto low = static_cast<std::uint8_t>(sample);
            *at++ = run.big_endian ? high : low;
            *at++ = run.big_endian ? low : high;
        }
    }
    run.written += std::size_t{frame->header.blocksize} * 4;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void note_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
    static_cast<FlacRun*>(data)->failed = true;
}

} // namespace

std::optional<std::size_t> flac_frames(std::span<const std::uint8_t> in,
                                       std::span<std::uint8_t> out, std::uint32_t block_size,
                                       bool big_endian) {
    if (block_size == 0 || block_size > 65535) {
        return std::nullopt;
    }
    FlacRun run;
    make_stream_header(run, block_size);
    run.frames = in;
    run.out = out;
    run.big_endian = big_endian;
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr) {
        return std::nullopt;
    }
    std::optional<std::size_t> taken;
    if (FLAC__stream_decoder_init_stream(decoder, read_frames, nullptr, tell_position, nullptr,
                                         at_end, write_samples, nullptr, note_error,
                                         &run) == FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        while (!run.failed && run.written < out.size() &&
               FLAC__stream_decoder_process_single(decoder) &&
               FLAC__stream_decoder_get_state(decoder) != FLAC__STREAM_DECODER_END_OF_STREAM) {
        }
        FLAC__uint64 position = 0;
        if (!run.failed && run.written == out.size() &&
            FLAC__stream_decoder_get_decode_position(decoder, &position) &&
            position >= run.header.size() && position - run.header.size() <= in.size()) {
            taken = static_cast<std::size_t>(position - run.header.size());
        }
    }
    FLAC__stream_decoder_delete(decoder);
    return taken;
}
#endif

} // namespace iso_extents::codecs
