#include "directory_walk.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <new>
#include <poll.h>
#include <unistd.h>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace iso_extents {

namespace {

// Directories are read in runs of up to this many bytes: few system calls for big directories,
// a buffer that stays in the processor's cache (from 128 KiB on, reads from the page cache were
// measured at a fifth of the speed), and a hostile Data Length of 2 GiB never becomes an
// allocation of 2 GiB.
constexpr std::size_t directory_chunk_size = 64 * 1024;
constexpr std::int64_t chunk_blocks = directory_chunk_size / BLOCK_SIZE;

// The listing goes out in pieces of about this size: few system calls, and a buffer that a
// small image fills in one go.
constexpr std::size_t output_flush_size = 256 * 1024;

constexpr std::uint32_t root_directory = 0;

// What each recorded byte is shown as. Control bytes would let a name forge rows of the table
// (tab, line feed) or reach the terminal (ESC), and a "/" would make one name into several path
// components; all are shown as "?". Bytes 0x80 and above are left alone.
constexpr std::array<char, 256> byte_table(bool lower_case) {
    std::array<char, 256> table{};
    for (std::size_t b = 0; b < table.size(); ++b) {
        char c = static_cast<char>(b);
        if ((b >= 0x01 && b <= 0x1F) || b == 0x7F || b == '/') {
            c = '?';
        } else if (lower_case && b >= 'A' && b <= 'Z') {
            c = static_cast<char>(b - 'A' + 'a');
        }
        table[b] = c;
    }
    return table;
}

constexpr auto listing_bytes = byte_table(true);
constexpr auto shown_bytes = byte_table(false);

enum class NameKind { directory, file };

// The longest text put_name writes for an identifier of `size` bytes.
constexpr std::size_t longest_name(std::size_t size) {
    return std::max<std::size_t>(size, 2);
}

// Writes one path component at `at` and returns its end. This is the one place that decides what
// a recorded name shows as, in the listing (`lower_case`) and in warnings alike: a component is
// always a name, never empty and never "." or "..", so no path can point outside its tree.
char* put_name(char* at, std::string_view identifier, NameKind kind, bool lower_case) {
    identifier = identifier_text(identifier);
    if (kind == NameKind::file) {
        // The version is cut in the file's own identifier only, so that a ";" in a directory
        // name never cuts the directory part.
        if (auto version = identifier.rfind(';'); version != std::string_view::npos) {
            identifier = identifier.substr(0, version);
        }
        // "README.;1": a name without an extension keeps the separator full stop (7.5.1).
        if (!identifier.empty() && identifier.back() == '.') {
            identifier.remove_suffix(1);
        }
    } else if (identifier == "." || identifier == "..") {
        // As text, not as the one-byte identifiers 0x00 and 0x01, which are never queued.
        return std::fill_n(at, identifier.size(), '?');
    }
    if (identifier.empty()) {
        *at++ = '?';
        return at;
    }
    const auto& table = lower_case ? listing_bytes : shown_bytes;
    for (char c : identifier) {
        *at++ = table[static_cast<unsigned char>(c)];
    }
    return at;
}

// Sixteen bytes at a time, as the compiler's vectors (SSE2, NEON, or plain words elsewhere): a
// comparison gives 0xFF in each byte where it holds and 0 where it does not. The signed view
// makes a range test one comparison, where an unsigned one takes three instructions on SSE2.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using SignedBytes16 = std::int8_t __attribute__((vector_size(16)));

// Bit i set for each byte i that a comparison set: one instruction where SSE2 has it, and
// elsewhere the high bits of each half gathered by one multiplication.
inline unsigned byte_mask(Bytes16 flags) {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(flags)));
#else
    std::uint64_t halves[2];
    std::memcpy(halves, &flags, sizeof halves);
    auto gather = [](std::uint64_t half) {
        if constexpr (std::endian::native == std::endian::big) {
            half = __builtin_bswap64(half); // the first byte in the lowest bits
        }
        return static_cast<unsigned>(((half & 0x8080808080808080) * 0x0002040810204081) >> 56);
    };
    return gather(halves[0]) | gather(halves[1]) << 8;
