#include "formats/formats.hpp"

#include "disc/disc_image.hpp"
#include "disc/shifted_blocks.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace iso_extents {

// Each row is defined in its format's own file; the build's list of formats names them in order.
#define ISO_EXTENTS_FORMAT(id) extern const Format id##_format;
#include "format_list.hpp"
#undef ISO_EXTENTS_FORMAT

namespace {

constexpr const Format* formats[] = {
#define ISO_EXTENTS_FORMAT(id) &id##_format,
#include "format_list.hpp"
#undef ISO_EXTENTS_FORMAT
};

constexpr std::size_t least_image = (VOLUME_DESCRIPTOR_BLOCK + 1) * BLOCK_SIZE;

const Format* recognised_format(const Probe& probe, std::span<const Format* const> table,
                                bool containers) {
    for (const Format* format : table) {
        if ((containers || format->kind != FormatKind::container) && format->recognises(probe)) {
            return format;
        }
    }
    return nullptr;
}

std::unique_ptr<ImageSource> open_as(const Format& format, ImageSource& file, const Probe& probe) {
    if (!format.built_in()) {
        const std::string name(format.name);
        throw FatalError("File " + file.name() + " is a " + name + " image; this build reads no " +
                         name + " images\n");
    }
    return format.open(file, probe);
}

// The volume of a file that no row recognised: its 2048-byte blocks, when block 16 is whole.
// Most often a file too short for that is too small to be an image at all, which says more than
// the block number does.
Volume unrecognised(ImageSource& file, const Probe& probe) {
    const auto head = probe.head(least_image);
    if (head.size() < least_image) {
        throw FatalError("File " + file.name() + " is too short to be an ISO 9660 image (" +
                         std::to_string(head.size()) + " bytes)\n");
    }
    Volume volume;
    volume.blocks = &file;
    volume.location.recognised = false;
    volume.location.root =
        root_location(head.subspan(VOLUME_DESCRIPTOR_BLOCK * BLOCK_SIZE).first<BLOCK_SIZE>());
    return volume;
}

// Reads the descriptor set that starts at `first` of the volume's blocks, and the root it gives.
void locate(Volume& volume, std::int64_t first, bool must_be_recognised) {
    std::array<std::uint8_t, BLOCK_SIZE> descriptor{};
    read_block(*volume.blocks, first, descriptor);
    volume.location.descriptor_block = first;
    volume.location.recognised = must_be_recognised || holds_standard_identifier(descriptor);
    volume.location.root = volume.location.recognised
                               ? primary_root(*volume.blocks, first, descriptor)
                               : root_location(descriptor);
}

// Whether the root directory's first record, its "." (6.8.2.2), names the root's own extent: the
// blocks are then numbered as the file system numbers them.
bool root_names_itself(ImageSource& blocks, RootLocation root) {
    std::array<std::uint8_t, BLOCK_SIZE> block{};
    if (read_blocks(blocks, root.extent, block) != 1) {
        return false;
    }
    const auto first = decode_directory_record(block, 0);
    return first && first->identifier == "." && first->extent == root.extent;
}

// Numbers the volume's blocks from `shift` blocks on, where the root names itself there.
bool shift_to(Volume& volume, std::int64_t shift) {
    auto shifted = std::make_unique<ShiftedBlocks>(*volume.blocks, shift);
    if (!root_names_itself(*shifted, volume.location.root)) {
        return false;
    }
    volume.location.descriptor_block += shift;
    volume.blocks = shifted.get();
    volume.shifted = std::move(shifted);
    return true;
}

// A disc's later session kept with no session gap before it: its file system starts after the
// lead-out and lead-in of the first session or of a later one, counted from the end of the track
// before, or from a 2-second pregap the file already gives.
void find_session_start(Volume& volume) {
    constexpr std::int64_t pregap = 150;
    for (std::int64_t shift : {after_first_session, after_later_session,
                               after_first_session - pregap, after_later_session - pregap}) {
        if (shift_to(volume, shift)) {
            return;
        }
    }
}

// A track given alone, of a session that starts past the disc's first block: its root is where
// its "." names the root's extent, and the track's first block is as far before that.
void find_track_start(Volume& volume, std::int64_t max_blocks) {
    const RootLocation root = volume.location.root;
    const std::int64_t searched = std::min<std::int64_t>(max_blocks, root.extent);
    if (searched <= VOLUME_DESCRIPTOR_BLOCK + 1) {
        return;
    }
    std::vector<std::uint8_t> blocks(static_cast<std::size_t>(searched) * BLOCK_SIZE);
    const std::size_t read = read_blocks(*volume.blocks, 0, blocks);
    for (std::size_t n = VOLUME_DESCRIPTOR_BLOCK + 1; n < read; ++n) {
        const auto first =
            decode_directory_record(std::span(blocks).subspan(n * BLOCK_SIZE, BLOCK_SIZE), 0);
        if (first && first->identifier == "." && first->extent == root.extent &&
            shift_to(volume, root.extent - static_cast<std::int64_t>(n))) {
            return;
        }
    }
}

Volume open_in(ImageSource& file, const FormatLimits& limits, std::span<const Format* const> table,
               bool containers) {
    const Probe probe(file, limits);
    const Format* format = recognised_format(probe, table, containers);
    if (format == nullptr) {
        return unrecognised(file, probe);
    }
    std::unique_ptr<ImageSource> opened = open_as(*format, file, probe);
    if (format->kind == FormatKind::layout) {
        Volume volume;
        volume.blocks = opened ? opened.get() : &file;
        volume.opened = std::move(opened);
        locate(volume, VOLUME_DESCRIPTOR_BLOCK, true);
        if (!root_names_itself(*volume.blocks, volume.location.root)) {
            find_track_start(volume, limits.max_root_search_blocks);
        }
        return volume;
    }
    std::string note = opened->note().value_or("");
    if (const DiscMap* disc = opened->disc_map()) {
        // An audio CD has no file system to list, which says more than any block number would.
        const auto start = file_system_start(*disc);
        if (!start) {
            throw FatalError("File " + file.name() + " holds no data track\n");
        }
        Volume volume;
        volume.blocks = opened.get();
        volume.opened = std::move(opened);
        volume.notes = std::move(note);
        locate(volume, *start + VOLUME_DESCRIPTOR_BLOCK, false);
        if (volume.location.recognised &&
            !root_names_itself(*volume.blocks, volume.location.root)) {
            find_session_start(volume);
        }
        return volume;
    }
    // A container that states the size of its image says whether block 16 is missing or
    // damaged; a compressed stream is as long as it decompresses.
    std::array<std::uint8_t, BLOCK_SIZE> block{};
    auto size = opened->stated_size();
    if (size && *size >= least_image && read_blocks(*opened, VOLUME_DESCRIPTOR_BLOCK, block) != 1) {
        throw FatalError(unreadable_block_message(*opened, VOLUME_DESCRIPTOR_BLOCK));
    }
    Volume volume = open_in(*opened, limits, table, false);
    volume.inside = std::move(opened);
    volume.notes.insert(0, note);
    return volume;
}

} // namespace

