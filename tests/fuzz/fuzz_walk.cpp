// The whole walk, queue included, over an image made from the fuzz input: blocks 0 to 15 are
// zeros and the input is block 16 onward, so that every byte the fuzzer changes is one that the
// lister reads. The input is not padded to whole blocks: an image that ends inside a block is one
// of the cases.
#include "directory_walk.hpp"
#include "iso_image.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace iso_extents;

// The directory limit bounds how many directories are entered, not how big each one is: 4,096
// directories that each span a 64 KB input are 4,096 x 32 blocks of records to decode, 13 s
// under the sanitizers when every byte of them starts a record. So the target also stops the walk
// once it has read 1,024 blocks, 32 passes over the largest input; the reads after that come
// back empty, which the walk reports as an unreadable block, a run like any other. Directories
// with no length still reach the directory limit.
class BudgetedImage final : public ImageSource {
public:
    BudgetedImage(std::span<const std::uint8_t> bytes, std::size_t budget)
        : image_(bytes, "fuzz.iso"), budget_(budget) {}

    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        std::size_t got = image_.read_at(offset, out.first(std::min(out.size(), budget_)));
        budget_ -= got;
        return got;
    }
    const std::string& name() const override { return image_.name(); }

private:
    MemoryImage image_;
    std::size_t budget_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly as long as the image, so that a read one byte past its end is a sanitizer report.
    std::vector<std::uint8_t> image(VOLUME_DESCRIPTOR_BLOCK * BLOCK_SIZE + size);
    if (size != 0) {
        std::memcpy(image.data() + VOLUME_DESCRIPTOR_BLOCK * BLOCK_SIZE, data, size);
    }
    BudgetedImage source(image, 1024 * BLOCK_SIZE);
    NullSink listing;
    NullSink diagnostics;
    // A small directory limit, so that a shared-subdirectory bomb ends within a fraction of a
    // second; the loop check needs no limit of its own.
    WalkLimits limits{.max_directories = 4096};
    int status = list_image(source, "cd/", listing, diagnostics, limits);
    if (status != 0 && status != 1) {
        __builtin_trap();
    }
    return 0;
}
