#include "source/image_source.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <new>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>
#include <utility>

static_assert(sizeof(off_t) == 8, "images past 2 GiB need -D_FILE_OFFSET_BITS=64");

namespace iso_extents {

std::size_t pread_fully(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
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

std::optional<FileImage> FileImage::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    return FileImage(fd, path);
}

FileImage::FileImage(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        return;
    }
    if (S_ISREG(status.st_mode)) {
        size_ = static_cast<std::uint64_t>(status.st_size);
    } else if (std::uint64_t bytes = 0;
               S_ISBLK(status.st_mode) && ::ioctl(fd_, BLKGETSIZE64, &bytes) == 0) {
        size_ = bytes;
    }
}

FileImage::FileImage(FileImage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_),
      can_read_without_waiting_(other.can_read_without_waiting_.load()) {}

FileImage::~FileImage() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::size_t FileImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    return pread_fully(fd_, offset, out);
}

bool FileImage::read_at_without_waiting(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (!can_read_without_waiting_.load(std::memory_order_relaxed)) {
        return false;
    }
    iovec into{out.data(), out.size()};
    const ssize_t n = ::preadv2(fd_, &into, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (n < 0 && errno == EOPNOTSUPP) {
        can_read_without_waiting_.store(false, std::memory_order_relaxed);
    }
    // A short count may be the file's end, or the end of what the page cache holds, and an
    // interrupted read is no answer: the caller reads the usual way in each case.
    return n == static_cast<ssize_t>(out.size());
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

bool try_again(int fd, int error, short events) {
    if (error == EAGAIN || error == EWOULDBLOCK) {
        pollfd ready{fd, events, 0};
        ::poll(&ready, 1, -1);
        return true;
    }
    return error == EINTR;
}

namespace {

// A pipe this wide takes a writer's pieces in few turns: the default 64 KiB costs a switch between
// writer and reader for every 64 KiB.
constexpr int wide_pipe = 1 << 20;

// A stream that has given this much is no small image: its pipe is widened from then on, so that
// the writer of a small one does not get a megabyte into the pipe that the lister never reads.
constexpr std::uint64_t widen_after = std::uint64_t{1} << 20;

// What an unprivileged process may ask a pipe to hold; the kernel's default of 1 MiB if the
// file cannot be read.
int largest_pipe() {
    int fd = ::open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return wide_pipe;
    }
    char text[32];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    int largest = 0;
    if (n <= 0 || std::from_chars(text, text + n, largest).ec != std::errc() || largest <= 0) {
        return wide_pipe;
    }
    return largest;
}

} // namespace

void widen_pipe(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        return;
    }
    const int wanted = std::min(wide_pipe, largest_pipe());
    if (::fcntl(fd, F_GETPIPE_SZ) < wanted) {
        ::fcntl(fd, F_SETPIPE_SZ, wanted); // refused past the user's share of pipe memory too
    }
}

