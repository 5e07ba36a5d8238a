// Drops the page cache's copy of each file given, so that the next read of it comes from the disk:
// a cold-cache run without root, as POSIX_FADV_DONTNEED needs none for pages nobody has changed.
//
//   drop_pages FILE...
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
            std::fprintf(stderr, "drop_pages: cannot drop the pages of %s\n", argv[i]);
            status = 1;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return status;
}
