// What a name's bytes are shown as in iso-layout's rows, for the names as recorded, Rock Ridge's
// and Joliet's: one text that no name can break a row or a JSON document with, and that two
// different names never share.
#pragma once

#include "listing/listing_text.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace iso_extents {

// A Joliet identifier (UCS-2, big-endian, in levels 1 to 3; UTF-16 surrogate pairs as writers
// make them) as UTF-8, its version ";1" cut as a mount cuts it. A lone surrogate and a trailing
// odd byte are kept as bytes that are not UTF-8, so that shown_component shows them as such.
std::string joliet_text(std::string_view identifier);
// joliet_text at the end of `out`.
void append_joliet_text(std::string& out, std::string_view identifier);

// The length of the valid UTF-8 sequence that `text` begins with, or 0 where it begins with none.
std::size_t utf8_sequence(std::string_view text);

// Appends a path component to `out` as rows show it: valid UTF-8 as it is, but "\" as "\\",
// and every byte below 0x20, 0x7F, "/" and each byte of what is not valid UTF-8 as "\xHH".
void append_shown_component(std::string& out, std::string_view component);
// The same text written at `at`, which has room for longest_shown_component of its size; returns
// its end.
inline char* put_shown_component(char* at, std::string_view component);
// Each byte is shown as "\xHH" at the most.
constexpr std::size_t longest_shown_component(std::size_t size) {
    return 4 * size;
}

namespace shown {

// Whether any of the eight bytes of `word` is not shown as it is (below 0x20, 0x7F, "\\", "/",
// 0x80 and above), a word at a time: the high bit of a byte is set where it is below 0x20 (the
// borrow that taking 0x20 from it leaves), where it is 0x80 or above, and where it is 0x7F, "\\"
// or "/" (a zero byte once the word is xored with it). A borrow may flag bytes above the first
// byte flagged too, which changes no answer.
constexpr bool has_unplain_byte(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    auto has_zero = [&](std::uint64_t w) { return (w - ones) & ~w & highs; };
    auto has_byte = [&](std::uint8_t byte) { return has_zero(word ^ (ones * byte)); };
    return (((word - ones * 0x20) & ~word) | word | has_byte(0x7F) | has_byte('\\') |
            has_byte('/')) &
           highs;
}

// put_shown_component from byte `i` of `component`, the bytes before it written already.
char* put_rest(char* at, std::string_view component, std::size_t i);

} // namespace shown

// Most names need nothing done to them: they are copied as they are looked at, eight bytes at a
// time while eight are left, here, where the row that writes them sees it; the rest out of line.
inline char* put_shown_component(char* at, std::string_view component) {
    std::size_t i = 0;
    if constexpr (fast_paths) {
        std::uint64_t word;
        for (; i + sizeof word <= component.size(); i += sizeof word) {
            std::memcpy(&word, component.data() + i, sizeof word);
            if (shown::has_unplain_byte(word)) {
                return shown::put_rest(at, component, i);
            }
            std::memcpy(at + i, &word, sizeof word);
        }
        if (i == component.size()) {
            return at + i;
        }
        // The bytes left of a name of eight or more are the end of a word that overlaps the
        // last one copied.
        if (component.size() >= sizeof word) {
            const std::size_t last = component.size() - sizeof word;
            std::memcpy(&word, component.data() + last, sizeof word);
            if (!shown::has_unplain_byte(word)) {
                std::memcpy(at + last, &word, sizeof word);
                return at + component.size();
            }
        }
    }
    return shown::put_rest(at, component, i);
}

} // namespace iso_extents
