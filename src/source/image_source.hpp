// Where the bytes of an image come from. Each source is one small class behind `read_at`; what
// the bytes mean is iso_image's business.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace iso_extents {

struct DiscMap; // disc/disc_image.hpp: only a disc has one

// A condition that ends the run: its text is the complete message for standard error.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The longest run of bytes read at once: the walk's directory reads, the sector layout's one
// positioned read of whole sectors, and the stream's reads into its copy. Few system calls for big
// directories, and a buffer that stays in the processor's cache (from 128 KiB on, reads from the
// page cache were measured at a fifth of the speed).
inline constexpr std::size_t largest_read = 64 * 1024;

// Every bound the sources put on a hostile image, as WalkLimits does for the walk.
struct SourceLimits {
    // How far a stream is read, and so how big its temporary copy grows: 8 GiB, 2^22 blocks, a
    // double-layer DVD. A tiny image whose root lies at block 2^31 - 1, followed by /dev/zero,
    // would otherwise copy 4 TiB before the walk could fail.
    std::uint64_t max_stream_bytes = std::uint64_t{1} << 33;
    // How much of a stream's most recent bytes stay in memory: the walk reads them from there,
    // and only older blocks from the copy, which is written only as bytes leave memory. 32 MiB
    // holds the whole directory area of an image of 500,000 files (31 MB), which is laid out
    // depth first and walked breadth first, so that it is read from the pipe once and never
    // written or read back; a bigger tree costs reads of the copy, never more memory. Its pages
    // are taken as the stream fills them, and with the walk's own memory the run stays within
    // 40 MiB. 2 MiB, with every byte copied and most read back, took 1.2 times as long.
    std::size_t stream_memory = std::size_t{32} << 20;
    // How far a stream is read ahead of the furthest byte the walk has asked for, while the walk
    // parses what it has: 1 MiB, the content of a widened pipe. The read ahead never exceeds what
    // the walk has asked for so far, so a small image takes little more than its own bytes from
    // its writer, and a listing leaves at most this much read past its last directory.
    std::size_t stream_read_ahead = std::size_t{1} << 20;
};

// A run of bytes of a source: `size` bytes from `offset`.
struct ByteRange {
    std::uint64_t offset;
    std::uint64_t size;
};

// Where image bytes come from: a file, a pipe, or memory in tests, benchmarks and the fuzzer; or
// another source seen through a sector layout.
class ImageSource {
public:
    virtual ~ImageSource() = default;

    // Copies bytes from the absolute position `offset` into `out` and returns how many were
    // copied. Fewer than requested means the image ends there or could not be read.
    virtual std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;

    // Copies into `out`, one after another, the pieces of `piece` bytes that start every `stride`
    // bytes from `offset` on (the last cut short where `out` ends), for a source that holds its
    // bytes decoded in memory and need not copy the run between them first: how many bytes it
    // copied, as many as a read_at of the whole run would have given, or nothing where the run
    // is to be read whole.
    virtual std::optional<std::size_t> read_strided(std::uint64_t offset, std::size_t stride,
                                                    std::size_t piece,
                                                    std::span<std::uint8_t> out) {
        (void)offset, (void)stride, (void)piece, (void)out;
        return std::nullopt;
    }

    // Fills `out` as read_at does, but only when the whole of it can be had without waiting for
    // the medium (from the page cache): returns whether it did. A source that cannot tell says no,
    // and `out` is then left in no particular state.
    virtual bool read_at_without_waiting(std::uint64_t, std::span<std::uint8_t>) { return false; }
    // Whether read_at_without_waiting may still say yes: the bytes a read has brought are then
    // had again without waiting for the medium, as from a page cache.
    virtual bool can_read_without_waiting() const { return false; }

    // Whether read_at may be called on another thread while this one goes on with other calls:
    // reads that share no state, never throw, and change no other call's answer. The directory
    // reader then reads ahead on a thread of its own.
    virtual bool reads_from_any_thread() const { return false; }

    // Whether the source reads from front to back, whatever order its bytes are asked for in.
    virtual bool is_stream() const { return false; }