FdStream::FdStream(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FdStream::~FdStream() {
    ::close(fd_);
    if (wake_ >= 0) {
        ::close(wake_);
    }
}

std::size_t FdStream::read(std::span<std::uint8_t> out) {
    while (!stopped_.load(std::memory_order_acquire)) {
        // Waiting in poll rather than in read lets stop_waiting end the wait; a descriptor left
        // non-blocking is waited for the same way.
        pollfd ready[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int events = ::poll(ready, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 100);
        if (events == 0 || (events < 0 && errno == EINTR) || (ready[1].revents & POLLIN) != 0) {
            continue;
        }
        const ssize_t n = ::read(fd_, out.data(), out.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n <= 0) {
            return 0;
        }
        if (given_ < widen_after && given_ + static_cast<std::uint64_t>(n) >= widen_after) {
            widen_pipe(fd_);
        }
        given_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
    return 0;
}

void FdStream::stop_waiting() {
    stopped_.store(true, std::memory_order_release);
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
}

namespace {

// A stream is taken, and copied, in pieces of this much at most: half a widened pipe, or a good
// share of a decompressor's output, in one call. A quarter of the memory of 2 MiB, so that the
// reader fills one piece while the one before goes to the copy: with pieces of 1 MiB, the reader
// and the copy took turns, and the listing of the 500,000-file image through a pipe was slower
// in each of four rounds side by side (1.61-2.26x the file form against 1.66-2.47x, on a busy
// machine).
constexpr std::size_t stream_piece = std::size_t{512} << 10;

// The size of a large page of x86-64's and of arm64's usual 4 KiB granule.
constexpr std::size_t huge_page = std::size_t{2} << 20;

// The memory of a stream is never less than a page, whatever the limits say, so that a position
// always has its place in it.
constexpr std::size_t least_stream_memory = 4096;

} // namespace

StreamImage::StreamImage(std::unique_ptr<ByteStream> stream, std::string name,
                         std::string temporary_folder, SourceLimits limits)
    : stream_(std::move(stream)), name_(std::move(name)),
      temporary_folder_(std::move(temporary_folder)), max_stream_bytes_(limits.max_stream_bytes),
      read_ahead_bytes_(limits.stream_read_ahead),
      recent_size_(std::max<std::size_t>(limits.stream_memory, least_stream_memory)) {}

StreamImage::~StreamImage() {
    stop_waiting();
    if (reader_.joinable()) {
        reader_.join();
    }
}

void StreamImage::FreeMemory::operator()(std::uint8_t* memory) const {
    std::free(memory);
}

void StreamImage::stop_waiting() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    more_wanted_.notify_all();
    more_taken_.notify_all();
    stream_->stop_waiting();
}

std::uint64_t StreamImage::bytes_read() const {
    std::lock_guard lock(mutex_);
    return reached_;
}

std::uint64_t StreamImage::bytes_taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

std::uint64_t StreamImage::bytes_copied() const {
    std::lock_guard lock(mutex_);
    return copied_;
}

std::uint64_t StreamImage::copy_reads() const {
    std::lock_guard lock(mutex_);
    return copy_reads_;
}

std::size_t StreamImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset >= max_stream_bytes_ || out.empty()) {
        return 0;
    }
    const std::uint64_t end =
        offset + std::min<std::uint64_t>(out.size(), max_stream_bytes_ - offset);
    std::unique_lock lock(mutex_);
    if (!started_) {
        start_reading();
    }
    if (end > wanted_) {
        wanted_ = end;
        more_wanted_.notify_one();
    }
    // Every byte taken can be given: it is in memory until the reader is to overwrite it, and
    // in the copy before that. While it waits for the stream, the walk writes the copy of what
    // will soon leave memory, and the reader thread goes on reading the pipe meanwhile.
    while (taken_ < end && !stopping_ && !ended_) {
        if (!copy_failed_ && !copying_ && copied_ < copy_due()) {
            copy_piece(lock);
        } else if (reader_.joinable() && prepared_ < prepare_end()) {
            prepare_memory(lock);
        } else if (reader_.joinable() || taking_ || copying_) {
            more_taken_.wait(lock);
        } else {
            take_piece(lock, end);
        }
    }
    if (taken_ < end && copy_failed_) {
        copy_failed();
    }
    if (taken_ < end && failure_) {
        std::rethrow_exception(failure_);
    }
    if (offset >= taken_) {
        return 0;
    }
    const auto count = static_cast<std::size_t>(std::min(end, taken_) - offset);
    reached_ = std::max(reached_, offset + count);
    // The part that memory still holds comes from there, the older part from the copy, which
    // holds everything before recent_start_. The reader writes only where recent_start_ was moved
    // past before it began, so what lies from there on stays while the lock is held.
    const std::uint64_t kept = std::max(offset, recent_start_);
    const auto older = static_cast<std::size_t>(std::min(kept, offset + count) - offset);
    if (older < count) {
        const auto place = static_cast<std::size_t>(kept % recent_size_);
        const std::size_t length = count - older;
        const std::size_t first = std::min(length, recent_size_ - place);
        const auto into = out.begin() + static_cast<std::ptrdiff_t>(older);
        std::copy_n(recent_.get() + place, first, into);
        std::copy_n(recent_.get(), length - first, into + static_cast<std::ptrdiff_t>(first));
    }
    if (older == 0) {
        return count;
    }
    ++copy_reads_;
    lock.unlock();
    const std::size_t got = copy_.read(offset, out.first(older));
    return got < older ? got : count;
}

