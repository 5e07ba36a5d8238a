// xz files: streams one after another, as xz -d reads them, or, where the file can be
// positioned, one block at a time through the streams' indexes.
#include "containers/xz_stream.hpp"

#include "source/format.hpp"

#ifdef ISO_EXTENTS_FORMAT_XZ
#include <lzma.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace iso_extents {

// Its damage is named by its row, below.
extern const Format xz_format;

using namespace std::string_view_literals;

#ifdef ISO_EXTENTS_FORMAT_XZ
namespace {

class XzStream final : public Decompressor {
public:
    XzStream(ImageSource& source, std::uint64_t max_decoder_memory)
        : Decompressor(source, xz_format), max_decoder_memory_(max_decoder_memory) {
        ended_ = lzma_stream_decoder(&lz_, max_decoder_memory, LZMA_CONCATENATED) != LZMA_OK;
    }
    ~XzStream() override { lzma_end(&lz_); }

    std::size_t read(std::span<std::uint8_t> out) override {
        lz_.next_out = out.data();
        lz_.avail_out = out.size();
        while (!ended_ && lz_.avail_out == out.size()) {
            const bool more = refill(in_);
            lz_.next_in = in_.data();
            lz_.avail_in = in_.size();
            lzma_ret result = lzma_code(&lz_, more ? LZMA_RUN : LZMA_FINISH);
            in_ = in_.last(lz_.avail_in);
            if (result == LZMA_OK) {
                continue;
            }
            ended_ = true;
            // With the whole file given, an error is the file cut short.
            if (result != LZMA_STREAM_END && more) {
                fail(result);
            }
        }
        return out.size() - lz_.avail_out;
    }

private:
    [[noreturn]] void fail(lzma_ret result) const {
        switch (result) {
        case LZMA_MEM_ERROR:
            throw std::bad_alloc();
        case LZMA_MEMLIMIT_ERROR:
            damaged("a block needs more than the " + std::to_string(max_decoder_memory_ >> 20) +
                    " MiB of memory allowed to decompress");
        case LZMA_OPTIONS_ERROR:
            damaged("it uses options that this liblzma does not know");
        case LZMA_FORMAT_ERROR:
            damaged("its data is not in the xz format");
        default:
            // liblzma says no more: a block's data, its check and a stream's index against its
            // blocks are all one error.
            damaged("a block does not decompress or fails its check, or an index does not "
                    "match its blocks");
        }
    }
    lzma_stream lz_ = LZMA_STREAM_INIT;
    std::uint64_t max_decoder_memory_;
};

} // namespace

namespace {

struct IndexDeleter {
    void operator()(lzma_index* index) const { lzma_index_end(index, nullptr); }
};
using Index = std::unique_ptr<lzma_index, IndexDeleter>;

bool read_exactly(ImageSource& source, std::uint64_t offset, std::span<std::uint8_t> out) {
    return source.read_at(offset, out) == out.size();
}

// How many zero bytes come just before `end`, down to the file's start: Stream Padding. Read
// from a few bytes upwards, since there is most often none.
std::uint64_t zeros_before(ImageSource& source, std::uint64_t end,
                           std::vector<std::uint8_t>& buffer) {
    std::uint64_t zeros = 0;
    for (std::size_t piece = 64; zeros < end; piece = std::min(piece * 2, buffer.size())) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, end - zeros));
        auto bytes = std::span(buffer).first(n);
        if (!read_exactly(source, end - zeros - n, bytes)) {
            break; // the footer's read fails as well
        }
        auto last =
            std::find_if(bytes.rbegin(), bytes.rend(), [](std::uint8_t b) { return b != 0; });
        zeros += static_cast<std::uint64_t>(last - bytes.rbegin());
        if (last != bytes.rend()) {
            break;
        }
    }
    return zeros;
}

// The index of one stream, `size` bytes from `start`, which it must fill exactly.
Index decode_stream_index(ImageSource& source, std::uint64_t start, std::uint64_t size,
                          std::uint64_t memory, std::vector<std::uint8_t>& buffer) {
    lzma_index* index = nullptr;
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_index_decoder(&stream, &index, memory) != LZMA_OK) {
        return nullptr;
    }
    lzma_ret result = LZMA_OK;
    for (std::uint64_t at = 0; result == LZMA_OK && at < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        if (!read_exactly(source, start + at, std::span(buffer).first(n))) {
            break;
        }
        stream.next_in = buffer.data();
        stream.avail_in = n;
        result = lzma_code(&stream, LZMA_RUN);
        at += n - stream.avail_in;
        if (result == LZMA_STREAM_END && at != size) {
            result = LZMA_DATA_ERROR;
        }
    }
    lzma_end(&stream);
    // The decoder hands the index over only at its end.
    Index decoded(index);
    return result == LZMA_STREAM_END ? std::move(decoded) : nullptr;
}