#endif
}

// What sixteen bytes of a file's name hold, one bit for each byte.
struct SixteenBytes {
    unsigned plain;      // bytes that show as themselves or lowered: not a control byte, 0x7F,
                         // 0x80 and above, or '/'
    unsigned semicolons; // ';', where the version may begin
};

// Copies sixteen bytes of a name with 'A' to 'Z' lowered, and says what they hold. The mask is
// of the bytes that are as the name needs them, rather than of those that are not, as the
// comparisons that find them are then one instruction each.
[[gnu::always_inline]] inline SixteenBytes lower_sixteen(const char* from, char* to) {
    Bytes16 bytes;
    std::memcpy(&bytes, from, sizeof bytes);
    // 'A' to 'Z' moved to the bottom of the signed range, -128 to -103.
    const auto shifted = reinterpret_cast<SignedBytes16>(bytes + (0x80 - 'A'));
    const auto upper = reinterpret_cast<Bytes16>(shifted < -128 + 26);
    const Bytes16 lowered = bytes | (upper & 0x20);
    std::memcpy(to, &lowered, sizeof lowered);
    // One past each byte, 0x7F joins the control bytes and the bytes from 0x80 at the bottom of
    // the signed range, and everything else is above 0x20.
    const auto past = reinterpret_cast<SignedBytes16>(bytes + 1);
    const auto plain = reinterpret_cast<Bytes16>(past > 0x20) & ~(bytes == '/');
    return {byte_mask(plain), byte_mask(bytes == ';')};
}

// The mask of the first n of sixteen bytes, for n from 0 to 16.
constexpr auto first_bytes = [] {
    std::array<std::uint16_t, 17> masks{};
    for (std::size_t n = 0; n < masks.size(); ++n) {
        masks[n] = static_cast<std::uint16_t>((1u << n) - 1);
    }
    return masks;
}();

// Where a listed file name that needs nothing from the byte table ends, once the first `kept`
// bytes of `name` are written at `at`: put_name's separator full stop and empty name, for that
// case. The full stop is looked for in the name as recorded: a byte just written by a vector
// store is read back only once that store is done, which measured as a third of the loop's time.
[[gnu::always_inline]] inline char* end_listed_file_name(char* at, const char* name,
                                                         std::size_t kept) {
    char* const end = at + kept;
    if (kept != 0 && name[kept - 1] != '.') {
        return end; // nearly every name
    }
    if (kept > 1) {
        return end - 1;
    }
    *at = '?';
    return at + 1;
}

// put_listed_file_name for names of more than sixteen bytes, which are rare on discs: out of the
// listing's loop, so as not to take its registers.
[[gnu::noinline]] char* put_long_listed_file_name(char* at, std::string_view identifier) {
    const std::size_t size = identifier.size();
    std::size_t kept = size;
    for (std::size_t i = 0; i < size; i += 16) {
        const unsigned here = first_bytes[std::min<std::size_t>(size - i, 16)];
        const SixteenBytes bytes = lower_sixteen(identifier.data() + i, at + i);
        if ((bytes.plain & here) != here) {
            return put_name(at, identifier, NameKind::file, true);
        }
        if (const unsigned version = bytes.semicolons & here; version != 0) {
            kept = i + static_cast<std::size_t>(std::bit_width(version) - 1);
        }
    }
    return end_listed_file_name(at, identifier.data(), kept);
}

// What put_name does for a file's name in the listing, for the names that need nothing but lower
// case and the version cut, which is nearly all of them: the name's sixteen bytes are lowered as
// they are copied, and only a name with a byte that may need mapping takes the byte table. Bytes
// 0x80 and above go there too, as they come at no cost with the control bytes; such names are
// rare, and the table gives them the same text. Reads up to 15 bytes past the identifier and
// writes up to 15 past the name, which the walk's block and listing buffers leave room for.
[[gnu::always_inline]] inline char* put_listed_file_name(char* at, std::string_view identifier) {
    const std::size_t size = identifier.size();
    if (size > 16) {
        return put_long_listed_file_name(at, identifier);
    }
    const unsigned here = first_bytes[size];
    const SixteenBytes bytes = lower_sixteen(identifier.data(), at);
    if ((bytes.plain & here) != here) {
        return put_name(at, identifier, NameKind::file, true);
    }
    const unsigned version = bytes.semicolons & here;
    return end_listed_file_name(at, identifier.data(),
                                version != 0 ? static_cast<unsigned>(std::bit_width(version) - 1)
                                             : size);
}

