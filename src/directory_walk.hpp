// The walk over the directory tree and the listing line it prints for every file.
#pragma once

#include "iso_image.hpp"

#include <array>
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

// A directory met during the walk. Each one holds only its own identifier and refers to its
// parent, so a path is never copied into every directory below it: a wide or shared level deep in
// the tree costs memory per directory, not per directory times the length of its path.
struct DirectoryNode {
    std::shared_ptr<DirectoryNode> parent; // none for the root
    std::string identifier;                // identifier text as recorded; empty for the root
    std::int32_t extent;

    DirectoryNode(std::shared_ptr<DirectoryNode> parent, std::string_view identifier,
                  std::int32_t extent)
        : parent(std::move(parent)), identifier(identifier), extent(extent) {}
    DirectoryNode(const DirectoryNode&) = delete;
    DirectoryNode& operator=(const DirectoryNode&) = delete;
    ~DirectoryNode();
};

// A subdirectory met during the walk and not yet scanned.
struct PendingDirectory {
    std::shared_ptr<DirectoryNode> directory;
    std::int32_t length; // Data Length
};

// The whole run over one image: the state that the walk shares between its steps.
class DirectoryWalk {
public:
    DirectoryWalk(ImageSource& image, std::optional<std::string_view> prefix, Sink& listing,
                  Sink& diagnostics, WalkLimits limits = {});

    // Lists every file of the image, root first, then breadth-first. Throws FatalError.
    void run();

    // Scans every block of one directory: prints its files and queues its subdirectories.
    void scan_directory(std::shared_ptr<DirectoryNode> directory, std::int32_t length);

    // Prints the line for a file whose identifier text is `identifier`, in the directory being
    // scanned.
    void print_listing_line(std::string_view identifier, std::int32_t extent);

    // Writes out what the listing buffer holds.
    void flush();

    // Whether the run may end with status 0: nothing was found wanting on the way.
    bool complete() const;

private:
    // Appends the recorded path of `directory` ("/" for the root, "/A/B/" below) through `map`.
    void append_path(std::string& out, const DirectoryNode& directory,
                     const std::array<char, 256>& map);
    void queue_subdirectory(const DirectoryRecord& record);
    void scan_block(std::span<const std::uint8_t> block);
    char* room_for(std::size_t size);

    ImageSource& image_;
    // Where directory blocks are read from: the image, or its logical blocks in another layout.
    ImageSource* blocks_ = &image_;
    std::unique_ptr<ImageSource> layout_;
    bool unrecognised_ = false;
    std::optional<std::string> prefix_;
    Sink& listing_;
    Sink& diagnostics_;
    WalkLimits limits_;

    std::size_t directories_entered_ = 0;
    std::deque<PendingDirectory> pending_;
    // Set when a subdirectory was left out because the ones already entered or queued reach the
    // limit: the walk would fail before entering it, so it need not take memory meanwhile.
    bool over_limit_ = false;
    std::shared_ptr<DirectoryNode> scanning_;
    std::vector<const DirectoryNode*> path_scratch_;

    // What every line of the directory being scanned begins with: the prefix and the recorded
    // path without its leading "/", normalised, so it is built once per directory, not per file.
    std::string line_head_;
    std::vector<std::uint8_t> directory_blocks_;
    // The listing waiting to be written: the first output_used_ bytes of output_. The string
    // only grows, so that each line is written into room already there.
    std::string output_;
    std::size_t output_used_ = 0;
};

// Runs the walk and turns its failure into the message and the exit status.
int list_image(ImageSource& image, std::optional<std::string_view> prefix, Sink& listing,
               Sink& diagnostics, WalkLimits limits = {});

} // namespace iso_extents
