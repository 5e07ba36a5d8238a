#include "layout/names.hpp"

#include "listing/listing_text.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace iso_extents {

namespace {

// Writes `code` as UTF-8 at `at`, and returns the end.
char* put_utf8(char* at, std::uint32_t code) {
    if (code < 0x80) {
        *at++ = static_cast<char>(code);
    } else if (code < 0x800) {
        *at++ = static_cast<char>(0xC0 | code >> 6);
        *at++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        // A lone surrogate comes out as the three bytes it would be, which are not UTF-8.
        *at++ = static_cast<char>(0xE0 | code >> 12);
        *at++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
        *at++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *at++ = static_cast<char>(0xF0 | code >> 18);
        *at++ = static_cast<char>(0x80 | (code >> 12 & 0x3F));
        *at++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
        *at++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return at;
}

} // namespace

std::size_t utf8_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t size = 0;
    std::uint32_t least = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2, least = 0x80, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3, least = 0x800, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4, least = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < size) {
        return 0;
    }
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (byte(i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return size;
}

std::string joliet_text(std::string_view identifier) {
    std::string text;
    append_joliet_text(text, identifier);
    return text;
}

void append_joliet_text(std::string& text, std::string_view identifier) {
    const std::size_t start = text.size();
    // A unit of two bytes gives three at the most, a pair of four bytes four, and an odd last
    // byte itself: the room is made once and written in place, as a name a character at a time
    // would be a check of the string's room each.
    text.resize(start + 3 * (identifier.size() / 2) + 1);
    char* at = text.data() + start;
    const auto* const bytes = reinterpret_cast<const std::uint8_t*>(identifier.data());
    const std::size_t size = identifier.size();
    std::size_t i = 0;
    const auto unit = [&](std::size_t from) {
        return static_cast<std::uint32_t>(bytes[from]) << 8 | bytes[from + 1];
    };
    if constexpr (fast_paths && std::endian::native == std::endian::little) {
        // Four units at a time while they are ASCII: each one's high byte zero and its low byte
        // under 0x80, the low bytes then gathered into four.
        constexpr std::uint64_t not_ascii = 0x80FF80FF80FF80FF;
        constexpr std::uint64_t low_bytes = 0x00FF00FF00FF00FF;
        for (std::uint64_t word; i + sizeof word <= size; i += sizeof word) {
            std::memcpy(&word, bytes + i, sizeof word);
            if ((word & not_ascii) != 0) {
                break;
            }
            std::uint64_t chars = word >> 8 & low_bytes;
            chars = (chars | chars >> 8) & 0x0000FFFF0000FFFF;
            chars = (chars | chars >> 16) & 0x00000000FFFFFFFF;
            const auto four = static_cast<std::uint32_t>(chars);
            std::memcpy(at, &four, sizeof four);
            at += sizeof four;
        }
    }
    for (; i + 2 <= size; i += 2) {
        std::uint32_t code = unit(i);
        if (code < 0x80) {
            *at++ = static_cast<char>(code);
            continue;
        }
        if (code >= 0xD800 && code <= 0xDBFF && i + 4 <= size) {
            const std::uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        at = put_utf8(at, code);
    }
    if (i < size) {
        *at++ = identifier[i];
    }
    text.resize(static_cast<std::size_t>(at - text.data()));
    if (text.size() - start >= 2 && text.ends_with(";1")) {
        text.resize(text.size() - 2);
    }
}

// Whether `byte` is shown as it is, without a look at the bytes around it.
constexpr bool plain_byte(std::uint8_t byte) {
    return byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '/';
}

static_assert(!shown::has_unplain_byte(0x2E2E2E2E2E2E2E2E) &&
              !shown::has_unplain_byte(0x7E7E7E7E20202020) &&
              shown::has_unplain_byte(0x2E2E2E2E2E2E2E1F) &&
              shown::has_unplain_byte(0x2F2E2E2E2E2E2E2E) &&
              shown::has_unplain_byte(0x2E2E2E7F2E2E2E2E) &&
              shown::has_unplain_byte(0x2E2E2E2E2E5C2E2E) &&
              shown::has_unplain_byte(0x2EC32E2E2E2E2E2E));

char* shown::put_rest(char* at, std::string_view component, std::size_t i) {
    for (; i < component.size() && plain_byte(static_cast<std::uint8_t>(component[i])); ++i) {
        at[i] = component[i];
    }
    at += i;
    auto hex = [&](std::uint8_t byte) {
        constexpr char digits[] = "0123456789ABCDEF";
        *at++ = '\\';
        *at++ = 'x';
        *at++ = digits[byte >> 4];
        *at++ = digits[byte & 0x0F];
    };
    while (i < component.size()) {
        const auto byte = static_cast<std::uint8_t>(component[i]);
        if (byte == '\\') {
            *at++ = '\\';
            *at++ = '\\';
            ++i;
        } else if (byte < 0x20 || byte == 0x7F || byte == '/') {
            hex(byte);
            ++i;
        } else if (const std::size_t size = utf8_sequence(component.substr(i)); size != 0) {
            at = std::copy_n(component.data() + i, size, at);
            i += size;
        } else {
            hex(byte);
            ++i;
        }
    }
    return at;
}

void append_shown_component(std::string& out, std::string_view component) {
    const std::size_t start = out.size();
    out.resize(start + longest_shown_component(component.size()));
    char* const end = put_shown_component(out.data() + start, component);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

} // namespace iso_extents
