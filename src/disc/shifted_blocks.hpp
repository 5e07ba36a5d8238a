// A disc's blocks as its file system numbers them, where the file that keeps them starts the
// file system elsewhere: a later session's track placed with no room for the session gap before
// it, or given alone.
#pragma once

#include "source/image_source.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace iso_extents {

// Block n is block n - `shift` of `blocks`, which it does not own; the blocks before `shift` are
// on no file, as the sessions before are not.
class ShiftedBlocks final : public ImageSource {
public:
    static constexpr std::uint64_t block_size = 2048;

    ShiftedBlocks(ImageSource& blocks, std::int64_t shift)
        : blocks_(blocks), shift_bytes_(static_cast<std::uint64_t>(shift) * block_size) {}

    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return offset < shift_bytes_ ? 0 : blocks_.read_at(offset - shift_bytes_, out);
    }
    bool read_at_without_waiting(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return offset >= shift_bytes_ &&
               blocks_.read_at_without_waiting(offset - shift_bytes_, out);
    }
    bool is_stream() const override { return blocks_.is_stream(); }
    bool decodes_its_reads() const override { return blocks_.decodes_its_reads(); }
    void will_read(std::span<const ByteRange> ranges) override {
        shifted_.clear();
        for (const ByteRange& range : ranges) {
            if (range.offset >= shift_bytes_) {
                shifted_.push_back({range.offset - shift_bytes_, range.size});
            }
        }
        blocks_.will_read(shifted_);
    }
    const std::string& name() const override { return blocks_.name(); }
    // The end moves with the start, so that the files of the session are not taken to lie past
    // the end of the image.
    std::optional<std::uint64_t> known_size() const override {
        auto size = blocks_.known_size();
        return size ? std::optional(*size + shift_bytes_) : std::nullopt;
    }

    std::optional<std::uint8_t> submode(std::int64_t block) override {
        const auto shift = static_cast<std::int64_t>(shift_bytes_ / block_size);
        return block < shift ? std::nullopt : blocks_.submode(block - shift);
    }

private:
    ImageSource& blocks_;
    std::uint64_t shift_bytes_;
    std::vector<ByteRange> shifted_;
};

} // namespace iso_extents