std::uint64_t StreamImage::prepare_end() const {
    // The memory the reader is about to fill, in whole large pages: never more than the stream
    // will take, so that a small image costs little memory.
    const std::uint64_t reach = (read_ahead_end() + huge_page - 1) / huge_page * huge_page;
    return std::min<std::uint64_t>(reach, memory_size_);
}

void StreamImage::prepare_memory(std::unique_lock<std::mutex>& lock) {
    // A fresh page faults where the reader's read first writes it, and a large page is cleared
    // there: the walk, which waits anyway, gives the pages ahead of the reader. Through the pipe,
    // the listing of the 500,000-file image took the same median time, but its slowest quarter
    // of runs began at 50 ms rather than 67 ms (60 rounds on a busy machine). MADV_POPULATE_WRITE
    // faults them in as a write would, without writing, so the reader may be writing to the same
    // pages. Where the kernel has no such advice, the reads fault as they go.
    const std::size_t at = prepared_;
    const std::size_t size = std::min(huge_page, memory_size_ - at);
    prepared_ = at + size;
    lock.unlock();
    const bool done = ::madvise(recent_.get() + at, size, MADV_POPULATE_WRITE) == 0 ||
                      errno == EINTR || errno == EAGAIN;
    lock.lock();
    if (!done) {
        prepared_ = memory_size_;
    }
}

std::uint64_t StreamImage::copy_due() const {
    // What the reader's next pieces will overwrite: written by the walk while it waits, so that
    // the reader seldom waits for the copy. A stream that memory holds whole is never written.
    const std::uint64_t reach = taken_ + 2 * std::uint64_t{stream_piece};
    return reach > recent_size_ ? std::min(taken_, reach - recent_size_) : 0;
}

void StreamImage::start_reading() {
    started_ = true;
    if (!copy_.open(temporary_folder_)) {
        copy_failed();
    }
    // Its pages are taken as the stream fills them, so a small image costs little memory; in
    // pages of 2 MiB where the system gives them, as the faults of 4 KiB pages, taken inside the
    // reads from the pipe, were measured to cost a third of the whole listing of the 500,000-file
    // image through a pipe (64.9 ms against 47.7 ms, medians on a busy machine).
    memory_size_ = (recent_size_ + huge_page - 1) / huge_page * huge_page;
    recent_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(huge_page, memory_size_)));
    if (!recent_) {
        throw std::bad_alloc();
    }
    ::madvise(recent_.get(), memory_size_, MADV_HUGEPAGE); // only slower without them
    if (!stream_->can_read_ahead()) {
        return;
    }
    try {
        reader_ = std::thread([this] { read_ahead(); });
    } catch (const std::system_error&) {
        // No thread to be had (a process limit, a sandbox): the walk reads the stream itself.
    }
}

std::uint64_t StreamImage::read_ahead_end() const {
    const std::uint64_t ahead = std::min<std::uint64_t>(read_ahead_bytes_, wanted_);
    return std::min(max_stream_bytes_, wanted_ + ahead);
}

void StreamImage::read_ahead() {
    std::unique_lock lock(mutex_);
    for (;;) {
        more_wanted_.wait(lock, [&] { return stopping_ || taken_ < read_ahead_end(); });
        if (stopping_ || !take_piece(lock, read_ahead_end())) {
            return;
        }
    }
}