// The four decimal digits of every number below 10,000, as the word they make in memory.
constexpr auto four_digits = [] {
    std::array<std::array<char, 4>, 10000> table{};
    for (std::size_t n = 0; n < table.size(); ++n) {
        table[n] = {static_cast<char>('0' + n / 1000), static_cast<char>('0' + n / 100 % 10),
                    static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)};
    }
    return table;
}();

// What std::to_chars writes for a block number. Numbers below 10^8, the blocks of any disc, are
// two halves of four digits each, looked up in a table and written as one word: the library's
// version measures the number's length first and then makes a pass for each two digits, which
// cost three times as much. Writes up to 8 bytes past `at`.
[[gnu::always_inline]] inline char* put_block_number(char* at, std::int32_t block) {
    // Negative numbers are 2^31 and above as unsigned, so they take the library's way too. The
    // digits below come out in memory order on little-endian machines only.
    const auto value = static_cast<std::uint32_t>(block);
    if (value >= 100'000'000 || std::endian::native != std::endian::little) {
        return std::to_chars(at, at + 11, block).ptr;
    }
    std::uint32_t high;
    std::uint32_t low;
    std::memcpy(&high, four_digits[value / 10000].data(), sizeof high);
    std::memcpy(&low, four_digits[value % 10000].data(), sizeof low);
    std::uint64_t text = high | std::uint64_t{low} << 32;
    // Leading zeros are skipped: the first digit that is not '0' is the lowest byte left set once
    // '0' is taken from each. The last digit's lowest bit is set, so that 0 keeps its one digit.
    const auto zero_bits = static_cast<unsigned>(
        std::countr_zero((text - 0x3030303030303030) | std::uint64_t{1} << 56) & 0x38);
    text >>= zero_bits;
    std::memcpy(at, &text, sizeof text);
    return at + 8 - zero_bits / 8;
}

void append_name(std::string& out, std::string_view identifier, NameKind kind, bool lower_case) {
    std::size_t start = out.size();
    out.resize(start + longest_name(identifier.size()));
    char* end = put_name(out.data() + start, identifier, kind, lower_case);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

} // namespace