// The indexes of every stream of the file joined, found from its end as each stream's footer
// leads to its index and its index to its header; nothing when one cannot be read, or when there
// are more than `max_streams` streams.
Index read_index(ImageSource& source, std::uint64_t size, std::uint64_t memory,
                 std::uint32_t max_streams) {
    constexpr std::uint64_t ends_size = LZMA_STREAM_HEADER_SIZE; // a stream's header or footer
    std::vector<std::uint8_t> buffer(compressed_piece_size);
    std::vector<Index> streams; // the last first
    std::uint64_t used = 0;
    for (std::uint64_t end = size; end > 0;) {
        if (streams.size() == max_streams) {
            return nullptr;
        }
        const std::uint64_t padding = zeros_before(source, end, buffer);
        if (padding % 4 != 0 || end - padding < 2 * ends_size) {
            return nullptr;
        }
        const std::uint64_t footer = end - padding - ends_size;
        std::uint8_t bytes[ends_size];
        lzma_stream_flags footer_flags;
        if (!read_exactly(source, footer, bytes) ||
            lzma_stream_footer_decode(&footer_flags, bytes) != LZMA_OK ||
            footer < footer_flags.backward_size + ends_size) {
            return nullptr;
        }
        const std::uint64_t index_start = footer - footer_flags.backward_size;
        Index index = decode_stream_index(source, index_start, footer_flags.backward_size,
                                          memory - used, buffer);
        if (!index) {
            return nullptr;
        }
        const std::uint64_t blocks = lzma_index_total_size(index.get());
        lzma_stream_flags header_flags;
        if (index_start < blocks + ends_size ||
            !read_exactly(source, index_start - blocks - ends_size, bytes) ||
            lzma_stream_header_decode(&header_flags, bytes) != LZMA_OK ||
            lzma_stream_flags_compare(&header_flags, &footer_flags) != LZMA_OK ||
            lzma_index_stream_flags(index.get(), &footer_flags) != LZMA_OK ||
            lzma_index_stream_padding(index.get(), padding) != LZMA_OK) {
            return nullptr;
        }
        used += lzma_index_memused(index.get());
        if (used > memory) {
            return nullptr;
        }
        end = index_start - blocks - ends_size;
        streams.push_back(std::move(index));
    }
    if (streams.empty()) {
        return nullptr;
    }
    // Joined from the front, each stream's index put after those before it, which costs that
    // one stream; liblzma's own reader of a file's streams joins them from the back, walking
    // every later stream each time, in a time that grows with the square of their number.
    Index joined = std::move(streams.back());
    streams.pop_back();
    for (; !streams.empty(); streams.pop_back()) {
        if (lzma_index_cat(joined.get(), streams.back().get(), nullptr) != LZMA_OK) {
            return nullptr;
        }
        static_cast<void>(streams.back().release()); // now part of `joined`
    }
    return joined;
}

} // namespace

// The block being decompressed: its decoder, and where it stands in the file and in the image.
struct XzBlockImage::Block {
    lzma_stream stream = LZMA_STREAM_INIT;
    // The decoder keeps a pointer to the block's options for as long as it runs.
    lzma_block options{};
    lzma_filter filters[LZMA_FILTERS_MAX + 1] = {};
    bool filters_set = false;
    std::uint64_t image_start = 0;     // the image offset of the block's first byte
    std::uint64_t image_size = 0;      // as its index entry says
    std::uint64_t compressed_size = 0; // as its index entry says
    std::uint64_t produced = 0;        // bytes of the block decompressed so far
    bool ended = false;                // its decoder has gone through its check
    std::uint64_t file_next = 0;       // where the next compressed bytes are read
    std::uint64_t file_end = 0;
    std::vector<std::uint8_t> input;
    std::span<const std::uint8_t> pending;
    std::uint64_t memory = 0; // what its decoder takes
    std::uint64_t last_use = 0;
    std::size_t number = 0; // in the file, from 0

    ~Block() {
        lzma_end(&stream);
        if (filters_set) {
            lzma_filters_free(filters, nullptr);
        }
    }
};

void XzBlockImage::BlockDeleter::operator()(Block* block) const {
    delete block;
}

// A decoding thread's decoder, started again for each block it decodes whole.
struct XzBlockImage::Worker {
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_block options{};
    lzma_filter filters[LZMA_FILTERS_MAX + 1] = {};
    bool filters_set = false;

    void free_filters() {
        if (filters_set) {
            lzma_filters_free(filters, nullptr);
            filters_set = false;
        }
    }
    ~Worker() {
        lzma_end(&stream);
        free_filters();
    }
};

void XzBlockImage::WorkerDeleter::operator()(Worker* workers) const {
    delete[] workers;
}

namespace {

// A dictionary larger than `most` bytes cut to it, where an LZMA2 filter reads a block of at most
// that many: each block starts with its dictionary reset, so no match reaches further back than
// the block's own bytes, and the same bytes come out of the smaller dictionary, in a ninth of the
// memory for 1 MiB blocks of an 8 MiB dictionary, and without the time to map the rest.
void shrink_dictionary(lzma_filter* filters, std::uint64_t most) {
    const auto least = std::max<std::uint64_t>(most, LZMA_DICT_SIZE_MIN);
    for (lzma_filter* filter = filters; filter->id != LZMA_VLI_UNKNOWN; ++filter) {
        if (filter->id == LZMA_FILTER_LZMA2) {
            auto& lzma = *static_cast<lzma_options_lzma*>(filter->options);
            lzma.dict_size =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(lzma.dict_size, least));
        }
    }
}

// Decodes the header at the front of `bytes` into `options`, whose filters the caller frees
// when it says true, with its dictionary cut to `most` bytes; what its decoder would take as the
// header gives it goes into `memory`.
bool block_header(std::span<const std::uint8_t> bytes, lzma_check check, std::uint64_t most,
                  lzma_block& options, lzma_filter* filters, std::uint64_t& memory) {
    if (bytes.empty()) {
        return false;
    }
    options = {};
    options.version = 1;
    options.check = check;
    options.header_size = lzma_block_header_size_decode(bytes[0]);
    options.filters = filters;
    if (bytes.size() < options.header_size ||
        lzma_block_header_decode(&options, nullptr, bytes.data()) != LZMA_OK) {
        return false;
    }
    memory = lzma_raw_decoder_memusage(filters);
    shrink_dictionary(filters, most);
    return true;
}

// What a decoder of the file's first block takes, by its header: `decoder` with its dictionary
// cut to the block, `memory` as the header gives it. Threads' decoders are planned by the first
// block's; a block that needs more is decoded where the walk is. Nothing where the header cannot
// be read or its decoder has no size.
struct FirstBlockDecoder {
    std::uint64_t decoder;
    std::uint64_t memory;
};
std::optional<FirstBlockDecoder> first_block_decoder(ImageSource& source, const lzma_index* index) {
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    if (lzma_index_iter_locate(&iter, 0)) {
        return std::nullopt;
    }
    std::uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
    const auto header_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof header, iter.block.total_size));
    lzma_block options;
    lzma_filter filters[LZMA_FILTERS_MAX + 1] = {};
    std::uint64_t memory = 0;
    if (source.read_at(iter.block.compressed_file_offset, std::span(header).first(header_size)) !=
            header_size ||
        !block_header(std::span(header).first(header_size), iter.stream.flags->check,
                      iter.block.uncompressed_size, options, filters, memory)) {
        return std::nullopt;
    }
    const std::uint64_t decoder = lzma_raw_decoder_memusage(filters);
    lzma_filters_free(filters, nullptr);
    if (decoder == UINT64_MAX || decoder == 0) {
        return std::nullopt;
    }
    return FirstBlockDecoder{decoder, memory};
}

} // namespace

