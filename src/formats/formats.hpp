// Which kind of image a file is, by the format table, and the volume it holds: the logical blocks
// that the walk reads and where their volume descriptor set starts.
#pragma once

#include "iso9660/iso_image.hpp"
#include "source/format.hpp"
#include "source/image_source.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace iso_extents {

// Every format the program knows, each row defined in its format's own file, in the order a file
// is tried against them: the first row that recognises it is its format (HACKING.md says how a
// row's place is chosen).
std::span<const Format* const> format_table();

// The row named `id` in the build ("chd"), or none.
const Format* find_format(std::string_view id);

// A file opened as its format reads it.
struct Volume {
    // The image inside the file, when the file is a container.
    std::unique_ptr<ImageSource> inside;
    // What the blocks are read through, where they are not the bytes of the file or of the image
    // inside it: a sector layout or a disc. Declared after `inside`, which it may read.
    std::unique_ptr<ImageSource> opened;
    // Those blocks as the file system numbers them, where the file starts it elsewhere.
    std::unique_ptr<ImageSource> shifted;
    // The logical blocks: the file, `inside`, `opened` or `shifted`.
    ImageSource* blocks = nullptr;
    VolumeLocation location;
    // The notes of the containers it was opened through, to be written before the listing.
    std::string notes;
};

// Opens `file` as the first row of `table` that recognises it says, a container's image inside
// as the rows that are not containers say, and finds its volume descriptor set: at block 16 of a
// layout, 16 blocks into the session a mount shows on a disc. Where the root directory's first
// record does not name the root's extent there, the file system was recorded for other block
// numbers than the file gives: a disc's later session placed with no session gap before it, or
// such a session's track given alone. The blocks are then numbered from the start at which the
// root names itself, where one does: the session gaps on a disc, and the blocks of the file's
// start, up to `max_root_search_blocks`, for a file given alone. A file that no row recognises is
// read as 2048-byte blocks and not recognised, unless it ends before block 16 is whole: then it
// is "too short to be an ISO 9660 image". Throws that, "this build reads no %s images" for a
// row without an opener, the "Unable to read block" error when the set's first block cannot be
// read, and the errors of the row's own opener.
Volume open_volume(ImageSource& file, const FormatLimits& limits,
                   std::span<const Format* const> table = format_table());

// Where the volume of session `session` (1 for the first) of the disc that `volume` was opened
// from starts: 16 blocks into that session's first data track. A file that is no disc has one
// session. Throws "File %s has no session %d" for a session the disc does not have or that holds
// no data track, and the "Unable to read block" error when its descriptor cannot be read.
VolumeLocation session_volume(const Volume& volume, int session);

// For a disc, the disc block after its last track (audio tracks and the gaps between them
// included), where the blocks that the file holds do not tell it; nothing for a file that is no
// disc, or a disc whose last track runs to the end of a file of unknown size.
std::optional<std::int64_t> disc_end(const Volume& volume);

// The image inside `file`, which it does not own, or none when `file` is no container: for the
// tools and tests that look inside one.
std::unique_ptr<ImageSource> open_container(ImageSource& file, const ContainerLimits& limits);

} // namespace iso_extents
