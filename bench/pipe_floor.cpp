// pipe_floor BYTES [PROGRAM ARGUMENTS...]
//
// What listing an image from a pipe cannot get below, as a yardstick for
// `cat IMAGE | iso-extents /dev/stdin`: standard input is widened as far as
// /proc/sys/fs/pipe-max-size lets a process ask, BYTES are read from it in 1 MiB reads and
// dropped, and then PROGRAM, if given, is run in this process with standard input still open, so
// that the writer waits rather than meeting a closed pipe until PROGRAM ends, as it does with the
// lister. With BYTES the end of the last directory the walk needs before it enters the next level
// and PROGRAM `iso-extents IMAGE`, the pipeline is the transfer followed by the warm listing of
// the file: a lister that parses only what it has already read, in walk order, can do no better.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

int largest_pipe() {
    std::FILE* file = std::fopen("/proc/sys/fs/pipe-max-size", "r");
    int largest = 1 << 20;
    if (file != nullptr) {
        if (std::fscanf(file, "%d", &largest) != 1 || largest <= 0) {
            largest = 1 << 20;
        }
        std::fclose(file);
    }
    return largest;
}

} // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const unsigned long long bytes = argc >= 2 ? std::strtoull(argv[1], &end, 10) : 0;
    if (argc < 2 || end == argv[1] || *end != '\0') {
        std::fprintf(stderr, "usage: pipe_floor BYTES [PROGRAM ARGUMENTS...]\n");
        return 2;
    }
    ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, largest_pipe()); // a file or a narrower pipe is fine too
    std::vector<char> buffer(std::size_t{1} << 20);
    std::uint64_t got = 0;
    while (got < bytes) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - got));
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::fprintf(stderr, "pipe_floor: standard input ended after %llu bytes\n",
                         static_cast<unsigned long long>(got));
            return 1;
        }
        got += static_cast<std::uint64_t>(n);
    }
    if (argc > 2) {
        ::execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        return 127;
    }
    return 0;
}
