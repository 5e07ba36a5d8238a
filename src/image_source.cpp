#include "image_source.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

static_assert(sizeof(off_t) == 8, "images past 2 GiB need -D_FILE_OFFSET_BITS=64");

namespace iso_extents {

std::optional<FileImage> FileImage::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    return FileImage(fd, path);
}

FileImage::FileImage(FileImage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileImage::~FileImage() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::size_t FileImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t MemoryImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset >= bytes_.size()) {
        return 0;
    }
    auto available = bytes_.subspan(static_cast<std::size_t>(offset));
    std::size_t n = std::min(out.size(), available.size());
    std::copy_n(available.begin(), n, out.begin());
    return n;
}

} // namespace iso_extents
