// A disc seen as one run of logical 2048-byte blocks numbered as the disc numbers them, whatever
// files its tracks are kept in: the map of which disc blocks each file holds, in which sector
// layout, and the rule for which session's file system a mount shows. Disc block 0 is the first
// track's INDEX 01, as on the disc. The sheets that describe a disc (disc_sheet) and any
// container that keeps one build a DiscMap; DiscImage reads it.
#pragma once

#include "disc/sector_layout.hpp"
#include "source/image_source.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace iso_extents {

// Between the last track of a session and the INDEX 01 of the next session's first track: a
// lead-out of 6,750 blocks after the first session (90 seconds of 75 sectors) or 2,250 after a
// later one (30 seconds), a lead-in of 4,500 (60 seconds) and a pregap of 150 (2 seconds).
inline constexpr std::int64_t after_first_session = 6750 + 4500 + 150;
inline constexpr std::int64_t after_later_session = 2250 + 4500 + 150;

// A track of the disc as its table of contents gives it.
struct DiscTrack {
    int number;         // 1 to 99
    int session;        // 1 for the first; numbers only ever grow along the disc
    bool data;          // false for audio, whose sectors hold no logical blocks
    std::int64_t start; // disc block of INDEX 01
};

// A run of disc blocks whose sectors lie one after another in one file, from `offset` on. Only
// data is mapped: audio and gaps that no file stores are blocks that no run holds.
struct StoredRun {
    std::int64_t first_block;
    std::int64_t blocks;
    std::size_t file;     // index into DiscMap::files
    std::uint64_t offset; // byte position in the file of the sector of `first_block`
    SectorLayout layout;
};

// The length of a run whose file's size is not known beforehand (a pipe, a device): it ends where
// the file does. Far beyond any disc, and small enough that no block count overflows.
inline constexpr std::int64_t run_to_file_end = std::int64_t{1} << 40;

struct DiscMap {
    std::vector<std::string> files; // each file's path as it is opened, for messages
    std::vector<DiscTrack> tracks;  // in disc order
    std::vector<StoredRun> runs;    // in disc order, none overlapping another
    // The disc block after the last track's last, audio and gaps included; 0 where it is not
    // known (a track that runs to the end of a file whose size is not known beforehand).
    std::int64_t end = 0;
};

// Where the file system that a mount shows begins: the INDEX 01 block of the first data track
// of the last session that has a data track. Nothing for a disc without data.
std::optional<std::int64_t> file_system_start(const DiscMap& map);

// The disc's logical blocks: read_at takes block * 2048 + offset within the block, as for any
// source. A block that no run holds cannot be read, and a read stops there. A file is opened
// when the first block it holds is read, so that the file of an audio track never is.
class DiscImage final : public ImageSource {
public:
    // Gives the source of file `index` of the map; throws FatalError when it cannot be opened.
    using FileOpener = std::function<std::unique_ptr<ImageSource>(std::size_t index)>;

    DiscImage(DiscMap map, std::string name, FileOpener open);
    DiscImage(const DiscImage&) = delete;
    DiscImage& operator=(const DiscImage&) = delete;
    ~DiscImage() override;

    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    bool read_at_without_waiting(std::uint64_t offset, std::span<std::uint8_t> out) override;
    // Whether a file opened so far is a stream: the first data track's is, once the volume has
    // been found.
    bool is_stream() const override;
    bool decodes_its_reads() const override;
    // Told on to each open file, as the file's own bytes.
    void will_read(std::span<const ByteRange> ranges) override;
    // The sheet or container the disc was described by, as the user gave it.
    const std::string& name() const override { return name_; }

    const DiscMap& map() const { return map_; }
    const DiscMap* disc_map() const override { return &map_; }
    // What the container that keeps the disc says of it before the listing: how many discs a
    // file of several holds.
    void set_note(std::string note) { note_ = std::move(note); }
    std::optional<std::string> note() const override { return note_; }
    std::optional<std::uint8_t> submode(std::int64_t block) override;

private:
    class RunReader;
    RunReader& reader_of(std::size_t run);
    // The run that holds `block`, and how far into it the block is.
    std::optional<std::pair<std::size_t, std::int64_t>> run_holding(std::int64_t block) const;
    // Both reads: how many bytes were copied, or none when `without_waiting` and a file could not
    // give its part without waiting.
    std::optional<std::size_t> read_disc(std::uint64_t offset, std::span<std::uint8_t> out,
                                         bool without_waiting);

    DiscMap map_;
    std::string name_;
    FileOpener open_;
    std::vector<std::unique_ptr<ImageSource>> files_;
    std::vector<std::unique_ptr<RunReader>> readers_;
    std::optional<std::string> note_;
    std::vector<std::vector<ByteRange>> wanted_; // will_read's ranges, by file
};

} // namespace iso_extents
