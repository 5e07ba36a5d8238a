// Where the bytes of an image come from. Each source is one small class behind `read_at`; what
// the bytes mean is iso_image's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace iso_extents {

// A condition that ends the run: its text is the complete message for standard error.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where image bytes come from: a file, or memory in tests, benchmarks and the fuzzer.
class ImageSource {
public:
    virtual ~ImageSource() = default;

    // Copies bytes from the absolute position `offset` into `out` and returns how many were
    // copied. Fewer than requested means the image ends there or could not be read.
    virtual std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;

    // The image path as the user gave it, for messages.
    virtual const std::string& name() const = 0;
};

// An image file opened read-only; read with pread, so the file position is never shared state.
class FileImage final : public ImageSource {
public:
    // Returns no image when the path cannot be opened for reading.
    static std::optional<FileImage> open(const std::string& path);

    FileImage(FileImage&& other) noexcept;
    FileImage& operator=(FileImage&&) = delete;
    FileImage(const FileImage&) = delete;
    FileImage& operator=(const FileImage&) = delete;
    ~FileImage() override;

    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    const std::string& name() const override { return path_; }

private:
    FileImage(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_;
    std::string path_;
};

// An image held in memory; it does not own the bytes.
class MemoryImage final : public ImageSource {
public:
    MemoryImage(std::span<const std::uint8_t> bytes, std::string name)
        : bytes_(bytes), name_(std::move(name)) {}

    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    const std::string& name() const override { return name_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::string name_;
};

} // namespace iso_extents