void XzBlockImage::start_pool(const ContainerLimits& limits) {
    // A stream is read in the walk's order only, whose copy would grow by what is read ahead.
    if (source_.is_stream()) {
        return;
    }
    const auto* index = static_cast<const lzma_index*>(index_);
    const std::uint64_t count = copied_.size();
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    std::uint64_t size = 0;
    std::uint64_t most_stored = 0;
    while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
        const std::uint64_t n = iter.block.number_in_file - 1;
        if (n == 0) {
            size = iter.block.uncompressed_size;
        }
        if (n + 1 < count ? iter.block.uncompressed_size != size
                          : iter.block.uncompressed_size > size) {
            return;
        }
        most_stored = std::max(most_stored, iter.block.total_size);
    }
    if (size == 0 || size > limits.max_hunk_bytes) {
        return;
    }
    block_bytes_ = size;
    // Past the most a block of that size can take, its entry is damage, which the walk finds.
    most_stored_ = static_cast<std::size_t>(std::min<std::uint64_t>(
        most_stored, lzma_block_buffer_bound(static_cast<std::size_t>(size))));

    const std::optional<FirstBlockDecoder> first = first_block_decoder(source_, index);
    if (!first) {
        return;
    }
    worker_memory_ = first->decoder;
    const PieceShape shape{count, static_cast<std::size_t>(size), most_stored_,
                           static_cast<std::size_t>(worker_memory_)};
    // Both bounds hold: the pool's on its decoders and blocks, and the one on every xz decoder
    // together.
    const std::size_t threads = std::min<std::uint64_t>(
        DecodePool::threads_within(shape, decoding_threads(limits.max_decode_threads),
                                   limits.max_pool_bytes),
        max_decoder_memory_ / worker_memory_);
    if (threads > 1) {
        pool_ = std::make_unique<DecodePool>(source_, static_cast<PieceDecoder&>(*this), shape,
                                             threads, limits.max_pool_bytes);
        workers_.reset(new Worker[pool_->threads()]);
        unsound_.assign(static_cast<std::size_t>(count), false);
    }
}

std::optional<PieceDecoder::Stored> XzBlockImage::stored(std::uint64_t n) const {
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, static_cast<const lzma_index*>(index_));
    if (lzma_index_iter_locate(&iter, n * block_bytes_) || iter.block.total_size > most_stored_) {
        return std::nullopt;
    }
    return Stored{iter.block.compressed_file_offset,
                  static_cast<std::size_t>(iter.block.total_size)};
}

bool XzBlockImage::kept(std::uint64_t n) const {
    return n < copied_.size() &&
           copied_[n] == std::min(block_bytes_, image_size_ - n * block_bytes_);
}

std::optional<std::size_t> XzBlockImage::decode(std::size_t thread, std::uint64_t n,
                                                std::span<const std::uint8_t> stored,
                                                std::span<std::uint8_t> out) {
    // Whatever is wrong with the block, the walk's own decoder finds it and says what it is: here
    // it is only not sound.
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, static_cast<const lzma_index*>(index_));
    if (lzma_index_iter_locate(&iter, n * block_bytes_) || stored.size() != iter.block.total_size ||
        iter.block.uncompressed_size > out.size()) {
        return std::nullopt;
    }
    Worker& w = workers_[thread];
    w.free_filters();
    std::uint64_t memory = 0;
    if (!block_header(stored, iter.stream.flags->check, block_bytes_, w.options, w.filters,
                      memory)) {
        return std::nullopt;
    }
    w.filters_set = true;
    const std::uint64_t size = iter.block.uncompressed_size;
    lzma_block& options = w.options;
    if (lzma_block_compressed_size(&options, iter.block.unpadded_size) != LZMA_OK ||
        (options.uncompressed_size != LZMA_VLI_UNKNOWN && options.uncompressed_size != size) ||
        memory > max_decoder_memory_ || lzma_raw_decoder_memusage(w.filters) > worker_memory_) {
        return std::nullopt;
    }
    // Both sizes known, the decoder holds the block to them.
    options.uncompressed_size = size;
    switch (lzma_block_decoder(&w.stream, &options)) {
    case LZMA_OK:
        break;
    case LZMA_MEM_ERROR:
        throw std::bad_alloc();
    default:
        return std::nullopt;
    }
    lzma_stream& s = w.stream;
    s.next_in = stored.data() + options.header_size;
    s.avail_in = stored.size() - options.header_size;
    s.next_out = out.data();
    s.avail_out = static_cast<std::size_t>(size);
    // A byte past the block's size is room for the decoder to show that there are more.
    std::uint8_t more = 0;
    bool past = false;
    for (;;) {
        const lzma_ret result = lzma_code(&s, LZMA_FINISH);
        if (result == LZMA_STREAM_END) {
            break;
        }
        if (result == LZMA_MEM_ERROR) {
            throw std::bad_alloc();
        }
        if (result != LZMA_OK || (s.avail_out == 0 && past)) {
            return std::nullopt;
        }
        if (s.avail_out == 0) {
            past = true;
            s.next_out = &more;
            s.avail_out = 1;
        }
    }
    if ((past ? s.avail_out != 1 : s.avail_out != 0) || s.avail_in != 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(size);
}

