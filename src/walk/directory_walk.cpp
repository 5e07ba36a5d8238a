#include "walk/directory_walk.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace iso_extents {

namespace {

// Directories are read in runs of the sources' largest read, as the directory reader serves them:
// a hostile Data Length of 2 GiB never becomes an allocation of 2 GiB, and every run has room past
// its end for the names read in whole steps.
constexpr std::int64_t chunk_blocks = DirectoryReader::max_read_blocks;
static_assert(DirectoryReader::slack >= name_read_slack);

constexpr std::uint32_t root_directory = 0;
// A record of 255 bytes less its fixed part.
constexpr std::size_t max_identifier_bytes = UINT8_MAX - directory_record_field::fixed_part_size;
constexpr std::size_t initial_directories = 8192;

constexpr char loop_warning[] = "Skipping directory loop at ";
constexpr char too_deep_warning[] = "Skipping directory too deep at ";

// The loop check's levels are taken this many at a time (see DirectoryWalk::Ancestry).
constexpr std::uint32_t level_group = 16;
static_assert((level_group & (level_group - 1)) == 0);

std::uint32_t group_top(std::uint32_t depth) {
    return depth & ~(level_group - 1);
}

} // namespace

DirectoryWalk::DirectoryWalk(ImageSource& blocks, VolumeLocation volume,
                             std::optional<std::string_view> prefix, Sink& listing,
                             Sink& diagnostics, WalkLimits limits)
    : blocks_(blocks), volume_(volume),
      listing_(listing, diagnostics, prefix, limits.max_output_bytes, blocks.name()),
      // Each map and the loop check's bits draw on the seed in a way of their own, so that no
      // two of them share a multiplier.
      limits_(limits), name_of_record_(limits.map_seed),
      least_depth_of_extent_(limits.map_seed ^ 0x5DEECE66D), bit_seed_(mix_bits(~limits.map_seed)) {
}

void DirectoryWalk::run() {
    const VolumeLocation& volume = volume_;
    if (!volume.recognised) {
        incomplete_ = true;
        listing_.warn("No ISO 9660 volume descriptor at block " +
                      std::to_string(volume.descriptor_block) + " of file " + blocks_.name() +
                      "\n");
    }

    if (auto size = blocks_.known_size()) {
        end_block_ = *size / BLOCK_SIZE + (*size % BLOCK_SIZE != 0);
        whole_blocks_ = *size / BLOCK_SIZE;
    }

    // Room for the directories of most discs from the start, so that the queue is not copied as
    // it grows; untouched room takes no memory.
    directories_.reserve(initial_directories);
    ancestry_.reserve(initial_directories);
    least_depth_of_extent_.reserve(initial_directories);
    name_of_record_.reserve(initial_directories);
    // The whole store at once, where its size is one a run may have: grown by doubling, its old
    // and new copies would both be held, and the old one's pages then kept by the allocator.
    // Untouched room takes no memory.
    names_.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(limits_.max_kept_name_bytes, std::uint64_t{64} << 20)));
    directories_.push_back({root_directory, 0, 0,
                            skipped_as(volume.root.extent, volume.root.length) != nullptr, false, 0,
                            volume.root.extent, volume.root.length});
    add_ancestry(root_directory, volume.root.extent);
    least_depth_of_extent_.try_emplace(volume.root.extent, 0);
    reader_.emplace(blocks_, limits_.max_read_ahead_bytes, queue_,
                    limits_.threaded_read_ahead_bytes, limits_.max_kept_directory_bytes,
                    limits_.map_seed ^ 0x2545F4914F6CDD1D);
    for (next_ = 0; next_ < directories_.size(); ++next_) {
        scan_directory(static_cast<std::uint32_t>(next_));
    }
    // The listing is complete as recorded, so this is a note, not a failure.
    if (files_past_end_ != 0) {
        listing_.warn(std::to_string(files_past_end_) + " files of " + blocks_.name() +
                      " start past the end of the image; it may be truncated\n");
    }
    listing_.flush();
}

