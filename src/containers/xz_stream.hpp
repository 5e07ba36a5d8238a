// An .xz file read block by block through its index, where the file can be positioned.
#pragma once

#include "containers/compressed_stream.hpp"
#include "source/decode_pool.hpp"
#include "source/format.hpp"
#include "source/image_source.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace iso_extents {

#ifdef ISO_EXTENTS_FORMAT_XZ
// An .xz file read block by block through its index: a read decompresses the block that holds
// it as far as the read reaches, into a temporary copy as a stream's is kept, so that no block is
// decompressed twice however the walk goes to and fro, and blocks before the directories never
// are. A block decompressed to its end is held to its index entry and its check.
//
// Where every block but the last holds the same bytes, no more than a piece of the pool may
// (limits.max_hunk_bytes), the blocks of the directories to come are decoded ahead whole on a
// few threads (DecodePool), each thread with a decoder of its own. A block they decode whole and
// find sound is given out as the walk's own decoder would give it; one they find damaged, or
// cannot decode within their memory, is decoded where the walk is, which says what is wrong
// where it says it without them.
//
// Where the blocks are larger (xz -T writes blocks of three times the dictionary, 24 MiB), a
// few threads of their own decode the blocks of the directories to come whole into the copy, as
// far as they are told, while the walk parses and decompresses the block it is in; a read of a
// block a thread is decompressing waits only until the thread's copy holds the bytes it asks
// for. A thread that finds the block damaged, or cannot read or decode it, leaves the rest of it
// to the walk's own decoder, which says what is wrong where it says it without them.
class XzBlockImage final : public ImageSource, private PieceDecoder {
public:
    // Returns nothing when the index cannot be read, names fewer than two blocks, or is spread
    // over more than `limits.max_xz_streams` streams, where the file is better read from its
    // front; `size` is the size of `source`, which it does not own. The copy goes into
    // `temporary_folder`.
    static std::unique_ptr<XzBlockImage> open(ImageSource& source, std::uint64_t size,
                                              const ContainerLimits& limits,
                                              std::string temporary_folder);
    XzBlockImage(const XzBlockImage&) = delete;
    XzBlockImage& operator=(const XzBlockImage&) = delete;
    ~XzBlockImage() override;

    // Reads no further than `limits.decompressed.max_stream_bytes` into the image, and
    // decompresses no more than that in all, as a stream is read. Throws "Unable to write a
    // temporary copy" when the copy cannot be made or written, and "File %s is a damaged xz
    // image" for a block that does not decompress or does not match its index entry or its check.
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    const std::string& name() const override { return source_.name(); }
    bool decodes_its_reads() const override { return true; }
    std::optional<std::uint64_t> stated_size() const override { return image_size_; }
    void will_read(std::span<const ByteRange> ranges) override {
        if (pool_) {
            pool_->will_read(ranges);
        } else if (ahead_threads_ > 0) {
            queue_ahead(ranges);
        }
    }
    const SparseCopy& copy() const { return copy_; }
    // The threads that decode large blocks ahead, for the tests: none where the pool decodes
    // the blocks, where one core is given, or where one thread's decoder does not fit.
    std::size_t threads_ahead() const { return ahead_threads_; }

private:
    struct Block;
    struct Worker;
    struct WorkerDeleter {
        void operator()(Worker* workers) const;
    };
    struct BlockDeleter {
        void operator()(Block* block) const;
    };
    struct Ahead;
    struct AheadDeleter {
        void operator()(Ahead* ahead) const;
    };
    // Decompressed in pieces of this size, the size the page cache copies fastest.
    static constexpr std::size_t piece_size = 64 * 1024;
    XzBlockImage(ImageSource& source, const ContainerLimits& limits, std::string temporary_folder)
        : source_(source), max_decoder_memory_(limits.max_decoder_memory),
          max_stream_bytes_(limits.decompressed.max_stream_bytes),
          temporary_folder_(std::move(temporary_folder)) {}
    // A decoder at the start of the block that holds image offset `offset`; false when its header
    // cannot be read from the file.
    bool start_block(std::uint64_t offset);
    // Decompresses block `number`, from `start` in the image, until `end` bytes of it are in the
    // copy; what it decompresses of the bytes from `out_from` in the block also goes to `out`.
    // False when a read of the file fails or the bound on decompressed bytes stops it first.
    bool copy_block_to(std::size_t number, std::uint64_t start, std::uint64_t end,
                       std::span<std::uint8_t> out, std::uint64_t out_from);
    // Decompressed bytes of the current block from its current position into `out`; fewer than
    // it holds only when a read fails or the bound stops it.
    std::size_t decode(std::span<std::uint8_t> out);
    // One call of the decoder with what is left of the block's bytes; false when a read fails.
    bool decode_step(std::span<std::uint8_t> out, std::size_t& made);
    // Takes the current block, whose bytes are all out, through its end: its check, and any byte
    // more than its index entry gives it.
    void finish_block();
    [[noreturn]] void damaged(const Block& block, std::string_view what) const;
    [[noreturn]] void copy_failed() const;

