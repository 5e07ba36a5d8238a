// io_floor IMAGE DIRECTORIES LISTING
//
// The least work any lister of IMAGE can get away with, as a yardstick for iso-extents: it reads
// the volume descriptor and every directory extent with pread, the same bytes in the same order
// and in the same 64 KiB pieces as iso-extents, and writes the listing to standard output in
// 256 KiB pieces, into a pipe widened to 1 MiB as iso-extents widens it. It decodes no record. The
// directories come from DIRECTORIES, one "EXTENT LENGTH" a line in walk order, and the listing from
// LISTING; bench/run.sh makes both from isoinfo's view of the image when it authors it.
//
// The listing is read into a buffer rather than mapped: a lister has to put every byte of the
// listing into its own memory before writing it, and copying them in from the page cache is the
// cheapest way there is. Mapping the file would skip that step, which no lister can skip.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::uint64_t block_size = 2048;
constexpr std::uint64_t volume_descriptor_block = 16;
constexpr std::size_t chunk_size = 64 * 1024;
constexpr std::size_t output_piece = 256 * 1024;

[[noreturn]] void fail(const char* what, const char* name) {
    std::fprintf(stderr, "io_floor: %s %s\n", what, name);
    std::exit(1);
}

int open_or_fail(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open", path);
    }
    return fd;
}

// Reads exactly `size` bytes at `offset`, as iso-extents does: a short read is an error.
void read_exactly(int fd, unsigned char* into, std::size_t size, std::uint64_t offset,
                  const char* name) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("cannot read", name);
        }
        done += static_cast<std::size_t>(n);
    }
}

void write_all(const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(1, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("cannot write", "standard output");
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// One short line per directory, a few thousand here: it costs far less than the reads it drives.
// It is the only thing this program parses, and it is not image data.
std::vector<std::pair<std::uint64_t, std::uint64_t>> read_directories(const char* path) {
    std::FILE* in = std::fopen(path, "r");
    if (in == nullptr) {
        fail("cannot open", path);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> directories;
    unsigned long long extent = 0;
    unsigned long long length = 0;
    while (std::fscanf(in, "%llu %llu", &extent, &length) == 2) {
        directories.emplace_back(extent, length);
    }
    std::fclose(in);
    return directories;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: io_floor IMAGE DIRECTORIES LISTING\n");
        return 2;
    }
    const char* image_path = argv[1];
    auto directories = read_directories(argv[2]);
    int image = open_or_fail(image_path);
    int listing = open_or_fail(argv[3]);

    std::vector<unsigned char> chunk(chunk_size);
    read_exactly(image, chunk.data(), block_size, volume_descriptor_block * block_size, image_path);
    for (auto [extent, length] : directories) {
        // Whole blocks, as a directory's last block is read whole whatever its length says.
        std::uint64_t remaining = (length + block_size - 1) / block_size * block_size;
        std::uint64_t offset = extent * block_size;
        while (remaining > 0) {
            std::size_t piece = remaining < chunk_size ? remaining : chunk_size;
            read_exactly(image, chunk.data(), piece, offset, image_path);
            offset += piece;
            remaining -= piece;
        }
    }

    struct stat output {};
    if (::fstat(1, &output) == 0 && S_ISFIFO(output.st_mode)) {
        ::fcntl(1, F_SETPIPE_SZ, 1 << 20);
    }
    // Read in the lister's 64 KiB pieces, which the page cache copies fastest, and written in
    // its 256 KiB ones.
    std::vector<unsigned char> out(output_piece);
    std::size_t held = 0;
    for (;;) {
        ssize_t n = ::read(listing, out.data() + held, std::min(chunk_size, out.size() - held));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("cannot read", argv[3]);
        }
        held += static_cast<std::size_t>(n);
        if (n == 0 || held == out.size()) {
            write_all(out.data(), held);
            held = 0;
        }
        if (n == 0) {
            break;
        }
    }
    ::close(listing);
    ::close(image);
    return 0;
}
