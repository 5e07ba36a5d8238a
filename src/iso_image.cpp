#include "iso_image.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace iso_extents {

namespace {

// Root Directory Record inside the primary volume descriptor (8.4.18): BP 157 to 190.
constexpr std::size_t root_directory_record = 156;

// Directory record fields (9.1), by offset from the start of the record.
constexpr std::size_t length_of_directory_record = 0; // BP 1, 711
constexpr std::size_t location_of_extent = 2;         // BP 3 to 10, both-byte order (7.3.3)
constexpr std::size_t data_length = 10;               // BP 11 to 18, both-byte order (7.3.3)
constexpr std::size_t file_flags = 25;                // BP 26
constexpr std::size_t length_of_file_identifier = 32; // BP 33, 711
constexpr std::size_t file_identifier = 33;           // BP 34 onward
constexpr std::size_t fixed_part_size = file_identifier;

constexpr std::uint8_t directory_flag = 0x02; // File Flags bit 1 (9.1.6)

std::int32_t both_endian_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return decode_both_endian_32(bytes.subspan(offset).first<8>());
}

} // namespace

std::optional<FileImage> FileImage::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    return FileImage(fd, path);
}

FileImage::FileImage(FileImage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileImage::~FileImage() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::size_t FileImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t MemoryImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset >= bytes_.size()) {
        return 0;
    }
    auto available = bytes_.subspan(static_cast<std::size_t>(offset));
    std::size_t n = std::min(out.size(), available.size());
    std::copy_n(available.begin(), n, out.begin());
    return n;
}

std::size_t read_blocks(ImageSource& image, std::int64_t first, std::span<std::uint8_t> buffer) {
    if (first < 0) {
        return 0;
    }
    // 64-bit offsets: directories of DVD and Blu-ray images lie beyond 2 and 4 GiB.
    auto offset = static_cast<std::uint64_t>(first) * BLOCK_SIZE;
    return image.read_at(offset, buffer) / BLOCK_SIZE;
}

void read_block(ImageSource& image, std::int64_t n, std::span<std::uint8_t, BLOCK_SIZE> buffer) {
    if (read_blocks(image, n, buffer) != 1) {
        throw_unreadable_block(image, n);
    }
}

void throw_unreadable_block(const ImageSource& image, std::int64_t n) {
    throw FatalError("Unable to read block " + std::to_string(n) + " of file " + image.name() +
                     "\n");
}

std::int32_t decode_both_endian_32(std::span<const std::uint8_t, 8> field) {
    std::uint32_t value =
        static_cast<std::uint32_t>(field[0]) | static_cast<std::uint32_t>(field[1]) << 8 |
        static_cast<std::uint32_t>(field[2]) << 16 | static_cast<std::uint32_t>(field[3]) << 24;
    return static_cast<std::int32_t>(value);
}

RootLocation root_location(std::span<const std::uint8_t, BLOCK_SIZE> volume_descriptor) {
    auto record = std::span<const std::uint8_t>(volume_descriptor).subspan(root_directory_record);
    return {both_endian_at(record, location_of_extent), both_endian_at(record, data_length)};
}

std::optional<DirectoryRecord> decode_directory_record(std::span<const std::uint8_t> block,
                                                       std::size_t offset) {
    BlockView view(block);
    auto fixed = view.slice(offset, fixed_part_size);
    if (!fixed || (*fixed)[length_of_directory_record] == 0) {
        return std::nullopt;
    }
    std::size_t identifier_length = (*fixed)[length_of_file_identifier];
    auto identifier = view.slice(offset + fixed_part_size, identifier_length);
    if (!identifier) {
        return std::nullopt;
    }

    DirectoryRecord record{};
    record.length = (*fixed)[length_of_directory_record];
    record.extent = both_endian_at(*fixed, location_of_extent);
    record.data_length = both_endian_at(*fixed, data_length);
    record.is_directory = ((*fixed)[file_flags] & directory_flag) != 0;
    record.is_self_or_parent = identifier_length == 1 && (*identifier)[0] <= 0x01;
    if (record.is_self_or_parent) {
        record.identifier = (*identifier)[0] == 0x00 ? "." : "..";
    } else {
        // The identifier is a NUL-terminated text for every later use, so a 0x00 byte ends it.
        const char* text = reinterpret_cast<const char*>(identifier->data());
        record.identifier = std::string_view(text, strnlen(text, identifier_length));
    }
    return record;
}

} // namespace iso_extents
