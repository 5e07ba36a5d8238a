// The pieces of a container (hunks, blocks) decoded ahead of the walk on a few threads. The walk
// reads directories one after another, and the tools that write images put them one after another
// too: while the walk parses one piece, the pieces after it are decoded on the other cores. The
// walk itself stays on its own thread, reads the stored bytes of every piece (so the file is only
// ever read from that thread, in the order it is today), and decodes a piece itself when no other
// thread has taken it yet.
#pragma once

#include "source/image_source.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace iso_extents {

// What the pool needs of a container: where each piece is stored and how it is decoded.
class PieceDecoder {
public:
    struct Stored {
        std::uint64_t offset; // in the file
        std::size_t size;
    };
    // Where piece `n`'s stored bytes lie, or nothing when the piece cannot be read whatever the
    // file holds (its read then fails as a damaged piece's does).
    virtual std::optional<Stored> stored(std::uint64_t n) const = 0;
    // Decodes piece `n` from `stored` into `out`, room for the largest piece, on decoding thread
    // `thread` (0 is the walk's), whose decoders no other thread uses. Returns its size, or nothing
    // when it is damaged.
    virtual std::optional<std::size_t> decode(std::size_t thread, std::uint64_t n,
                                              std::span<const std::uint8_t> stored,
                                              std::span<std::uint8_t> out) = 0;

protected:
    ~PieceDecoder() = default;
};

// The shape of a container's pieces, as the pool plans its memory by them.
struct PieceShape {
    std::uint64_t count;       // pieces in the file
    std::size_t bytes;         // the largest piece, decoded
    std::size_t stored_bytes;  // the most one piece may take in the file
    std::size_t decoder_bytes; // what one thread's decoders take, at most
};

// How many threads decode where `most` are allowed: one a core the process may run on, at most
// max_threads, and at least one, the walk's own.
std::size_t decoding_threads(std::size_t most);

class DecodePool {
public:
    // The most threads that ever decode one container: past 8, the walk, which parses on one
    // thread, is the slower side for every codec measured.
    static constexpr std::size_t max_threads = 8;

    // How many threads a pool for pieces of `shape` would decode with, the walk's own counted,
    // where `threads` are allowed and `max_bytes` is its memory, decoders and pieces together:
    // fewer where the memory would not hold each one's decoders and pieces of its own. One or
    // none means no pool is worth making: the walk decodes alone, as without one.
    static std::size_t threads_within(const PieceShape& shape, std::size_t threads,
                                      std::size_t max_bytes);

    // A pool over the pieces of `file` that `decoder` decodes, with `threads` decoding threads
    // (threads_within's answer, at least 2), within `max_bytes`. No thread starts until a piece
    // is asked for. Neither `file` nor `decoder` is owned; both outlive the pool.
    DecodePool(ImageSource& file, PieceDecoder& decoder, const PieceShape& shape,
               std::size_t threads, std::size_t max_bytes);
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;
    // Waits for the pieces being decoded and stops every thread; the pieces queued are dropped.
    ~DecodePool();

    // The decoded bytes of piece `n`, valid until the next call; empty when its stored bytes
    // cannot be read or it is damaged. Rethrows what reading or decoding it threw. The pieces
    // after it are decoded ahead meanwhile.
    std::span<const std::uint8_t> piece(std::uint64_t n);

    // The decoding threads, the walk's counted, for the containers' decoders.
    std::size_t threads() const { return workers_wanted_ + 1; }

    // Threads that pools have started in this process, for the tests: a file that is not a
    // container starts none.
    static std::size_t threads_started();

private:
    enum class State { free, filling, queued, decoding, done };
    // A run of consecutive pieces, decoded by one thread in one go: small pieces (2 KiB blocks)
    // would otherwise cost a hand-over each.
    struct Chunk {
        State state = State::free;
        std::uint64_t number = 0;
        std::vector<std::uint8_t> stored;
        // Each piece's stored bytes in `stored`; an unreadable one has none.
        std::vector<std::optional<PieceDecoder::Stored>> in;
        std::vector<std::uint8_t> bytes; // piece i at i * shape_.bytes
        std::vector<std::optional<std::size_t>> sizes;
        // What reading or decoding piece `error_at` threw; the pieces after it are not decoded.
        std::exception_ptr error;
        std::size_t error_at = 0;
    };

    Chunk& slot(std::uint64_t chunk) {
        return chunks_[static_cast<std::size_t>(chunk % chunks_.size())];
    }
    std::uint64_t first_piece(std::uint64_t chunk) const { return chunk * per_chunk_; }
    std::size_t pieces_in(std::uint64_t chunk) const;
    // Reads the stored bytes of the chunk's pieces, with one read where they lie together.
    void fill(Chunk& chunk);
    // fill, the chunk given back when it throws.
    void fill_or_free(Chunk& chunk);
    void read_each(Chunk& chunk, std::size_t from, std::uint64_t first);
    void decode(Chunk& chunk, std::size_t thread);
    // Fills and queues the chunks after `chunk`, as many as the run of reads has earned.
    void schedule_after(std::uint64_t chunk);
    void start_workers();
    void work(std::size_t thread);

    ImageSource& file_;
    PieceDecoder& decoder_;
    PieceShape shape_;
    std::size_t per_chunk_;
    std::uint64_t chunk_count_;
    std::size_t workers_wanted_;
    // How many chunks after the one asked for are decoded ahead: it doubles while the walk asks
    // for chunks already decoded ahead and falls back to one a worker when it jumps elsewhere.
    std::size_t depth_;
    // The chunks from the one last asked for up to this one are filled or queued already.
    std::uint64_t scheduled_end_ = 0;

    std::mutex mutex_;
    std::condition_variable work_ready_; // workers wait for a queued chunk
    std::condition_variable chunk_done_; // the walk waits for a chunk a worker decodes
    bool stopping_ = false;
    std::vector<Chunk> chunks_;
    std::deque<std::pair<std::size_t, std::uint64_t>> queue_; // a slot and the chunk queued in it
    std::vector<std::thread> workers_;
    bool started_ = false;
};

} // namespace iso_extents
