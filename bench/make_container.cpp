// Writes the benchmark's containers with the test builders: a CSO (version 1 or 2) or ZSO file of
// an ISO image, or an image whose directories lie after 1 GiB of data, for the .xz rows.
//
// usage: make_container cso|cso2|zso ISO OUTPUT
//        make_container directories-at-end OUTPUT
#include "container_builder.hpp"
#include "iso_builder.hpp"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool write(const char* path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

} // namespace

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "";
    if (kind == "directories-at-end" && argc == 3) {
        // 20 directories of 100 files, laid out from block 2^19 (1 GiB) on.
        std::vector<isotest::Entry> root;
        for (int d = 0; d < 20; ++d) {
            std::vector<isotest::Entry> files;
            for (int f = 0; f < 100; ++f) {
                files.push_back(isotest::file("FILE" + std::to_string(f) + ".DAT;1", 100 + f));
            }
            root.push_back(isotest::dir("D" + std::to_string(d), files));
        }
        auto image = isotest::build_image_at(root, 1 << 19);
        return write(argv[2], image.bytes) ? 0 : 1;
    }
    if ((kind != "cso" && kind != "cso2" && kind != "zso") || argc != 4) {
        std::cerr << "usage: make_container cso|cso2|zso ISO OUTPUT\n"
                     "       make_container directories-at-end OUTPUT\n";
        return 2;
    }
    int fd = ::open(argv[2], O_RDONLY);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        std::cerr << "make_container: cannot open " << argv[2] << "\n";
        return 1;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        std::cerr << "make_container: cannot map " << argv[2] << "\n";
        return 1;
    }
    isotest::CsoOptions options;
    options.format = kind == "zso" ? isotest::BlockFormat::zso : isotest::BlockFormat::cso;
    options.version = kind == "cso2" ? 2 : 1;
    auto cso =
        isotest::make_cso(std::span(static_cast<const std::uint8_t*>(mapped), size), options);
    return write(argv[3], cso.bytes) ? 0 : 1;
}