std::span<const Format* const> format_table() {
    return formats;
}

const Format* find_format(std::string_view id) {
    const auto* found = std::find_if(std::begin(formats), std::end(formats),
                                     [&](const Format* format) { return format->id == id; });
    return found == std::end(formats) ? nullptr : *found;
}

Volume open_volume(ImageSource& file, const FormatLimits& limits,
                   std::span<const Format* const> table) {
    return open_in(file, limits, table, true);
}

namespace {

const DiscMap* disc_of(const Volume& volume) {
    const DiscMap* disc = nullptr;
    for (const ImageSource* source : {volume.blocks, volume.opened.get(), volume.inside.get()}) {
        if (source != nullptr && disc == nullptr) {
            disc = source->disc_map();
        }
    }
    return disc;
}

} // namespace

std::optional<std::int64_t> disc_end(const Volume& volume) {
    const DiscMap* disc = disc_of(volume);
    if (disc == nullptr || disc->end <= 0) {
        return std::nullopt;
    }
    return disc->end;
}

VolumeLocation session_volume(const Volume& volume, int session) {
    const DiscMap* disc = disc_of(volume);
    std::optional<std::int64_t> start;
    if (disc == nullptr) {
        if (session == 1) {
            return volume.location;
        }
    } else {
        for (const DiscTrack& track : disc->tracks) {
            if (track.session == session && track.data && !start) {
                start = track.start;
            }
        }
    }
    if (!start) {
        throw FatalError("File " + volume.blocks->name() + " has no session " +
                         std::to_string(session) + "\n");
    }
    // The blocks that the volume was found in may be numbered from a later start than the disc's.
    const std::int64_t shift = volume.location.descriptor_block -
                               (file_system_start(*disc).value_or(0) + VOLUME_DESCRIPTOR_BLOCK);
    Volume located;
    located.blocks = volume.blocks;
    locate(located, *start + VOLUME_DESCRIPTOR_BLOCK + shift, false);
    return located.location;
}

std::unique_ptr<ImageSource> open_container(ImageSource& file, const ContainerLimits& limits) {
    const FormatLimits format_limits{.containers = limits};
    const Probe probe(file, format_limits);
    for (const Format* format : formats) {
        if (format->kind == FormatKind::container && format->recognises(probe)) {
            return open_as(*format, file, probe);
        }
    }
    return nullptr;
}

} // namespace iso_extents
