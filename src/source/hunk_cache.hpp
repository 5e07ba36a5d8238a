// Decompressed hunks or blocks of a container, kept for the next read that needs them: a fixed
// number of slots within a bound on their memory, each hunk in the one slot its number hashes
// to, so that finding one costs the same however many are kept, and no image can make it cost
// more.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace iso_extents {

class HunkCache {
public:
    // More slots would only keep hunks that the walk, which reads each directory block once or
    // twice, does not come back to.
    static constexpr std::size_t max_slots = 256;

    // Room for as many hunks of `hunk_bytes` as `max_bytes` holds, a power of two, at least one,
    // so that the last decoded hunk is always kept.
    HunkCache(std::size_t hunk_bytes, std::size_t max_bytes)
        : hunk_bytes_(hunk_bytes),
          slots_(std::bit_floor(std::clamp<std::size_t>(
              max_bytes / std::max<std::size_t>(hunk_bytes, 1), 1, max_slots))),
          shift_(64 - std::countr_zero(slots_.size())) {}

    // The kept bytes of `hunk`, or an empty span.
    std::span<const std::uint8_t> find(std::uint64_t hunk) const {
        const Slot& slot = slots_[index(hunk)];
        if (!slot.filled || slot.hunk != hunk) {
            return {};
        }
        return std::span(slot.bytes).first(slot.size);
    }

    // Room to decode `hunk` into, its slot's; it holds nothing until `keep` is called.
    std::span<std::uint8_t> room_for(std::uint64_t hunk) {
        Slot& slot = slots_[index(hunk)];
        slot.hunk = hunk;
        slot.filled = false;
        slot.bytes.resize(hunk_bytes_);
        pending_ = &slot;
        return slot.bytes;
    }

    // The hunk last given room now holds its first `size` bytes.
    void keep(std::size_t size) {
        if (pending_ != nullptr) {
            pending_->filled = true;
            pending_->size = std::min(size, hunk_bytes_);
            pending_ = nullptr;
        }
    }

    // Keeps a copy of `bytes`, decoded elsewhere, as `hunk`; returns the kept copy.
    std::span<const std::uint8_t> keep_copy(std::uint64_t hunk,
                                            std::span<const std::uint8_t> bytes) {
        const auto room = room_for(hunk);
        const std::size_t size = std::min(bytes.size(), room.size());
        std::copy_n(bytes.begin(), size, room.begin());
        keep(size);
        return room.first(size);
    }

private:
    struct Slot {
        std::uint64_t hunk = 0;
        bool filled = false;
        std::size_t size = 0;
        std::vector<std::uint8_t> bytes;
    };
    // Fibonacci hashing: the top bits of the number times 2^64 over the golden ratio, so that
    // numbers a stride apart (pieces at multiples of 64 KiB) spread over the slots too.
    std::size_t index(std::uint64_t hunk) const {
        if (slots_.size() == 1) {
            return 0;
        }
        return static_cast<std::size_t>((hunk * 0x9E3779B97F4A7C15u) >> shift_);
    }

    std::size_t hunk_bytes_;
    std::vector<Slot> slots_;
    int shift_;
    Slot* pending_ = nullptr;
};

} // namespace iso_extents
