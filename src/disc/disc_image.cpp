#include "disc/disc_image.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace iso_extents {

std::optional<std::int64_t> file_system_start(const DiscMap& map) {
    // A mount reads the last session's volume: a disc written in sessions carries its whole
    // tree, old files and new, in the last one, and audio sessions hold no file system.
    const DiscTrack* first_data = nullptr;
    for (const DiscTrack& track : map.tracks) {
        if (track.data && (first_data == nullptr || track.session > first_data->session)) {
            first_data = &track;
        }
    }
    if (first_data == nullptr) {
        return std::nullopt;
    }
    return first_data->start;
}

// One run's sectors as logical blocks counted from the run's first: the file seen from the run's
// offset on, through the run's sector layout.
class DiscImage::RunReader final : public ImageSource {
public:
    RunReader(ImageSource& file, std::uint64_t offset, SectorLayout layout)
        : file_(file), offset_(offset) {
        if (layout.sector_size != SectorLayoutImage::user_data_size || layout.data_offset != 0) {
            layout_.emplace(*this, layout);
        }
    }

    // Logical bytes of the run.
    std::optional<std::uint8_t> submode(std::int64_t block) override {
        return layout_ ? layout_->submode(block) : std::nullopt;
    }
    std::size_t read_blocks(std::uint64_t position, std::span<std::uint8_t> out) {
        return layout_ ? layout_->read_at(position, out) : read_at(position, out);
    }
    bool read_blocks_without_waiting(std::uint64_t position, std::span<std::uint8_t> out) {
        return layout_ ? layout_->read_at_without_waiting(position, out)
                       : read_at_without_waiting(position, out);
    }

    // Bytes of the file, counted from the run's offset.
    std::size_t read_at(std::uint64_t position, std::span<std::uint8_t> out) override {
        if (position > std::numeric_limits<std::uint64_t>::max() - offset_) {
            return 0;
        }
        return file_.read_at(offset_ + position, out);
    }
    bool read_at_without_waiting(std::uint64_t position, std::span<std::uint8_t> out) override {
        return position <= std::numeric_limits<std::uint64_t>::max() - offset_ &&
               file_.read_at_without_waiting(offset_ + position, out);
    }
    const std::string& name() const override { return file_.name(); }

private:
    ImageSource& file_;
    std::uint64_t offset_;
    std::optional<SectorLayoutImage> layout_;
};

DiscImage::DiscImage(DiscMap map, std::string name, FileOpener open)
    : map_(std::move(map)), name_(std::move(name)), open_(std::move(open)),
      files_(map_.files.size()), readers_(map_.runs.size()) {}

DiscImage::~DiscImage() = default;

DiscImage::RunReader& DiscImage::reader_of(std::size_t run) {
    if (!readers_[run]) {
        const StoredRun& stored = map_.runs[run];
        auto& file = files_[stored.file];
        if (!file) {
            file = open_(stored.file);
        }
        readers_[run] = std::make_unique<RunReader>(*file, stored.offset, stored.layout);
    }
    return *readers_[run];
}

bool DiscImage::is_stream() const {
    return std::any_of(files_.begin(), files_.end(),
                       [](const auto& file) { return file && file->is_stream(); });
}

bool DiscImage::decodes_its_reads() const {
    return std::any_of(files_.begin(), files_.end(),
                       [](const auto& file) { return file && file->decodes_its_reads(); });
}

std::size_t DiscImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    return *read_disc(offset, out, false);
}

bool DiscImage::read_at_without_waiting(std::uint64_t offset, std::span<std::uint8_t> out) {
    const auto done = read_disc(offset, out, true);
    return done && *done == out.size();
}

std::optional<std::pair<std::size_t, std::int64_t>>
DiscImage::run_holding(std::int64_t block) const {
    const auto& runs = map_.runs;
    // The run that holds the block is the last one to start at or before it.
    auto after =
        std::upper_bound(runs.begin(), runs.end(), block,
                         [](std::int64_t b, const StoredRun& run) { return b < run.first_block; });
    if (after == runs.begin()) {
        return std::nullopt;
    }
    const auto run = static_cast<std::size_t>(after - runs.begin() - 1);
    const std::int64_t into = block - runs[run].first_block;
    if (into >= runs[run].blocks) {
        return std::nullopt;
    }
    return std::pair{run, into};
}

void DiscImage::will_read(std::span<const ByteRange> ranges) {
    constexpr std::uint64_t block_size = SectorLayoutImage::user_data_size;
    const auto& runs = map_.runs;
    wanted_.resize(files_.size());
    for (auto& wanted : wanted_) {
        wanted.clear();
    }
    for (const ByteRange& range : ranges) {
        // Each run's part of the range, where the run's file is open: a hint opens no file.
        for (std::uint64_t done = 0; done < range.size;) {
            const std::uint64_t position = range.offset + done;
            const auto held = run_holding(static_cast<std::int64_t>(position / block_size));
            if (!held || !readers_[held->first]) {
                break;
            }
            const auto [run, into] = *held;
            const std::uint64_t from =
                static_cast<std::uint64_t>(into) * block_size + position % block_size;
            const std::uint64_t part = std::min<std::uint64_t>(
                range.size - done,
                static_cast<std::uint64_t>(runs[run].blocks) * block_size - from);
            const SectorLayout& layout = runs[run].layout;
            ByteRange in_file{from, part};
            if (layout.sector_size != block_size || layout.data_offset != 0) {
                in_file = sectors_of(in_file, layout);
            }
            in_file.offset += runs[run].offset;
            wanted_[runs[run].file].push_back(in_file);
            done += part;
        }
    }
    for (std::size_t f = 0; f < files_.size(); ++f) {
        if (files_[f]) {
            files_[f]->will_read(wanted_[f]);
        }
    }
}

std::optional<std::uint8_t> DiscImage::submode(std::int64_t block) {
    const auto held = run_holding(block);
    return held ? reader_of(held->first).submode(held->second) : std::nullopt;
}

std::optional<std::size_t> DiscImage::read_disc(std::uint64_t offset, std::span<std::uint8_t> out,
                                                bool without_waiting) {
    constexpr std::uint64_t block_size = SectorLayoutImage::user_data_size;
    const auto& runs = map_.runs;
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t position = offset + done;
        if (position < offset) {
            break;
        }
        const auto block = static_cast<std::int64_t>(position / block_size);
        const std::uint64_t within = position % block_size;
        const auto held = run_holding(block);
        if (!held) {
            break;
        }
        const auto [run, into] = *held;
        const std::uint64_t left =
            static_cast<std::uint64_t>(runs[run].blocks - into) * block_size - within;
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, left));
        const std::uint64_t from = static_cast<std::uint64_t>(into) * block_size + within;
        const auto part = out.subspan(done, wanted);
        std::size_t got = wanted;
        if (without_waiting) {
            if (!reader_of(run).read_blocks_without_waiting(from, part)) {
                return std::nullopt;
            }
        } else {
            got = reader_of(run).read_blocks(from, part);
        }
        done += got;
        if (got < wanted || got == 0) {
            break;
        }
    }
    return done;
}

} // namespace iso_extents
