// What a name's bytes are shown as in iso-layout's rows, for the names as recorded, Rock Ridge's
// and Joliet's: one text that no name can break a row or a JSON document with, and that two
// different names never share.
#pragma once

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
char* put_shown_component(char* at, std::string_view component);
// Each byte is shown as "\xHH" at the most.
constexpr std::size_t longest_shown_component(std::size_t size) {
    return 4 * size;
}

} // namespace iso_extents
