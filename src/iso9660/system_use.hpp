// The System Use field of a directory record (9.1.13) as two conventions fill it: the XA record
// that CD-ROM XA discs put first, and the System Use Sharing Protocol's entries (SP, CE, ST) with
// Rock Ridge's (NM, SL, PX, RE, CL, PL, ZF). Byte positions are named here; every entry is read
// through one checked view, so that no length an image records reaches past its area.
#pragma once

#include "iso9660/iso_image.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace iso_extents {

// The System Use field of `record`, the record's bytes from its start to its Length of
// Directory Record: what follows the identifier and its padding byte (9.1.12), or nothing.
// Inline, as the layout asks for it at every record of every tree.
inline std::span<const std::uint8_t> system_use_field(std::span<const std::uint8_t> record) {
    namespace field = directory_record_field;
    if (record.size() <= field::length_of_file_identifier) {
        return {};
    }
    const std::size_t identifier_length = record[field::length_of_file_identifier];
    // The padding byte makes the field start at an even position (9.1.12).
    const std::size_t start =
        field::file_identifier + identifier_length + (identifier_length % 2 == 0 ? 1 : 0);
    if (start >= record.size()) {
        return {};
    }
    return record.subspan(start);
}

// The XA record's attributes, where the field begins with one ("XA" at its bytes 7 and 8).
struct XaAttributes {
    bool form1;
    bool form2;
    bool interleaved;
    bool cd_da;
};
std::optional<XaAttributes> xa_attributes(std::span<const std::uint8_t> system_use);

// How many bytes an XA record takes at the start of the field.
inline constexpr std::size_t xa_record_size = 14;

// One entry of the protocol: its signature and its bytes, the four-byte head included.
struct SuspEntry {
    char signature[2];
    std::uint8_t version;
    std::span<const std::uint8_t> bytes;
    bool is(std::string_view s) const {
        return s.size() == 2 && signature[0] == s[0] && signature[1] == s[1];
    }
    // The bytes after the head.
    std::span<const std::uint8_t> data() const { return bytes.subspan(susp_head_size); }
    static constexpr std::size_t susp_head_size = 4;
};

// The entry at `offset` of an area, or nothing where the area's entries end: fewer than four
// bytes left, a length under four or past the area, or padding (a zero byte).
// Inline, as a Rock Ridge volume asks for it some ten times a record.
inline std::optional<SuspEntry> susp_entry(std::span<const std::uint8_t> area, std::size_t offset) {
    // The head: signature (BP 1 and 2), length (BP 3), version (BP 4).
    constexpr std::size_t entry_length = 2;
    constexpr std::size_t entry_version = 3;
    if (offset > area.size() || area.size() - offset < SuspEntry::susp_head_size) {
        return std::nullopt;
    }
    const auto rest = area.subspan(offset);
    const std::size_t length = rest[entry_length];
    if (rest[0] == 0 || length < SuspEntry::susp_head_size || length > rest.size()) {
        return std::nullopt;
    }
    // Made whole in the place it is returned to: an entry written a byte at a time and then
    // copied would be read back before its bytes reach memory, a stall at every entry.
    return SuspEntry{{static_cast<char>(rest[0]), static_cast<char>(rest[1])},
                     rest[entry_version],
                     rest.first(length)};
}

// SP (the protocol is in use): its check bytes, and how many bytes every later System Use field
// skips before its entries (LEN_SKP).
std::optional<std::uint8_t> sp_skip(const SuspEntry& entry);

// CE: where the next part of the entries continues.
struct Continuation {
    std::int64_t block;
    std::uint32_t offset;
    std::uint32_t length;
};
std::optional<Continuation> continuation(const SuspEntry& entry);

// NM and SL's flags and pieces.
namespace rock_ridge_flag {
inline constexpr std::uint8_t continues = 0x01;
inline constexpr std::uint8_t current = 0x02;
inline constexpr std::uint8_t parent = 0x04;
inline constexpr std::uint8_t root = 0x08; // SL components only
} // namespace rock_ridge_flag

// NM: its flags and this piece of the name.
struct NamePiece {
    std::uint8_t flags;
    std::span<const std::uint8_t> text;
};
// From the bytes of an NM entry, its head included, as a loop over a record's entries has them in
// place. Inline, as nearly every record of a Rock Ridge volume has one.
inline std::optional<NamePiece> name_piece(std::span<const std::uint8_t> nm) {
    // Flags at BP 5, the name from BP 6.
    constexpr std::size_t nm_flags = 4;
    constexpr std::size_t nm_content = 5;
    if (nm.size() < nm_content) {
        return std::nullopt;
    }
    return NamePiece{nm[nm_flags], nm.subspan(nm_content)};
}

// SL: its flags, and its component records, read one at a time.
struct SymlinkComponent {
    std::uint8_t flags;
    std::span<const std::uint8_t> text;
};
// The component at `offset` of an SL entry's components, and the offset of the next, or nothing
// where they end.
std::optional<std::pair<SymlinkComponent, std::size_t>> symlink_component(const SuspEntry& entry,
                                                                          std::size_t offset);
std::uint8_t symlink_flags(const SuspEntry& entry);

// CL: the block of the relocated directory that this record stands for.
std::optional<std::int64_t> child_link(const SuspEntry& entry);

// PX: the file mode's type bits, where the entry records them; from its bytes as name_piece takes
// them too, as most writers give every record one.
inline std::optional<std::uint32_t> posix_mode(std::span<const std::uint8_t> px) {
    // The mode at BP 5 to 12, both-byte order.
    constexpr std::size_t px_mode = 4;
    if (px.size() < px_mode + 8) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(decode_both_endian_32(px.subspan(px_mode).first<8>()));
}
inline constexpr std::uint32_t mode_type_mask = 0170000;
inline constexpr std::uint32_t mode_symlink = 0120000;

} // namespace iso_extents
