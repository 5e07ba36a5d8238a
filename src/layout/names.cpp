#include "layout/names.hpp"

#include "listing/listing_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace iso_extents {

namespace {

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | code >> 6));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        // A lone surrogate comes out as the three bytes it would be, which are not UTF-8.
        out.push_back(static_cast<char>(0xE0 | code >> 12));
        out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | code >> 18));
        out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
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
    std::size_t i = 0;
    const auto unit = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(identifier[at])) << 8 |
               static_cast<std::uint8_t>(identifier[at + 1]);
    };
    for (; i + 2 <= identifier.size(); i += 2) {
        std::uint32_t code = unit(i);
        if (code >= 0xD800 && code <= 0xDBFF && i + 4 <= identifier.size()) {
            const std::uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        append_utf8(text, code);
    }
    if (i < identifier.size()) {
        text.push_back(identifier[i]);
    }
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
