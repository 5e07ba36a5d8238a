// The walk's own limits as every fuzz target takes them, made small so that each input ends
// within a fraction of a second under the sanitizers: 4,096 directories that each span a 64 KB
// input would be 4,096 x 32 blocks of records to decode, so the block budget is 32 passes over
// the largest input, and the output of a shared-subdirectory bomb stops at a megabyte. A
// read-ahead window of 16 blocks takes a level in many parts and leaves the larger directories to
// be read where the walk is. Eight blocks of directories entered again and 512 bytes of
// identifiers are kept, so that an input soon reads both again from the image. The maps' seed
// is fixed, so that an input that fails fails again.
#pragma once

#include "app/list_image.hpp"

inline iso_extents::WalkLimits fuzz_walk_limits() {
    return {.max_directories = 4096,
            .max_directory_blocks = 1024,
            .max_depth = 1000,
            .max_output_bytes = 1 << 20,
            .max_read_ahead_bytes = 16 * iso_extents::BLOCK_SIZE,
            .max_kept_directory_bytes = 8 * iso_extents::BLOCK_SIZE,
            .max_kept_name_bytes = 512,
            .map_seed = 20261222};
}