    // Whether every byte read costs decoding, as in a compressed container: the blocks that a
    // read ahead takes across gaps would then be decoded for nothing.
    virtual bool decodes_its_reads() const { return false; }

    // The ranges that reads will ask for after those told before, in the order they will: a
    // source that decodes its reads decodes them ahead on other threads, and a source over
    // another tells it where they lie in it. Only a hint: the reads may go elsewhere.
    virtual void will_read(std::span<const ByteRange> ranges) { (void)ranges; }

    // The image path as the user gave it, for messages.
    virtual const std::string& name() const = 0;

    // How many bytes the image holds, where that is known before it is read: a plain file or a
    // block device, not a stream. Used to tell a user that an image looks truncated, and to find
    // the index at the end of an .xz file, which a stream is read from its front for instead.
    virtual std::optional<std::uint64_t> known_size() const { return std::nullopt; }

    // The size of the image inside, where a container states it in its header (CHD, CSO, ZSO,
    // an .xz file read by its index): whether block 16 is missing or damaged then tells.
    virtual std::optional<std::uint64_t> stated_size() const { return std::nullopt; }

    // The submode byte of the subheader (CD-ROM XA: Form 2, real-time, audio, video, data) of
    // the Mode 2 sector that holds logical block `block`, where the source reads such sectors
    // and can read that one: the form of a sector that a 2048-byte block does not show.
    virtual std::optional<std::uint8_t> submode(std::int64_t block) {
        (void)block;
        return std::nullopt;
    }

    // For a disc, seen as its tracks number its blocks: its tracks and where their blocks are
    // kept. Nothing for a source that is no disc.
    virtual const DiscMap* disc_map() const { return nullptr; }

    // What the run says of the image before its listing, without changing its status: a file of
    // several discs, of which one is listed, says so. The whole line, or nothing.
    virtual std::optional<std::string> note() const { return std::nullopt; }
};

// Bytes that come only in order, such as a pipe or a decompressor's output.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Fills `out` from the front as far as the stream allows and returns how many bytes came:
    // none at its end or after a failed read, which ends the stream as its end does. Throws
    // FatalError where what it decodes proves damaged, since bytes it gave before may then be
    // wrong too.
    virtual std::size_t read(std::span<std::uint8_t> out) = 0;
    // Whether the stream may be read further than its reader asks without changing what the
    // reader gets. A decompressor may not: the read that comes to damage withholds the bytes it
    // decoded, so the bytes a walk gets depend on how far each read went.
    virtual bool can_read_ahead() const { return true; }
    // Makes a read that waits, now or later, end as the stream's end does; safe to call from a
    // thread other than the reader's. A stream that never waits for long need not override it.
    virtual void stop_waiting() {}
};

// Makes the pipe `fd` hold 1 MiB, or as much as /proc/sys/fs/pipe-max-size lets an unprivileged
// process ask for. Anything else, or a pipe that cannot grow, is left as it is: it is only slower.
void widen_pipe(int fd);

// A descriptor read with read(2); it is closed with the stream.
class FdStream final : public ByteStream {
public:
    explicit FdStream(int fd);
    FdStream(const FdStream&) = delete;
    FdStream& operator=(const FdStream&) = delete;
    ~FdStream() override;
    std::size_t read(std::span<std::uint8_t> out) override;
    void stop_waiting() override;

private:
    int fd_;
    // Wakes a read that waits in poll once stop_waiting is called; -1 if none could be made, and
    // the wait then looks at `stopped_` every tenth of a second.
    int wake_;
    std::atomic<bool> stopped_{false};
    std::uint64_t given_ = 0;
};

// An image file opened read-only; read with pread, so the file position is never shared state.
class FileImage final : public ImageSource {
public:
    // Returns no image when the path cannot be opened for reading.
    static std::optional<FileImage> open(const std::string& path);
    // Takes the descriptor `fd`, open for reading, and closes it.
    FileImage(int fd, std::string path);

