// The pieces of a container (hunks, blocks) decoded ahead of the walk on a few threads. The walk
// tells the container which directories it reads next (ImageSource::will_read), and while it
// parses one piece the pieces of those are decoded on the other cores; a piece it was not told
// of is decoded where it is asked for, as without the pool, and until it tells, no thread starts.
// The walk stays on its own thread and decodes a piece itself when no other thread has taken it
// yet. A piece is the walk's as soon as it is decoded, before the rest of its chunk is; and
// the chunks the walk has passed are kept for a while, for the directories that share a piece. The
// stored bytes of a piece are read by the thread that decodes it only where the file gives them
// without waiting (from the page cache); a read that would wait is left to the walk, so that the
// medium is read from that thread only, in the walk's order.
#pragma once

#include "source/image_source.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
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
    // Whether the container still holds piece `n` from an earlier read (its own cache), so
    // that decoding it ahead would be for nothing.
    virtual bool kept(std::uint64_t n) const = 0;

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
    // (threads_within's answer, at least 2), within `max_bytes`. No thread starts until the
    // pieces to come are told. Neither `file` nor `decoder` is owned; both outlive the pool.
    DecodePool(ImageSource& file, PieceDecoder& decoder, const PieceShape& shape,
               std::size_t threads, std::size_t max_bytes);
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;
    // Waits for the pieces being decoded and stops every thread; the pieces queued are dropped.
    ~DecodePool();

    // The decoded bytes of piece `n`, valid until the next call; empty when its stored bytes
    // cannot be read or it is damaged. Rethrows what reading or decoding it threw, as decoding it
    // where the walk is would have. The pieces to come are decoded ahead meanwhile.
    std::span<const std::uint8_t> piece(std::uint64_t n);

    // The decoded bytes that the reads will ask for after those told before, in their order:
    // piece n holds bytes [n * shape.bytes, (n + 1) * shape.bytes).
    void will_read(std::span<const ByteRange> ranges);

    // The decoding threads, the walk's counted, for the containers' decoders.
    std::size_t threads() const { return workers_wanted_ + 1; }

    // Threads that pools have started in this process, for the tests: a file that is not a
    // container starts none.
    static std::size_t threads_started();