void DirectoryWalk::scan_directory(std::uint32_t directory) {
    scanning_ = directory;
    listing_.enter_directory();
    warning_head_of_ = nullptr;
    const WalkDirectory entered = directories_[directory];
    if (entered.skipped) [[unlikely]] {
        incomplete_ = true;
        listing_.warn(warning_head(skipped_as(entered.extent, entered.length)) + "\n");
        return;
    }
    if (entered.length == 0) {
        return;
    }

    // A length that is not a multiple of the block size still reads its last block whole.
    std::int64_t remaining = (std::int64_t{entered.length} + BLOCK_SIZE - 1) / BLOCK_SIZE;
    std::int64_t block = entered.extent;
    while (remaining > 0) {
        const std::uint64_t budget = limits_.max_directory_blocks - directory_blocks_read_;
        if (budget == 0) {
            throw FatalError("Too many directory blocks in file " + blocks_.name() + "\n");
        }
        std::int64_t wanted = std::min(remaining, chunk_blocks);
        if (static_cast<std::uint64_t>(wanted) > budget) {
            wanted = static_cast<std::int64_t>(budget); // the last read is trimmed to the budget
        }
        const auto chunk =
            entered.repeated
                ? reader_->read_again(directory, block, static_cast<std::size_t>(wanted))
                : reader_->read(directory, block, static_cast<std::size_t>(wanted));
        const auto got = static_cast<std::int64_t>(chunk.size() / BLOCK_SIZE);
        directory_blocks_read_ += static_cast<std::uint64_t>(got);
        for (std::int64_t i = 0; i < got; ++i) {
            scan_block(chunk.subspan(static_cast<std::size_t>(i) * BLOCK_SIZE, BLOCK_SIZE),
                       block + i);
        }
        // A short chunk is tried again block by block, so that every block before the first
        // that really cannot be read is listed, and the message names that one.
        for (std::int64_t i = got; i < wanted; ++i) {
            ++directory_blocks_read_;
            const auto one = reader_->read(directory, block + i, 1);
            if (one.empty()) {
                unreadable_block(block + i);
                return;
            }
            scan_block(one, block + i);
        }
        block += wanted;
        remaining -= wanted;
    }
}

void DirectoryWalk::scan_block(std::span<const std::uint8_t> block, std::int64_t block_number) {
    const std::uint64_t end_block = end_block_;
    listing_.write_lines([&](Listing::Lines& lines) {
        // Each block is scanned from its start: records never cross a block (6.8.1.1).
        std::size_t offset = 0;
        while (auto record = decode_directory_record(block, offset)) {
            if (record->is_directory) {
                if (!record->is_self_or_parent) {
                    lines.pause_for([&] {
                        queue_subdirectory(record->identifier, record->extent, record->data_length,
                                           static_cast<std::uint64_t>(block_number) * BLOCK_SIZE +
                                               offset);
                    });
                }
            } else if (!record->identifier.starts_with('.')) {
                // Hidden and associated files are listed like any other; names beginning with
                // "." are not, which also drops the "." and ".." entries.
                if (!lines.has_head()) {
                    lines.pause_for([this] { build_line_head(); });
                }
                // Data Length is unsigned here (9.1.4): a file of 2 GiB or more has data too.
                // Extents of 2^31 and above are past the end of any image.
                if (static_cast<std::uint32_t>(record->extent) >= end_block) [[unlikely]] {
                    files_past_end_ += record->data_length != 0;
                }
                lines.add_file(record->identifier, record->extent);
            }
            offset += record->length;
        }
    });
}

bool DirectoryWalk::is_loop(std::int32_t extent) const {
    // A directory that records itself needs no look at the rest, nor in the map: a storm of
    // such records is a warning each.
    if (ancestry_[scanning_].extent == extent) {
        return true;
    }
    const std::uint32_t* least = least_depth_of_extent_.find(extent);
    std::uint32_t depth = directories_[scanning_].depth;
    if (least == nullptr || *least > depth) {
        return false;
    }
    const ExtentBits bits = extent_bits(extent);
    for (std::uint32_t d = scanning_;;) {
        const Ancestry& first = ancestry_[d];
        const std::uint32_t top = std::max(group_top(depth), *least);
        if ((first.bits.high & bits.high) != 0 && (first.bits.low & bits.low) != 0) {
            for (std::uint32_t a = d, level = depth;; a = ancestry_[a].parent, --level) {
                if (ancestry_[a].extent == extent) {
                    return true;
                }
                if (level == top) {
                    break;
                }
            }
        }
        if (top == *least) {
            return false;
        }
        d = first.above;
        depth = top - 1;
    }
}

void DirectoryWalk::add_ancestry(std::uint32_t parent, std::int32_t extent) {
    ExtentBits bits = extent_bits(extent);
    std::uint32_t above = parent;
    if (!ancestry_.empty() && directories_.back().depth % level_group != 0) {
        const Ancestry& from = ancestry_[parent];
        bits.high |= from.bits.high;
        bits.low |= from.bits.low;
        above = from.above;
    }
    ancestry_.push_back({parent, extent, above, bits});
}

