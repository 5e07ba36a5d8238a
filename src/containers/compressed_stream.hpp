// What whole-file compression (.gz, .xz, .zst, .bz2) shares: the decompressed bytes of a source, as
// a stream read from its front, for a StreamImage to keep. Each format's stream is in a file of
// its own, with its row.
#pragma once

#include "containers/containers.hpp"
#include "source/format.hpp"
#include "source/image_source.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace iso_extents {

// Compressed bytes are taken in this many at a time: the size the page cache copies fastest.
inline constexpr std::size_t compressed_piece_size = 64 * 1024;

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

// What every decompressing stream shares: its input, whether it has ended, and the message of
// damage found in it. Concatenated members (gzip, bzip2), streams (xz) and frames (zstd) follow
// one another, as their tools decompress them. A file cut short ends the stream where it ends;
// damage that the decoder finds, a check that fails among them, throws FatalError "File %s is a
// damaged %s image: %s" where it is found, and nothing is decoded beyond what is asked for to find
// it.
class Decompressor : public ByteStream {
public:
    Decompressor(ImageSource& source, const Format& format)
        : source_(source), format_(format), input_(source) {}
    bool can_read_ahead() const override { return false; }

protected:
    // Refills `in` when it is empty; false at the end of the input.
    bool refill(std::span<const std::uint8_t>& in) {
        if (in.empty()) {
            in = input_.next();
        }
        return !in.empty();
    }
    [[noreturn]] void damaged(const std::string& what) const {
        throw_damaged(source_, format_, what);
    }
    ImageSource& source_;
    const Format& format_;
    SourceReader input_;
    std::span<const std::uint8_t> in_;
    bool ended_ = false;
};

// A compressed file's decompressed bytes are a stream, as a pipe's are, within the same bounds.
std::unique_ptr<ImageSource> open_stream(std::unique_ptr<ByteStream> decompressed,
                                         ImageSource& file, const ContainerLimits& limits);

} // namespace iso_extents
