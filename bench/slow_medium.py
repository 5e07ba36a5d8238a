#!/usr/bin/python3
"""A slow medium for the benchmark: one image served through FUSE at the pace of a disk's head.

usage: slow_medium.py IMAGE MOUNTPOINT SEEK_MS MB_PER_S

MOUNTPOINT/image holds the bytes of IMAGE. Requests are answered one at a time, in the order the
kernel sends them, as by a single head: a request that does not begin where the one before it
ended waits SEEK_MS first, and every byte takes 1/MB_PER_S microseconds. The kernel's page cache
is on, as for a real device, and is dropped whenever the image is opened, so that every run
starts cold. MOUNTPOINT/counts gives the requests, seeks and bytes since the image was last
opened, and the time the model charged for them. Runs in the foreground until unmounted
(fusermount3 -u MOUNTPOINT). Needs Debian's python3-fusepy and fuse3.
"""
import errno
import os
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations

COUNTS_SIZE = 96  # fixed, so that the kernel never takes a read for the end of the file


class Medium(Operations):
    def __init__(self, image, seek_ms, mb_per_s):
        self.fd = os.open(image, os.O_RDONLY)
        self.size = os.fstat(self.fd).st_size
        self.seek_s = seek_ms / 1e3
        self.byte_s = 1 / (mb_per_s * 1e6)
        self.started = time.time()
        self.reset()

    def reset(self):
        self.head = None  # the head is anywhere but where the first request starts
        self.free_at = time.monotonic()
        self.requests = self.seeks = self.bytes = 0
        self.charged_s = 0.0

    def counts(self):
        text = (f"requests {self.requests}\nseeks {self.seeks}\nbytes {self.bytes}\n"
                f"modelled_ms {self.charged_s * 1e3:.1f}\n").encode()
        return text.ljust(COUNTS_SIZE - 1) + b"\n"

    def getattr(self, path, fh=None):
        times = dict(st_atime=self.started, st_mtime=self.started, st_ctime=self.started)
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o555, st_nlink=2, **times)
        sizes = {"/image": self.size, "/counts": COUNTS_SIZE}
        if path not in sizes:
            raise FuseOSError(errno.ENOENT)
        return dict(st_mode=stat.S_IFREG | 0o444, st_nlink=1, st_size=sizes[path], **times)

    def readdir(self, path, fh):
        return [".", "..", "image", "counts"]

    def open(self, path, flags):
        if path == "/image":
            self.reset()
        return 0

    def read(self, path, size, offset, fh):
        if path == "/counts":
            return self.counts()[offset:offset + size]
        data = os.pread(self.fd, size, offset)
        cost = len(data) * self.byte_s
        if offset != self.head:
            cost += self.seek_s
            self.seeks += 1
        self.requests += 1
        self.bytes += len(data)
        self.charged_s += cost
        self.head = offset + len(data)
        # The medium is busy until free_at: the time this process itself takes to answer is
        # part of the charge rather than added to it.
        self.free_at = max(self.free_at, time.monotonic()) + cost
        delay = self.free_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        return data


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.split("\n\n")[1])
    image, mountpoint, seek_ms, mb_per_s = sys.argv[1:]
    # One thread: requests are served in turn. The page cache is kept only while the image stays
    # open (no kernel_cache), and reads go through it (no direct_io).
    FUSE(Medium(image, float(seek_ms), float(mb_per_s)), mountpoint, foreground=True,
         nothreads=True, ro=True)


if __name__ == "__main__":
    main()