void DirectoryWalk::queue_subdirectory(std::string_view identifier, std::int32_t extent,
                                       std::int32_t data_length, std::uint64_t position) {
    // A record that names the extent of its own directory or of an ancestor would make the walk
    // endless; a directory merely recorded twice elsewhere is not a loop and is entered twice.
    if (is_loop(extent)) {
        listing_.warn_about_directory(warning_head(loop_warning), identifier);
        return;
    }
    const std::uint32_t depth = directories_[scanning_].depth + 1;
    if (depth > limits_.max_depth) {
        incomplete_ = true;
        listing_.warn_about_directory(warning_head(too_deep_warning), identifier);
        return;
    }
    // Everything queued is entered before the run could end well, so once the queue reaches the
    // limit the run has failed: it ends here rather than after listing what is queued.
    if (directories_.size() >= limits_.max_directories) {
        throw FatalError("Too many directories in file " + blocks_.name() + "\n");
    }

    const std::string_view name = identifier_text(identifier);
    std::uint32_t stored;
    auto name_size = static_cast<std::uint8_t>(name.size());
    if (names_.size() + name.size() <= limits_.max_kept_name_bytes) [[likely]] {
        // The records of a directory entered for the first time are mostly met once, and a look
        // in the map would cost every file of an image as an authoring tool writes it half an
        // instruction. Those of a directory entered again are the ones met again and again: from
        // its second entry on, each record's text is kept once.
        if (!directories_[scanning_].repeated) [[likely]] {
            stored = static_cast<std::uint32_t>(names_.size());
            names_.append(name);
        } else {
            auto [kept, is_new] =
                name_of_record_.try_emplace(position, static_cast<std::uint32_t>(names_.size()));
            if (is_new) {
                names_.append(name);
            }
            stored = *kept;
        }
    } else if (const std::uint32_t* kept = name_of_record_.find(position)) {
        stored = *kept;
    } else {
        stored = static_cast<std::uint32_t>(positions_.size());
        positions_.push_back(position);
        name_size = name_at_record;
    }
    const bool repeated = !least_depth_of_extent_.try_emplace(extent, depth).second;
    directories_.push_back({scanning_, stored, name_size,
                            skipped_as(extent, data_length) != nullptr, repeated, depth, extent,
                            data_length});
    add_ancestry(scanning_, extent);
}

std::string_view DirectoryWalk::name_from_record(std::uint64_t position) {
    const auto block = static_cast<std::int64_t>(position / BLOCK_SIZE);
    const auto offset = static_cast<std::size_t>(position % BLOCK_SIZE);
    if (block != record_block_number_) {
        record_block_.resize(BLOCK_SIZE);
        record_block_number_ = -1;
        // The block was read once already, when its directory was scanned.
        if (read_blocks(blocks_, block, record_block_) != 1) {
            throw FatalError(unreadable_block_message(blocks_, block));
        }
        record_block_number_ = block;
    }
    const auto record = decode_directory_record(record_block_, offset);
    if (!record) {
        throw FatalError(unreadable_block_message(blocks_, block));
    }
    const std::string_view name = identifier_text(record->identifier);
    // Room for a whole path is made at the first name, when none is given out yet, and never
    // grown past, so no view given out moves.
    const std::size_t room = std::size_t{limits_.max_depth + 1} * max_identifier_bytes;
    if (recorded_names_.capacity() < room) {
        recorded_names_.reserve(room);
    }
    // A path clears them at its start and fits whole; the line heads of siblings, whose names
    // are read one at a time, start afresh once the room is used.
    if (recorded_names_.size() + max_identifier_bytes > room) {
        recorded_names_.clear();
    }
    const std::size_t start = recorded_names_.size();
    recorded_names_.append(name);
    return std::string_view(recorded_names_).substr(start);
}

std::span<const std::string_view> DirectoryWalk::path_of(std::uint32_t directory) {
    path_scratch_.clear();
    recorded_names_.clear();
    for (std::uint32_t d = directory; d != root_directory; d = directories_[d].parent) {
        path_scratch_.push_back(name_of(directories_[d]));
    }
    std::reverse(path_scratch_.begin(), path_scratch_.end());
    return path_scratch_;
}

void DirectoryWalk::build_warning_head(const char* what) {
    warning_head_.assign(what).push_back('/');
    for (std::string_view component : path_of(scanning_)) {
        append_name(warning_head_, component, NameKind::directory, false);
        warning_head_.push_back('/');
    }
    warning_head_of_ = what;
}

void DirectoryWalk::build_line_head() {
    if (scanning_ == root_directory) {
        listing_.set_root_head();
        return;
    }
    const WalkDirectory& entered = directories_[scanning_];
    if (!listing_.holds_parent_head(entered.parent)) {
        listing_.set_parent_head(entered.parent, path_of(entered.parent));
    }
    listing_.set_line_head(name_of(entered));
}

void DirectoryWalk::unreadable_block(std::int64_t block) {
    incomplete_ = true;
    listing_.warn(unreadable_block_message(blocks_, block));
}

} // namespace iso_extents