bool XzBlockImage::copy_decoded_to(std::size_t number, std::uint64_t start, std::uint64_t end,
                                   std::span<std::uint8_t> out, std::uint64_t out_from) {
    // A block the pool finds unsound is asked for once: the walk decodes it from then on.
    if (!pool_ || unsound_[number]) {
        return false;
    }
    // A block decoded whole counts whole against the bound, each time it is; the last one that
    // would pass it is left to the walk's decoder, which stops at it.
    const std::uint64_t size = std::min(block_bytes_, image_size_ - start);
    if (decompressed_ >= max_stream_bytes_ || max_stream_bytes_ - decompressed_ < size) {
        return false;
    }
    const auto decoded = pool_->piece(number);
    std::uint64_t& copied = copied_[number];
    if (decoded.size() != size || end > size) {
        unsound_[number] = true;
        return false;
    }
    decompressed_ += size;
    if (!copy_.is_open() && !copy_.open(temporary_folder_)) {
        copy_failed();
    }
    // The whole block goes to the copy, so that no later read decodes it again.
    if (!write_copy(start + copied, decoded.subspan(static_cast<std::size_t>(copied)))) {
        copy_failed();
    }
    const std::uint64_t lo = std::max<std::uint64_t>(copied, out_from);
    const std::uint64_t hi = std::min<std::uint64_t>(size, out_from + out.size());
    if (lo < hi) {
        std::copy_n(decoded.begin() + static_cast<std::ptrdiff_t>(lo), hi - lo,
                    out.begin() + static_cast<std::ptrdiff_t>(lo - out_from));
    }
    copied = size;
    return true;
}

// The threads that decode large blocks ahead, and what they share with the walk. A block's bytes
// are the copy's from its start up to `made`, each run of them given by a call of the decoder that
// found nothing wrong: what a call that fails gave is left out, so that the walk's decoder, given
// the same input, stops where it would have stopped without the threads.
struct XzBlockImage::Ahead {
    enum class State : std::uint8_t {
        none,     // no thread has it
        queued,   // told, and waiting for a thread
        decoding, // a thread is decompressing it
        done,     // whole in the copy, and sound to its check
        left,     // a thread stopped in it: what it made is sound, the rest is the walk's
        walks,    // the walk decodes it, which no thread then takes
    };
    struct Job {
        std::size_t number;
        std::uint64_t start; // in the image
    };
    // A thread's read of the file that the walk makes for it.
    struct Read {
        std::uint64_t offset = 0;
        std::span<std::uint8_t> out;
        std::size_t got = 0;
        bool pending = false;
    };

    std::mutex mutex;
    std::condition_variable queued;   // threads wait for a block
    std::condition_variable served;   // threads wait for the walk's read of the file
    std::condition_variable progress; // the walk waits for a thread's bytes, or its read
    std::vector<State> state;         // by block
    std::vector<std::uint64_t> made;  // by block
    std::deque<Job> queue;
    // The bytes of every block queued, held to the bound on decompressed bytes: a hostile index
    // and tree cannot have the threads decompress more than the walk may.
    std::uint64_t planned = 0;
    std::vector<Read> reads; // by thread
    std::atomic<bool> reads_pending{false};
    std::size_t waiting_for = SIZE_MAX; // the block the walk waits in, up to waiting_end
    std::uint64_t waiting_end = 0;
    bool stopping = false;
    // Whether a thread may read the file itself, where it gives the bytes without waiting.
    bool reads_on_threads = false;
    std::mutex copy_mutex; // the copy's end is moved by one write at a time
    std::unique_ptr<Worker[], WorkerDeleter> decoders;
    std::vector<std::vector<std::uint8_t>> input;
    std::vector<std::vector<std::uint8_t>> output;
    std::vector<std::thread> threads;
};

void XzBlockImage::AheadDeleter::operator()(Ahead* ahead) const {
    {
        std::lock_guard lock(ahead->mutex);
        ahead->stopping = true;
    }
    ahead->queued.notify_all();
    ahead->served.notify_all();
    for (std::thread& thread : ahead->threads) {
        thread.join();
    }
    delete ahead;
}

void XzBlockImage::plan_ahead(const ContainerLimits& limits) {
    // A stream is read in the walk's order only; blocks the pool takes are its own.
    if (pool_ || source_.is_stream()) {
        return;
    }
    const std::size_t threads = decoding_threads(limits.max_decode_threads);
    if (threads < 2) {
        return;
    }
    const std::optional<FirstBlockDecoder> first =
        first_block_decoder(source_, static_cast<const lzma_index*>(index_));
    if (!first || first->memory > max_decoder_memory_) {
        return;
    }
    const std::uint64_t decoder = first->decoder;
    // The threads' decoders and their pieces in and out are what decoding ahead takes, within
    // the pool's bound; the walk's own decoder, which it has with or without them, is not among
    // them. Together with the walk's they are within the bound on every xz decoder.
    const std::uint64_t per_thread = decoder + 2 * compressed_piece_size;
    const std::uint64_t room = max_decoder_memory_ - decoder;
    ahead_threads_ = static_cast<std::size_t>(
        std::min<std::uint64_t>({threads - 1, limits.max_pool_bytes / per_thread, room / decoder}));
    ahead_memory_ = decoder;
}

