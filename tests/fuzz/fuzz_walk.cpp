// The whole walk, queue included, over an image made from the fuzz input: blocks 0 to 15 are
// zeros and the input is block 16 onward, so that every byte the fuzzer changes is one that the
// lister reads. The input is not padded to whole blocks: an image that ends inside a block is one
// of the cases.
#include "directory_walk.hpp"
#include "iso_image.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace iso_extents;
    // Exactly as long as the image, so that a read one byte past its end is a sanitizer report.
    std::vector<std::uint8_t> image(VOLUME_DESCRIPTOR_BLOCK * BLOCK_SIZE + size);
    if (size != 0) {
        std::memcpy(image.data() + VOLUME_DESCRIPTOR_BLOCK * BLOCK_SIZE, data, size);
    }
    MemoryImage source(image, "fuzz.iso");
    NullSink listing;
    NullSink diagnostics;
    // The program's own limits, made small so that every input ends within a fraction of a
    // second under the sanitizers: 4,096 directories that each span a 64 KB input would be
    // 4,096 x 32 blocks of records to decode, so the block budget is 32 passes over the largest
    // input, and the output of a shared-subdirectory bomb stops at a megabyte. A read-ahead
    // window of 16 blocks takes a level in many parts and leaves the larger directories to be
    // read where the walk is. The maps' seed is fixed, so that an input that fails fails again.
    WalkLimits limits{.max_directories = 4096,
                      .max_directory_blocks = 1024,
                      .max_depth = 1000,
                      .max_output_bytes = 1 << 20,
                      .max_read_ahead_bytes = 16 * BLOCK_SIZE,
                      .map_seed = 20261222};
    int status = list_image(source, "cd/", listing, diagnostics, limits);
    if (status != 0 && status != 1) {
        __builtin_trap();
    }
    return 0;
}
