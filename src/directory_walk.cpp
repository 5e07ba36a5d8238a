#include "directory_walk.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <new>
#include <unistd.h>
#include <utility>

namespace iso_extents {

namespace {

// Directories are read in runs of up to this many bytes: few system calls for big directories,
// and a hostile Data Length of 2 GiB never becomes an allocation of 2 GiB.
constexpr std::size_t directory_chunk_size = 256 * 1024;

// The listing goes out in pieces of about this size.
constexpr std::size_t output_flush_size = 1024 * 1024;

// Control bytes in a name would let it forge rows of the table (tab, line feed) or reach the
// terminal (ESC); they are shown as "?". Bytes 0x80 and above are left alone.
constexpr std::array<char, 256> byte_table(bool lower_case) {
    std::array<char, 256> table{};
    for (std::size_t b = 0; b < table.size(); ++b) {
        char c = static_cast<char>(b);
        if ((b >= 0x01 && b <= 0x1F) || b == 0x7F) {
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

void append_mapped(std::string& out, std::string_view text, const std::array<char, 256>& table) {
    std::size_t start = out.size();
    out.append(text);
    for (std::size_t i = start; i < out.size(); ++i) {
        out[i] = table[static_cast<unsigned char>(out[i])];
    }
}

} // namespace

void FdSink::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (failure_is_fatal_) {
                throw FatalError("Unable to write to standard output\n");
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

DirectoryWalk::DirectoryWalk(ImageSource& image, std::optional<std::string_view> prefix,
                             Sink& listing, Sink& diagnostics, WalkLimits limits)
    : image_(image), listing_(listing), diagnostics_(diagnostics), limits_(limits) {
    if (prefix) {
        prefix_.emplace(*prefix);
    }
}

DirectoryNode::~DirectoryNode() {
    // Ancestors are let go of in a loop: if each node released the next, a chain as deep as the
    // walk went would recurse once per level.
    std::shared_ptr<DirectoryNode> up = std::move(parent);
    while (up && up.use_count() == 1) {
        up = std::move(up->parent);
    }
}

void DirectoryWalk::run() {
    Volume volume = find_volume(image_);
    RootLocation root = volume.root;
    if (volume.blocks) {
        layout_ = std::move(volume.blocks);
        blocks_ = layout_.get();
    }
    if (!volume.recognised) {
        unrecognised_ = true;
        diagnostics_.write("No ISO 9660 volume descriptor at block 16 of file " + image_.name() +
                           "\n");
    }

    directories_entered_ = 1;
    scan_directory(std::make_shared<DirectoryNode>(nullptr, "", root.extent), root.length);
    while (!pending_.empty()) {
        PendingDirectory next = std::move(pending_.front());
        pending_.pop_front();
        ++directories_entered_;
        scan_directory(std::move(next.directory), next.length);
    }
    if (over_limit_) {
        throw FatalError("Too many directories in file " + image_.name() + "\n");
    }
    flush();
}

bool DirectoryWalk::complete() const {
    return !unrecognised_;
}

void DirectoryWalk::scan_directory(std::shared_ptr<DirectoryNode> directory, std::int32_t length) {
    scanning_ = std::move(directory);
    line_head_.clear();
    if (prefix_) {
        line_head_.append(*prefix_);
    }
    std::size_t path_start = line_head_.size();
    append_path(line_head_, *scanning_, listing_bytes);
    line_head_.erase(path_start, 1); // the listing has no leading "/"
    if (length <= 0) {
        return;
    }
    if (directory_blocks_.empty()) {
        directory_blocks_.resize(directory_chunk_size);
    }
    constexpr std::int64_t chunk_blocks = directory_chunk_size / BLOCK_SIZE;

    // A length that is not a multiple of the block size still reads its last block whole.
    std::int64_t remaining = (std::int64_t{length} + BLOCK_SIZE - 1) / BLOCK_SIZE;
    std::int64_t block = scanning_->extent;
    while (remaining > 0) {
        std::int64_t wanted = std::min(remaining, chunk_blocks);
        auto chunk =
            std::span(directory_blocks_).first(static_cast<std::size_t>(wanted) * BLOCK_SIZE);
        std::size_t got = read_blocks(*blocks_, block, chunk);
        for (std::size_t i = 0; i < got; ++i) {
            scan_block(chunk.subspan(i * BLOCK_SIZE, BLOCK_SIZE));
        }
        if (static_cast<std::int64_t>(got) < wanted) {
            throw_unreadable_block(image_, block + static_cast<std::int64_t>(got));
        }
        block += wanted;
        remaining -= wanted;
    }
}

void DirectoryWalk::scan_block(std::span<const std::uint8_t> block) {
    // Each block is scanned from its start: records never cross a block (6.8.1.1).
    std::size_t offset = 0;
    while (auto record = decode_directory_record(block, offset)) {
        if (record->is_directory && !record->is_self_or_parent) {
            queue_subdirectory(*record);
        }
        // Hidden and associated files are listed like any other; names beginning with "." are
        // not, which also drops the "." and ".." entries.
        if (!record->is_directory && !record->identifier.starts_with('.')) {
            print_listing_line(record->identifier, record->extent);
        }
        offset += record->length;
    }
}

void DirectoryWalk::queue_subdirectory(const DirectoryRecord& record) {
    // A record that names the extent of its own directory or of an ancestor would make the walk
    // endless; a directory merely recorded twice elsewhere is not a loop and is entered twice.
    for (const DirectoryNode* d = scanning_.get(); d != nullptr; d = d->parent.get()) {
        if (d->extent == record.extent) {
            std::string message = "Skipping directory loop at ";
            append_path(message, *scanning_, shown_bytes);
            append_mapped(message, record.identifier, shown_bytes);
            message.append("/\n");
            diagnostics_.write(message);
            return;
        }
    }
    // Everything queued before this entry is entered before it, so once those reach the limit
    // this one could only be entered after the run has failed.
    if (directories_entered_ + pending_.size() >= limits_.max_directories) {
        over_limit_ = true;
        return;
    }
    pending_.push_back(
        {std::make_shared<DirectoryNode>(scanning_, record.identifier, record.extent),
         record.data_length});
}

void DirectoryWalk::append_path(std::string& out, const DirectoryNode& directory,
                                const std::array<char, 256>& map) {
    path_scratch_.clear();
    for (const DirectoryNode* d = &directory; d->parent != nullptr; d = d->parent.get()) {
        path_scratch_.push_back(d);
    }
    out.push_back('/');
    for (auto d = path_scratch_.rbegin(); d != path_scratch_.rend(); ++d) {
        append_mapped(out, (*d)->identifier, map);
        out.push_back('/');
    }
}

void DirectoryWalk::print_listing_line(std::string_view identifier, std::int32_t extent) {
    // The version suffix is cut inside the file's own identifier only, so that a ";" in a
    // directory name never cuts the directory part.
    if (auto version = identifier.rfind(';'); version != std::string_view::npos) {
        identifier = identifier.substr(0, version);
    }
    // "README.;1": a name without an extension keeps the separator full stop (7.5.1).
    if (!identifier.empty() && identifier.back() == '.') {
        identifier.remove_suffix(1);
    }

    // Written through one pointer into room at the end of the buffer, not appended piece by
    // piece: appending and mapping in the string made the compiler re-read its size and data
    // after every byte, as a char store may alias them.
    constexpr std::size_t longest_number = 11; // "-2147483648"
    char* at = room_for(line_head_.size() + identifier.size() + longest_number + 2);
    at = std::copy(line_head_.begin(), line_head_.end(), at);
    for (char c : identifier) {
        *at++ = listing_bytes[static_cast<unsigned char>(c)];
    }
    *at++ = '\t';
    at = std::to_chars(at, at + longest_number, extent).ptr;
    *at++ = '\n';
    output_used_ = static_cast<std::size_t>(at - output_.data());

    if (output_used_ >= output_flush_size) {
        flush();
    }
}

char* DirectoryWalk::room_for(std::size_t size) {
    if (output_.size() - output_used_ < size) {
        // Grown as the listing needs it, so that a small image never touches the whole buffer;
        // it settles below twice the flush size, or at the longest line, since paths have no
        // length limit.
        constexpr std::size_t smallest = 64 * 1024;
        output_.resize(std::max({smallest, 2 * output_.size(), output_used_ + size}));
    }
    return output_.data() + output_used_;
}

void DirectoryWalk::flush() {
    if (output_used_ == 0) {
        return;
    }
    // Emptied even when the write fails, so that a later flush never writes a piece twice.
    std::size_t used = std::exchange(output_used_, 0);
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
