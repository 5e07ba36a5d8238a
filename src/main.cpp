// iso-extents IMAGE [PREFIX]: one line per file of an ISO 9660 image, giving the block where the
// file's data starts. Every argument is positional; arguments after the second are ignored.
#include "directory_walk.hpp"
#include "image_source.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// A closed standard descriptor would be taken by the image when it is opened, and the listing
// written into the image; closed input and error are put on /dev/null instead. Returns false when
// standard output is closed, as nothing could be listed.
bool standard_streams_ready() {
    for (int fd : {0, 2}) {
        if (!is_open(fd)) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
    return is_open(1);
}

// The listing goes out a megabyte at a time; a pipe of the default 64 KiB takes each piece in
// sixteen turns of the reader, which halves what a pipe carries a second.
void widen_pipe(int fd) {
    constexpr int wanted = 1 << 20;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode) &&
        ::fcntl(fd, F_GETPIPE_SZ) < wanted) {
        ::fcntl(fd, F_SETPIPE_SZ, wanted); // a pipe that stays small is only slower
    }
}

} // namespace

int main(int argc, char** argv) {
    using namespace iso_extents;
    FdSink diagnostics(2, false);
    if (!standard_streams_ready()) {
        diagnostics.write("Unable to write to standard output\n");
        return 1;
    }
    // Held back, not ignored: a reader gone from standard error cannot end the walk, while
    // standard output lets it through when its reader goes (see FdSink).
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::sigprocmask(SIG_BLOCK, &pipe_signal, nullptr);
    FdSink listing(1);
    widen_pipe(1);

    if (argc < 2) {
        diagnostics.write("Error - file not specified\n");
        return 1;
    }
    std::string path = argv[1];
    std::optional<std::string_view> prefix;
    if (argc >= 3) {
        prefix = argv[2];
    }
    // `iso-extents *.iso` would list the first image with the second one's name in front of
    // every path: say so before anything is listed.
    if (argc > 3) {
        diagnostics.write("Ignoring arguments after the prefix: " + std::to_string(argc - 3) +
                          "\n");
    }

    // A pipe cannot be positioned, so it is read from front to back; files and devices are not.
    std::unique_ptr<ImageSource> image;
    try {
        image = open_image(path, WalkLimits{}.max_stream_bytes);
    } catch (const FatalError& error) {
        diagnostics.write(error.what());
        return 1;
    }
    if (!image) {
        diagnostics.write("Unable to open file " + path + "\n");
        return 1;
    }
    return list_image(*image, prefix, listing, diagnostics);
}
