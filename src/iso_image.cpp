#include "iso_image.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace iso_extents {

namespace {

// Root Directory Record inside the primary volume descriptor (8.4.18): BP 157 to 190.
constexpr std::size_t root_directory_record = 156;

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

RootLocation root_location(std::span<const std::uint8_t, BLOCK_SIZE> volume_descriptor) {
    auto record = std::span<const std::uint8_t>(volume_descriptor).subspan(root_directory_record);
    return {both_endian_at(record, directory_record_field::location_of_extent),
            both_endian_at(record, directory_record_field::data_length)};
}

Volume find_volume(ImageSource& image) {
    std::array<std::uint8_t, BLOCK_SIZE> descriptor{};
    read_block(image, VOLUME_DESCRIPTOR_BLOCK, descriptor);
    Volume volume;
    volume.root = root_location(descriptor);
    return volume;
}

} // namespace iso_extents
