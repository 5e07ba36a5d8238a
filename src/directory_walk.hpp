// The walk over the directory tree and the listing line it prints for every file.
#pragma once

#include "iso_image.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace iso_extents {

// Where the listing or the diagnostics go. A failed write throws FatalError.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(std::string_view bytes) = 0;
};

// A file descriptor, written with write(2). A closed pipe raises SIGPIPE, which by default ends
// the process quietly. Any other failure is "Unable to write to standard output", unless the
// sink is standard error itself, where there is nobody left to tell.
class FdSink final : public Sink {
public:
    explicit FdSink(int fd, bool failure_is_fatal = true)
        : fd_(fd), failure_is_fatal_(failure_is_fatal) {}
    void write(std::string_view bytes) override;

private:
    int fd_;
    bool failure_is_fatal_;
};

// Keeps everything written, for tests.
class StringSink final : public Sink {
public:
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

// Discards everything, for the fuzzer and benchmarks.
class NullSink final : public Sink {
public:
    void write(std::string_view) override {}
};

struct WalkLimits {
    // A conforming image has at most 65,535 directories (the path table's limit); this bounds
    // the work on an image whose directories share subdirectories and so name 2^k paths.
    std::size_t max_directories = std::size_t{1} << 20;
};

// What the subdirectories of one scanned directory share, so that a wide directory deep in the
// tree does not copy its long path into every entry it queues.
struct ScannedDirectory {
    std::string path; // as recorded, beginning and ending with "/"
    // Extents of the directories from the root down to this one, for the loop check.
    std::vector<std::int32_t> lineage;
};

// A subdirectory met during the walk and not yet scanned. Its path is the parent's path, its
// identifier text and "/".
struct PendingDirectory {
    std::shared_ptr<const ScannedDirectory> parent;
    std::string identifier;
    std::int32_t extent;
    std::int32_t length;
};

// The whole run over one image: the state that the walk shares between its steps.
class DirectoryWalk {
public:
    DirectoryWalk(ImageSource& image, std::optional<std::string_view> prefix, Sink& listing,
                  Sink& diagnostics, WalkLimits limits = {});

    // Lists every file of the image, root first, then breadth-first. Throws FatalError.
    void run();

    // Scans every block of one directory: prints its files and queues its subdirectories.
    void scan_directory(std::shared_ptr<const ScannedDirectory> directory, std::int32_t extent,
                        std::int32_t length);

    // Prints the line for a file whose identifier text is `identifier`, in the directory being
    // scanned.
    void print_listing_line(std::string_view identifier, std::int32_t extent);

    // Writes out what the listing buffer holds.
    void flush();

private:
    void set_directory_path(std::string_view path);
    void queue_subdirectory(const DirectoryRecord& record);
    void scan_block(std::span<const std::uint8_t> block);

    ImageSource& image_;
    std::optional<std::string> prefix_;
    Sink& listing_;
    Sink& diagnostics_;
    WalkLimits limits_;

    std::size_t directories_entered_ = 0;
    std::deque<PendingDirectory> pending_;
    // Set when a subdirectory was left out because the ones already entered or queued reach the
    // limit: the walk would fail before entering it, so it need not take memory meanwhile.
    bool over_limit_ = false;
    std::shared_ptr<const ScannedDirectory> scanning_;

    // The directory being scanned as it appears in the listing: recorded path without its
    // leading "/", already normalised, so it is built once per directory and not per file.
    std::string listing_directory_;
    std::vector<std::uint8_t> directory_blocks_;
    std::string output_;
};

// Runs the walk and turns its failure into the message and the exit status.
int list_image(ImageSource& image, std::optional<std::string_view> prefix, Sink& listing,
               Sink& diagnostics, WalkLimits limits = {});

} // namespace iso_extents
