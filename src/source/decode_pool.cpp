#include "source/decode_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>

namespace iso_extents {

namespace {

// A chunk holds pieces up to this many decoded bytes: 16 blocks of 2 KiB, or one CD hunk. Big
// enough that handing one over costs little beside its decoding, small enough that the walk
// waits for no more than one when it jumps.
constexpr std::size_t chunk_bytes = 32 * 1024;

// Chunks a decoding thread has ahead of the walk at most: enough that none runs dry while the
// walk parses, with chunks taking turns in length; more would decode what a jump leaves behind.
constexpr std::size_t chunks_per_thread = 4;

std::atomic<std::size_t> started_threads{0};

std::size_t cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
    }
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

std::size_t chunk_memory(const PieceShape& shape) {
    const std::size_t per_chunk =
        std::max<std::size_t>(1, chunk_bytes / std::max<std::size_t>(shape.bytes, 1));
    return per_chunk * (shape.bytes + shape.stored_bytes);
}

} // namespace

std::size_t decoding_threads(std::size_t most) {
    return std::clamp<std::size_t>(std::min(cores(), most), 1, DecodePool::max_threads);
}

std::size_t DecodePool::threads_within(const PieceShape& shape, std::size_t threads,
                                       std::size_t max_bytes) {
    // Each thread's decoders and two chunks, one being decoded and one ahead.
    const std::size_t per_thread = shape.decoder_bytes + 2 * chunk_memory(shape);
    return std::min(threads, max_bytes / std::max<std::size_t>(per_thread, 1));
}

std::size_t DecodePool::threads_started() {
    return started_threads.load();
}

DecodePool::DecodePool(ImageSource& file, PieceDecoder& decoder, const PieceShape& shape,
                       std::size_t threads, std::size_t max_bytes)
    : file_(file), decoder_(decoder), shape_(shape),
      per_chunk_(std::max<std::size_t>(1, chunk_bytes / std::max<std::size_t>(shape.bytes, 1))),
      chunk_count_(shape.count / per_chunk_ + (shape.count % per_chunk_ != 0)),
      workers_wanted_(std::max<std::size_t>(threads, 2) - 1), depth_(workers_wanted_) {
    const std::size_t decoders = (workers_wanted_ + 1) * shape.decoder_bytes;
    const std::size_t room = max_bytes > decoders ? max_bytes - decoders : 0;
    const std::size_t slots = std::clamp<std::size_t>(room / chunk_memory(shape), 2,
                                                      chunks_per_thread * workers_wanted_ + 1);
    chunks_.resize(slots);
}

DecodePool::~DecodePool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

std::size_t DecodePool::pieces_in(std::uint64_t chunk) const {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(per_chunk_, shape_.count - first_piece(chunk)));
}

void DecodePool::read_each(Chunk& chunk, std::size_t from, std::uint64_t first) {
    // One read a piece, as without the pool: a piece that a bad spot or the file's end cuts
    // short fails alone, and one whose read throws throws when the walk asks for it.
    for (std::size_t i = from; i < chunk.in.size(); ++i) {
        auto where = decoder_.stored(first + i);
        chunk.in[i].reset();
        if (!where || where->size > shape_.stored_bytes) {
            continue;
        }
        const std::size_t at = chunk.stored.size();
        chunk.stored.resize(at + where->size);
        try {
            const std::size_t got =
                file_.read_at(where->offset, std::span(chunk.stored).subspan(at, where->size));
            if (got == where->size) {
                chunk.in[i] = PieceDecoder::Stored{at, where->size};
            }
        } catch (...) {
            chunk.error = std::current_exception();
            chunk.error_at = i;
            return;
        }
    }
}

void DecodePool::fill(Chunk& chunk) {
    const std::uint64_t first = first_piece(chunk.number);
    const std::size_t count = pieces_in(chunk.number);
    chunk.error = nullptr;
    chunk.error_at = count;
    chunk.in.assign(count, std::nullopt);
    chunk.sizes.assign(count, std::nullopt);
    chunk.stored.clear();
    // The pieces lie one after another in the files that tools write: one read for them all, as
    // long as it reads no more than they may take. What it leaves out is read piece by piece.
    std::uint64_t low = UINT64_MAX;
    std::uint64_t high = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (auto where = decoder_.stored(first + i)) {
            low = std::min(low, where->offset);
            high = std::max(high, where->offset + where->size);
        }
    }
    std::size_t covered = 0;
    if (count > 1 && low < high && high - low <= count * shape_.stored_bytes) {
        chunk.stored.resize(static_cast<std::size_t>(high - low));
        std::size_t got = 0;
        try {
            got = file_.read_at(low, chunk.stored);
        } catch (...) {
            got = 0; // read again piece by piece, which throws at the piece that does
        }
        for (; covered < count; ++covered) {
            auto where = decoder_.stored(first + covered);
            if (!where || where->offset < low || where->offset + where->size - low > got) {
                break;
            }
            chunk.in[covered] = PieceDecoder::Stored{where->offset - low, where->size};
        }
        if (covered == count) {
            return;
        }
        chunk.stored.resize(got);
    }
    read_each(chunk, covered, first);
}

