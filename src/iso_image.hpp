// The image as a run of 2048-byte logical blocks, and the two on-disc layouts the lister looks
// into: the Root Directory Record of the volume descriptor and the directory record (ECMA-119).
// This is the only file that knows byte positions inside an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace iso_extents {

// Fixed: the Logical Block Size field of the volume descriptor is never consulted.
inline constexpr std::size_t BLOCK_SIZE = 2048;

// The volume descriptor that holds the root directory record is always taken from here.
inline constexpr std::int64_t VOLUME_DESCRIPTOR_BLOCK = 16;

// A condition that ends the run: its text is the complete message for standard error.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where image bytes come from: a file, or memory in tests, benchmarks and the fuzzer.
class ImageSource {
public:
    virtual ~ImageSource() = default;

    // Copies bytes from the absolute position `offset` into `out` and returns how many were
    // copied. Fewer than requested means the image ends there or could not be read.
    virtual std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;

    // The image path as the user gave it, for messages.
    virtual const std::string& name() const = 0;
};

// An image file opened read-only; read with pread, so the file position is never shared state.
class FileImage final : public ImageSource {
public:
    // Returns no image when the path cannot be opened for reading.
    static std::optional<FileImage> open(const std::string& path);

    FileImage(FileImage&& other) noexcept;
    FileImage& operator=(FileImage&&) = delete;
    FileImage(const FileImage&) = delete;
    FileImage& operator=(const FileImage&) = delete;
    ~FileImage() override;

    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    const std::string& name() const override { return path_; }

private:
    FileImage(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_;
    std::string path_;
};

// An image held in memory; it does not own the bytes.
class MemoryImage final : public ImageSource {
public:
    MemoryImage(std::span<const std::uint8_t> bytes, std::string name)
        : bytes_(bytes), name_(std::move(name)) {}

    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    const std::string& name() const override { return name_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::string name_;
};

// Reads whole blocks from block `first` on, as many as fit in `buffer` (whose size is a multiple
// of BLOCK_SIZE), and returns how many were read in full. A negative block number reads none.
std::size_t read_blocks(ImageSource& image, std::int64_t first, std::span<std::uint8_t> buffer);

// Reads block `n` whole, or throws the "Unable to read block" error.
void read_block(ImageSource& image, std::int64_t n, std::span<std::uint8_t, BLOCK_SIZE> buffer);

// The error for a block that could not be read in full.
[[noreturn]] void throw_unreadable_block(const ImageSource& image, std::int64_t n);

// A range-checked window on a block. Every field is decoded through it.
class BlockView {
public:
    explicit BlockView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // The `size` bytes at `offset`, or nothing when they do not lie wholly inside the block.
    // Written as subtractions so that no sum can wrap.
    std::optional<std::span<const std::uint8_t>> slice(std::size_t offset, std::size_t size) const {
        if (offset > bytes_.size() || size > bytes_.size() - offset) {
            return std::nullopt;
        }
        return bytes_.subspan(offset, size);
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// ISO 9660 both-byte order (7.3.3): the value little-endian, then again big-endian. Only the
// little-endian half is read, because mastering programs have been known to get the other wrong;
// the value is signed, so 2^31 and above come out negative.
std::int32_t decode_both_endian_32(std::span<const std::uint8_t, 8> field);

struct RootLocation {
    std::int32_t extent;
    std::int32_t length;
};

// The root directory's extent and Data Length from a volume descriptor block. Nothing else in the
// block is checked: whatever it holds is taken as a primary volume descriptor.
RootLocation root_location(std::span<const std::uint8_t, BLOCK_SIZE> volume_descriptor);

// One directory record (9.1), decoded in place: `identifier` points into the block.
struct DirectoryRecord {
    std::uint8_t length;         // Length of Directory Record: distance to the next record
    std::int32_t extent;         // Location of Extent
    std::int32_t data_length;    // Data Length in bytes; only used for directories
    bool is_directory;           // File Flags bit 1
    bool is_self_or_parent;      // the single-byte identifiers 0x00 and 0x01 (6.8.2.2)
    std::string_view identifier; // the identifier text: "." or "..", or the bytes up to any NUL
};

// The record at `offset` of a directory block, or nothing when the block's records end there:
// a zero Length of Directory Record, the end of the block, or a record whose fixed part or
// identifier would reach past the block. This is the one rule for where a block ends.
std::optional<DirectoryRecord> decode_directory_record(std::span<const std::uint8_t> block,
                                                       std::size_t offset);

} // namespace iso_extents
