#include "iso9660/system_use.hpp"

namespace iso_extents {

namespace {

// The XA record (CD-ROM XA's extension of the System Use field).
constexpr std::size_t xa_attributes_field = 4; // 16 bits, most significant first
constexpr std::size_t xa_signature = 6;        // "XA"
constexpr std::uint16_t xa_form1 = 0x0800;
constexpr std::uint16_t xa_form2 = 0x1000;
constexpr std::uint16_t xa_interleaved = 0x2000;
constexpr std::uint16_t xa_cd_da = 0x4000;

// SP: check bytes 0xBE 0xEF at BP 5 and 6, LEN_SKP at BP 7.
constexpr std::size_t sp_check = 4;
constexpr std::size_t sp_len_skp = 6;

// CE: block (BP 5 to 12), offset (BP 13 to 20), length (BP 21 to 28), each both-byte order.
constexpr std::size_t ce_block = 4;
constexpr std::size_t ce_offset = 12;
constexpr std::size_t ce_length = 20;

// SL: flags at BP 5, its component records from BP 6 (as NM's flags and name, in the header).
constexpr std::size_t rr_flags = 4;
constexpr std::size_t rr_content = 5;
// An SL component record: flags, length, then the text.
constexpr std::size_t component_head = 2;

// CL: the child's block at BP 5 to 12, both-byte order.
constexpr std::size_t cl_block = 4;

std::optional<std::uint32_t> both_endian(const SuspEntry& entry, std::size_t offset) {
    auto field = BlockView(entry.bytes).slice(offset, 8);
    if (!field) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(decode_both_endian_32(field->first<8>()));
}

} // namespace

std::optional<XaAttributes> xa_attributes(std::span<const std::uint8_t> system_use) {
    auto record = BlockView(system_use).slice(0, xa_record_size);
    if (!record || (*record)[xa_signature] != 'X' || (*record)[xa_signature + 1] != 'A') {
        return std::nullopt;
    }
    const auto bits = static_cast<std::uint16_t>((*record)[xa_attributes_field] << 8 |
                                                 (*record)[xa_attributes_field + 1]);
    return XaAttributes{(bits & xa_form1) != 0, (bits & xa_form2) != 0,
                        (bits & xa_interleaved) != 0, (bits & xa_cd_da) != 0};
}

std::optional<std::uint8_t> sp_skip(const SuspEntry& entry) {
    auto field = BlockView(entry.bytes).slice(sp_check, 3);
    if (!entry.is("SP") || !field || (*field)[0] != 0xBE || (*field)[1] != 0xEF) {
        return std::nullopt;
    }
    return entry.bytes[sp_len_skp];
}

std::optional<Continuation> continuation(const SuspEntry& entry) {
    if (!entry.is("CE")) {
        return std::nullopt;
    }
    auto block = both_endian(entry, ce_block);
    auto offset = both_endian(entry, ce_offset);
    auto length = both_endian(entry, ce_length);
    if (!block || !offset || !length) {
        return std::nullopt;
    }
    return Continuation{*block, *offset, *length};
}

std::uint8_t symlink_flags(const SuspEntry& entry) {
    return entry.bytes.size() > rr_flags ? entry.bytes[rr_flags] : 0;
}

std::optional<std::pair<SymlinkComponent, std::size_t>> symlink_component(const SuspEntry& entry,
                                                                          std::size_t offset) {
    if (!entry.is("SL")) {
        return std::nullopt;
    }
    const BlockView view(entry.bytes);
    auto head = view.slice(rr_content + offset, component_head);
    if (!head) {
        return std::nullopt;
    }
    auto text = view.slice(rr_content + offset + component_head, (*head)[1]);
    if (!text) {
        return std::nullopt;
    }
    return std::pair{SymlinkComponent{(*head)[0], *text}, offset + component_head + text->size()};
}

std::optional<std::int64_t> child_link(const SuspEntry& entry) {
    if (!entry.is("CL")) {
        return std::nullopt;
    }
    return both_endian(entry, cl_block);
}

} // namespace iso_extents