void FdSink::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Left non-blocking by whoever started us: a full pipe is a wait, not an error.
            pollfd ready{fd_, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        if (n <= 0) {
            if (!failure_is_fatal_) {
                return;
            }
            if (n < 0 && errno == EPIPE) {
                // main holds SIGPIPE back so that a reader gone from standard error cannot end
                // the walk; on standard output it ends it as usual, unless the caller ignores it.
                sigset_t pipe_signal;
                sigemptyset(&pipe_signal);
                sigaddset(&pipe_signal, SIGPIPE);
                ::sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
            }
            throw FatalError("Unable to write to standard output\n");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

DirectoryWalk::DirectoryWalk(ImageSource& image, std::optional<std::string_view> prefix,
                             Sink& listing, Sink& diagnostics, WalkLimits limits)
    : image_(image), listing_(listing), diagnostics_(diagnostics), limits_(limits),
      output_room_(limits.max_output_bytes) {
    set_line_stop();
    if (prefix) {
        prefix_.emplace(*prefix);
    }
}

void DirectoryWalk::run() {
    const ContainerSearch search{limits_.max_stream_bytes, limits_.containers};
    Volume volume =
        find_volume(image_, {limits_.max_sheet_bytes, limits_.max_stream_bytes}, &search);
    if (volume.container) {
        container_ = std::move(volume.container);
        blocks_ = container_.get();
    }
    if (volume.blocks) {
        layout_ = std::move(volume.blocks);
        blocks_ = layout_.get();
    }
    if (!volume.recognised) {
        incomplete_ = true;
        warn("No ISO 9660 volume descriptor at block " + std::to_string(volume.descriptor_block) +
             " of file " + image_.name() + "\n");
    }

    if (auto size = blocks_->known_size()) {
        end_block_ = *size / BLOCK_SIZE + (*size % BLOCK_SIZE != 0);
    }

    directories_.push_back({root_directory, 0, 0, 0, volume.root.extent, volume.root.length});
    least_depth_of_extent_.emplace(volume.root.extent, 0);
    for (next_ = 0; next_ < directories_.size(); ++next_) {
        scan_directory(static_cast<std::uint32_t>(next_));
    }
    // The listing is complete as recorded, so this is a note, not a failure.
    if (files_past_end_ != 0) {
        warn(std::to_string(files_past_end_) + " files of " + image_.name() +
             " start past the end of the image; it may be truncated\n");
    }
    flush();
}

void DirectoryWalk::scan_directory(std::uint32_t directory) {
    scanning_ = directory;
    line_head_ready_ = false;
    shown_path_ready_ = false;
    const PendingDirectory here = directories_[directory];
    if (here.length <= 0) {
        return;
    }
    if (directory_blocks_.empty()) {
        // Room past the last block for the names read sixteen bytes at a time.
        directory_blocks_.resize(directory_chunk_size + 16);
    }

    // A length that is not a multiple of the block size still reads its last block whole.
    std::int64_t remaining = (std::int64_t{here.length} + BLOCK_SIZE - 1) / BLOCK_SIZE;
    std::int64_t block = here.extent;
    while (remaining > 0) {
        const std::uint64_t budget = limits_.max_directory_blocks - directory_blocks_read_;
        if (budget == 0) {
            throw FatalError("Too many directory blocks in file " + image_.name() + "\n");
        }
        std::int64_t wanted = std::min(remaining, chunk_blocks);
        if (static_cast<std::uint64_t>(wanted) > budget) {
            wanted = static_cast<std::int64_t>(budget); // the last read is trimmed to the budget
        }
        auto chunk =
            std::span(directory_blocks_).first(static_cast<std::size_t>(wanted) * BLOCK_SIZE);
        const auto got = static_cast<std::int64_t>(read_blocks(*blocks_, block, chunk));
        directory_blocks_read_ += static_cast<std::uint64_t>(got);
        for (std::int64_t i = 0; i < got; ++i) {
            scan_block(chunk.subspan(static_cast<std::size_t>(i) * BLOCK_SIZE, BLOCK_SIZE),
                       block + i);
        }
        // A short chunk is tried again block by block, so that every block before the first
        // that really cannot be read is listed, and the message names that one.
        for (std::int64_t i = got; i < wanted; ++i) {
            auto one = chunk.first(BLOCK_SIZE);
            ++directory_blocks_read_;
            if (read_blocks(*blocks_, block + i, one) != 1) {
                unreadable_block(block + i);
                return;
            }
            scan_block(one, block + i);
        }
        block += wanted;
        remaining -= wanted;
    }
}

inline DirectoryWalk::LineWriter DirectoryWalk::line_writer() {
    char* const buffer = output_.data();
    return {buffer + output_used_, buffer + std::min<std::uint64_t>(line_stop_, output_.size()),
            line_head_ready_ ? line_head_.data() : nullptr, line_head_size_};
}

inline void DirectoryWalk::keep_lines(const LineWriter& lines) {
    output_used_ = static_cast<std::size_t>(lines.at - output_.data());
}

// Writes the line for a file of the directory being scanned at lines.at and returns its end;
// the buffer always has room for it (see build_line_head).
[[gnu::always_inline]] inline char* DirectoryWalk::put_listing_line(const LineWriter& lines,
                                                                    std::string_view identifier,
                                                                    std::int32_t extent) {
    char* at = lines.at;
    // The padded head in 32-byte pieces: two moves for the usual short path, not a call.
    std::memcpy(at, lines.head, 32);
    for (std::size_t i = 32; i < lines.head_size; i += 32) {
        std::memcpy(at + i, lines.head + i, 32);
    }
    at = put_listed_file_name(at + lines.head_size, identifier);
    *at++ = '\t';
    at = put_block_number(at, extent);
    *at++ = '\n';
    return at;
}

void DirectoryWalk::end_line_at_stop(std::size_t used) {
    if (used > output_room_) {
        throw FatalError("Output for file " + image_.name() + " exceeds 4 GiB\n");
    }
    output_used_ = used;
    flush(); // at the flush size, as the limit was not reached
}

void DirectoryWalk::set_line_stop() {
    line_stop_ = std::min<std::uint64_t>(output_flush_size, output_room_ + 1);
}

void DirectoryWalk::scan_block(std::span<const std::uint8_t> block, std::int64_t block_number) {
    // The listing's state lives in `lines` while the block is scanned, and in the members
    // whenever anything else may look at it or change it.
    LineWriter lines = line_writer();
    const std::uint64_t end_block = end_block_;
    // Each block is scanned from its start: records never cross a block (6.8.1.1).
    std::size_t offset = 0;
    while (auto record = decode_directory_record(block, offset)) {
        if (record->is_directory) {
            if (!record->is_self_or_parent) {
                keep_lines(lines);
                queue_subdirectory(record->identifier, record->extent, record->data_length,
                                   static_cast<std::uint64_t>(block_number) * BLOCK_SIZE + offset);
                lines = line_writer();
            }
        } else if (!record->identifier.starts_with('.')) {
            // Hidden and associated files are listed like any other; names beginning with "."
            // are not, which also drops the "." and ".." entries.
            if (lines.head == nullptr) {
                keep_lines(lines);
                build_line_head();
                lines = line_writer();
            }
            // Data Length is unsigned here (9.1.4): a file of 2 GiB or more has data too. Extents
            // of 2^31 and above are past the end of any image.
            if (static_cast<std::uint32_t>(record->extent) >= end_block) [[unlikely]] {
                files_past_end_ += record->data_length != 0;
            }
            char* const end = put_listing_line(lines, record->identifier, record->extent);
            if (end >= lines.stop) {
                keep_lines(lines);
                end_line_at_stop(static_cast<std::size_t>(end - output_.data()));
                lines = line_writer();
            } else {
                lines.at = end;
            }
        }
        offset += record->length;
    }
    keep_lines(lines);
}

bool DirectoryWalk::is_loop(std::int32_t extent) const {
    auto seen = least_depth_of_extent_.find(extent);
    if (seen == least_depth_of_extent_.end() || seen->second > directories_[scanning_].depth) {
        return false;
    }
    for (std::uint32_t d = scanning_;; d = directories_[d].parent) {
        if (directories_[d].extent == extent) {
            return true;
        }
        if (directories_[d].depth <= seen->second) {
            return false;
        }
    }
}

void DirectoryWalk::queue_subdirectory(std::string_view identifier, std::int32_t extent,
                                       std::int32_t data_length, std::uint64_t position) {
    // A record that names the extent of its own directory or of an ancestor would make the walk
    // endless; a directory merely recorded twice elsewhere is not a loop and is entered twice.
    if (is_loop(extent)) {
        std::string message = "Skipping directory loop at " + shown_path();
        append_name(message, identifier, NameKind::directory, false);
        warn(message + "/\n");
        return;
    }
    const std::uint32_t depth = directories_[scanning_].depth + 1;
    if (depth > limits_.max_depth) {
        incomplete_ = true;
        std::string message = "Skipping directory too deep at " + shown_path();
        append_name(message, identifier, NameKind::directory, false);
        warn(message + "/\n");
        return;
    }
    // Everything queued is entered before the run could end well, so once the queue reaches the
    // limit the run has failed: it ends here rather than after listing what is queued.
    if (directories_.size() >= limits_.max_directories) {
        throw FatalError("Too many directories in file " + image_.name() + "\n");
    }

    const std::string_view name = identifier_text(identifier);
    auto [kept, is_new] =
        name_of_record_.try_emplace(position, static_cast<std::uint32_t>(names_.size()));
    if (is_new) {
        names_.append(name);
    }
    directories_.push_back({scanning_, kept->second, static_cast<std::uint8_t>(name.size()), depth,
                            extent, data_length});
    auto [least, first_time] = least_depth_of_extent_.try_emplace(extent, depth);
    if (!first_time) {
        least->second = std::min(least->second, depth);
    }
}

void DirectoryWalk::append_path(std::string& out, std::uint32_t directory, bool listing) {
    path_scratch_.clear();
    for (std::uint32_t d = directory; d != root_directory; d = directories_[d].parent) {
        path_scratch_.push_back(d);
    }
    for (auto d = path_scratch_.rbegin(); d != path_scratch_.rend(); ++d) {
        append_name(out, name_of(directories_[*d]), NameKind::directory, listing);
        out.push_back('/');
    }
}

const std::string& DirectoryWalk::shown_path() {
    if (!shown_path_ready_) {
        shown_path_.assign(1, '/');
        append_path(shown_path_, scanning_, false);
        shown_path_ready_ = true;
    }
    return shown_path_;
}

void DirectoryWalk::build_line_head() {
    // Built for the first file only, so that the many directories that hold nothing but
    // subdirectories never pay for the length of their path.
    auto head_of = [this](std::string& out, std::uint32_t directory) {
        out.clear();
        if (prefix_) {
            out.append(*prefix_);
        }
        append_path(out, directory, true);
    };
    if (scanning_ == root_directory) {
        head_of(line_head_, root_directory);
    } else {
        // Directories are entered breadth-first, so those of one parent come one after another:
        // the parent's head is built once for all of them, and each adds only its own name.
        const PendingDirectory& here = directories_[scanning_];
        if (parent_head_of_ != here.parent) {
            head_of(parent_head_, here.parent);
            parent_head_of_ = here.parent;
        }
        line_head_.assign(parent_head_);
        append_name(line_head_, name_of(here), NameKind::directory, true);
        line_head_.push_back('/');
    }
    line_head_size_ = line_head_.size();
    // Padded to whole 32-byte pieces, which put_listing_line copies.
    line_head_.resize(line_head_size_ + 32);
    line_head_ready_ = true;
    // The longest line of this directory, and the words written past its end. The buffer is
    // flushed as soon as it holds the flush size, so with room for one such line past that, a
    // line of this directory always fits: put_listing_line need not look. It grows once, and
    // again only for a longer path, since paths have no length limit.
    const std::size_t line_room = line_head_size_ + 32 + longest_name(255) + 16 + 1 + 16 + 1;
    if (output_.size() < output_flush_size + line_room) {
        output_.resize(output_flush_size + line_room);
    }
}

void DirectoryWalk::warn(const std::string& text) {
    if (text.size() > output_room_ - output_used_) {
        throw FatalError("Output for file " + image_.name() + " exceeds 4 GiB\n");
    }
    // The listing so far goes first, so that with both streams on one pipe each message stands
    // where it happened.
    flush();
    output_room_ -= text.size();
    set_line_stop();
    diagnostics_.write(text);
}

void DirectoryWalk::unreadable_block(std::int64_t block) {
    incomplete_ = true;
    warn("Unable to read block " + std::to_string(block) + " of file " + image_.name() + "\n");
}

void DirectoryWalk::flush() {
    if (output_used_ == 0) {
        return;
    }
    // Emptied even when the write fails, so that a later flush never writes a piece twice.
    std::size_t used = std::exchange(output_used_, 0);
    output_room_ -= used;
    set_line_stop();
    listing_.write(std::string_view(output_.data(), used));
}

int list_image(ImageSource& image, std::optional<std::string_view> prefix, Sink& listing,
               Sink& diagnostics, WalkLimits limits) {
    std::string failure;
    try {
        DirectoryWalk walk(image, prefix, listing, diagnostics, limits);
        try {
            walk.run();
            return walk.complete() ? 0 : 1;
        } catch (const FatalError& error) {
            failure = error.what();
        } catch (const std::bad_alloc&) {
            failure = "Out of memory\n";
        }
        // Lines already written stay written, ahead of the message.
        try {
            walk.flush();
        } catch (const FatalError&) {
        }
    } catch (const std::bad_alloc&) {
        failure = "Out of memory\n";
    }
    diagnostics.write(failure);
    return 1;
}

} // namespace iso_extents