void XzBlockImage::queue_ahead(std::span<const ByteRange> ranges) {
    // Calls `each` with the number, start and size of every block that holds part of `ranges`,
    // the many directories of one block costing one look-up of the index.
    auto for_each_block = [&](auto&& each) {
        lzma_index_iter iter;
        lzma_index_iter_init(&iter, static_cast<const lzma_index*>(index_));
        bool located = false;
        for (const ByteRange& range : ranges) {
            if (range.size == 0 || range.offset >= image_size_) {
                continue;
            }
            const std::uint64_t range_end = range.offset + std::min(range.size, image_size_);
            if (!located || range.offset < iter.block.uncompressed_file_offset ||
                range.offset - iter.block.uncompressed_file_offset >=
                    iter.block.uncompressed_size) {
                if (lzma_index_iter_locate(&iter, range.offset)) {
                    continue;
                }
                located = true;
            }
            for (;;) {
                const auto n = static_cast<std::size_t>(iter.block.number_in_file - 1);
                if (n < copied_.size()) {
                    each(n, iter.block.uncompressed_file_offset, iter.block.uncompressed_size);
                }
                if (iter.block.uncompressed_file_offset + iter.block.uncompressed_size >=
                        range_end ||
                    lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
                    break;
                }
            }
        }
    };
    // No thread starts until a block the walk has not begun is told.
    if (!ahead_) {
        bool any = false;
        for_each_block(
            [&](std::size_t n, std::uint64_t, std::uint64_t) { any = any || copied_[n] == 0; });
        if (!any || !start_ahead()) {
            return;
        }
    }
    Ahead& a = *ahead_;
    std::size_t queued = 0;
    {
        std::lock_guard lock(a.mutex);
        for_each_block([&](std::size_t n, std::uint64_t start, std::uint64_t size) {
            if (a.state[n] == Ahead::State::none && copied_[n] == 0 &&
                size <= max_stream_bytes_ - std::min(a.planned, max_stream_bytes_)) {
                a.state[n] = Ahead::State::queued;
                a.planned += size;
                a.queue.push_back({n, start});
                ++queued;
            }
        });
    }
    if (queued > 0) {
        a.queued.notify_all();
    }
}

bool XzBlockImage::start_ahead() {
    if (!copy_.is_open() && !copy_.open(temporary_folder_)) {
        copy_failed();
    }
    std::unique_ptr<Ahead, AheadDeleter> ahead(new Ahead);
    ahead->state.assign(copied_.size(), Ahead::State::none);
    ahead->made.assign(copied_.size(), 0);
    ahead->reads.resize(ahead_threads_);
    ahead->reads_on_threads = source_.reads_from_any_thread();
    ahead->decoders.reset(new Worker[ahead_threads_]);
    ahead->input.assign(ahead_threads_, std::vector<std::uint8_t>(compressed_piece_size));
    ahead->output.assign(ahead_threads_, std::vector<std::uint8_t>(piece_size));
    for (std::size_t t = 0; t < ahead_threads_; ++t) {
        try {
            ahead->threads.emplace_back([this, t, &a = *ahead] {
                std::unique_lock lock(a.mutex);
                for (;;) {
                    a.queued.wait(lock, [&] { return a.stopping || !a.queue.empty(); });
                    if (a.stopping) {
                        return;
                    }
                    const Ahead::Job job = a.queue.front();
                    a.queue.pop_front();
                    // The walk may have taken it first.
                    if (a.state[job.number] != Ahead::State::queued) {
                        continue;
                    }
                    a.state[job.number] = Ahead::State::decoding;
                    lock.unlock();
                    decode_ahead(a, t, job.number, job.start);
                    lock.lock();
                }
            });
        } catch (const std::system_error&) {
            break; // those that started decode, and the walk the rest
        }
    }
    ahead_threads_ = ahead->threads.size();
    if (ahead_threads_ == 0) {
        return false;
    }
    ahead_ = std::move(ahead);
    return true;
}

std::size_t XzBlockImage::read_ahead(Ahead& a, std::size_t thread, std::uint64_t offset,
                                     std::span<std::uint8_t> out) {
    if (a.reads_on_threads && source_.read_at_without_waiting(offset, out)) {
        return out.size();
    }
    std::unique_lock lock(a.mutex);
    Ahead::Read& read = a.reads[thread];
    read = {offset, out, 0, true};
    a.reads_pending.store(true, std::memory_order_relaxed);
    a.progress.notify_one();
    a.served.wait(lock, [&] { return a.stopping || !read.pending; });
    return read.pending ? 0 : read.got;
}

void XzBlockImage::serve_reads() {
    Ahead& a = *ahead_;
    for (;;) {
        Ahead::Read* read = nullptr;
        {
            std::lock_guard lock(a.mutex);
            for (Ahead::Read& r : a.reads) {
                if (r.pending) {
                    read = &r;
                    break;
                }
            }
            if (read == nullptr) {
                a.reads_pending.store(false, std::memory_order_relaxed);
                return;
            }
        }
        // Only the walk serves reads, and the thread waits for this one: it may be read unlocked.
        std::size_t got = 0;
        try {
            got = source_.read_at(read->offset, read->out);
        } catch (...) {
            got = 0; // the walk's own decoder reads it again, and throws where it does
        }
        {
            std::lock_guard lock(a.mutex);
            read->got = got;
            read->pending = false;
        }
        a.served.notify_all();
    }
}

bool XzBlockImage::write_copy(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (!ahead_) {
        return copy_.write(offset, bytes);
    }
    std::lock_guard lock(ahead_->copy_mutex);
    return copy_.write(offset, bytes);
}