    FileImage(FileImage&& other) noexcept;
    FileImage& operator=(FileImage&&) = delete;
    FileImage(const FileImage&) = delete;
    FileImage& operator=(const FileImage&) = delete;
    ~FileImage() override;

    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    bool read_at_without_waiting(std::uint64_t offset, std::span<std::uint8_t> out) override;
    bool can_read_without_waiting() const override { return can_read_without_waiting_; }
    // pread on a descriptor that nothing else changes.
    bool reads_from_any_thread() const override { return true; }
    const std::string& name() const override { return path_; }
    std::optional<std::uint64_t> known_size() const override { return size_; }

private:
    int fd_;
    std::string path_;
    std::optional<std::uint64_t> size_;
    // Cleared when the file system cannot read without waiting (FUSE cannot); read and cleared
    // from any thread.
    std::atomic<bool> can_read_without_waiting_ = true;
};

// An image held in memory; it does not own the bytes.
class MemoryImage final : public ImageSource {
public:
    MemoryImage(std::span<const std::uint8_t> bytes, std::string name)
        : bytes_(bytes), name_(std::move(name)) {}

    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    const std::string& name() const override { return name_; }
    std::optional<std::uint64_t> known_size() const override { return bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::string name_;
};

// A temporary file in `folder` that has no name, open for reading and writing, or -1.
int open_temporary_copy(const std::string& folder);

// Whether a read or write of `fd` that failed with `error` is to be tried again: when a signal
// interrupted it, or when the descriptor was left non-blocking by whoever started the program, as
// a full or empty pipe is a wait, not an error or an end; it is waited for with `events` first.
bool try_again(int fd, int error, short events);

// pread until `out` is full, the file ends, or a read fails; returns how many bytes were read.
std::size_t pread_fully(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

// A temporary copy that leaves runs of zeros unwritten: the file reads zeros there all the same
// (a hole), so that a stream of zeros costs its decompression and no disk.
class SparseCopy {
public:
    SparseCopy() = default;
    SparseCopy(const SparseCopy&) = delete;
    SparseCopy& operator=(const SparseCopy&) = delete;
    ~SparseCopy();

    // Makes the file in `folder`; false when it cannot be made.
    bool open(const std::string& folder);
    bool is_open() const { return fd_ >= 0; }
    // Writes `bytes` at `offset`, leaving out every page of them that is all zeros; false when a
    // write fails.
    bool write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // write, returning how many of `bytes`, from the front, the copy holds (written, or zeros left
    // out): all of them unless a write fails.
    std::size_t write_front(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Fills `out` from `offset`, which the caller has written (or left as zeros) up to its end;
    // returns how many bytes could be read, fewer only when a read fails.
    std::size_t read(std::uint64_t offset, std::span<std::uint8_t> out) const;
    // What the file takes on disk (st_blocks), for the tests and benchmarks of the holes.
    std::uint64_t disk_bytes() const;

private:
    int fd_ = -1;
    // Where the last byte written ends: what lies beyond is zeros that made no write, which the
    // file, shorter, does not hold. Atomic, as a stream's reader thread writes the copy while the
    // walk reads what was written before.
    std::atomic<std::uint64_t> file_end_ = 0;
};

// An image read from front to back, from a pipe, a decompressor or anything else that cannot be
// positioned. What has been read is kept in an unlinked temporary file, so that a block behind the
// read position can be read again, and memory stays small however much of the stream the walk
// needs; its most recent stretch is kept in memory too, and read from there. From the first read
// on, a thread of its own reads a stream that can be read ahead (a pipe, not a decompressor)
// ahead of the walk, within `limits.stream_read_ahead`, so that the next bytes come while the
// walk parses the last; otherwise, or where no thread can be started, the stream is read where
// the walk asks, as far as it asks. The copy is written by the walk while it waits for the
// stream, and by the reader when the memory it is to fill has not been copied yet, so that the
// pipe is read while the copy is written. read_at may be called from any thread.
class StreamImage final : public ImageSource {
public:
    // Takes the descriptor `fd` and closes it. The temporary copy goes into `temporary_folder`.
    // No read reaches `limits.max_stream_bytes` into the stream.
    StreamImage(int fd, std::string name, std::string temporary_folder, SourceLimits limits = {})
        : StreamImage(std::make_unique<FdStream>(fd), std::move(name), std::move(temporary_folder),
                      limits) {}
    StreamImage(std::unique_ptr<ByteStream> stream, std::string name, std::string temporary_folder,
                SourceLimits limits = {});
    StreamImage(const StreamImage&) = delete;
    StreamImage& operator=(const StreamImage&) = delete;
    ~StreamImage() override;

    // Waits for the stream up to the end of the range asked for. Throws "Unable to write a
    // temporary copy" when the copy cannot be made or written, and what the stream threw where it
    // proved damaged, once a read needs the bytes that were to come after.
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    bool is_stream() const override { return true; }
    const std::string& name() const override { return name_; }

    // How far into the stream the image has been read: the end of the furthest byte a read got.
    // The reader may have taken up to the read ahead more from the stream (bytes_taken).
    std::uint64_t bytes_read() const;
    // How many bytes have been taken from the stream.
    std::uint64_t bytes_taken() const;
    // How many of those are in the copy: at least all that memory no longer holds.
    std::uint64_t bytes_copied() const;
    // How many reads were served from the copy rather than from memory.
    std::uint64_t copy_reads() const;
    const SparseCopy& copy() const { return copy_; }

private:
    void start_reading();
    void stop_waiting();
    void read_ahead();
    std::uint64_t read_ahead_end() const;
    std::uint64_t copy_due() const;
    std::uint64_t prepare_end() const;
    void prepare_memory(std::unique_lock<std::mutex>& lock);
    bool take_piece(std::unique_lock<std::mutex>& lock, std::uint64_t until);
    void copy_piece(std::unique_lock<std::mutex>& lock);
    [[noreturn]] void copy_failed() const;
    std::string copy_failure() const;

    std::unique_ptr<ByteStream> stream_;
    std::string name_;
    std::string temporary_folder_;
    std::uint64_t max_stream_bytes_;
    std::size_t read_ahead_bytes_;
    SparseCopy copy_;
    // The most recent bytes: byte p of the stream is at recent_[p % recent_size_] while p lies
    // between recent_start_ and taken_.
    struct FreeMemory {
        void operator()(std::uint8_t* memory) const;
    };
    std::unique_ptr<std::uint8_t[], FreeMemory> recent_;
    std::size_t recent_size_;
    std::size_t memory_size_ = 0; // recent_size_ in whole large pages, as allocated

    // Everything below is shared by the walk and the reader thread, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable more_wanted_; // the reader waits on it
    std::condition_variable more_taken_;  // the walk waits on it, and the reader for a copy
    bool started_ = false;
    bool taking_ = false;  // a piece is being read, on whichever thread
    bool copying_ = false; // a piece is being written to the copy, on whichever thread
    bool ended_ = false;   // the stream's end, a failed read, a failure_, or memory full after
                           // copy_failed_
    bool copy_failed_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::uint64_t wanted_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t copied_ = 0; // never past taken_
    std::uint64_t recent_start_ = 0;
    std::uint64_t reached_ = 0;
    std::uint64_t copy_reads_ = 0;
    std::size_t prepared_ = 0; // memory up to here has been given its pages
    std::thread reader_;
};

// Opens `path` for reading as a FileImage when it can be positioned (files and block devices),
// and as a StreamImage otherwise (pipes, FIFOs, sockets, terminals), with its copy in
// temporary_folder(), read at most `limits.max_stream_bytes` far. A path that names a descriptor
// (/dev/stdin, /dev/fd/N, /proc/self/fd/N) is read from that descriptor, not opened again by
// name, unless it is open for writing only. Returns nothing when the path cannot be opened or
// names a descriptor that is not open; throws "File %s is a directory" for a directory, which
// opens but can never be read.
std::unique_ptr<ImageSource> open_image(const std::string& path, SourceLimits limits = {});

// Where a stream's temporary copy goes: $TMPDIR, or /tmp.
std::string temporary_folder();

} // namespace iso_extents