    // Starts the pool when the blocks are all of one size and a few threads' decoders fit.
    void start_pool(const ContainerLimits& limits);
    // Puts the whole of block `number`, from `start` in the image, in the copy as the pool decoded
    // it, and what of it from `out_from` the read asks for, up to `end`, into `out`, in place of
    // copy_block_to; false when the pool has no sound block for it or the bound would stop it.
    bool copy_decoded_to(std::size_t number, std::uint64_t start, std::uint64_t end,
                         std::span<std::uint8_t> out, std::uint64_t out_from);
    // Plans the threads that decode large blocks ahead, where the pool does not take them.
    void plan_ahead(const ContainerLimits& limits);
    // Queues the blocks that hold `ranges` for the threads, but for those the walk has begun;
    // starts the threads the first time.
    void queue_ahead(std::span<const ByteRange> ranges);
    // Starts the threads; false when none could be started, and none is tried again.
    bool start_ahead();
    // What a thread had of a block: none, the block then being the walk's from now on; what it
    // put in the copy, as far as a read asked; or that, and the rest left to the walk's decoder.
    enum class Taken { none, taken, left };
    // Takes into copied_ what a thread has put in the copy of block `number` (`size` bytes),
    // waiting until it holds `end` bytes of it or has stopped; within the bound on decompressed
    // bytes, as the walk's own decompression would be.
    Taken take_ahead(std::size_t number, std::uint64_t size, std::uint64_t end);
    // On a thread: decodes block `number`, from `start` in the image, whole into the copy, or as
    // far as it is sound.
    void decode_ahead(Ahead& ahead, std::size_t thread, std::size_t number, std::uint64_t start);
    // A thread's read of the file: where the file gives the bytes without waiting, on the thread;
    // otherwise by the walk, which serve_reads does, so that the medium is read from its thread.
    std::size_t read_ahead(Ahead& ahead, std::size_t thread, std::uint64_t offset,
                           std::span<std::uint8_t> out);
    void serve_reads();
    // Writes into the copy from the walk's thread, while the threads write it too.
    bool write_copy(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    std::optional<Stored> stored(std::uint64_t n) const override;
    std::optional<std::size_t> decode(std::size_t thread, std::uint64_t n,
                                      std::span<const std::uint8_t> stored,
                                      std::span<std::uint8_t> out) override;
    bool kept(std::uint64_t n) const override;

    ImageSource& source_;
    std::uint64_t max_decoder_memory_;
    std::uint64_t max_stream_bytes_;
    std::string temporary_folder_;
    void* index_ = nullptr; // lzma_index, owned
    std::uint64_t image_size_ = 0;
    // Decoders of the blocks read last, each where its last read ended, so that a walk going
    // to and fro between blocks goes on in each; at most max_decoders, their memory within
    // max_decoder_memory. block_ is the one in use.
    static constexpr std::size_t max_decoders = 4;
    std::vector<std::unique_ptr<Block, BlockDeleter>> decoders_;
    Block* block_ = nullptr;
    std::uint64_t clock_ = 0;
    // Every byte the decoders have given, a block started again counted again.
    std::uint64_t decompressed_ = 0;
    // How many bytes from its start each block has in the copy.
    std::vector<std::uint64_t> copied_;
    SparseCopy copy_;
    std::vector<std::uint8_t> piece_;

    // With the pool: the bytes of every block but the last, the most a block takes in the file,
    // and what one thread's decoder may take.
    std::uint64_t block_bytes_ = 0;
    std::size_t most_stored_ = 0;
    std::uint64_t worker_memory_ = 0;
    // One decoder for each decoding thread, the walk's first.
    std::unique_ptr<Worker[], WorkerDeleter> workers_;
    // The blocks the pool found unsound, which the walk's decoder reads from then on.
    std::vector<bool> unsound_;
    // Last, so that its threads stop before the decoders they use go.
    std::unique_ptr<DecodePool> pool_;

    // Without the pool: how many threads decode large blocks ahead, and what each one's decoder
    // may take, as the first block's header plans it.
    std::size_t ahead_threads_ = 0;
    std::uint64_t ahead_memory_ = 0;
    std::unique_ptr<Ahead, AheadDeleter> ahead_;
};
#endif

} // namespace iso_extents