void XzBlockImage::decode_ahead(Ahead& a, std::size_t thread, std::size_t number,
                                std::uint64_t start) {
    auto finish = [&](Ahead::State state) {
        std::lock_guard lock(a.mutex);
        a.state[number] = state;
        if (a.waiting_for == number) {
            a.progress.notify_one();
        }
    };
    // Whatever is wrong, the walk's own decoder finds it and says what it is: here the block
    // is only left to it.
    try {
        lzma_index_iter iter;
        lzma_index_iter_init(&iter, static_cast<const lzma_index*>(index_));
        if (lzma_index_iter_locate(&iter, start)) {
            return finish(Ahead::State::left);
        }
        const std::uint64_t size = iter.block.uncompressed_size;
        const std::uint64_t file_start = iter.block.compressed_file_offset;
        const std::uint64_t file_end = file_start + iter.block.total_size;
        std::span<std::uint8_t> in = a.input[thread];
        std::span<std::uint8_t> out = a.output[thread];
        const auto header_size =
            static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), iter.block.total_size));
        Worker& w = a.decoders[thread];
        w.free_filters();
        std::uint64_t memory = 0;
        if (read_ahead(a, thread, file_start, in.first(header_size)) != header_size ||
            !block_header(in.first(header_size), iter.stream.flags->check, size, w.options,
                          w.filters, memory)) {
            return finish(Ahead::State::left);
        }
        w.filters_set = true;
        lzma_block& options = w.options;
        if (lzma_block_compressed_size(&options, iter.block.unpadded_size) != LZMA_OK ||
            (options.uncompressed_size != LZMA_VLI_UNKNOWN && options.uncompressed_size != size) ||
            memory > max_decoder_memory_ || lzma_raw_decoder_memusage(w.filters) > ahead_memory_) {
            return finish(Ahead::State::left);
        }
        // Both sizes known, the decoder holds the block to them.
        options.uncompressed_size = size;
        if (lzma_block_decoder(&w.stream, &options) != LZMA_OK) {
            return finish(Ahead::State::left);
        }
        // The input comes in the pieces the walk's decoder takes it in, from the same place.
        std::uint64_t file_next = file_start + options.header_size;
        std::span<const std::uint8_t> pending;
        std::uint64_t made = 0;
        for (;;) {
            if (pending.empty() && file_next < file_end) {
                const auto wanted = static_cast<std::size_t>(
                    std::min<std::uint64_t>(in.size(), file_end - file_next));
                const std::size_t got = read_ahead(a, thread, file_next, in.first(wanted));
                if (got == 0) {
                    return finish(Ahead::State::left);
                }
                file_next += got;
                pending = in.first(got);
            }
            const bool all_in = pending.empty();
            // Past the block's bytes, one byte of room shows that no more come.
            std::uint8_t more = 0;
            const std::span<std::uint8_t> room =
                made < size ? out.first(static_cast<std::size_t>(
                                  std::min<std::uint64_t>(out.size(), size - made)))
                            : std::span(&more, 1);
            w.stream.next_in = pending.data();
            w.stream.avail_in = pending.size();
            w.stream.next_out = room.data();
            w.stream.avail_out = room.size();
            const lzma_ret result = lzma_code(&w.stream, all_in ? LZMA_FINISH : LZMA_RUN);
            pending = pending.last(w.stream.avail_in);
            const std::size_t produced = room.size() - w.stream.avail_out;
            const bool ended = result == LZMA_STREAM_END;
            if ((result != LZMA_OK && !ended) || (produced == 0 && all_in && !ended) ||
                (made == size && produced > 0) || (ended && made + produced != size)) {
                return finish(Ahead::State::left);
            }
            if (produced > 0) {
                bool written = false;
                {
                    std::lock_guard lock(a.copy_mutex);
                    written = copy_.write(start + made, room.first(produced));
                }
                if (!written) {
                    return finish(Ahead::State::left);
                }
                made += produced;
                std::lock_guard lock(a.mutex);
                a.made[number] = made;
                if (a.stopping) {
                    a.state[number] = Ahead::State::left;
                    return;
                }
                if (a.waiting_for == number && made >= a.waiting_end) {
                    a.progress.notify_one();
                }
            }
            if (ended) {
                return finish(Ahead::State::done);
            }
        }
    } catch (...) {
        finish(Ahead::State::left);
    }
}

XzBlockImage::Taken XzBlockImage::take_ahead(std::size_t number, std::uint64_t size,
                                             std::uint64_t end) {
    if (!ahead_) {
        return Taken::none;
    }
    Ahead& a = *ahead_;
    std::unique_lock lock(a.mutex);
    Ahead::State& state = a.state[number];
    if (state == Ahead::State::none || state == Ahead::State::queued) {
        state = Ahead::State::walks;
    }
    if (state == Ahead::State::walks) {
        return Taken::none;
    }
    a.waiting_for = number;
    a.waiting_end = end;
    while (state == Ahead::State::decoding && a.made[number] < end) {
        if (a.reads_pending.load(std::memory_order_relaxed)) {
            lock.unlock();
            serve_reads();
            lock.lock();
            continue;
        }
        a.progress.wait(lock);
    }
    a.waiting_for = SIZE_MAX;
    std::uint64_t made = a.made[number];
    const bool left = state == Ahead::State::left;
    // From here on the walk's decoder has it.
    if (left) {
        state = Ahead::State::walks;
    }
    lock.unlock();
    // A block left with all its bytes out failed at its end (its check, or bytes past its size):
    // a read that reaches its end has the walk decode it again, to say so there.
    if (left && made == size && size > 0) {
        made = size - 1;
    }
    std::uint64_t& copied = copied_[number];
    const std::uint64_t want = std::min(made, end);
    if (want > copied) {
        const std::uint64_t allowed =
            max_stream_bytes_ - std::min(decompressed_, max_stream_bytes_);
        const std::uint64_t taken = std::min(want - copied, allowed);
        decompressed_ += taken;
        copied += taken;
    }
    return left ? Taken::left : Taken::taken;
}

std::unique_ptr<XzBlockImage> XzBlockImage::open(ImageSource& source, std::uint64_t size,
                                                 const ContainerLimits& limits,
                                                 std::string temporary_folder) {
    // The index takes memory by the block; its bound is the decoder's.
    Index index = read_index(source, size, limits.max_decoder_memory, limits.max_xz_streams);
    if (!index || lzma_index_block_count(index.get()) < 2) {
        return nullptr;
    }
    std::unique_ptr<XzBlockImage> image(
        new XzBlockImage(source, limits, std::move(temporary_folder)));
    image->image_size_ = lzma_index_uncompressed_size(index.get());
    image->copied_.assign(static_cast<std::size_t>(lzma_index_block_count(index.get())), 0);
    image->index_ = index.release();
    image->start_pool(limits);
    image->plan_ahead(limits);
    return image;
}

XzBlockImage::~XzBlockImage() {
    // Their threads read the index and write the copy.
    ahead_.reset();
    pool_.reset();
    lzma_index_end(static_cast<lzma_index*>(index_), nullptr);
}

void XzBlockImage::copy_failed() const {
    throw FatalError("Unable to write a temporary copy of file " + source_.name() + "\n");
}

