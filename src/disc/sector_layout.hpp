// The sector layouts of CD images: where the 2048 bytes of user data of a logical block sit in each
// sector, and a source that reads another source's sectors as logical blocks.
#pragma once

#include "source/image_source.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace iso_extents {

// How the 2048 bytes of user data of one logical block sit in each sector of an image.
struct SectorLayout {
    std::size_t sector_size; // bytes from the start of one sector to the next
    std::size_t data_offset; // bytes before the user data in every sector
};

// The 8 bytes of a Mode 2 sector's subheader (its file, channel, submode and coding, then the
// same again) sit just before its user data: after the sync and header of a 2352-byte sector,
// at the start of a 2336-byte one. A Mode 1 sector (user data at 16) and a 2048-byte block have
// none.
inline constexpr std::size_t subheader_size = 8;
inline constexpr std::size_t submode_in_subheader = 2;
constexpr bool has_subheader(const SectorLayout& layout) {
    return layout.data_offset == 24 || layout.data_offset == 8;
}

// The whole sectors that hold the logical bytes of `range` in `layout`.
ByteRange sectors_of(ByteRange range, const SectorLayout& layout);

// Another source whose sectors are laid out otherwise (raw CD images), seen as logical 2048-byte
// blocks: read_at takes the offset of the logical bytes, block * 2048 + offset within the block.
// It does not own the source.
class SectorLayoutImage final : public ImageSource {
public:
    static constexpr std::size_t user_data_size = 2048;
    // Sectors read with one positioned read: as many as the walk asks for at once.
    static constexpr std::size_t max_sectors_per_read = largest_read / user_data_size;

    SectorLayoutImage(ImageSource& sectors, SectorLayout layout)
        : sectors_(sectors), layout_(layout) {}

    // A run of logical blocks comes from one positioned read of their run of whole sectors; the
    // bytes after the last sector's user data need not be there.
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    bool read_at_without_waiting(std::uint64_t offset, std::span<std::uint8_t> out) override;
    bool is_stream() const override { return sectors_.is_stream(); }
    bool decodes_its_reads() const override { return sectors_.decodes_its_reads(); }
    void will_read(std::span<const ByteRange> ranges) override;
    const std::string& name() const override { return sectors_.name(); }
    // The logical bytes the image holds: the user data of every whole sector, and what there is
    // of the last one's, which need not be whole.
    std::optional<std::uint64_t> known_size() const override;
    std::optional<std::uint8_t> submode(std::int64_t block) override;

private:
    // Both reads: how many bytes were copied, or none when `without_waiting` and the source could
    // not give a run of sectors without waiting.
    std::optional<std::size_t> read_logical(std::uint64_t offset, std::span<std::uint8_t> out,
                                            bool without_waiting);

    ImageSource& sectors_;
    SectorLayout layout_;
    std::vector<std::uint8_t> scratch_;
    std::vector<ByteRange> sectors_wanted_;
};

} // namespace iso_extents
