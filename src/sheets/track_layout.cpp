#include "sheets/track_layout.hpp"

#include "sheets/sheet_lines.hpp"

#include <algorithm>
#include <utility>

namespace iso_extents::sheets {

namespace {

// The sectors that `bytes` hold at least a part of: a file cut inside its last sector still holds
// that sector's user data, or the first part of it, as a raw image does.
std::int64_t sectors_in(std::uint64_t bytes, std::size_t sector_size) {
    return static_cast<std::int64_t>(bytes / sector_size + (bytes % sector_size != 0));
}

// How many sectors each track's file stores of it. All are known before any track is placed, so
// that a file that cannot be opened is named before any line of the sheet is blamed.
std::vector<std::int64_t> stored_sectors(const std::vector<std::string>& files,
                                         const std::vector<TrackPlan>& tracks,
                                         const SheetContext& context) {
    std::vector<std::int64_t> stored(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const TrackPlan& track = tracks[i];
        if (track.stored) {
            stored[i] = *track.stored;
            continue;
        }
        const std::string& path = files.at(track.file);
        if (auto size = context.file_size(path)) {
            stored[i] = *size <= track.offset
                            ? 0
                            : sectors_in(*size - track.offset, track.sectors.sector_size);
        } else if (i + 1 == tracks.size() || tracks[i + 1].start) {
            stored[i] = run_to_file_end;
        } else {
            unopenable(path);
        }
    }
    return stored;
}

// The disc block of a track's INDEX 01 that the sheet leaves to follow from the track before,
// which ends at `after_last` with its postgap.
std::int64_t following_start(const TrackPlan& track, const TrackPlan& before,
                             std::int64_t after_last) {
    if (track.session == before.session) {
        return after_last + track.pregap + track.stored_before;
    }
    // What the file holds before INDEX 01 lies inside the gap, and so does the pregap.
    const std::int64_t gap = before.session == 1 ? after_first_session : after_later_session;
    if (track.stored_before + track.pregap > gap) {
        bad_line(track.line);
    }
    return after_last + gap;
}

} // namespace

DiscMap lay_out_tracks(std::vector<std::string> files, const std::vector<TrackPlan>& tracks,
                       const SheetContext& context) {
    const std::vector<std::int64_t> stored = stored_sectors(files, tracks, context);
    DiscMap map;
    map.files = std::move(files);
    std::int64_t after_last = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const TrackPlan& track = tracks[i];
        const std::int64_t start = track.start ? *track.start
                                   : i == 0    ? 0
                                               : following_start(track, tracks[i - 1], after_last);
        if (!track.continues) {
            map.tracks.push_back({track.number, track.session, track.data, start});
        }
        const std::int64_t first = start - track.stored_before;
        after_last = first + stored[i] + track.postgap;
        if (!track.data) {
            continue;
        }
        StoredRun run{first, stored[i], track.file, track.offset, track.sectors};
        if (i + 1 < tracks.size() && tracks[i + 1].start) {
            // A file longer than the gap to the next track does not reach into it.
            run.blocks =
                std::min(run.blocks, *tracks[i + 1].start - tracks[i + 1].stored_before - first);
        }
        if (run.blocks <= 0) {
            continue;
        }
        if (run.first_block < 0) {
            // Before the first track's INDEX 01: not addressed.
            const std::int64_t cut = std::min(-run.first_block, run.blocks);
            run.blocks -= cut;
            run.offset += static_cast<std::uint64_t>(cut) * run.layout.sector_size;
            run.first_block = 0;
        }
        if (run.blocks > 0) {
            map.runs.push_back(run);
        }
    }
    // The last track ends the disc, but for one that runs to the end of a file of unknown size.
    if (after_last < run_to_file_end) {
        map.end = after_last;
    }
    return map;
}

} // namespace iso_extents::sheets