void XzBlockImage::damaged(const Block& block, std::string_view what) const {
    throw_damaged(source_, xz_format,
                  "block " + std::to_string(block.number + 1) + " " + std::string(what));
}

bool XzBlockImage::start_block(std::uint64_t offset) {
    block_ = nullptr;
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, static_cast<lzma_index*>(index_));
    if (lzma_index_iter_locate(&iter, offset)) {
        return false;
    }
    std::unique_ptr<Block, BlockDeleter> owned(new Block);
    Block& block = *owned;
    block.image_start = iter.block.uncompressed_file_offset;
    block.image_size = iter.block.uncompressed_size;
    block.number = static_cast<std::size_t>(iter.block.number_in_file - 1);

    std::uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
    const std::uint64_t file_start = iter.block.compressed_file_offset;
    if (source_.read_at(file_start, std::span(header).first(1)) != 1) {
        return false;
    }
    lzma_block& options = block.options;
    options.version = 1;
    options.check = iter.stream.flags->check;
    options.header_size = lzma_block_header_size_decode(header[0]);
    options.filters = block.filters;
    if (source_.read_at(file_start, std::span(header).first(options.header_size)) !=
        options.header_size) {
        return false;
    }
    switch (lzma_block_header_decode(&options, nullptr, header)) {
    case LZMA_OK:
        break;
    case LZMA_OPTIONS_ERROR:
        damaged(block, "uses options that this liblzma does not know");
    case LZMA_MEM_ERROR:
        throw std::bad_alloc();
    default:
        damaged(block, "has a damaged header");
    }
    block.filters_set = true;
    // What the header states of the block's sizes must be what its index entry says; what it
    // leaves out is compared once the block is decompressed to its end.
    const bool states_compressed_size = options.compressed_size != LZMA_VLI_UNKNOWN;
    if (lzma_block_compressed_size(&options, iter.block.unpadded_size) != LZMA_OK ||
        (options.uncompressed_size != LZMA_VLI_UNKNOWN &&
         options.uncompressed_size != block.image_size)) {
        damaged(block, "does not match its index entry");
    }
    block.compressed_size = options.compressed_size;
    if (!states_compressed_size) {
        options.compressed_size = LZMA_VLI_UNKNOWN;
    }
    block.memory = lzma_raw_decoder_memusage(block.filters);
    if (block.memory > max_decoder_memory_) {
        damaged(block, "needs more than the " + std::to_string(max_decoder_memory_ >> 20) +
                           " MiB of memory allowed to decompress");
    }
    shrink_dictionary(block.filters, block.image_size);
    block.memory = lzma_raw_decoder_memusage(block.filters);
    // Room for the new decoder: the least recently used ones go.
    auto used = [&] {
        std::uint64_t total = block.memory;
        for (const auto& d : decoders_) {
            total += d->memory;
        }
        return total;
    };
    while (!decoders_.empty() &&
           (decoders_.size() >= max_decoders || used() > max_decoder_memory_)) {
        decoders_.erase(
            std::min_element(decoders_.begin(), decoders_.end(), [](const auto& a, const auto& b) {
                return a->last_use < b->last_use;
            }));
    }
    // The pool's decoders count too: where they leave no room, the walk decodes alone from now.
    if (pool_ && used() + pool_->threads() * worker_memory_ > max_decoder_memory_) {
        pool_.reset();
        workers_.reset();
    }
    if (ahead_threads_ > 0 && used() + ahead_threads_ * ahead_memory_ > max_decoder_memory_) {
        ahead_threads_ = 0;
        ahead_.reset();
    }
    switch (lzma_block_decoder(&block.stream, &options)) {
    case LZMA_OK:
        break;
    case LZMA_MEM_ERROR:
        throw std::bad_alloc();
    default:
        damaged(block, "uses options that this liblzma does not know");
    }
    block.file_next = file_start + options.header_size;
    block.file_end = file_start + iter.block.total_size;
    block_ = &block;
    decoders_.push_back(std::move(owned));
    return true;
}

bool XzBlockImage::decode_step(std::span<std::uint8_t> out, std::size_t& made) {
    Block& b = *block_;
    made = 0;
    if (b.pending.empty() && b.file_next < b.file_end) {
        if (b.input.empty()) {
            b.input.resize(compressed_piece_size);
        }
        std::size_t wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(b.input.size(), b.file_end - b.file_next));
        std::size_t n = source_.read_at(b.file_next, std::span(b.input).first(wanted));
        if (n == 0) {
            return false;
        }
        b.file_next += n;
        b.pending = std::span(b.input).first(n);
    }
    // No more input than the index entry gives the block.
    const bool all_in = b.pending.empty();
    b.stream.next_in = b.pending.data();
    b.stream.avail_in = b.pending.size();
    b.stream.next_out = out.data();
    b.stream.avail_out = out.size();
    const lzma_ret result = lzma_code(&b.stream, all_in ? LZMA_FINISH : LZMA_RUN);
    b.pending = b.pending.last(b.stream.avail_in);
    made = out.size() - b.stream.avail_out;
    b.produced += made;
    switch (result) {
    case LZMA_OK:
        if (made == 0 && all_in) {
            damaged(b, "is longer than its index entry says");
        }
        return true;
    case LZMA_STREAM_END:
        b.ended = true;
        if (b.produced != b.image_size) {
            damaged(b, "holds " + std::to_string(b.produced) +
                           " bytes, where its index entry says " + std::to_string(b.image_size));
        }
        if (b.options.compressed_size != b.compressed_size) {
            damaged(b, "holds " + std::to_string(b.options.compressed_size) +
                           " compressed bytes, where its index entry says " +
                           std::to_string(b.compressed_size));
        }
        return true;
    case LZMA_MEM_ERROR:
        throw std::bad_alloc();
    default:
        if (all_in) {
            damaged(b, "is longer than its index entry says");
        }
        damaged(b, b.produced < b.image_size ? "does not decompress" : "fails its check");
    }
}

