// Whole-file compression (.gz, .xz, .zst, .bz2): the decompressed bytes of a source, as a stream
// read from its front, for a StreamImage to keep; and, for an .xz file of several blocks, a source
// that decompresses only the block that holds what is asked for.
#pragma once

#include "hunk_cache.hpp"
#include "image_source.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace iso_extents {

enum class StreamFormat { gzip, xz, zstd, bzip2 };

// Reads a source from its front in large pieces, for a decompressor to take in.
class SourceReader {
public:
    explicit SourceReader(ImageSource& source) : source_(source) {}
    // The next bytes of the source, none at its end. Valid until the next call.
    std::span<const std::uint8_t> next();
    // Gives back the last `count` bytes of the piece next() returned.
    void unread(std::size_t count) { position_ -= count; }

private:
    ImageSource& source_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> buffer_;
};

// The decompressed bytes of `source`, which it does not own. Concatenated members (gzip, bzip2),
// streams (xz) and frames (zstd) follow one another, as their tools decompress them. Damage ends
// the stream where it is found. `max_decoder_memory` bounds what the xz decoder may take.
std::unique_ptr<ByteStream> decompressing_stream(StreamFormat format, ImageSource& source,
                                                 std::uint64_t max_decoder_memory);

#ifdef ISO_EXTENTS_HAVE_LZMA
// An .xz file read block by block through its index: a read decompresses the block that holds
// it, from the block's start, or goes on from where the last read in the same block ended.
class XzBlockImage final : public ImageSource {
public:
    // Returns nothing when the index cannot be read or names fewer than two blocks, where the file
    // is better read from its front; `size` is the size of `source`, which it does not own.
    static std::unique_ptr<XzBlockImage> open(ImageSource& source, std::uint64_t size,
                                              std::uint64_t max_decoder_memory,
                                              std::size_t max_cache_bytes);
    ~XzBlockImage() override;

    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    const std::string& name() const override { return source_.name(); }
    std::uint64_t image_size() const { return image_size_; }

private:
    struct Block;
    struct BlockDeleter {
        void operator()(Block* block) const;
    };
    // Decompressed bytes are kept in pieces of this size, each inside one block, so that the
    // walk's reads behind the decoder's position need no new start of the block.
    static constexpr std::size_t piece_size = 64 * 1024;
    XzBlockImage(ImageSource& source, std::uint64_t max_decoder_memory, std::size_t max_cache_bytes)
        : source_(source), max_decoder_memory_(max_decoder_memory),
          cache_(piece_size, max_cache_bytes) {}
    bool start_block(std::uint64_t offset);
    // The piece that holds image offset `position`, which starts at `start`, or an empty span
    // when it cannot be read.
    std::span<const std::uint8_t> piece(std::uint64_t position, std::uint64_t& start);
    // Decompressed bytes of the current block from its current position up to `out`'s end.
    bool decode_to(std::uint64_t end, std::span<std::uint8_t> out, std::uint64_t out_offset);

    ImageSource& source_;
    std::uint64_t max_decoder_memory_;
    void* index_ = nullptr; // lzma_index, owned
    std::unique_ptr<Block, BlockDeleter> block_;
    std::uint64_t image_size_ = 0;
    HunkCache cache_;
};
#endif

} // namespace iso_extents
