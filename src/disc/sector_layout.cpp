#include "disc/sector_layout.hpp"

#include <algorithm>

namespace iso_extents {

std::optional<std::uint64_t> SectorLayoutImage::known_size() const {
    auto bytes = sectors_.known_size();
    if (!bytes) {
        return std::nullopt;
    }
    const std::uint64_t rest = *bytes % layout_.sector_size;
    return *bytes / layout_.sector_size * user_data_size +
           std::min<std::uint64_t>(user_data_size,
                                   rest - std::min<std::uint64_t>(rest, layout_.data_offset));
}

ByteRange sectors_of(ByteRange range, const SectorLayout& layout) {
    constexpr std::uint64_t block = SectorLayoutImage::user_data_size;
    const std::uint64_t first = range.offset / block;
    const std::uint64_t end = (range.offset + range.size + block - 1) / block;
    return {first * layout.sector_size, (end - first) * layout.sector_size};
}

void SectorLayoutImage::will_read(std::span<const ByteRange> ranges) {
    sectors_wanted_.clear();
    for (const ByteRange& range : ranges) {
        sectors_wanted_.push_back(sectors_of(range, layout_));
    }
    sectors_.will_read(sectors_wanted_);
}

std::size_t SectorLayoutImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    return *read_logical(offset, out, false);
}

bool SectorLayoutImage::read_at_without_waiting(std::uint64_t offset, std::span<std::uint8_t> out) {
    auto done = read_logical(offset, out, true);
    return done && *done == out.size();
}

std::optional<std::uint8_t> SectorLayoutImage::submode(std::int64_t block) {
    if (!has_subheader(layout_) || block < 0 ||
        static_cast<std::uint64_t>(block) > UINT64_MAX / layout_.sector_size - 1) {
        return std::nullopt;
    }
    std::uint8_t byte = 0;
    const std::uint64_t at = static_cast<std::uint64_t>(block) * layout_.sector_size +
                             layout_.data_offset - subheader_size + submode_in_subheader;
    if (sectors_.read_at(at, std::span(&byte, 1)) != 1) {
        return std::nullopt;
    }
    return byte;
}

std::optional<std::size_t> SectorLayoutImage::read_logical(std::uint64_t offset,
                                                           std::span<std::uint8_t> out,
                                                           bool without_waiting) {
    const std::uint64_t sector_size = layout_.sector_size;
    // Beyond this, a sector's position would not fit in 64 bits; no image reaches it.
    const std::uint64_t last_sector = UINT64_MAX / sector_size - max_sectors_per_read;
    std::size_t done = 0;
    while (done < out.size()) {
        std::uint64_t position = offset + done;
        std::uint64_t sector = position / user_data_size;
        std::size_t within = static_cast<std::size_t>(position % user_data_size);
        if (position < offset || sector > last_sector) {
            break;
        }
        std::size_t wanted = out.size() - done;
        std::size_t sectors =
            std::min((within + wanted + user_data_size - 1) / user_data_size, max_sectors_per_read);
        // A source that holds its sectors decoded gives their user data without the copy of the
        // whole run: from a CHD, a third of the bytes the walk's thread copied.
        if (!without_waiting && within == 0) {
            const std::size_t size = std::min(wanted, sectors * user_data_size);
            if (const auto copied =
                    sectors_.read_strided(sector * sector_size + layout_.data_offset, sector_size,
                                          user_data_size, out.subspan(done, size))) {
                done += *copied;
                if (*copied < size) {
                    return done;
                }
                continue;
            }
        }
        std::size_t run =
            (sectors - 1) * layout_.sector_size + layout_.data_offset + user_data_size;
        if (scratch_.size() < run) {
            scratch_.resize(run);
        }
        auto into = std::span(scratch_).first(run);
        std::size_t got = run;
        if (without_waiting) {
            if (!sectors_.read_at_without_waiting(sector * sector_size, into)) {
                return std::nullopt;
            }
        } else {
            got = sectors_.read_at(sector * sector_size, into);
        }

        for (std::size_t s = 0; s < sectors && done < out.size(); ++s) {
            std::size_t start = s * layout_.sector_size + layout_.data_offset + within;
            std::size_t size = std::min(user_data_size - within, out.size() - done);
            if (got <= start) {
                return done;
            }
            std::size_t present = std::min(size, got - start);
            std::copy_n(scratch_.begin() + static_cast<std::ptrdiff_t>(start), present,
                        out.begin() + static_cast<std::ptrdiff_t>(done));
            done += present;
            if (present < size) {
                return done;
            }
            within = 0;
        }
    }
    return done;
}

} // namespace iso_extents
