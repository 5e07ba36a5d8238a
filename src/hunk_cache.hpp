// Decompressed hunks or blocks of a container, kept for the next read that needs them: a few, the
// least recently used given up first, within a bound on their memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace iso_extents {

class HunkCache {
public:
    // A linear search of this many slots costs less than any decompression it saves.
    static constexpr std::size_t max_slots = 256;

    // Room for as many hunks of `hunk_bytes` as `max_bytes` holds, at least one, so that the last
    // decoded hunk is always kept.
    HunkCache(std::size_t hunk_bytes, std::size_t max_bytes)
        : hunk_bytes_(hunk_bytes),
          slots_(std::clamp<std::size_t>(max_bytes / std::max<std::size_t>(hunk_bytes, 1), 1,
                                         max_slots)) {}

    // The kept bytes of `hunk`, or an empty span.
    std::span<const std::uint8_t> find(std::uint64_t hunk) {
        for (Slot& slot : slots_) {
            if (slot.hunk == hunk && slot.filled) {
                slot.last_use = ++clock_;
                return std::span(slot.bytes).first(slot.size);
            }
        }
        return {};
    }

    // Room to decode `hunk` into, taken from the least recently used; it is kept once `keep` is
    // called, and holds nothing until then.
    std::span<std::uint8_t> room_for(std::uint64_t hunk) {
        Slot* oldest = &slots_.front();
        for (Slot& slot : slots_) {
            if (!slot.filled || slot.last_use < oldest->last_use) {
                oldest = &slot;
                if (!slot.filled) {
                    break;
                }
            }
        }
        oldest->hunk = hunk;
        oldest->filled = false;
        oldest->bytes.resize(hunk_bytes_);
        pending_ = oldest;
        return oldest->bytes;
    }

    // The hunk last given room now holds its first `size` bytes.
    void keep(std::size_t size) {
        if (pending_ != nullptr) {
            pending_->filled = true;
            pending_->size = std::min(size, hunk_bytes_);
            pending_->last_use = ++clock_;
            pending_ = nullptr;
        }
    }

private:
    struct Slot {
        std::uint64_t hunk = 0;
        std::uint64_t last_use = 0;
        bool filled = false;
        std::size_t size = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::size_t hunk_bytes_;
    std::vector<Slot> slots_;
    Slot* pending_ = nullptr;
    std::uint64_t clock_ = 0;
};

} // namespace iso_extents