std::size_t XzBlockImage::decode(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size() && !block_->ended) {
        // Decompressed bytes stop at the bound in all, as a stream's do.
        const std::uint64_t allowed =
            max_stream_bytes_ - std::min(decompressed_, max_stream_bytes_);
        if (allowed == 0) {
            break;
        }
        auto room = out.subspan(
            done, static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, allowed)));
        std::size_t made = 0;
        if (!decode_step(room, made)) {
            break;
        }
        done += made;
        decompressed_ += made;
    }
    return done;
}

void XzBlockImage::finish_block() {
    // A byte more than the index entry says is damage, however many more there are: one is
    // asked for, whatever the bound.
    while (!block_->ended) {
        std::uint8_t more = 0;
        std::size_t made = 0;
        if (!decode_step(std::span(&more, 1), made)) {
            return;
        }
        if (made != 0) {
            damaged(*block_, "holds more than the " + std::to_string(block_->image_size) +
                                 " bytes its index entry says");
        }
    }
}

bool XzBlockImage::copy_block_to(std::size_t number, std::uint64_t start, std::uint64_t end,
                                 std::span<std::uint8_t> out, std::uint64_t out_from) {
    // A decoder of this block goes on where it stopped, which is where its copy ends unless it
    // lost an earlier one's race; otherwise one starts, and decompresses again what the copy has.
    block_ = nullptr;
    for (const auto& d : decoders_) {
        if (d->number == number && (block_ == nullptr || d->produced > block_->produced)) {
            block_ = d.get();
        }
    }
    if (block_ == nullptr && !start_block(start)) {
        return false;
    }
    block_->last_use = ++clock_;
    if (!copy_.is_open() && !copy_.open(temporary_folder_)) {
        copy_failed();
    }
    if (piece_.empty()) {
        piece_.resize(piece_size);
    }
    std::uint64_t& copied = copied_[number];
    while (copied < end) {
        Block& b = *block_;
        const std::uint64_t from = b.produced;
        auto size = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, end - from));
        if (from < copied) {
            size = static_cast<std::size_t>(std::min<std::uint64_t>(size, copied - from));
        }
        const std::size_t made = decode(std::span(piece_).first(size));
        if (from < copied) {
            if (made < size) {
                return false;
            }
            continue; // already in the copy
        }
        auto piece = std::span(piece_).first(made);
        if (!write_copy(b.image_start + from, piece)) {
            copy_failed();
        }
        copied = from + made;
        // What the read asked for of the new piece goes straight to it, not through the copy.
        const std::uint64_t lo = std::max(from, out_from);
        const std::uint64_t hi = std::min<std::uint64_t>(from + made, out_from + out.size());
        if (lo < hi) {
            std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(lo - from), hi - lo,
                        out.begin() + static_cast<std::ptrdiff_t>(lo - out_from));
        }
        if (made < size) {
            return false;
        }
    }
    // Every byte of the block is out: its check, a few bytes on, is taken too.
    if (copied == block_->image_size) {
        finish_block();
    }
    return true;
}

std::size_t XzBlockImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    // A block past the bound is one past the end, as in a stream.
    if (offset >= max_stream_bytes_) {
        return 0;
    }
    out = out.first(
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), max_stream_bytes_ - offset)));
    // The threads' reads that would wait are made at every read, so that none waits longer than
    // the walk takes to parse what it read last.
    if (ahead_ && ahead_->reads_pending.load(std::memory_order_relaxed)) {
        serve_reads();
    }
    std::size_t done = 0;
    while (done < out.size() && offset + done < image_size_) {
        const std::uint64_t position = offset + done;
        lzma_index_iter iter;
        lzma_index_iter_init(&iter, static_cast<lzma_index*>(index_));
        if (lzma_index_iter_locate(&iter, position)) {
            break;
        }
        const std::uint64_t start = iter.block.uncompressed_file_offset;
        const auto number = static_cast<std::size_t>(iter.block.number_in_file - 1);
        const std::uint64_t end = std::min<std::uint64_t>(iter.block.uncompressed_size,
                                                          position - start + (out.size() - done));
        if (number >= copied_.size()) {
            break;
        }
        const std::uint64_t within = position - start;
        // Bytes the copy had before this read come from it, and so do those a thread put there;
        // those the walk decompresses now come with the decompression.
        std::uint64_t had = copied_[number];
        if (had < end) {
            const Taken taken = take_ahead(number, iter.block.uncompressed_size, end);
            if (taken != Taken::none) {
                had = copied_[number];
            }
            if (taken == Taken::none
                    ? !copy_decoded_to(number, start, end, out.subspan(done), within)
                    : taken == Taken::left && had < end) {
                copy_block_to(number, start, end, out.subspan(done), within);
            }
        }
        if (copied_[number] <= within) {
            break;
        }
        const auto available =
            static_cast<std::size_t>(std::min<std::uint64_t>(copied_[number], end) - within);
        const auto from_copy = static_cast<std::size_t>(
            std::min<std::uint64_t>(available, had > within ? had - within : 0));
        if (copy_.read(position, out.subspan(done, from_copy)) != from_copy) {
            copy_failed();
        }
        done += available;
        if (available < end - (position - start)) {
            break;
        }
    }
    return done;
}

namespace {

std::unique_ptr<ImageSource> open_xz(ImageSource& file, const Probe& probe) {
    const ContainerLimits& limits = probe.limits().containers;
    // Several blocks can be read one at a time, where the file can be positioned.
    if (auto size = file.known_size()) {
        if (auto blocks = XzBlockImage::open(file, *size, limits, temporary_folder())) {
            return blocks;
        }
    }
    return open_stream(std::make_unique<XzStream>(file, limits.max_decoder_memory), file, limits);
}

} // namespace
#endif

extern const Format xz_format("xz", "xz", FormatKind::container,
                              "\xFD"
                              "7zXZ\0"sv,
                              nullptr, ISO_EXTENTS_BUILT_XZ(open_xz));

} // namespace iso_extents
