// Writes an ISO image in the raw Mode 1 layout of a .bin, one 2352-byte sector for each 2048-byte
// block, with the test image builder's sectors; read and written a megabyte at a time, so that
// images of a gigabyte need no more memory than that.
//
// usage: make_raw_image ISO RAW
#include "iso_builder.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_raw_image ISO RAW\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    if (!in || !out) {
        std::cerr << "make_raw_image: cannot open " << argv[1] << " or " << argv[2] << "\n";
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
                                       number++, isotest::RawLayout::mode1_2352);
        }
        out.write(reinterpret_cast<const char*>(sectors.data()),
                  static_cast<std::streamsize>(sectors.size()));
    }
    if (!out.flush()) {
        std::cerr << "make_raw_image: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
