#include "iso_image.hpp"

#include <algorithm>
#include <array>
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

Volume find_volume(ImageSource& image) {
    std::array<std::uint8_t, BLOCK_SIZE> descriptor{};
    read_block(image, VOLUME_DESCRIPTOR_BLOCK, descriptor);
    Volume volume;
    volume.root = root_location(descriptor);
    return volume;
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
    // A record shorter than its own fixed part and identifier would make the next record start
    // inside this one, and every "record" read from there is invented.
    if (!identifier || (*fixed)[length_of_directory_record] < fixed_part_size + identifier_length) {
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