private:
    // A chunk is stalled when a thread could not read its stored bytes without waiting: the walk
    // reads them, and queues it again.
    enum class State { free, filling, queued, decoding, done, stalled };
    // Pieces decoded by one thread in one go: those of a few directories to come, a chunk's
    // worth (chunk_bytes); small pieces (2 KiB blocks) would otherwise cost a hand-over each,
    // which takes longer than decoding them.
    struct Chunk {
        State state = State::free;
        std::vector<std::uint64_t> pieces; // in the order they are to be read
        // Where it stands in what is to come, in the epoch it was wanted in: a chunk whose turn
        // has passed, or one of an earlier epoch, makes room for the next.
        std::uint64_t order = 0;
        std::uint64_t epoch = 0;
        std::uint64_t generation = 0;
        // Where each piece's stored bytes lie in the file, as the container said on the walk's
        // thread; `placed` once said, `filled` once they are read.
        std::vector<std::optional<PieceDecoder::Stored>> where;
        bool placed = false;
        bool filled = false;
        std::vector<std::uint8_t> stored;
        // Each piece's stored bytes in `stored`; an unreadable one has none.
        std::vector<std::optional<PieceDecoder::Stored>> in;
        std::vector<std::uint8_t> bytes; // pieces[i] at i * shape_.bytes
        std::vector<std::optional<std::size_t>> sizes;
        // What reading or decoding pieces[error_at] threw; the pieces after it are not decoded.
        std::exception_ptr error;
        std::size_t error_at = 0;
        std::uint64_t low = 0; // the least and greatest of `pieces`, to pass over a chunk fast
        std::uint64_t high = 0;
        // Pieces [0, decoded) are decoded, while the rest of the chunk may still be: written by
        // the thread that decodes it, after each piece, so that the walk need not wait for all.
        std::atomic<std::size_t> decoded{0};
        // Where piece `n` is in `pieces`, or none; `hint` is where to look first.
        std::optional<std::size_t> index_of(std::uint64_t n, std::size_t hint = 0) const;
        // The same, of a chunk that is not free, without looking at its state.
        std::optional<std::size_t> index_in(std::uint64_t n, std::size_t hint = 0) const;
    };
    // A chunk's worth of what the ranges told hold: plan_pieces_[begin, end).
    struct Task {
        std::size_t begin;
        std::size_t end;
    };

    // Where the walk is in what is to come, as chunks' orders count.
    std::uint64_t position() const { return plan_base_ + plan_at_; }
    // The chunk that holds piece `n`, in whatever state, or none.
    Chunk* find(std::uint64_t n);
    // A slot that may be given to another chunk: free, or done and no longer wanted. None when
    // every slot holds a chunk still to come.
    Chunk* spare();
    // Gives `chunk` to the pieces now in `wanted_`, wanted at `order`.
    void take(Chunk& chunk, std::uint64_t order);
    // Asks the container where the chunk's pieces are stored; on the walk's thread only.
    void place(Chunk& chunk);
    // Reads the stored bytes of the chunk's pieces, with one read for each run of them that
    // lie together; the chunk is freed when that throws.
    void fill(Chunk& chunk);
    // The same on a decoding thread, where the file gives every byte without waiting: false,
    // and nothing read that counts, when it would wait or comes short.
    bool fill_without_waiting(Chunk& chunk);
    void clear_filled(Chunk& chunk);
    // Reads and queues again the chunks that threads could not read, in the order they come.
    void fill_stalled();
    // The bytes that hold the stored pieces begin to end of the chunk, where one read of them
    // suits: nothing for one piece, or for pieces that lie apart.
    std::optional<std::pair<std::uint64_t, std::uint64_t>>
    one_read_of(const Chunk& chunk, std::size_t begin, std::size_t end) const;
    void fill_run(Chunk& chunk, std::size_t begin, std::size_t end);
    void read_each(Chunk& chunk, std::size_t begin, std::size_t end);
    // Decodes the chunk on from where it was left, on decoding thread `thread`; or, given the
    // piece `awaited_index` of `awaited`, stops before a piece once that one is decoded. Returns
    // whether the whole chunk is.
    bool decode(Chunk& chunk, std::size_t thread, const Chunk* awaited = nullptr,
                std::size_t awaited_index = 0);
    std::span<const std::uint8_t> bytes_of(const Chunk& chunk, std::size_t i) const;
    // Piece `i` of the chunk, decoded without an error: what its decoder made of it.
    std::span<const std::uint8_t> decoded_bytes(const Chunk& chunk, std::size_t i) const;
    // The pieces of the chunk `ahead` places after the current one in what is to come, but for
    // those the container holds, into wanted_; false when nothing more is to come.
    bool upcoming(std::size_t ahead);
    // Fills and queues the chunks to come after the current one.
    void schedule();
    // Decodes the first queued chunk on the walk's thread while the piece `i` of `awaited` is
    // not decoded, with `lock` held on entry and on return: false when none is queued.
    bool help_until_decoded(std::unique_lock<std::mutex>& lock, const Chunk& awaited,
                            std::size_t i);
    // Waits a little, without the lock, for the chunk's piece `i` to be decoded.
    void spin_until_decoded(const Chunk& chunk, std::size_t i) const;
    // Wakes a decoding thread for a chunk just queued, where the threads awake will not take it.
    void wake_for_queued();
    void start_workers();
    void work(std::size_t thread);

    ImageSource& file_;
    PieceDecoder& decoder_;
    PieceShape shape_;
    std::size_t per_chunk_;
    std::size_t ahead_slots_ = 2;
    std::size_t workers_wanted_;
    // Whether the decoding threads read the stored bytes, where the file gives them at once.
    bool threads_read_;

    // What is to come: the pieces of the ranges told, in their order, in tasks, and the task of
    // the piece asked for last. Without ranges nothing is decoded ahead: a guess of what comes
    // next (the pieces after the last) was measured to decode more for nothing than it saved.
    std::vector<std::uint64_t> plan_pieces_;
    std::vector<Task> plan_;
    bool planned_ = false;
    std::size_t plan_at_ = 0;
    std::uint64_t plan_base_ = 0; // tasks dropped from the plan's front, once passed
    // Orders before this are queued or held already, in this epoch.
    std::uint64_t scheduled_until_ = 0;
    std::uint64_t epoch_ = 0;
    std::vector<std::uint64_t> wanted_;
    std::vector<std::uint64_t> fresh_;
    std::vector<std::uint64_t> seen_; // will_read's pieces, sorted, and which are planned
    std::vector<bool> taken_;
    // The chunk the last piece came from, and where in it.
    Chunk* last_ = nullptr;
    std::size_t last_index_ = 0;

    std::mutex mutex_;
    std::condition_variable work_ready_; // workers wait for a queued chunk
    std::condition_variable chunk_done_; // the walk waits for a chunk a worker decodes
    bool stopping_ = false;
    // Decoding threads not waiting for a queued chunk.
    std::size_t busy_workers_ = 0;
    // Whether the walk waits on chunk_done_ for a piece of a chunk being decoded.
    std::atomic<bool> walk_waits_{false};
    std::vector<Chunk> chunks_;
    // A slot, and its generation when it was queued: a slot given to other pieces since is
    // passed over.
    struct Queued {
        Chunk* chunk;
        std::uint64_t generation;
    };
    std::deque<Queued> queue_;
    std::vector<std::thread> workers_;
    bool started_ = false;
};

} // namespace iso_extents
