// Writes an ISO image in a raw CD sector layout, one sector for each 2048-byte block, with the test
// image builder's sectors; read and written a megabyte at a time, so that images of a gigabyte
// need no more memory than that. LAYOUT is mode1 or mode2 (2352-byte sectors), mode2-2336,
// mode1-2448 or mode2-2448.
//
// usage: make_raw_image LAYOUT ISO RAW
#include "iso_builder.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::map<std::string, isotest::RawLayout> layouts = {
        {"mode1", isotest::RawLayout::mode1_2352},
        {"mode2", isotest::RawLayout::mode2_form1_2352},
        {"mode2-2336", isotest::RawLayout::mode2_2336},
        {"mode1-2448", isotest::RawLayout::mode1_2448},
        {"mode2-2448", isotest::RawLayout::mode2_form1_2448},
    };
    if (argc != 4 || !layouts.contains(argv[1])) {
        std::cerr << "usage: make_raw_image mode1|mode2|mode2-2336|mode1-2448|mode2-2448 ISO RAW\n";
        return 2;
    }
    const isotest::RawLayout layout = layouts.at(argv[1]);
    std::ifstream in(argv[2], std::ios::binary);
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    if (!in || !out) {
        std::cerr << "make_raw_image: cannot open " << argv[2] << " or " << argv[3] << "\n";
        return 1;
    }
    std::vector<char> blocks(512 * isotest::BLOCK_SIZE);
    std::vector<std::uint8_t> sectors;
    std::uint32_t number = 0;
    while (in) {
        in.read(blocks.data(), static_cast<std::streamsize>(blocks.size()));
        auto got = static_cast<std::size_t>(in.gcount());
        sectors.clear();
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(blocks.data()), got);
        for (std::size_t at = 0; at < got; at += isotest::BLOCK_SIZE) {
            isotest::append_raw_sector(sectors,
                                       bytes.subspan(at, std::min(isotest::BLOCK_SIZE, got - at)),
                                       number++, layout);
        }
        out.write(reinterpret_cast<const char*>(sectors.data()),
                  static_cast<std::streamsize>(sectors.size()));
    }
    if (!out.flush()) {
        std::cerr << "make_raw_image: cannot write " << argv[3] << "\n";
        return 1;
    }
    return 0;
}
