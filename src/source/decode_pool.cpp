#include "source/decode_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

namespace iso_extents {

namespace {

// A chunk holds pieces up to this many decoded bytes: 64 blocks of 2 KiB, or six CD hunks. Big
// enough that waking a thread for it costs little beside its decoding (on a busy machine a wake
// was measured at tens of microseconds, longer than a 2 KiB block takes), small enough that the
// walk waits for no more than one when it starts.
constexpr std::size_t chunk_bytes = 128 * 1024;

// Chunks a decoding thread has ahead of the walk at most: enough that none runs dry while the
// walk parses, with chunks taking turns in length; more would decode what a jump leaves behind.
constexpr std::size_t chunks_per_thread = 4;

// Pieces kept decoded behind the walk, in the chunks it has passed, for the directories that share
// a piece and come later in the walk than its first.
constexpr std::size_t kept_pieces = 128;

std::atomic<std::size_t> started_threads{0};

// How long the walk looks for a piece being decoded before it sleeps until it is.
constexpr std::chrono::microseconds spin_time{100};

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
      workers_wanted_(std::max<std::size_t>(threads, 2) - 1),
      // Reading the stored bytes was measured at a fifth of the walk's time for CSO blocks.
      threads_read_(file.reads_from_any_thread()) {
    const std::size_t decoders = (workers_wanted_ + 1) * shape.decoder_bytes;
    const std::size_t room = max_bytes > decoders ? max_bytes - decoders : 0;
    const std::size_t fit = room / chunk_memory(shape);
    ahead_slots_ = std::clamp<std::size_t>(fit, 2, chunks_per_thread * workers_wanted_ + 1);
    const std::size_t behind = (kept_pieces + per_chunk_ - 1) / per_chunk_;
    chunks_ = std::vector<Chunk>(ahead_slots_ +
                                 std::min(behind, fit > ahead_slots_ ? fit - ahead_slots_ : 0));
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

std::optional<std::size_t> DecodePool::Chunk::index_of(std::uint64_t n, std::size_t hint) const {
    if (state == State::free) {
        return std::nullopt;
    }
    return index_in(n, hint);
}

std::optional<std::size_t> DecodePool::Chunk::index_in(std::uint64_t n, std::size_t hint) const {
    if (n < low || n > high) {
        return std::nullopt;
    }
    if (hint < pieces.size() && pieces[hint] == n) {
        return hint;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i] == n) {
            return i;
        }
    }
    return std::nullopt;
}

DecodePool::Chunk* DecodePool::find(std::uint64_t n) {
    for (Chunk& chunk : chunks_) {
        if (chunk.index_of(n)) {
            return &chunk;
        }
    }
    return nullptr;
}

DecodePool::Chunk* DecodePool::spare() {
    const std::uint64_t now = position();
    Chunk* best = nullptr;
    for (Chunk& chunk : chunks_) {
        if (chunk.state == State::free) {
            return &chunk;
        }
        if (chunk.state == State::done && (chunk.epoch != epoch_ || chunk.order < now) &&
            (best == nullptr || chunk.order < best->order)) {
            best = &chunk;
        }
    }
    return best;
}

void DecodePool::take(Chunk& chunk, std::uint64_t order) {
    if (&chunk == last_) {
        last_ = nullptr;
    }
    chunk.pieces.assign(wanted_.begin(), wanted_.end());
    const auto [low, high] = std::minmax_element(wanted_.begin(), wanted_.end());
    chunk.low = *low;
    chunk.high = *high;
    chunk.order = order;
    chunk.epoch = epoch_;
    ++chunk.generation;
    chunk.placed = false;
    chunk.filled = false;
    chunk.decoded.store(0, std::memory_order_relaxed);
    chunk.state = State::filling;
}

void DecodePool::read_each(Chunk& chunk, std::size_t begin, std::size_t end) {
    // One read a piece, as without the pool: a piece that a bad spot or the file's end cuts
    // short fails alone, and one whose read throws throws when the walk asks for it.
    for (std::size_t i = begin; i < end; ++i) {
        const auto& where = chunk.where[i];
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

void DecodePool::place(Chunk& chunk) {
    chunk.where.resize(chunk.pieces.size());
    for (std::size_t i = 0; i < chunk.pieces.size(); ++i) {
        chunk.where[i] = decoder_.stored(chunk.pieces[i]);
    }
    chunk.placed = true;
}

void DecodePool::clear_filled(Chunk& chunk) {
    const std::size_t count = chunk.pieces.size();
    chunk.error = nullptr;
    chunk.error_at = count;
    chunk.in.assign(count, std::nullopt);
    chunk.sizes.assign(count, std::nullopt);
    chunk.stored.clear();
}

bool DecodePool::fill_without_waiting(Chunk& chunk) {
    // What fill would read, each read whole: a read that comes short may be the file's end or a
    // bad spot, which the walk's reads tell apart.
    clear_filled(chunk);
    const std::size_t count = chunk.pieces.size();
    auto read = [&](std::uint64_t offset, std::size_t size) {
        const std::size_t at = chunk.stored.size();
        chunk.stored.resize(at + size);
        return file_.read_at_without_waiting(offset, std::span(chunk.stored).subspan(at, size));
    };
    for (std::size_t begin = 0; begin < count;) {
        std::size_t end = begin + 1;
        while (end < count && chunk.pieces[end] == chunk.pieces[end - 1] + 1) {
            ++end;
        }
        if (const auto range = one_read_of(chunk, begin, end)) {
            const auto [low, high] = *range;
            const std::size_t at = chunk.stored.size();
            if (!read(low, static_cast<std::size_t>(high - low))) {
                return false;
            }
            for (std::size_t i = begin; i < end; ++i) {
                const auto& where = chunk.where[i];
                if (where && where->size <= shape_.stored_bytes) {
                    chunk.in[i] = PieceDecoder::Stored{
                        at + static_cast<std::size_t>(where->offset - low), where->size};
                }
            }
        } else {
            for (std::size_t i = begin; i < end; ++i) {
                const auto& where = chunk.where[i];
                if (!where || where->size > shape_.stored_bytes) {
                    continue;
                }
                const std::size_t at = chunk.stored.size();
                if (!read(where->offset, where->size)) {
                    return false;
                }
                chunk.in[i] = PieceDecoder::Stored{at, where->size};
            }
        }
        begin = end;
    }
    chunk.filled = true;
    return true;
}

void DecodePool::fill(Chunk& chunk) {
    try {
        if (!chunk.placed) {
            place(chunk);
        }
        const std::size_t count = chunk.pieces.size();
        clear_filled(chunk);
        for (std::size_t begin = 0; begin < count && !chunk.error;) {
            std::size_t end = begin + 1;
            while (end < count && chunk.pieces[end] == chunk.pieces[end - 1] + 1) {
                ++end;
            }
            fill_run(chunk, begin, end);
            begin = end;
        }
        chunk.filled = true;
    } catch (...) {
        std::lock_guard lock(mutex_);
        chunk.state = State::free;
        throw;
    }
}

std::optional<std::pair<std::uint64_t, std::uint64_t>>
DecodePool::one_read_of(const Chunk& chunk, std::size_t begin, std::size_t end) const {
    // The pieces of a run lie one after another in the files that tools write: one read for
    // them all, as long as it reads no more than they may take.
    std::uint64_t low = UINT64_MAX;
    std::uint64_t high = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (const auto& where = chunk.where[i]) {
            low = std::min(low, where->offset);
            high = std::max(high, where->offset + where->size);
        }
    }
    const std::size_t count = end - begin;
    if (count < 2 || low >= high || high - low > count * shape_.stored_bytes) {
        return std::nullopt;
    }
    return std::pair{low, high};
}

void DecodePool::fill_run(Chunk& chunk, std::size_t begin, std::size_t end) {
    // What one read leaves out is read piece by piece.
    const auto range = one_read_of(chunk, begin, end);
    if (!range) {
        read_each(chunk, begin, end);
        return;
    }
    const auto [low, high] = *range;
    const std::size_t at = chunk.stored.size();
    chunk.stored.resize(at + static_cast<std::size_t>(high - low));
    std::size_t got = 0;
    try {
        got = file_.read_at(low, std::span(chunk.stored).subspan(at));
    } catch (...) {
        got = 0; // read again piece by piece, which throws at the piece that does
    }
    std::size_t covered = begin;
    for (; covered < end; ++covered) {
        const auto& where = chunk.where[covered];
        if (!where || where->size > shape_.stored_bytes || where->offset < low ||
            where->offset + where->size - low > got) {
            break;
        }
        chunk.in[covered] =
            PieceDecoder::Stored{at + static_cast<std::size_t>(where->offset - low), where->size};
    }
    chunk.stored.resize(at + got);
    read_each(chunk, covered, end);
}

bool DecodePool::decode(Chunk& chunk, std::size_t thread, const Chunk* awaited,
                        std::size_t awaited_index) {
    if (chunk.bytes.size() < chunk.pieces.size() * shape_.bytes) {
        chunk.bytes.resize(chunk.pieces.size() * shape_.bytes);
    }
    // From where the last thread that had the chunk left it.
    for (std::size_t i = chunk.decoded.load(std::memory_order_relaxed); i < chunk.error_at; ++i) {
        if (awaited != nullptr &&
            awaited->decoded.load(std::memory_order_acquire) > awaited_index) {
            return false;
        }
        try {
            if (chunk.in[i]) {
                chunk.sizes[i] = decoder_.decode(
                    thread, chunk.pieces[i],
                    std::span(chunk.stored).subspan(chunk.in[i]->offset, chunk.in[i]->size),
                    std::span(chunk.bytes).subspan(i * shape_.bytes, shape_.bytes));
            }
        } catch (...) {
            chunk.error = std::current_exception();
            chunk.error_at = i;
            return true;
        }
        // Seen by the walk's thread, which may be waiting for this very piece: it is woken
        // under the lock, after it said it waits, so that the wake is not lost.
        chunk.decoded.store(i + 1);
        if (thread != 0 && walk_waits_.load()) {
            std::lock_guard lock(mutex_);
            chunk_done_.notify_all();
        }
    }
    return true;
}

std::span<const std::uint8_t> DecodePool::bytes_of(const Chunk& chunk, std::size_t i) const {
    if (i >= chunk.error_at && chunk.error) {
        std::rethrow_exception(chunk.error);
    }
    return decoded_bytes(chunk, i);
}

std::span<const std::uint8_t> DecodePool::decoded_bytes(const Chunk& chunk, std::size_t i) const {
    if (!chunk.sizes[i]) {
        return {};
    }
    return std::span(chunk.bytes).subspan(i * shape_.bytes, *chunk.sizes[i]);
}

bool DecodePool::help_until_decoded(std::unique_lock<std::mutex>& lock, const Chunk& awaited,
                                    std::size_t i) {
    // Only where the threads awake leave chunks waiting: otherwise one of them takes the next
    // as soon as it is done with its own, and a chunk taken here would first be read here.
    if (queue_.size() <= busy_workers_) {
        return false;
    }
    Chunk* other = nullptr;
    for (Chunk& held : chunks_) {
        if ((held.state == State::queued || held.state == State::stalled) &&
            (other == nullptr || held.order < other->order)) {
            other = &held;
        }
    }
    if (other == nullptr) {
        return false;
    }
    other->state = State::decoding;
    lock.unlock();
    // Placed already, so its reading throws nothing: what it fails to read is its pieces'
    // error, for when they are asked for.
    if (!other->filled) {
        fill(*other);
    }
    const bool whole = decode(*other, 0, &awaited, i);
    lock.lock();
    if (whole) {
        other->state = State::done;
        return true;
    }
    other->state = State::queued;
    queue_.push_front({other, other->generation});
    lock.unlock();
    wake_for_queued();
    lock.lock();
    return true;
}

void DecodePool::spin_until_decoded(const Chunk& chunk, std::size_t i) const {
    // The next piece is most often a few microseconds away, where sleeping on the condition
    // and being woken was measured at tens: the walk's thread looks again for a while first.
    const auto until = std::chrono::steady_clock::now() + spin_time;
    for (unsigned tries = 1; chunk.decoded.load(std::memory_order_acquire) <= i; ++tries) {
        if (tries % 64 == 0 && std::chrono::steady_clock::now() > until) {
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

void DecodePool::wake_for_queued() {
    // The chunks are queued well ahead of the walk, and a thread that is decoding comes back
    // for the next: waking a sleeping one for each (a system call and a wake-up, about a tenth
    // of the walk's thread on CHD) is for the chunks that no thread awake will take.
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        wake = queue_.size() > busy_workers_;
    }
    if (wake) {
        work_ready_.notify_one();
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
}

void DecodePool::work(std::size_t thread) {
    std::unique_lock lock(mutex_);
    ++busy_workers_;
    for (;;) {
        if (!stopping_ && queue_.empty()) {
            --busy_workers_;
            work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            ++busy_workers_;
        }
        if (stopping_) {
            return;
        }
        const Queued queued = queue_.front();
        queue_.pop_front();
        if (queue_.size() > busy_workers_) {
            work_ready_.notify_one();
        }
        Chunk& chunk = *queued.chunk;
        // The walk may have taken it first, or given the slot to other pieces.
        if (chunk.state != State::queued || chunk.generation != queued.generation) {
            continue;
        }
        chunk.state = State::decoding;
        const bool filled = chunk.filled;
        lock.unlock();
        if (!filled && !fill_without_waiting(chunk)) {
            lock.lock();
            chunk.state = State::stalled;
            // The walk may be waiting for it: it reads it now.
            chunk_done_.notify_all();
            continue;
        }
        decode(chunk, thread);
        lock.lock();
        chunk.state = State::done;
        chunk_done_.notify_all();
    }
}

void DecodePool::will_read(std::span<const ByteRange> ranges) {
    if (!planned_) {
        planned_ = true;
        scheduled_until_ = 0;
        ++epoch_;
    }
    // What the walk has passed goes, now and then, so that the plan is what is to come.
    if (plan_at_ > 0 && plan_at_ >= plan_.size() / 2) {
        const std::size_t passed =
            plan_at_ < plan_.size() ? plan_[plan_at_].begin : plan_pieces_.size();
        plan_pieces_.erase(plan_pieces_.begin(),
                           plan_pieces_.begin() + static_cast<std::ptrdiff_t>(passed));
        plan_.erase(plan_.begin(), plan_.begin() + static_cast<std::ptrdiff_t>(plan_at_));
        for (Task& task : plan_) {
            task.begin -= passed;
            task.end -= passed;
        }
        plan_base_ += plan_at_;
        plan_at_ = 0;
    }
    // A hostile directory may claim gigabytes: what is to come is held to what the slots could
    // take many times over. What is left out is decoded when the walk comes to it.
    const std::size_t most = 64 * chunks_.size() * per_chunk_;
    fresh_.clear();
    for (const ByteRange& range : ranges) {
        if (range.size == 0 || range.offset / shape_.bytes >= shape_.count) {
            continue;
        }
        const std::uint64_t last =
            std::min((range.offset + (range.size - 1)) / shape_.bytes, shape_.count - 1);
        for (std::uint64_t n = range.offset / shape_.bytes;
             n <= last && plan_pieces_.size() + fresh_.size() < most; ++n) {
            fresh_.push_back(n);
        }
    }
    // A piece that several directories share is decoded for the first: the container keeps it
    // for the others.
    seen_.assign(fresh_.begin(), fresh_.end());
    std::sort(seen_.begin(), seen_.end());
    seen_.erase(std::unique(seen_.begin(), seen_.end()), seen_.end());
    taken_.assign(seen_.size(), false);
    auto place = [&](std::uint64_t n) {
        return static_cast<std::size_t>(std::lower_bound(seen_.begin(), seen_.end(), n) -
                                        seen_.begin());
    };
    const std::size_t pending =
        plan_at_ < plan_.size() ? plan_[plan_at_].begin : plan_pieces_.size();
    for (std::size_t i = pending; i < plan_pieces_.size(); ++i) {
        if (const std::size_t at = place(plan_pieces_[i]);
            at < seen_.size() && seen_[at] == plan_pieces_[i]) {
            taken_[at] = true;
        }
    }
    const std::size_t start = plan_pieces_.size();
    for (std::uint64_t n : fresh_) {
        if (const std::size_t at = place(n); !taken_[at]) {
            taken_[at] = true;
            plan_pieces_.push_back(n);
        }
    }
    for (std::size_t begin = start; begin < plan_pieces_.size(); begin += per_chunk_) {
        plan_.push_back({begin, std::min(begin + per_chunk_, plan_pieces_.size())});
    }
}

void DecodePool::fill_stalled() {
    for (;;) {
        Chunk* stalled = nullptr;
        {
            std::lock_guard lock(mutex_);
            for (Chunk& held : chunks_) {
                if (held.state == State::stalled &&
                    (stalled == nullptr || held.order < stalled->order)) {
                    stalled = &held;
                }
            }
            if (stalled == nullptr) {
                return;
            }
            stalled->state = State::filling;
        }
        fill(*stalled);
        {
            std::lock_guard lock(mutex_);
            stalled->state = State::queued;
            queue_.push_back({stalled, stalled->generation});
        }
        wake_for_queued();
    }
}

bool DecodePool::upcoming(std::size_t ahead) {
    wanted_.clear();
    if (planned_) {
        if (plan_at_ + ahead >= plan_.size()) {
            return false;
        }
        const Task& task = plan_[plan_at_ + ahead];
        for (std::size_t i = task.begin; i < task.end; ++i) {
            if (!decoder_.kept(plan_pieces_[i])) {
                wanted_.push_back(plan_pieces_[i]);
            }
        }
        return true;
    }
    return false;
}

void DecodePool::schedule() {
    if (!planned_) {
        return;
    }
    if (!started_) {
        start_workers();
    }
    if (workers_.empty()) {
        return;
    }
    fill_stalled();
    const std::uint64_t now = position();
    for (std::size_t ahead = static_cast<std::size_t>(
             std::max<std::uint64_t>(1, scheduled_until_ > now ? scheduled_until_ - now : 1));
         ahead < ahead_slots_; ++ahead) {
        if (!upcoming(ahead)) {
            return;
        }
        Chunk* next = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!wanted_.empty()) {
                next = spare();
                if (next == nullptr) {
                    return; // every slot holds a chunk to come
                }
                take(*next, now + ahead);
            }
        }
        scheduled_until_ = now + ahead + 1;
        if (next == nullptr) {
            continue;
        }
        if (threads_read_) {
            try {
                place(*next);
            } catch (...) {
                std::lock_guard lock(mutex_);
                next->state = State::free;
                throw;
            }
        } else {
            fill(*next);
        }
        {
            std::lock_guard lock(mutex_);
            next->state = State::queued;
            queue_.push_back({next, next->generation});
        }
        wake_for_queued();
    }
}

std::span<const std::uint8_t> DecodePool::piece(std::uint64_t n) {
    if (n >= shape_.count) {
        return {};
    }
    // The next piece of the chunk just read, decoded already, though the rest of it may still
    // be being decoded: the chunk stays this one's until this thread gives its slot away.
    if (last_ != nullptr) {
        if (auto i = last_->index_in(n, last_index_ + 1);
            i && *i < last_->decoded.load(std::memory_order_acquire)) {
            last_index_ = *i;
            return decoded_bytes(*last_, *i);
        }
    }
    // A piece of a chunk the walk is in or has passed, read again (a container that keeps no
    // copy of what it was given asks again): served as it is, without looking through what is to
    // come for it, which a hostile image could make it do for every directory.
    {
        std::lock_guard lock(mutex_);
        if (Chunk* held = find(n);
            held != nullptr && held->state == State::done && held->order <= position()) {
            held->order = position();
            last_ = held;
            last_index_ = *held->index_of(n);
            return bytes_of(*held, last_index_);
        }
    }
    bool in_plan = false;
    if (planned_) {
        // Where the walk is in what it told: on from the last place, past the pieces that the
        // container's cache served without asking.
        for (std::size_t at = plan_at_; at < plan_.size() && !in_plan; ++at) {
            const Task& task = plan_[at];
            in_plan = std::find(plan_pieces_.begin() + static_cast<std::ptrdiff_t>(task.begin),
                                plan_pieces_.begin() + static_cast<std::ptrdiff_t>(task.end),
                                n) != plan_pieces_.begin() + static_cast<std::ptrdiff_t>(task.end);
            if (in_plan) {
                plan_at_ = at;
            }
        }
    }
    const std::uint64_t now = position();

    Chunk* chunk = nullptr;
    bool ours = false; // whether this thread decodes it
    {
        std::unique_lock lock(mutex_);
        chunk = find(n);
        if (chunk == nullptr) {
            // Room for it: a spare slot, or else the one queued or decoded for furthest ahead,
            // or else the first a thread is done with.
            for (;;) {
                chunk = spare();
                if (chunk == nullptr) {
                    for (Chunk& held : chunks_) {
                        if ((held.state == State::queued || held.state == State::stalled ||
                             held.state == State::done) &&
                            (chunk == nullptr || held.order > chunk->order)) {
                            chunk = &held;
                        }
                    }
                }
                if (chunk != nullptr) {
                    break;
                }
                chunk_done_.wait(lock);
            }
            // Its task of the plan, which no thread has had yet; a piece the plan leaves out, or
            // one read without a plan, is decoded alone, as the run after it is decoded ahead only
            // once the reads have gone on into it.
            wanted_.clear();
            if (in_plan) {
                upcoming(0);
            } else {
                wanted_.push_back(n);
            }
            take(*chunk, now);
            lock.unlock();
            fill(*chunk);
            lock.lock();
            chunk->state = State::decoding;
            ours = true;
        } else {
            chunk->order = std::max(chunk->order, now);
            chunk->epoch = epoch_;
            if (chunk->state == State::queued || chunk->state == State::stalled) {
                chunk->state = State::decoding;
                ours = true;
            }
        }
    }
    // What is to come is read and queued before this chunk is decoded, so that the other
    // threads decode it meanwhile.
    schedule();
    if (ours) {
        if (!chunk->filled) {
            fill(*chunk);
        }
        decode(*chunk, 0);
        std::lock_guard lock(mutex_);
        chunk->state = State::done;
    } else {
        // Another thread decodes it: its pieces are read as they come, this one's first. A
        // chunk the thread could not read is read and decoded here.
        const std::size_t i = *chunk->index_in(n);
        bool spun = false;
        std::unique_lock lock(mutex_);
        while (chunk->state != State::done && chunk->decoded.load() <= i) {
            if (chunk->state == State::stalled || chunk->state == State::queued) {
                chunk->state = State::decoding;
                lock.unlock();
                // Placed already, so its reading throws nothing: what it fails to read is its
                // pieces' error, for when they are asked for.
                if (!chunk->filled) {
                    fill(*chunk);
                }
                decode(*chunk, 0);
                lock.lock();
                chunk->state = State::done;
                break;
            }
            // Meanwhile the next queued chunk is decoded here, a piece at a time, as long as
            // the piece waited for is not: with few threads the walk's is one of them, and a
            // whole chunk would keep it from a piece that is ready. What is left of it goes
            // back to the front of the queue.
            if (help_until_decoded(lock, *chunk, i)) {
                continue;
            }
            // Looked for a while first, and then all over again: the thread may meanwhile have
            // found the chunk unreadable and left it to this one.
            if (!spun) {
                spun = true;
                lock.unlock();
                spin_until_decoded(*chunk, i);
                lock.lock();
                continue;
            }
            walk_waits_.store(true);
            if (chunk->decoded.load() <= i) {
                chunk_done_.wait(lock);
            }
            walk_waits_.store(false);
        }
        if (chunk->state != State::done) {
            last_ = chunk;
            last_index_ = i;
            return decoded_bytes(*chunk, i);
        }
    }
    last_ = chunk;
    last_index_ = *chunk->index_in(n);
    return bytes_of(*chunk, last_index_);
}

} // namespace iso_extents
