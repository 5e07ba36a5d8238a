// A file that the decoding threads may read, whose page cache holds every other `page` bytes: a
// read of those alone is given without waiting, any other is left to the walk, so that threads
// read some of the stored bytes and wait for the walk to read the others.
#pragma once

#include "iso_builder.hpp"

#include "app/list_image.hpp"
#include "source/image_source.hpp"
#include "source/sink.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace isotest {

class HalfCachedFile final : public iso_extents::ImageSource {
public:
    HalfCachedFile(std::span<const std::uint8_t> bytes, std::uint64_t page,
                   std::string name = "test.img")
        : memory_(bytes, std::move(name)), page_(page) {}
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return memory_.read_at(offset, out);
    }
    bool read_at_without_waiting(std::uint64_t offset, std::span<std::uint8_t> out) override {
        for (std::uint64_t at = offset / page_ * page_; at < offset + out.size(); at += page_) {
            if (at / page_ % 2 == 1) {
                return false;
            }
        }
        return memory_.read_at(offset, out) == out.size();
    }
    bool reads_from_any_thread() const override { return true; }
    const std::string& name() const override { return memory_.name(); }
    std::optional<std::uint64_t> known_size() const override { return memory_.known_size(); }

private:
    iso_extents::MemoryImage memory_;
    std::uint64_t page_;
};

// Lists `bytes` from memory or, where `half_cached`, from a HalfCachedFile of `page`.
inline Run list_maybe_half_cached(std::span<const std::uint8_t> bytes, std::uint64_t page,
                                  bool half_cached, const iso_extents::WalkLimits& walk,
                                  const iso_extents::FormatLimits& limits) {
    iso_extents::MemoryImage memory(bytes, "test.img");
    HalfCachedFile cached(bytes, page);
    iso_extents::ImageSource& image =
        half_cached ? static_cast<iso_extents::ImageSource&>(cached) : memory;
    iso_extents::StringSink out;
    iso_extents::StringSink err;
    const int status = iso_extents::list_image(image, std::nullopt, out, err, walk, limits);
    return {status, out.text, err.text};
}

} // namespace isotest
