#include "iso9660/volume_descriptors.hpp"

#include <algorithm>
#include <array>

namespace iso_extents {

namespace {

// Fields every volume descriptor begins with (8.1).
constexpr std::size_t descriptor_type = 0;     // BP 1
constexpr std::size_t standard_identifier = 1; // BP 2 to 6
constexpr std::size_t identifier_size = 5;

// Primary, supplementary and enhanced descriptors (8.4, 8.5).
constexpr std::size_t volume_space_size = 80; // BP 81 to 88, both-byte order (7.3.3)
constexpr std::size_t escape_sequences = 88;  // BP 89 to 120 (8.5.6)
constexpr std::size_t escape_sequences_size = 32;
constexpr std::size_t path_table_size = 132;       // BP 133 to 140, both-byte order
constexpr std::size_t l_path_table = 140;          // BP 141 to 144, least significant first (7.3.1)
constexpr std::size_t optional_l_path_table = 144; // BP 145 to 148
constexpr std::size_t m_path_table = 148;          // BP 149 to 152, most significant first (7.3.2)
constexpr std::size_t optional_m_path_table = 152; // BP 153 to 156
constexpr std::size_t file_structure_version = 881; // BP 882 (8.4.31; 2 for the enhanced one)

// The El Torito boot record (a boot record, 8.2, whose Boot System Identifier says so).
constexpr std::size_t boot_system_identifier = 7; // BP 8 to 39
constexpr std::string_view el_torito = "EL TORITO ";
constexpr std::size_t boot_catalog_pointer = 71; // BP 72 to 75, least significant first

// An ECMA-167 volume structure descriptor's tag (3/7.2): identifier and own location.
constexpr std::size_t tag_identifier = 0; // 16 bits, least significant first
constexpr std::size_t tag_location = 12;  // 32 bits, least significant first
constexpr std::uint16_t anchor_tag = 2;

// The boot catalog: 32-byte entries, the validation entry first.
constexpr std::size_t catalog_entry_size = 32;
constexpr std::size_t validation_header_id = 0; // 0x01
constexpr std::size_t validation_key = 30;      // 0x55 0xAA
constexpr std::size_t entry_indicator = 0;      // 0x88 bootable, 0x00 not
constexpr std::size_t entry_media_type = 1;     // low nibble: 0 none, 1-3 diskettes, 4 hard disk
constexpr std::size_t entry_sector_count = 6;   // 16 bits: 512-byte sectors loaded
constexpr std::size_t entry_load_rba = 8;       // 32 bits: the image's first block
constexpr std::size_t section_entries = 2;      // a section header's 16-bit entry count
constexpr std::uint8_t section_header = 0x90;
constexpr std::uint8_t final_section_header = 0x91;
constexpr std::uint8_t extension_entry = 0x44;

// The diskettes the emulation kinds stand for: 1.2, 1.44 and 2.88 MB.
constexpr std::array<std::uint64_t, 4> diskette_bytes = {0, 1'228'800, 1'474'560, 2'949'120};

// A master boot record's partition entries.
constexpr std::size_t partition_table = 446;
constexpr std::size_t partition_entry_size = 16;
constexpr std::size_t partition_first_sector = 8; // 32 bits
constexpr std::size_t partition_sectors = 12;     // 32 bits
constexpr std::size_t boot_signature = 510;       // 0x55 0xAA

std::uint32_t little_endian(std::span<const std::uint8_t> bytes, std::size_t offset,
                            std::size_t size) {
    auto field = BlockView(bytes).slice(offset, size);
    std::uint32_t value = 0;
    if (field) {
        for (std::size_t i = size; i-- > 0;) {
            value = value << 8 | static_cast<std::uint32_t>((*field)[i]);
        }
    }
    return value;
}

std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t offset) {
    auto field = BlockView(bytes).slice(offset, 4);
    std::uint32_t value = 0;
    if (field) {
        for (std::uint8_t byte : *field) {
            value = value << 8 | static_cast<std::uint32_t>(byte);
        }
    }
    return value;
}

bool holds_text(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view text) {
    auto field = BlockView(bytes).slice(offset, text.size());
    // As bytes: a char of the text may be signed, and "\xAA" would never equal the byte 0xAA.
    return field &&
           std::equal(field->begin(), field->end(), text.begin(),
                      [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

DescriptorFacts volume_facts(std::span<const std::uint8_t, BLOCK_SIZE> block, DescriptorKind kind) {
    DescriptorFacts facts;
    facts.kind = kind;
    facts.root = root_location(block);
    facts.volume_space_size = little_endian(block, volume_space_size, 4);
    facts.path_table_size = little_endian(block, path_table_size, 4);
    // A location of 0 is an optional table that is not recorded; block 0 is the system area.
    const std::pair<std::uint32_t, bool> tables[] = {
        {little_endian(block, l_path_table, 4), false},
        {little_endian(block, optional_l_path_table, 4), false},
        {big_endian(block, m_path_table), true},
        {big_endian(block, optional_m_path_table), true}};
    for (auto [location, most_first] : tables) {
        if (location != 0) {
            facts.path_tables.push_back({location, most_first});
        }
    }
    if (kind != DescriptorKind::primary) {
        // Joliet's escape sequences name UCS-2 levels 1 to 3: "%/@", "%/C" and "%/E".
        auto sequences =
            std::span<const std::uint8_t>(block).subspan(escape_sequences, escape_sequences_size);
        for (std::size_t i = 0; i + 3 <= sequences.size(); ++i) {
            if (sequences[i] == '%' && sequences[i + 1] == '/' &&
                (sequences[i + 2] == '@' || sequences[i + 2] == 'C' || sequences[i + 2] == 'E')) {
                facts.names = NameSet::joliet;
            }
        }
    }
    return facts;
}

} // namespace

DescriptorFacts read_descriptor(std::span<const std::uint8_t, BLOCK_SIZE> block) {
    DescriptorFacts facts;
    for (std::string_view id : {"BEA01", "NSR02", "NSR03", "TEA01", "BOOT2", "CDW02"}) {
        if (holds_text(block, standard_identifier, id)) {
            facts.kind = DescriptorKind::extended_recognition;
            facts.names_udf = id.starts_with("NSR");
            return facts;
        }
    }
    if (!holds_standard_identifier(block)) {
        return facts;
    }
    static_assert(identifier_size == 5);
    switch (block[descriptor_type]) {
    case 0:
        facts.kind = DescriptorKind::boot_record;
        if (holds_text(block, boot_system_identifier, el_torito)) {
            facts.boot_catalog = little_endian(block, boot_catalog_pointer, 4);
        }
        return facts;
    case 1:
        return volume_facts(block, DescriptorKind::primary);
    case 2:
        return volume_facts(block, block[file_structure_version] == 2
                                       ? DescriptorKind::enhanced
                                       : DescriptorKind::supplementary);
    case 3:
        facts.kind = DescriptorKind::partition;
        return facts;
    case 255:
        facts.kind = DescriptorKind::terminator;
        return facts;
    default:
        facts.kind = DescriptorKind::unknown_type;
        return facts;
    }
}

bool is_udf_anchor(std::span<const std::uint8_t, BLOCK_SIZE> block, std::int64_t number) {
    return little_endian(block, tag_identifier, 2) == anchor_tag &&
           little_endian(block, tag_location, 4) == static_cast<std::uint64_t>(number);
}

std::optional<std::vector<BootImage>>
read_boot_catalog(std::span<const std::uint8_t, BLOCK_SIZE> catalog) {
    const std::span<const std::uint8_t> bytes = catalog;
    if (bytes[validation_header_id] != 0x01 || bytes[validation_key] != 0x55 ||
        bytes[validation_key + 1] != 0xAA) {
        return std::nullopt;
    }
    std::vector<BootImage> images;
    auto add_entry = [&](std::span<const std::uint8_t> entry) {
        if (entry[entry_indicator] != 0x88 && entry[entry_indicator] != 0x00) {
            return;
        }
        const unsigned media = entry[entry_media_type] & 0x0F;
        const std::uint64_t loaded =
            std::uint64_t{little_endian(entry, entry_sector_count, 2)} * 512;
        BootImage image{little_endian(entry, entry_load_rba, 4), loaded, media == 0, media == 4};
        if (media >= 1 && media <= 3) {
            image.bytes = diskette_bytes[media];
        }
        // An unused entry of a section records nothing at all.
        if (image.block != 0 || image.bytes != 0) {
            images.push_back(image);
        }
    };
    add_entry(bytes.subspan(catalog_entry_size, catalog_entry_size));
    // The section headers and their entries follow the default entry, to the catalog's end.
    std::size_t at = 2 * catalog_entry_size;
    while (at + catalog_entry_size <= bytes.size()) {
        const auto header = bytes.subspan(at, catalog_entry_size);
        if (header[0] != section_header && header[0] != final_section_header) {
            break;
        }
        const std::size_t entries = little_endian(header, section_entries, 2);
        at += catalog_entry_size;
        for (std::size_t e = 0; e < entries && at + catalog_entry_size <= bytes.size(); ++e) {
            const auto entry = bytes.subspan(at, catalog_entry_size);
            at += catalog_entry_size;
            if (entry[0] == extension_entry) {
                --e; // an extension continues the entry before it, and is not counted
                continue;
            }
            add_entry(entry);
        }
        if (header[0] == final_section_header) {
            break;
        }
    }
    return images;
}

std::optional<std::uint64_t> emulated_hard_disk_bytes(std::span<const std::uint8_t> first_sector) {
    if (!holds_text(first_sector, boot_signature, "\x55\xAA")) {
        return std::nullopt;
    }
    std::uint64_t end = 0;
    for (std::size_t p = 0; p < 4; ++p) {
        const std::size_t entry = partition_table + p * partition_entry_size;
        const std::uint64_t first = little_endian(first_sector, entry + partition_first_sector, 4);
        const std::uint64_t sectors = little_endian(first_sector, entry + partition_sectors, 4);
        end = std::max(end, sectors == 0 ? 0 : first + sectors);
    }
    if (end == 0) {
        return std::nullopt;
    }
    return end * 512;
}

} // namespace iso_extents