void DecodePool::decode(Chunk& chunk, std::size_t thread) {
    if (chunk.bytes.size() < per_chunk_ * shape_.bytes) {
        chunk.bytes.resize(per_chunk_ * shape_.bytes);
    }
    const std::uint64_t first = first_piece(chunk.number);
    for (std::size_t i = 0; i < chunk.error_at; ++i) {
        if (!chunk.in[i]) {
            continue;
        }
        try {
            chunk.sizes[i] = decoder_.decode(
                thread, first + i,
                std::span(chunk.stored).subspan(chunk.in[i]->offset, chunk.in[i]->size),
                std::span(chunk.bytes).subspan(i * shape_.bytes, shape_.bytes));
        } catch (...) {
            chunk.error = std::current_exception();
            chunk.error_at = i;
            return;
        }
    }
}

void DecodePool::start_workers() {
    started_ = true;
    for (std::size_t t = 1; t <= workers_wanted_; ++t) {
        try {
            workers_.emplace_back([this, t] { work(t); });
            ++started_threads;
        } catch (const std::system_error&) {
            break; // the threads that did start decode, and the walk does the rest
        }
    }
    if (workers_.empty()) {
        depth_ = 0;
    }
}

void DecodePool::work(std::size_t thread) {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        const auto [index, number] = queue_.front();
        queue_.pop_front();
        Chunk& chunk = chunks_[index];
        // The walk may have taken it first, or given the slot to another chunk.
        if (chunk.state != State::queued || chunk.number != number) {
            continue;
        }
        chunk.state = State::decoding;
        lock.unlock();
        decode(chunk, thread);
        lock.lock();
        chunk.state = State::done;
        chunk_done_.notify_all();
    }
}

void DecodePool::fill_or_free(Chunk& chunk) {
    try {
        fill(chunk);
    } catch (...) {
        std::lock_guard lock(mutex_);
        chunk.state = State::free;
        throw;
    }
}

void DecodePool::schedule_after(std::uint64_t chunk) {
    for (std::uint64_t number = std::max(chunk + 1, scheduled_end_);
         number <= chunk + depth_ && number < chunk_count_; ++number) {
        Chunk& next = slot(number);
        {
            std::lock_guard lock(mutex_);
            if (next.state != State::free && next.number == number) {
                continue; // there already
            }
            if (next.state != State::free && next.state != State::done) {
                return; // its slot is still busy with an earlier chunk
            }
            next.number = number;
            next.state = State::filling;
        }
        fill_or_free(next);
        scheduled_end_ = number + 1;
        {
            std::lock_guard lock(mutex_);
            next.state = State::queued;
            queue_.emplace_back(static_cast<std::size_t>(number % chunks_.size()), number);
        }
        work_ready_.notify_one();
    }
}

std::span<const std::uint8_t> DecodePool::piece(std::uint64_t n) {
    if (n >= shape_.count) {
        return {};
    }
    if (!started_) {
        start_workers();
    }
    const std::uint64_t number = n / per_chunk_;
    Chunk& chunk = slot(number);
    bool ours = false; // whether this thread decodes it
    {
        std::unique_lock lock(mutex_);
        const bool ahead = chunk.state != State::free && chunk.number == number;
        if (!ahead) {
            depth_ = std::min(workers_.size(), chunks_.size() - 1);
            // A slot being decoded is given up once it is done; a queued one is taken back.
            chunk_done_.wait(lock, [&] {
                return chunk.state != State::decoding && chunk.state != State::filling;
            });
            chunk.number = number;
            chunk.state = State::filling;
            scheduled_end_ = number + 1;
            lock.unlock();
            fill_or_free(chunk);
            lock.lock();
            chunk.state = State::decoding;
            ours = true;
        } else {
            if (!workers_.empty()) {
                depth_ = std::min(depth_ * 2, chunks_.size() - 1);
            }
            if (chunk.state == State::queued) {
                chunk.state = State::decoding;
                ours = true;
            }
        }
    }
    // The chunks after it are read and queued before it is decoded, so that the other threads
    // decode them meanwhile.
    schedule_after(number);
    if (ours) {
        decode(chunk, 0);
        std::lock_guard lock(mutex_);
        chunk.state = State::done;
    } else {
        std::unique_lock lock(mutex_);
        chunk_done_.wait(lock, [&] { return chunk.state == State::done; });
    }
    const auto i = static_cast<std::size_t>(n - first_piece(number));
    if (i >= chunk.error_at && chunk.error) {
        std::rethrow_exception(chunk.error);
    }
    if (!chunk.sizes[i]) {
        return {};
    }
    return std::span(chunk.bytes).subspan(i * shape_.bytes, *chunk.sizes[i]);
}

} // namespace iso_extents