bool StreamImage::take_piece(std::unique_lock<std::mutex>& lock, std::uint64_t until) {
    const std::uint64_t at = taken_;
    const auto place = static_cast<std::size_t>(at % recent_size_);
    auto length = static_cast<std::size_t>(
        std::min<std::uint64_t>({until - at, stream_piece, recent_size_ - place}));
    // What the piece will overwrite goes to the copy first, if no one has written it there yet,
    // and then leaves memory before the read begins.
    if (at + length > recent_size_) {
        while (copied_ < at + length - recent_size_ && !stopping_ && !copy_failed_) {
            if (copying_) {
                more_taken_.wait(lock);
            } else {
                copy_piece(lock);
            }
        }
        // Once the copy has failed, the stream goes on as far as memory holds what the copy could
        // not take, and ends there: where the write failed, not where the reader happened to be,
        // decides which blocks can be read.
        if (copied_ < at + length - recent_size_) {
            length = static_cast<std::size_t>(
                std::min<std::uint64_t>(length, copied_ + recent_size_ - at));
        }
        if (stopping_ || length == 0) {
            ended_ = true;
            more_taken_.notify_all();
            return false;
        }
        if (at + length > recent_size_) {
            recent_start_ = std::max(recent_start_, at + length - recent_size_);
        }
    }
    taking_ = true;
    lock.unlock();
    const std::span piece(recent_.get() + place, length);
    std::size_t n = 0;
    std::exception_ptr failure;
    try {
        n = stream_->read(piece);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    taking_ = false;
    // A failed read ends the stream as its end does: the blocks after it are then unreadable.
    if (n == 0 || failure) {
        ended_ = true;
        failure_ = failure;
    } else {
        taken_ += n;
    }
    more_taken_.notify_all();
    return !ended_;
}

void StreamImage::copy_piece(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t at = copied_;
    const auto place = static_cast<std::size_t>(at % recent_size_);
    const auto length = static_cast<std::size_t>(
        std::min<std::uint64_t>({taken_ - at, stream_piece, recent_size_ - place}));
    copying_ = true;
    lock.unlock();
    // The reader overwrites no byte that is not in the copy yet, so these stay as they are.
    const std::size_t written = copy_.write_front(at, std::span(recent_.get() + place, length));
    lock.lock();
    copying_ = false;
    copied_ += written;
    // What could not be written stays in memory, and no write is tried again.
    if (written < length) {
        copy_failed_ = true;
    }
    more_taken_.notify_all();
    more_wanted_.notify_one();
}

namespace {

// The unit a file system allocates: a piece of a copy this long, or the part of one that a write
// covers, is left unwritten when it is all zeros.
constexpr std::uint64_t copy_page = 4096;

// Whether every byte is zero: the first is, and each is equal to the one after it.
bool all_zero(std::span<const std::uint8_t> bytes) {
    return bytes.empty() ||
           (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// How many bytes went out, from the front: all of them unless a write fails.
std::size_t pwrite_fully(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t w = ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                             static_cast<off_t>(offset + written));
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            break;
        }
        written += static_cast<std::size_t>(w);
    }
    return written;
}

} // namespace

SparseCopy::~SparseCopy() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool SparseCopy::open(const std::string& folder) {
    fd_ = open_temporary_copy(folder);
    return fd_ >= 0;
}

bool SparseCopy::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    return write_front(offset, bytes) == bytes.size();
}

