#include "app/standard_streams.hpp"

#include "source/image_source.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace iso_extents {

namespace {

constexpr std::string_view unable_to_write_output = "Unable to write to standard output\n";

// The signals a failed write raises, with the error the write fails with once the signal is
// held back. Both are held back for the whole run; where StreamRole says a failure ends the
// process, a signal that ends it quietly is let through.
struct WriteSignal {
    int signal;
    int error;
    bool ends_listing;
};
constexpr WriteSignal write_signals[] = {
    // A reader gone from the pipe: the listing ends as any filter's does.
    {SIGPIPE, EPIPE, true},
    // The file-size limit (ulimit -f): a listing or a temporary copy that cannot be written
    // whole is an error with its message, as a full disk is, not a silent death.
    {SIGXFSZ, EFBIG, false},
};

void hold_back_write_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const WriteSignal& held : write_signals) {
        sigaddset(&set, held.signal);
    }
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The signal's default action ends the process as soon as it is let through, unless whoever
// started us ignores it.
void let_through_signal_for(int error) {
    for (const WriteSignal& held : write_signals) {
        if (held.error == error && held.ends_listing) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, held.signal);
            ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        }
    }
}

int descriptor_of(StreamRole role) {
    return role == StreamRole::listing ? STDOUT_FILENO : STDERR_FILENO;
}

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

} // namespace

void StandardStream::write(std::string_view bytes) {
    const int fd = descriptor_of(role_);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && try_again(fd, errno, POLLOUT)) {
            continue;
        }
        if (n <= 0) {
            if (role_ == StreamRole::diagnostics) {
                return;
            }
            if (n < 0) {
                let_through_signal_for(errno);
            }
            throw FatalError(std::string(unable_to_write_output));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

SinkRelation StandardStream::relation_to(const Sink& other) const {
    const std::optional<int> other_descriptor = other.descriptor();
    struct stat mine {};
    struct stat theirs {};
    if (!other_descriptor || *other_descriptor == descriptor_of(role_) ||
        ::fstat(descriptor_of(role_), &mine) != 0 || ::fstat(*other_descriptor, &theirs) != 0) {
        return SinkRelation::unknown;
    }
    return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino ? SinkRelation::one_file
                                                                        : SinkRelation::apart;
}

std::optional<int> StandardStream::descriptor() const {
    return descriptor_of(role_);
}

bool ready_standard_streams() {
    for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
        if (!is_open(fd)) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
    if (!is_open(STDOUT_FILENO)) {
        StandardStream(StreamRole::diagnostics).write(unable_to_write_output);
        return false;
    }
    hold_back_write_signals();
    // The listing and the warnings go out in pieces of the flush size; a pipe of the default
    // 64 KiB takes each piece in four turns of the reader, which costs what a pipe carries a
    // second. Standard input is widened by its stream, once it proves more than a small image.
    widen_pipe(STDOUT_FILENO);
    widen_pipe(STDERR_FILENO);
    return true;
}

} // namespace iso_extents