std::size_t SparseCopy::write_front(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // The pages that hold something go out in runs, one write a run: a piece of plain data is
    // one write, as it would be without the holes.
    std::size_t run = 0;
    // Whether the run before `end` went out whole; `run` is moved past what was written, to
    // `end` when it all was.
    auto write_run = [&](std::size_t end) {
        const std::size_t written =
            run == end ? 0 : pwrite_fully(fd_, offset + run, bytes.subspan(run, end - run));
        if (written > 0 && offset + run + written > file_end_.load(std::memory_order_relaxed)) {
            file_end_.store(offset + run + written, std::memory_order_relaxed);
        }
        const bool whole = run + written == end;
        run += written;
        return whole;
    };
    for (std::size_t at = 0; at < bytes.size();) {
        const std::uint64_t page_end = (offset + at) / copy_page * copy_page + copy_page;
        const auto next =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), page_end - offset));
        if (all_zero(bytes.subspan(at, next - at))) {
            if (!write_run(at)) {
                return run;
            }
            run = next;
        }
        at = next;
    }
    write_run(bytes.size());
    return run;
}

std::uint64_t SparseCopy::disk_bytes() const {
    struct stat status {};
    return fd_ >= 0 && ::fstat(fd_, &status) == 0
               ? static_cast<std::uint64_t>(status.st_blocks) * 512
               : 0;
}

std::size_t SparseCopy::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
    const std::uint64_t file_end = file_end_.load(std::memory_order_relaxed);
    const auto in_file = static_cast<std::size_t>(
        offset < file_end ? std::min<std::uint64_t>(out.size(), file_end - offset) : 0);
    const std::size_t got = pread_fully(fd_, offset, out.first(in_file));
    if (got < in_file) {
        return got;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(in_file), out.end(), 0);
    return out.size();
}

int open_temporary_copy(const std::string& folder) {
    // Unlinked from the start, so that no copy is left behind however the run ends. O_TMPFILE
    // never gives the file a name; where the file system cannot do that, the name is removed
    // right after it is made.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    std::string pattern = folder + "/iso-extents-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
        ::unlink(pattern.c_str());
    }
    return fd;
}

std::string StreamImage::copy_failure() const {
    return "Unable to write a temporary copy of file " + name_ + "\n";
}

void StreamImage::copy_failed() const {
    throw FatalError(copy_failure());
}

namespace {

// The descriptor that `path` names as /dev/stdin, /dev/fd/N or /proc/self/fd/N, if it does.
std::optional<int> named_descriptor(std::string_view path) {
    if (path == "/dev/stdin") {
        return STDIN_FILENO;
    }
    for (std::string_view folder : {"/dev/fd/", "/proc/self/fd/"}) {
        if (path.starts_with(folder)) {
            std::string_view digits = path.substr(folder.size());
            int fd = 0;
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
            if (error == std::errc() && end == digits.data() + digits.size() && fd >= 0) {
                return fd;
            }
        }
    }
    return std::nullopt;
}

// The descriptor that `path` names, to be read itself rather than opened again through /proc,
// where /dev/stdin and /dev/fd/N lead: a FIFO opened again waits for a writer, for ever once its
// writer has gone, and a socket cannot be opened at all (ENXIO). One that cannot be read from,
// open for writing only or as a path, is opened by name as any file is; -1 when it is not open.
int open_descriptor(const std::string& path) {
    const auto named = named_descriptor(path);
    if (!named) {
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    const int flags = ::fcntl(*named, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    if ((flags & O_ACCMODE) == O_WRONLY || (flags & O_PATH) != 0) {
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    return ::fcntl(*named, F_DUPFD_CLOEXEC, 0);
}

} // namespace

std::unique_ptr<ImageSource> open_image(const std::string& path, SourceLimits limits) {
    const int fd = open_descriptor(path);
    if (fd < 0) {
        return nullptr;
    }
    if (struct stat status{}; ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        throw FatalError("File " + path + " is a directory\n");
    }
    if (::lseek(fd, 0, SEEK_CUR) >= 0 || errno != ESPIPE) {
        return std::make_unique<FileImage>(fd, path);
    }
    return std::make_unique<StreamImage>(fd, path, temporary_folder(), limits);
}

std::string temporary_folder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

} // namespace iso_extents
