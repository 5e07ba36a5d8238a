// Sheets that describe a disc kept as track files, and the disc they describe: which kind of
// sheet a text is, what each sheet's lines place where, which session's file system a mount
// shows, and reading the disc's blocks from its files.
#include "disc/disc_image.hpp"
#include "iso_builder.hpp"
#include "mds_builder.hpp"
#ifdef ISO_EXTENTS_CONTAINER_BUILDER
#include "container_builder.hpp"
#endif
#include "program_run.hpp"
#include "sheets/disc_sheet.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using iso_extents::DiscImage;
using iso_extents::DiscMap;
using iso_extents::SheetKind;

// A map as text, one line per track and per stored run, so that a table can give it exactly.
std::string describe(const DiscMap& map) {
    // This text leaves out the map's `end`, so TheDiscEndsAfterItsLastTrack checks that by itself.
    // Tracks come first and runs after them, each in the order the map holds them; a map with the
    // right entries in another order therefore fails its case.
    std::string text;
    for (const auto& track : map.tracks) {
        text += "track " + std::to_string(track.number) + " session " +
                std::to_string(track.session) + (track.data ? " data" : " audio") + " at " +
                std::to_string(track.start) + "\n";
    }
    // A track without a run is still a right map: audio shows up as a track line and gets no
    // blocks line. `files.at` throws on a file index outside the table, and read_sheet does not
    // catch that, so a bad index fails the test instead of reading past the table.
    for (const auto& run : map.runs) {
        // `first+count in file from offset as size/data`: `blocks 450+100 in discs/two.bin from
        // 705600 as 2352/16` says that disc blocks 450 to 549 lie from byte 705600 of the file on,
        // in sectors of 2352 bytes whose 2048 data bytes begin at byte 16. A run whose length is
        // not known holds a marker value, printed as `end` so that the tables need not name it.
        text += "blocks " + std::to_string(run.first_block) + "+" +
                (run.blocks == iso_extents::run_to_file_end ? std::string("end")
                                                            : std::to_string(run.blocks)) +
                " in " + map.files.at(run.file) + " from " + std::to_string(run.offset) + " as " +
                std::to_string(run.layout.sector_size) + "/" +
                std::to_string(run.layout.data_offset) + "\n";
    }
    return text;
}

// Sizes of the files the sheets below name, in sectors of 2352 bytes unless told; the sheets
// lie in the folder "discs/". A file missing here has no size to know (missing, or a FIFO).
const std::map<std::string, std::uint64_t> file_sizes = {
    {"discs/data.bin", 300 * 2352},     {"discs/audio.bin", 450 * 2352},
    {"discs/both.bin", 750 * 2352},     {"discs/pregap.bin", 450 * 2352},
    {"discs/cooked.iso", 300 * 2048},   {"discs/xa.bin", 200 * 2352},
    {"discs/headless.bin", 100 * 2336}, {"discs/short.bin", 100 * 2352},
    {"discs/two.bin", 400 * 2352},      {"discs/later.bin", 350 * 2352},
    {"discs/my track.bin", 300 * 2352}, {"/abs/data.bin", 300 * 2352},
    {"discs/track01.bin", 300 * 2352},  {"discs/track02.raw", 400 * 2352},
    {"discs/track03.bin", 1000 * 2352}, {"discs/track 03.iso", 1000 * 2048},
    {"discs/game.img", 1000 * 2352},    {"discs/cut.bin", 300 * 2352 - 100},
    {"discs/sub.bin", 100 * 2448},      {"discs/song.wav", 300 * 2352 + 44},
    {"discs/dvd.mdf", 500 * 2048},
};

// Gives a reader its surroundings without touching a disk: the sheet's path, which the messages
// quote; the folder put before the track file names, with its slash; and a function that answers
// with a file's size. Sizes come from `file_sizes` alone, so the results do not depend on what
// lies in the working directory.
iso_extents::SheetContext context(const std::string& name) {
    return {"discs/" + name, "discs/", [](const std::string& path) {
                // The lookup is by exact spelling. A reader that joined folder and name in another
                // way would ask for a path that is not in the table and get no size, which shows
                // as an open error or a run to `end`.
                auto at = file_sizes.find(path);
                // Both arms of the conditional need one common type, so the size is wrapped in an
                // optional by hand. No size is an answer and not yet an error: the tables expect
                // the reader to fail only where later blocks depend on it, and to let a last track
                // run to the file's end.
                return at == file_sizes.end() ? std::nullopt
                                              : std::optional<std::uint64_t>(at->second);
            }};
}

// Turns either outcome of a reader into one string, the map's text or the error's message, so that
// a table gives good and bad sheets in the same form. The sheet names matter to the expected
// texts: `game.ccd` leads to `game.img`, and `*.mdf` in `game.mds` to `game.mdf`.
std::string read_sheet(SheetKind kind, const std::string& text) {
    try {
        switch (kind) {
        case SheetKind::cue:
            return describe(iso_extents::read_cue_sheet(text, context("game.cue")));
        case SheetKind::gdi:
            return describe(iso_extents::read_gdi_file(text, context("disc.gdi")));
        case SheetKind::clonecd:
            return describe(iso_extents::read_clonecd_file(text, context("game.ccd")));
        case SheetKind::toc:
            return describe(iso_extents::read_toc_file(text, context("game.toc")));
        case SheetKind::mds:
            return describe(iso_extents::read_mds_file(text, context("game.mds")));
        }
    } catch (const iso_extents::FatalError& error) {
        // Only the program's own error type counts as an answer. Another exception passes through
        // and fails the test, so a reader that lets, say, std::out_of_range escape on a bad sheet
        // cannot match an expected message. The messages end in a newline, and so do the expected
        // texts.
        return error.what();
    }
    // Reached only by a kind that the switch does not name. None of the tables expects an empty
    // text, so a kind that was added to a table and not to the switch fails its case.
    return "";
}

// One row of a table: `expected` is a map as describe() writes it or a whole error message. `text`
// is a std::string with its own length because MDS files are binary and hold zero bytes, at which
// a C string would end.
struct SheetCase {
    const char* what;
    std::string text;
    std::string expected;
};

// EXPECT and not ASSERT, so one failing row does not hide those after it. The failure prints the
// row's name and the sheet itself, since the file and line reported are the same for each row.
void expect_sheets(SheetKind kind, const std::vector<SheetCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(read_sheet(kind, c.text), c.expected) << c.what << "\n" << c.text;
    }
}

// What `data.bin` alone gives as a raw Mode 1 track: its entry in `file_sizes` is 300 * 2352
// bytes, so 300 blocks. The cue and TOC tests share this text, which holds them to the same map
// for the same disc; changing the size there changes both.
const std::string one_data_track = "track 1 session 1 data at 0\n"
                                   "blocks 0+300 in discs/data.bin from 0 as 2352/16\n";

// In the second sheet the end is 300 blocks of data, a PREGAP of two seconds (150), 450 sectors of
// audio and a POSTGAP of one second (75), 975 in all, although the gaps are stored in no file.
// `fifo.bin` in the third is not in `file_sizes`, so its track has no known length.
TEST(DiscSheets, TheDiscEndsAfterItsLastTrack) {
    // The block after the last track, its gaps included, audio or not; unknown (0) for a last
    // track that runs to the end of a file whose size is not known.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"FILE \"data.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n", 300},
        {"FILE \"data.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
         "FILE \"audio.bin\" BINARY\n TRACK 02 AUDIO\n  PREGAP 00:02:00\n  INDEX 01 00:00:00\n"
         "  POSTGAP 00:01:00\n",
         300 + 150 + 450 + 75},
        {"FILE \"data.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
         "FILE \"fifo.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n",
         0},
    };
    for (const auto& [text, end] : cases) {
        EXPECT_EQ(iso_extents::read_cue_sheet(text, context("game.cue")).end, end) << text;
    }
}

// Times are minutes:seconds:frames with 75 frames to the second and one block to the frame:
// 00:04:00 is sector 300, byte 705600 in sectors of 2352. They count within the current file and
// not on the disc. In `two.bin` with a PREGAP of 150 blocks, INDEX 01 at 00:04:00 becomes disc
// block 300 + 150 = 450, while its run still starts at byte 705600 and takes the 100 sectors that
// remain of the file's 400.
TEST(CueSheet, LinesThatPlaceDataAndLinesThatDoNot) {
    // The session cases add up lead-out, lead-in and pregap: after a first session of 300 blocks
    // the second starts at 300 + 6750 + 4500 + 150 = 11700. Later lead-outs are 2250 blocks, so a
    // third session after 100 blocks starts at 11800 + 2250 + 4500 + 150 = 18700. Where
    // `later.bin` stores its own 150 pregap blocks, they fill the end of the gap: the run begins
    // at 11550 and the track still at 11700.
    expect_sheets(
        SheetKind::cue,
        {
            {"one file, one Mode 1 track",
             "FILE \"data.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n",
             one_data_track},
            {"byte order mark, blank lines, CRLF, lower case, unquoted name, and every line that "
             "places nothing",
             "\xEF\xBB\xBF\r\n\r\nREM GENRE Game\r\nCATALOG 0000000000000\r\nTITLE \"A "
             "game\"\r\nPERFORMER \"Someone\"\r\nSONGWRITER \"Someone\"\r\nCDTEXTFILE "
             "\"x.cdt\"\r\nfile data.bin binary\r\n  track 1 mode1/2352\r\n    FLAGS DCP\r\n    "
             "ISRC ABCDE1234567\r\n    index 01 00:00:00\r\n    INDEX 02 00:01:00\r\n",
             one_data_track},
            {"an unquoted name with a space, and an absolute name, taken from the sheet's folder",
             "FILE my track.bin BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
             "FILE \"/abs/data.bin\" BINARY\n TRACK 02 MODE1/2352\n  INDEX 01 00:00:00\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 data at 300\n"
             "blocks 0+300 in discs/my track.bin from 0 as 2352/16\n"
             "blocks 300+300 in discs/data.bin from 0 as 2352/16\n"},
            {"one file for the disc: data, then audio from its INDEX 00",
             "FILE \"both.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
             " TRACK 02 AUDIO\n  INDEX 00 00:04:00\n  INDEX 01 00:06:00\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 audio at 450\n"
             "blocks 0+300 in discs/both.bin from 0 as 2352/16\n"},
            {"one file per track: each file from its track's first sector, INDEX 00 included",
             "FILE \"data.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
             "FILE \"audio.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 00 00:00:00\n  INDEX 01 "
             "00:02:00\n"
             "FILE \"xa.bin\" BINARY\n TRACK 03 MODE2/2352\n  INDEX 00 00:00:00\n  INDEX 01 "
             "00:02:00\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 audio at 450\n"
             "track 3 session 1 data at 900\n"
             "blocks 0+300 in discs/data.bin from 0 as 2352/16\n"
             "blocks 750+200 in discs/xa.bin from 0 as 2352/24\n"},
            {"2048-byte and 2336-byte tracks; a MOTOROLA audio file is placed, never read",
             "FILE \"cooked.iso\" BINARY\n TRACK 01 MODE1/2048\n  INDEX 01 00:00:00\n"
             "FILE \"audio.bin\" MOTOROLA\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n"
             "FILE \"headless.bin\" BINARY\n TRACK 03 MODE2/2336\n  INDEX 01 00:00:00\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 audio at 300\n"
             "track 3 session 1 data at 750\n"
             "blocks 0+300 in discs/cooked.iso from 0 as 2048/0\n"
             "blocks 750+100 in discs/headless.bin from 0 as 2336/8\n"},
            {"PREGAP and POSTGAP take disc blocks that no file stores",
             "FILE \"data.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
             "  POSTGAP 00:01:00\n"
             "FILE \"short.bin\" BINARY\n TRACK 02 MODE1/2352\n  PREGAP 00:02:00\n"
             "  INDEX 01 00:00:00\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 data at 525\n"
             "blocks 0+300 in discs/data.bin from 0 as 2352/16\n"
             "blocks 525+100 in discs/short.bin from 0 as 2352/16\n"},
            {"one file for the disc: its INDEX times plus the gaps before them",
             "FILE \"two.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
             " TRACK 02 MODE1/2352\n  PREGAP 00:02:00\n  INDEX 01 00:04:00\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 data at 450\n"
             "blocks 0+300 in discs/two.bin from 0 as 2352/16\n"
             "blocks 450+100 in discs/two.bin from 705600 as 2352/16\n"},
            {"blocks that track 1's file holds before its INDEX 01 are not addressed",
             "FILE \"pregap.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 00 00:00:00\n"
             "  INDEX 01 00:02:00\n",
             "track 1 session 1 data at 0\n"
             "blocks 0+300 in discs/pregap.bin from 352800 as 2352/16\n"},
            {"a later session after the lead-out, lead-in and pregap; its file holds the pregap",
             "REM SESSION 01\nFILE \"data.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
             "REM SESSION 02\nFILE \"later.bin\" BINARY\n TRACK 02 MODE2/2352\n"
             "  INDEX 00 00:00:00\n  INDEX 01 00:02:00\n",
             "track 1 session 1 audio at 0\ntrack 2 session 2 data at 11700\n"
             "blocks 11550+350 in discs/later.bin from 0 as 2352/24\n"},
            {"a third session comes after a lead-out of 2,250 blocks",
             "FILE \"data.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
             "REM SESSION 02\nFILE \"short.bin\" BINARY\n TRACK 02 MODE1/2352\n"
             "  INDEX 01 00:00:00\n"
             "REM SESSION 03\nFILE \"short.bin\" BINARY\n TRACK 03 MODE1/2352\n"
             "  INDEX 01 00:00:00\n",
             "track 1 session 1 data at 0\ntrack 2 session 2 data at 11700\n"
             "track 3 session 3 data at 18700\n"
             "blocks 0+300 in discs/data.bin from 0 as 2352/16\n"
             "blocks 11700+100 in discs/short.bin from 0 as 2352/16\n"
             "blocks 18700+100 in discs/short.bin from 0 as 2352/16\n"},
            {"one file for a disc of two sessions: the gap is added to the later INDEX times",
             "FILE \"two.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
             "REM SESSION 02\n TRACK 02 MODE1/2352\n  INDEX 01 00:04:00\n",
             "track 1 session 1 data at 0\ntrack 2 session 2 data at 11700\n"
             "blocks 0+300 in discs/two.bin from 0 as 2352/16\n"
             "blocks 11700+100 in discs/two.bin from 705600 as 2352/16\n"},
            {"a file cut inside its last sector still holds that sector",
             "FILE \"cut.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
             "FILE \"data.bin\" BINARY\n TRACK 02 MODE1/2352\n  INDEX 01 00:00:00\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 data at 300\n"
             "blocks 0+300 in discs/cut.bin from 0 as 2352/16\n"
             "blocks 300+300 in discs/data.bin from 0 as 2352/16\n"},
            {"the last file's size need not be known: its track runs to the file's end",
             "FILE \"data.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
             "FILE \"fifo\" BINARY\n TRACK 02 MODE1/2048\n  INDEX 01 00:00:00\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 data at 300\n"
             "blocks 0+300 in discs/data.bin from 0 as 2352/16\n"
             "blocks 300+end in discs/fifo from 0 as 2048/0\n"},
            {"a file whose size the next track's blocks depend on and that has none",
             "FILE \"missing.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
             "FILE \"data.bin\" BINARY\n TRACK 02 MODE1/2352\n  INDEX 01 00:00:00\n",
             "Unable to open file discs/missing.bin\n"},
        });
}

// The line reported is the one at fault and not always the one where the fault is noticed. A TRACK
// that never got its INDEX 01 is noticed at the next TRACK but reported at its own line, and so
// are a FILE and a session that no track follows. A sheet without any track has no such line and
// reports its last.
TEST(CueSheet, BadLines) {
    const std::string track = "FILE \"data.bin\" BINARY\n TRACK 01 MODE1/2352\n";
    auto bad = [](int line) {
        return "Bad cue sheet discs/game.cue: line " + std::to_string(line) + "\n";
    };
    expect_sheets(
        SheetKind::cue,
        {
            {"minutes of 100", track + "  INDEX 01 100:00:00\n", bad(3)},
            {"seconds of 60", track + "  INDEX 01 00:60:00\n", bad(3)},
            {"frames of 75", track + "  INDEX 01 00:00:75\n", bad(3)},
            {"a time that is no time", track + "  INDEX 01 00:00\n", bad(3)},
            {"a track number out of order",
             track + "  INDEX 01 00:00:00\n TRACK 01 AUDIO\n  INDEX 01 00:01:00\n", bad(4)},
            {"a track number of 100", "FILE \"data.bin\" BINARY\n TRACK 100 AUDIO\n", bad(2)},
            {"a file named before no track",
             "FILE \"audio.bin\" BINARY\n" + track + "  INDEX 01 00:00:00\n", bad(1)},
            {"a file named last, before no track",
             track + "  INDEX 01 00:00:00\nFILE \"audio.bin\" BINARY\n", bad(4)},
            {"a track before any file", "TRACK 01 MODE1/2352\n", bad(1)},
            {"a track without INDEX 01",
             track + "  INDEX 00 00:00:00\n TRACK 02 AUDIO\n  INDEX 01 00:01:00\n", bad(2)},
            {"an INDEX 00 after INDEX 01", track + "  INDEX 01 00:00:00\n  INDEX 00 00:00:00\n",
             bad(4)},
            {"an INDEX time that goes back in its file",
             track + "  INDEX 01 00:02:00\n TRACK 02 AUDIO\n  INDEX 01 00:01:00\n", bad(5)},
            {"a mode not known", "FILE \"data.bin\" BINARY\n TRACK 01 MODE3/2352\n", bad(2)},
            {"a file type that is not raw sectors", "FILE \"a.wav\" WAVE\n", bad(1)},
            {"a name whose quote is not closed", "FILE \"data.bin BINARY\n", bad(1)},
            {"a data track in a byte-swapped audio file",
             "FILE \"data.bin\" MOTOROLA\n TRACK 01 MODE1/2352\n", bad(2)},
            {"a command not known", track + "  INDEX 01 00:00:00\n  ARRANGER x\n", bad(4)},
            {"a session that skips one", track + "  INDEX 01 00:00:00\nREM SESSION 03\n", bad(4)},
            {"a session without a track", track + "  INDEX 01 00:00:00\nREM SESSION 02\n", bad(4)},
            {"no track at all", "\nREM just a comment\n", bad(2)},
            {"a stored pregap longer than the gap between sessions",
             track + "  INDEX 01 00:00:00\nREM SESSION 02\n" +
                 "FILE \"data.bin\" BINARY\n TRACK 02 MODE1/2352\n  INDEX 00 00:00:00\n"
                 "  INDEX 01 03:00:00\n",
             bad(8)},
        });
}

// A GDI file opens with its track count, then gives a line for each track: number, start block,
// type (4 for data, 0 for audio), sector size, file name, and a last number that must be 0. Start
// blocks are given and not summed from file sizes, so a gap between a file's end and the next
// start is allowed, and a missing size matters less than in a cue sheet.
TEST(GdiFile, TracksAndBadLines) {
    const std::string set = "3\n1 0 4 2352 track01.bin 0\n2 450 0 2352 track02.raw 0\n";
    auto bad = [](int line) {
        return "Bad GDI file discs/disc.gdi: line " + std::to_string(line) + "\n";
    };
    // A run takes the smaller of what its file holds and what fits before the next track.
    // `track01.bin` holds 300 sectors, so it gives 300 blocks when the next track starts at 450
    // and only 200 when that starts at 200; `track 03.iso` gives 500 of its 1000 blocks because
    // track 4 starts at 45500. The bad start block 2147483648 is the first that does not fit a
    // signed 32-bit number.
    expect_sheets(
        SheetKind::gdi,
        {
            {"a Dreamcast set: the high-density area from block 45,000 is the second session",
             set + "3 45000 4 2352 track03.bin 0\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 audio at 450\n"
             "track 3 session 2 data at 45000\n"
             "blocks 0+300 in discs/track01.bin from 0 as 2352/16\n"
             "blocks 45000+1000 in discs/track03.bin from 0 as 2352/16\n"},
            {"a quoted name with spaces, 2048-byte sectors, CRLF; a file longer than the gap to "
             "the next track stops there; the last file's size need not be known",
             "4\r\n1 0 4 2352 track01.bin 0\r\n2 200 0 2352 track02.raw 0\r\n"
             "3 45000 4 2048 \"track 03.iso\" 0\r\n4 45500 4 2352 track04.bin 0\r\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 audio at 200\n"
             "track 3 session 2 data at 45000\ntrack 4 session 2 data at 45500\n"
             "blocks 0+200 in discs/track01.bin from 0 as 2352/16\n"
             "blocks 45000+500 in discs/track 03.iso from 0 as 2048/0\n"
             "blocks 45500+end in discs/track04.bin from 0 as 2352/16\n"},
            {"a track count of 0", "0\n1 0 4 2352 track01.bin 0\n", bad(1)},
            {"fewer tracks than the count", set, bad(4)},
            {"more tracks than the count", "1\n1 0 4 2352 track01.bin 0\n2 450 0 2352 a 0\n",
             bad(3)},
            {"a track number out of order", "2\n1 0 4 2352 a 0\n3 450 0 2352 b 0\n", bad(3)},
            {"a start block that does not follow the last", "2\n1 0 4 2352 a 0\n2 0 0 2352 b 0\n",
             bad(3)},
            {"a type other than 0 and 4", "1\n1 0 3 2352 a 0\n", bad(2)},
            {"a sector size not known", "1\n1 0 4 2340 a 0\n", bad(2)},
            {"audio in sectors other than 2352 bytes", "1\n1 0 0 2048 a 0\n", bad(2)},
            {"a last number other than 0", "1\n1 0 4 2352 a 150\n", bad(2)},
            {"no file name", "1\n1 0 4 2352 0\n", bad(2)},
            {"a start block past 2^31", "1\n1 2147483648 4 2352 a 0\n", bad(2)},
        });
}

// The control file CloneCD writes, cut to what is read, with the session and track given.
std::string clonecd_entry(int n, int session, const char* point, int control, int plba) {
    // Each entry is exactly 15 lines, which the expected line numbers below count on. `control`
    // must be a single digit because it is put right after `0x0`: 4 marks a data track and 0 an
    // audio one. The A and P times and ALBA are the same in each entry and do not agree with
    // `plba`, so a reader that took a track's place from them would give wrong starts.
    return "[Entry " + std::to_string(n) + "]\nSession=" + std::to_string(session) +
           "\nPoint=" + point + "\nADR=0x01\nControl=0x0" + std::to_string(control) +
           "\nTrackNo=0\nAMin=0\nASec=0\nAFrame=0\nALBA=-150\nZero=0\nPMin=0\nPSec=2\nPFrame=0\n"
           "PLBA=" +
           std::to_string(plba) + "\n";
}

// What fixes the tracks here are the `[Entry n]` sections. Points 0x01 and 0x02 are tracks at
// their PLBA, and 0xa2 is the session's lead-out, which ends the last track; 0xa0 adds no track.
TEST(CloneCdFile, TracksOfTheFirstSessionAndBadLines) {
    const std::string head = "[CloneCD]\nVersion=3\n[Disc]\nTocEntries=5\nSessions=1\n"
                             "DataTracksScrambled=0\nCDTextLength=0\n[Session 1]\nPreGapMode=2\n"
                             "PreGapSubC=0\n";
    // Track 1 is data from block 0, track 2 audio from block 600, and the lead-out is at 900. PLBA
    // 4350 of point 0xa0 must not turn up in the map as a place.
    const std::string session1 =
        clonecd_entry(0, 1, "0xa0", 4, 4350) + clonecd_entry(1, 1, "0xa2", 4, 900) +
        clonecd_entry(2, 1, "0x01", 4, 0) + clonecd_entry(3, 1, "0x02", 0, 600);
    // `MODE=2` is what gives track 1 its data at byte 24; the lead-out case below has no track
    // section and gets byte 16. Track 2's `INDEX 0=450` does not shorten track 1: the expected run
    // goes on for 600 blocks, up to the start that the entry gives.
    const std::string tracks = "[TRACK 1]\nMODE=2\nINDEX 1=0\n[TRACK 2]\nMODE=0\nINDEX 0=450\n"
                               "INDEX 1=600\n";
    auto bad = [](int line) {
        return "Bad CloneCD file discs/game.ccd: line " + std::to_string(line) + "\n";
    };
    // Expected twice, for a file with one session and for one with two. A second session that
    // changed anything in the map, even by adding a track without a run, would fail the second
    // case.
    const std::string first_session = "track 1 session 1 data at 0\n"
                                      "track 2 session 1 audio at 600\n"
                                      "blocks 0+600 in discs/game.img from 0 as 2352/24\n";
    // The case out of order is reported at 10 + 15 + 3 = 28: ten lines of head, one whole entry,
    // then the third line of the next, its Point. The second session's track 3 at block 12000 must
    // leave no trace, and its `[TRACK 3]` section must be accepted although no track 3 is kept.
    expect_sheets(
        SheetKind::clonecd,
        {
            {"data then audio in one session", head + session1 + tracks, first_session},
            {"a second session is left out: where its sectors lie in the .img is not known",
             head + session1 + clonecd_entry(4, 2, "0xa0", 4, 0) +
                 clonecd_entry(5, 2, "0x03", 4, 12000) + tracks + "[TRACK 3]\nMODE=1\n",
             first_session},
            {"a data track that runs to the session's lead-out",
             head + clonecd_entry(0, 1, "0xa2", 4, 700) + clonecd_entry(1, 1, "0x01", 4, 0),
             "track 1 session 1 data at 0\nblocks 0+700 in discs/game.img from 0 as 2352/16\n"},
            {"a line that is neither a section nor a key", head + "Sessions 1\n", bad(11)},
            {"a number that does not parse", head + "[Entry 0]\nSession=1\nPoint=0x1g\n", bad(13)},
            {"track entries out of order",
             head + clonecd_entry(0, 1, "0x02", 4, 0) + clonecd_entry(1, 1, "0x01", 4, 600),
             bad(10 + 15 + 3)},
            {"a track section past track 99", head + "[TRACK 100]\n", bad(11)},
            {"no track", head, bad(10)},
        });
}

// Audio is measured in samples of four bytes, 588 to a sector of 2352 bytes. `#705600 0 176400`
// therefore skips 300 sectors and takes 176400 / 588 = 300; with START at 00:02:00 the track's
// INDEX 01 is at 300 + 150 = 450, and the next track follows at 600. SILENCE 88200 is 150 sectors,
// and `audio.bin` from sample 588 on gives 449 of its 450, which puts the data track after them at
// 300 + 150 + 449 = 899.
TEST(TocFile, TracksAndWhatFillsThem) {
    // START and PREGAP move INDEX 01, the block a track is said to start at; ZERO without START
    // does not. After 450 blocks of audio, 150 zeros and then `data.bin` give a track at 450 whose
    // run begins at 600. What lies before INDEX 01 stays readable except on track 1, where block 0
    // is INDEX 01 itself: `pregap.bin` gives 300 blocks from byte 352800 there, and all 450 from
    // byte 0 as track 2.
    expect_sheets(
        SheetKind::toc,
        {
            {"one Mode 1 track in raw sectors", "CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"data.bin\"\n",
             one_data_track},
            {"comments, CATALOG, a CD_TEXT block whose strings hold braces, flags, and statements "
             "that share a line or run over two",
             "// made by hand\nCD_ROM_XA CATALOG \"0000000000000\"\nCD_TEXT {\n"
             "  LANGUAGE_MAP { 0 : EN }\n  LANGUAGE 0 { TITLE \"a } b // c\" GENRE { 0, 1 } }\n}\n"
             "TRACK MODE2_RAW // the data\nNO COPY CD_TEXT { LANGUAGE 0 { TITLE \"t\" } }\n"
             "DATAFILE\n  \"xa.bin\"\n",
             "track 1 session 1 data at 0\nblocks 0+200 in discs/xa.bin from 0 as 2352/24\n"},
            {"every mode's sectors, with and without subchannel; Form 2 is placed, not read",
             "TRACK MODE1\nDATAFILE \"cooked.iso\"\nTRACK MODE2_FORM1\nDATAFILE \"cooked.iso\"\n"
             "TRACK MODE2\nDATAFILE \"headless.bin\"\nTRACK MODE2_FORM_MIX\n"
             "DATAFILE \"headless.bin\"\nTRACK MODE1_RAW RW_RAW\nDATAFILE \"sub.bin\"\n"
             "TRACK MODE2_RAW RW\nDATAFILE \"sub.bin\"\nTRACK MODE2_FORM2\nZERO 00:01:00\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 data at 300\n"
             "track 3 session 1 data at 600\ntrack 4 session 1 data at 700\n"
             "track 5 session 1 data at 800\ntrack 6 session 1 data at 900\n"
             "track 7 session 1 audio at 1000\n"
             "blocks 0+300 in discs/cooked.iso from 0 as 2048/0\n"
             "blocks 300+300 in discs/cooked.iso from 0 as 2048/0\n"
             "blocks 600+100 in discs/headless.bin from 0 as 2336/8\n"
             "blocks 700+100 in discs/headless.bin from 0 as 2336/8\n"
             "blocks 800+100 in discs/sub.bin from 0 as 2448/16\n"
             "blocks 900+100 in discs/sub.bin from 0 as 2448/24\n"},
            {"a mixed-mode CD: zeros after the data, silence before INDEX 01 of the audio",
             "CD_ROM\nTRACK MODE1\nDATAFILE \"cooked.iso\"\nZERO 00:02:00 // post-gap\n\n"
             "TRACK AUDIO\nSILENCE 00:02:00 // pre-gap\nSTART\nFILE \"audio.bin\" 0\n\n"
             "TRACK AUDIO\nFILE \"short.bin\" 0\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 audio at 600\n"
             "track 3 session 1 audio at 1050\n"
             "blocks 0+300 in discs/cooked.iso from 0 as 2048/0\n"},
            {"one file for the disc: byte offsets, lengths in time and in samples, START inside "
             "the file, the last track to its end",
             "CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"both.bin\" 00:04:00 // length in bytes: 705600\n"
             "TRACK AUDIO\nFILE \"both.bin\" #705600 0 176400\nSTART 00:02:00\n"
             "TRACK AUDIO\nFILE \"both.bin\" #705600 00:04:00\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 audio at 450\n"
             "track 3 session 1 audio at 600\n"
             "blocks 0+300 in discs/both.bin from 0 as 2352/16\n"},
            {"PREGAP: zeros before INDEX 01 that no file stores",
             "TRACK AUDIO\nFILE \"audio.bin\" 0\nTRACK MODE1_RAW\nPREGAP 00:02:00\n"
             "DATAFILE \"data.bin\"\n",
             "track 1 session 1 audio at 0\ntrack 2 session 1 data at 600\n"
             "blocks 600+300 in discs/data.bin from 0 as 2352/16\n"},
            {"START inside a data file: what lies before INDEX 01 is not addressed on track 1",
             "TRACK MODE1_RAW\nDATAFILE \"pregap.bin\"\nSTART 00:02:00\n"
             "TRACK MODE1_RAW\nDATAFILE \"pregap.bin\"\nSTART 00:02:00\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 data at 450\n"
             "blocks 0+300 in discs/pregap.bin from 352800 as 2352/16\n"
             "blocks 300+450 in discs/pregap.bin from 0 as 2352/16\n"},
            {"a data track of several files, with zeros between them",
             "TRACK MODE1_RAW\nDATAFILE \"data.bin\"\nDATAFILE \"short.bin\"\nZERO 00:01:00\n"
             "DATAFILE \"short.bin\"\nTRACK MODE1_RAW\nDATAFILE \"data.bin\"\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 data at 575\n"
             "blocks 0+300 in discs/data.bin from 0 as 2352/16\n"
             "blocks 300+100 in discs/short.bin from 0 as 2352/16\n"
             "blocks 475+100 in discs/short.bin from 0 as 2352/16\n"
             "blocks 575+300 in discs/data.bin from 0 as 2352/16\n"},
            {"zeros before a data file without START are the track's own first sectors",
             "TRACK AUDIO\nFILE \"audio.bin\" 0\nTRACK MODE1_RAW\nZERO 00:02:00\n"
             "DATAFILE \"data.bin\"\n",
             "track 1 session 1 audio at 0\ntrack 2 session 1 data at 450\n"
             "blocks 600+300 in discs/data.bin from 0 as 2352/16\n"},
            {"a WAVE file's header holds no audio; SILENCE in samples; a start in samples; INDEX",
             "CD_DA\nTRACK AUDIO\nAUDIOFILE \"song.wav\" 0\nINDEX 00:01:00\n"
             "TRACK AUDIO\nSILENCE 88200\nSTART\nFILE \"audio.bin\" 588\n"
             "TRACK MODE1_RAW\nDATAFILE \"data.bin\"\n",
             "track 1 session 1 audio at 0\ntrack 2 session 1 audio at 450\n"
             "track 3 session 1 data at 899\n"
             "blocks 899+300 in discs/data.bin from 0 as 2352/16\n"},
            {"a FIFO with its length; ZERO with a mode",
             "TRACK MODE1\nFIFO \"fifo\" 00:01:00\nZERO MODE1 RW 00:00:10\n"
             "TRACK MODE1_RAW\nDATAFILE \"data.bin\"\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 data at 85\n"
             "blocks 0+75 in discs/fifo from 0 as 2048/0\n"
             "blocks 85+300 in discs/data.bin from 0 as 2352/16\n"},
            {"the last file's size need not be known: its track runs to the file's end",
             "TRACK MODE1_RAW\nDATAFILE \"data.bin\"\nTRACK MODE1\nDATAFILE \"fifo\"\n"
             "ZERO 00:02:00\n",
             "track 1 session 1 data at 0\ntrack 2 session 1 data at 300\n"
             "blocks 0+300 in discs/data.bin from 0 as 2352/16\n"
             "blocks 300+end in discs/fifo from 0 as 2048/0\n"},
            {"a file whose size the blocks after it depend on and that has none",
             "TRACK AUDIO\nFILE \"missing.bin\" 0\nTRACK MODE1_RAW\nDATAFILE \"data.bin\"\n",
             "Unable to open file discs/missing.bin\n"},
            {"the same, where INDEX 01 would follow it",
             "TRACK AUDIO\nFILE \"missing.bin\" 0\nSTART\nFILE \"audio.bin\" 0\n",
             "Unable to open file discs/missing.bin\n"},
        });
}

TEST(TocFile, BadLines) {
    auto bad = [](int line) {
        return "Bad TOC file discs/game.toc: line " + std::to_string(line) + "\n";
    };
    const std::string data = "DATAFILE \"cooked.iso\"\n";
    std::string hundred_tracks;
    for (int i = 0; i < 100; ++i) {
        hundred_tracks += "TRACK AUDIO SILENCE 1\n";
    }
    expect_sheets(
        SheetKind::toc,
        {
            {"a header word not known", "CD_ROM\nCD_XYZ\nTRACK MODE1\n" + data, bad(2)},
            {"a CATALOG number without quotes", "CD_ROM\nCATALOG 0000000000000\n", bad(2)},
            {"a mode not known", "TRACK MODE3\n" + data, bad(1)},
            {"a mode in lower case", "TRACK mode1\n" + data, bad(1)},
            {"a string not closed", "TRACK MODE1\nDATAFILE \"cooked.iso\n", bad(2)},
            {"a track without data", "TRACK MODE1\nNO COPY\nTRACK MODE1\n" + data, bad(1)},
            {"two STARTs", "TRACK AUDIO\nFILE \"audio.bin\" 0\nSTART 00:01:00\nSTART 00:02:00\n",
             bad(4)},
            {"PREGAP after data", "TRACK MODE1\n" + data + "PREGAP 00:02:00\n", bad(3)},
            {"START at the track's end", "TRACK MODE1\n" + data + "START\n", bad(3)},
            {"START past a data file and the zeros after it",
             "TRACK MODE1\nDATAFILE \"cooked.iso\" 00:01:00\nZERO 00:01:00\n" + data +
                 "START 00:01:30\n",
             bad(5)},
            {"seconds of 60", "TRACK AUDIO\nSILENCE 00:60:00\n", bad(2)},
            {"frames of 75", "TRACK AUDIO\nSILENCE 0:0:75\n", bad(2)},
            {"minutes of 100", "TRACK AUDIO\nSILENCE 100:00:00\n", bad(2)},
            {"a length that is no number", "TRACK MODE1\nZERO 12abc\n", bad(2)},
            {"a byte offset that is no number", "TRACK MODE1\nDATAFILE \"cooked.iso\" #x\n",
             bad(2)},
            {"a file's sectors that do not begin on a sector of the track",
             "TRACK MODE1\nDATAFILE \"cooked.iso\" 1000\n" + data, bad(3)},
            {"a statement not known", "TRACK MODE1\n" + data + "TITLE \"x\"\n", bad(3)},
            {"a CD_TEXT block not closed", "CD_TEXT {\n LANGUAGE 0 {\n}\n", bad(3)},
            {"CD_TEXT without its block", "CD_TEXT\nTRACK MODE1\n" + data, bad(2)},
            {"no track", "CD_ROM\n// nothing more\n", bad(2)},
            {"INDEX without its time", "TRACK MODE1\n" + data + "INDEX\n", bad(3)},
            {"ZERO with a mode and no length", "TRACK MODE1\nZERO MODE1\n", bad(2)},
            {"a track past track 99", hundred_tracks, bad(100)},
        });
}

// An MDS file as the readers are given it.
std::string mds_text(const isotest::MdsFile& mds) {
    // Built from a pair of iterators, so the string has the length of the file and keeps its zero
    // bytes; a conversion by way of a C string would end at the first of them.
    return {mds.bytes.begin(), mds.bytes.end()};
}

// Each damaged file is a good one with a single field overwritten or its end cut off, so the
// message can come only from that change. The good files are checked in the same table, which
// shows that the builder's output is accepted to begin with.
TEST(MdsFile, SessionsTracksAndDamage) {
    using isotest::MdsFile;
    using isotest::MdsOptions;
    using isotest::MdsSession;
    using isotest::MdsTrack;
    namespace field = isotest::mds_field;
    // Mode, sector size, first disc block, byte offset in the track file, and number of sectors;
    // some tracks below add a pregap. 300 sectors of 2352 bytes are 705600 bytes, which is why the
    // tracks that follow this one are given that offset.
    const MdsTrack mode1{isotest::mds_mode1, 2352, 0, 0, 300};
    const MdsFile one = isotest::make_mds({{{mode1}}});
    // Both tracks are in one session, the second right after the first, at block 300. The cases on
    // the order of tracks and on a missing index block need a neighbour to compare with, which
    // `one` lacks.
    const MdsFile two_tracks =
        isotest::make_mds({{{mode1, {isotest::mds_mode1, 2352, 300, 705600, 100}}}});
    // The same two tracks with the second in a session of its own at block 11700. The braces
    // decide it: each element of the outer list is a session, and each session holds its own list
    // of tracks.
    const MdsFile two_sessions =
        isotest::make_mds({{{mode1}}, {{{isotest::mds_mode1, 2352, 11700, 705600, 100}}}});
    // The file changed by `change`, one field of a good one.
    auto changed = [](MdsFile mds, const std::function<void(MdsFile&)>& change) {
        // `mds` is a copy, so the change stays in it and the good file can serve the next case.
        change(mds);
        return mds_text(mds);
    };
    auto put = [](std::size_t at, std::uint64_t value, int size) {
        // Captured by value: the function returned here is called after `put` has ended, when
        // references to its parameters would no longer be valid. `size` is the field's width in
        // bytes, and it must match the field or its neighbours would be overwritten too.
        return [=](MdsFile& mds) { isotest::put_le_field(mds.bytes, at, value, size); };
    };
    // Where the first track's block begins in `one`; the field offsets are added to it. It holds
    // for `one` alone, so cases that change another file take the position from that file's own
    // list.
    const std::size_t track = one.track_blocks[0];
    // Two kinds of failure are kept apart. `damaged` is for a file that contradicts itself or is
    // cut short; `unreadable` below is for one that may be sound but of a form not handled, such
    // as version 2 or a track kept in two files.
    auto damaged = [](const std::string& why) {
        return "File discs/game.mds is a damaged MDS image: " + why + "\n";
    };
    auto unreadable = [](const std::string& why) {
        return "File discs/game.mds is a MDS image that cannot be read: " + why + "\n";
    };
    // A name of 16-bit characters, expected to come out as plain `discs/data.bin`. Without these
    // options the files carry the name `*.mdf`, whose star stands for the sheet's own name.
    MdsOptions own_name;
    own_name.file_name = "data.bin";
    own_name.wide_name = true;
    // One character more than the 4096 that the message gives as the limit, so it is the shortest
    // name that must be refused.
    MdsOptions long_name;
    long_name.file_name = std::string(4097, 'a');
    // The DVD's one track is given 0 sectors in the table, so its length has to come from the
    // file: `dvd.mdf` is 500 * 2048 bytes in `file_sizes`, hence the expected run of 500.
    MdsOptions dvd;
    dvd.media_type = 0x10;
    dvd.file_name = "dvd.mdf";
    // `discs/game.mdf` is not in `file_sizes`, so the 300 blocks can come only from the
    // descriptor's own sector count.
    const std::string one_track = "track 1 session 1 data at 0\n"
                                  "blocks 0+300 in discs/game.mdf from 0 as 2352/16\n";
    // File offsets add up the sectors before them: 100 * 2048 = 204800, then 100 * 2336 more is
    // 438400, and so on to 918400. An audio pregap is in the file too: 300 sectors of data, 150 of
    // pregap and 300 of audio make 750 * 2352 = 1764000, where the Form 2 track lies. The offset
    // 0xFFFFFFFF is the largest the field holds; a bounds check that added a block's size to it in
    // 32 bits would wrap round to a small number and pass.
    expect_sheets(
        SheetKind::mds,
        {
            {"one Mode 1 track in raw sectors, in the file \"*.mdf\" names", mds_text(one),
             one_track},
            {"2048, 2336, 2352 and 2448-byte sectors, each track at its offset in the file",
             mds_text(isotest::make_mds({{{
                 {isotest::mds_mode1, 2048, 0, 0, 100},
                 {isotest::mds_mode2, 2336, 100, 204800, 100},
                 {isotest::mds_mode2_form1, 2352, 200, 438400, 100},
                 {isotest::mds_mode2_subchannel, 2448, 300, 673600, 100},
                 {isotest::mds_mode1, 2448, 400, 918400, 100},
             }}})),
             "track 1 session 1 data at 0\ntrack 2 session 1 data at 100\n"
             "track 3 session 1 data at 200\ntrack 4 session 1 data at 300\n"
             "track 5 session 1 data at 400\n"
             "blocks 0+100 in discs/game.mdf from 0 as 2048/0\n"
             "blocks 100+100 in discs/game.mdf from 204800 as 2336/8\n"
             "blocks 200+100 in discs/game.mdf from 438400 as 2352/24\n"
             "blocks 300+100 in discs/game.mdf from 673600 as 2448/24\n"
             "blocks 400+100 in discs/game.mdf from 918400 as 2448/16\n"},
            {"data, then audio after its pregap, then Form 2, which is placed and not read",
             mds_text(isotest::make_mds({{{mode1,
                                           {isotest::mds_audio, 2352, 450, 705600, 300, 150},
                                           {isotest::mds_mode2_form2, 2352, 750, 1764000, 100}}}})),
             "track 1 session 1 data at 0\ntrack 2 session 1 audio at 450\n"
             "track 3 session 1 audio at 750\n"
             "blocks 0+300 in discs/game.mdf from 0 as 2352/16\n"},
            {"a CD-Extra: audio in the first session, data in the second",
             mds_text(
                 isotest::make_mds({{{{isotest::mds_audio, 2352, 0, 0, 300}}},
                                    {{{isotest::mds_mode2_form1, 2352, 11700, 705600, 350}}}})),
             "track 1 session 1 audio at 0\ntrack 2 session 2 data at 11700\n"
             "blocks 11700+350 in discs/game.mdf from 705600 as 2352/24\n"},
            {"two data sessions", mds_text(two_sessions),
             "track 1 session 1 data at 0\ntrack 2 session 2 data at 11700\n"
             "blocks 0+300 in discs/game.mdf from 0 as 2352/16\n"
             "blocks 11700+100 in discs/game.mdf from 705600 as 2352/16\n"},
            {"a file name of its own, in 16-bit characters",
             mds_text(isotest::make_mds({{{mode1}}}, own_name)),
             "track 1 session 1 data at 0\nblocks 0+300 in discs/data.bin from 0 as 2352/16\n"},
            {"a DVD's track runs to the end of its file",
             mds_text(isotest::make_mds({{{{0x02, 2048, 0, 0, 0}}}}, dvd)),
             "track 1 session 1 data at 0\nblocks 0+500 in discs/dvd.mdf from 0 as 2048/0\n"},
            {"a track without an index block runs to the next one",
             changed(two_tracks, put(two_tracks.track_blocks[0] + field::track_index_block, 0, 4)),
             "track 1 session 1 data at 0\ntrack 2 session 1 data at 300\n"
             "blocks 0+300 in discs/game.mdf from 0 as 2352/16\n"
             "blocks 300+100 in discs/game.mdf from 705600 as 2352/16\n"},
            {"its header cut short", mds_text(one).substr(0, 40),
             damaged("its header is cut short")},
            {"version 2", changed(one, put(field::version, 2, 1)),
             unreadable("its descriptor is of version 2, which is encrypted")},
            {"version 3", changed(one, put(field::version, 3, 1)),
             unreadable("its descriptor is of version 3; only version 1 is read")},
            {"no session", changed(one, put(field::sessions, 0, 2)),
             damaged("it gives 0 sessions")},
            {"100 sessions", changed(one, put(field::sessions, 100, 2)),
             damaged("it gives 100 sessions")},
            {"session blocks past the end", changed(one, put(field::first_session, 0xFFFFFFFF, 4)),
             damaged("its table of session blocks at byte 4294967295 ends past the end of the "
                     "file")},
            {"a session numbered out of turn",
             changed(one, put(one.session_blocks[0] + field::session_number, 2, 2)),
             damaged("its session block 1 is numbered 2")},
            {"data blocks past the end",
             changed(one, put(one.session_blocks[0] + field::session_data_blocks, 255, 1)),
             damaged("the table of data blocks of session 1 at byte 112 ends past the end of the "
                     "file")},
            {"a session that holds no track",
             changed(two_sessions,
                     put(two_sessions.session_blocks[1] + field::session_data_blocks, 3, 1)),
             damaged("session 2 holds no track")},
            {"a point of 0", changed(one, put(track + field::track_point, 0, 1)),
             damaged("a data block of session 1 has point 0")},
            {"tracks out of order",
             changed(two_tracks, put(two_tracks.track_blocks[1] + field::track_point, 1, 1)),
             damaged("track 1 is given after track 1")},
            {"a track that starts where the one before does",
             changed(two_tracks, put(two_tracks.track_blocks[1] + field::track_start, 0, 4)),
             damaged("track 2 starts at sector 0, not after track 1")},
            {"a mode not known", changed(one, put(track + field::track_mode, 0x07, 1)),
             damaged("track 1 has the mode 0x07")},
            {"a sector size not known",
             changed(one, put(track + field::track_sector_size, 2000, 2)),
             damaged("track 1 has sectors of 2000 bytes")},
            {"a start past 2^31", changed(one, put(track + field::track_start, 0x80000000, 4)),
             damaged("track 1 starts at sector 2147483648")},
            {"a track that names no file", changed(one, put(track + field::track_filenames, 0, 4)),
             damaged("track 1 names no file")},
            {"a track kept in two files", changed(one, put(track + field::track_filenames, 2, 4)),
             unreadable("track 1 is kept in 2 files")},
            {"the filename block past the end",
             changed(one, put(track + field::track_filename_block, 0xFFFFFFFF, 4)),
             damaged("the filename block of track 1 at byte 4294967295 ends past the end of the "
                     "file")},
            {"characters of a kind not known",
             changed(one, put(one.filename_block + field::name_wide, 2, 1)),
             damaged("the name of track 1's file has characters of the kind 2")},
            {"a name without its end", mds_text(one).substr(0, one.name + 3),
             damaged("the name of track 1's file at byte " + std::to_string(one.name) +
                     " has no end")},
            {"a name longer than a path may be",
             mds_text(isotest::make_mds({{{mode1}}}, long_name)),
             damaged("the name of track 1's file at byte " + std::to_string(one.name) +
                     " is longer than 4096 characters")},
            {"an empty name", changed(one, put(one.name, 0, 1)),
             damaged("the name of track 1's file at byte " + std::to_string(one.name) +
                     " is empty")},
            {"the index block past the end",
             changed(one, put(track + field::track_index_block, 0xFFFFFFFF, 4)),
             damaged("the index block of track 1 at byte 4294967295 ends past the end of the "
                     "file")},
            {"a track longer than a disc",
             changed(one, put(one.index_blocks[0] + 4, 0x80000000, 4)),
             damaged("track 1 has 2147483648 sectors")},
        });
}

// The rules differ by kind. Cue commands match in any case but only as whole words, so `Titles of
// songs` is no sheet, while TOC words and `[CloneCD]` must have their exact case. CATALOG begins
// both cue and TOC sheets, and the quotes round its number tell them apart. A GDI file needs a
// count from 1 to 99 and then a line for track 1; the count alone is not enough.
TEST(SheetKind, RecognisedByContentAlone) {
    const struct {
        // A C string, so a row cannot hold a zero byte: the text would end there. The MDS row
        // works because its version bytes are 1 and 5.
        const char* text;
        // No value means that the text is no sheet at all, which is expected for near misses such
        // as `CD_ROMS` and for a signature that lacks its last letter.
        std::optional<SheetKind> kind;
    } cases[] = {
        {"FILE \"a.bin\" BINARY\n", SheetKind::cue},
        {"\xEF\xBB\xBF\r\n\n  rem comment\n", SheetKind::cue},
        {"catalog 1234567890123\n", SheetKind::cue},
        {"CDTEXTFILE x\n", SheetKind::cue},
        {"TITLE x\n", SheetKind::cue},
        {"Performer x\n", SheetKind::cue},
        {"SONGWRITER x\n", SheetKind::cue},
        {"FILENAME x\n", std::nullopt},
        {"Titles of songs\n", std::nullopt},
        {"3\n1 0 4 2352 track01.bin 0\n", SheetKind::gdi},
        {"\r\n99\r\n1 0 4 2352 a 0\r\n", SheetKind::gdi},
        {"3\n2 0 4 2352 track01.bin 0\n", std::nullopt},
        {"100\n1 0 4 2352 a 0\n", std::nullopt},
        {"3\n", std::nullopt},
        {"[CloneCD]\nVersion=3\n", SheetKind::clonecd},
        {"[CloneCD] x\n", std::nullopt},
        {"[clonecd]\n", std::nullopt},
        {"", std::nullopt},
        {"\n\n\n", std::nullopt},
        {"hello\n", std::nullopt},
        {"CD_ROM\n", SheetKind::toc},
        {"// a comment\n\n  // another\nCD_ROM_XA\n", SheetKind::toc},
        {"CD_DA // audio\n", SheetKind::toc},
        {"CD_I\n", SheetKind::toc},
        {"CD_TEXT{\n", SheetKind::toc},
        {"TRACK AUDIO\n", SheetKind::toc},
        {"CATALOG \"0000000000000\"\n", SheetKind::toc},
        {"CATALOG 0000000000000\n", SheetKind::cue},
        {"cd_rom\n", std::nullopt},
        {"CD_ROMS\n", std::nullopt},
        {"// only a comment\n", std::nullopt},
        {"MEDIA DESCRIPTOR\x01\x05", SheetKind::mds},
        {"MEDIA DESCRIPTO", std::nullopt},
    };
    for (const auto& c : cases) {
        // Compares optionals, so a text taken for a sheet where none is expected fails just as one
        // taken for the wrong kind does.
        EXPECT_EQ(iso_extents::sheet_kind(c.text), c.kind) << c.text;
    }
}

// The answer takes two steps: the last session that has a data track, then the first data track in
// it. In the GDI row session 2 has data at 45000 and 46000, and 45000 is the answer; with audio
// first in a session it is the data track's start, 300, and not the session's. A last session of
// audio alone is passed over, so `data then audio` gives 0.
TEST(SessionRule, TheLastSessionWithDataHoldsTheFileSystem) {
    using iso_extents::DiscTrack;
    const struct {
        const char* what;
        std::vector<DiscTrack> tracks;
        // 0 is a real answer, block 0 of the disc, so a disc without data has to be told from it
        // by having no value.
        std::optional<std::int64_t> start;
    } cases[] = {
        {"one session", {{1, 1, true, 0}, {2, 1, false, 300}}, 0},
        {"one session, audio first", {{1, 1, false, 0}, {2, 1, true, 300}, {3, 1, true, 500}}, 300},
        {"two data sessions", {{1, 1, true, 0}, {2, 2, true, 11700}}, 11700},
        {"audio then data", {{1, 1, false, 0}, {2, 1, false, 300}, {3, 2, true, 11850}}, 11850},
        {"data then audio", {{1, 1, true, 0}, {2, 2, false, 11700}}, 0},
        {"GDI",
         {{1, 1, true, 0}, {2, 1, false, 450}, {3, 2, true, 45000}, {4, 2, true, 46000}},
         45000},
        {"audio only", {{1, 1, false, 0}, {2, 1, false, 300}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Only the tracks are filled in: the rule has to work from them alone, whatever files and
        // runs the map holds.
        DiscMap map;
        map.tracks = c.tracks;
        EXPECT_EQ(iso_extents::file_system_start(map), c.start) << c.what;
    }
}

// A block whose bytes all hold `value`.
std::vector<std::uint8_t> filled(std::uint8_t value) {
    // Round brackets are needed: in braces the two numbers would be taken as the list of the
    // vector's elements and not as a count and a value.
    return std::vector<std::uint8_t>(2048, value);
}

// Each block is filled with a value of its own, so a number read back tells which block of which
// file it came from. The two files differ in sector size, which takes the read through both ways
// of finding a block: past a 16-byte header in every 2352 bytes, and straight from an offset.
TEST(DiscImageReads, BlocksComeFromTheirRunsAndGapsCannotBeRead) {
    // File 0: three raw Mode 1 sectors at disc blocks 0 to 2. File 1: cooked blocks, of which
    // the second and third are disc blocks 10 and 11. File 2 is audio, never opened.
    std::vector<std::uint8_t> raw;
    // Values start at 1, so disc block 0 holds 1 and block 2 holds 3. A zeroed buffer thus never
    // passes for a block that was read.
    for (std::uint8_t b = 1; b <= 3; ++b) {
        isotest::append_raw_sector(raw, filled(b), b, isotest::RawLayout::mode1_2352);
    }
    std::vector<std::uint8_t> cooked;
    // The block filled with 9 is in the file and not on the disc. It would be the first value read
    // at disc block 10 if the run's offset of 2048 were ignored.
    for (std::uint8_t b : {9, 10, 11}) {
        auto block = filled(b);
        cooked.insert(cooked.end(), block.begin(), block.end());
    }
    DiscMap map;
    map.files = {"raw.bin", "cooked.iso", "audio.bin"};
    // Track 2 is audio from block 3 and has no run, so blocks 3 to 9 exist on the disc but lie in
    // no file that can be read.
    map.tracks = {{1, 1, true, 0}, {2, 1, false, 3}, {3, 1, true, 10}};
    // First block, number of blocks, index in `files`, byte offset, then sector size and where the
    // data begins in a sector. No run names file 2, which is why nothing should ever ask for it.
    map.runs = {{0, 3, 0, 0, {2352, 16}}, {10, 2, 1, 2048, {2048, 0}}};
    // Keeps the order in which files are asked for. The opener refers to this list and to `raw`
    // and `cooked` without copying them, so they are declared before `disc` and outlive it.
    std::vector<std::size_t> opened;
    DiscImage disc(map, "game.cue",
                   [&](std::size_t file) -> std::unique_ptr<iso_extents::ImageSource> {
                       // Noted before the file is chosen, so a request for the audio file would
                       // show up as a 2 in the list even though the code below would answer it
                       // with the cooked blocks.
                       opened.push_back(file);
                       if (file == 0) {
                           return std::make_unique<iso_extents::MemoryImage>(raw, map.files[0]);
                       }
                       return std::make_unique<iso_extents::MemoryImage>(cooked, map.files[1]);
                   });
    EXPECT_EQ(disc.name(), "game.cue");

    // Sums up a read as text: the count of whole blocks, a `+` if part of a block follows, then
    // the first byte of each block, with a `!` where the block's last byte differs. `2: 10 11 ` is
    // two whole blocks, each the same value at both ends, so a read that strayed across a sector's
    // header or the wrong offset would show.
    auto read = [&](std::uint64_t block, std::size_t blocks) {
        // Filled beforehand with 0xEE, a value that no block holds: bytes that were counted as
        // read but not written show as 238.
        std::vector<std::uint8_t> out(blocks * 2048, 0xEE);
        std::size_t got = disc.read_at(block * 2048, out);
        std::string values;
        for (std::size_t at = 0; at < got; at += 2048) {
            // The `min` keeps the check on the last byte inside what was read when the read ends
            // within a block.
            values += std::to_string(out[at]) +
                      (out[std::min(at + 2047, got - 1)] == out[at] ? "" : "!") + " ";
        }
        return std::to_string(got / 2048) + (got % 2048 != 0 ? "+" : "") + ": " + values;
    };
    EXPECT_EQ(read(10, 2), "2: 10 11 ") << "the second file, from its second block";
    EXPECT_EQ(opened, std::vector<std::size_t>{1}) << "only the file read is opened";
    EXPECT_EQ(read(0, 3), "3: 1 2 3 ");
    // Four blocks are asked for from block 1, but blocks 3 and 4 lie in no run. The read gives the
    // two before the gap and does not fill the rest.
    EXPECT_EQ(read(1, 4), "2: 2 3 ") << "the read stops at the gap";
    EXPECT_EQ(read(3, 1), "0: ") << "audio";
    EXPECT_EQ(read(11, 2), "1: 11 ") << "the run's end";
    EXPECT_EQ(read(12, 1), "0: ");
    // The highest block whose byte position fits 64 bits: it begins at 2^64 - 2048, and the end of
    // the read is 2^64, which wraps to 0. Sums of position and length that overflow must not make
    // it look like a block on the disc.
    EXPECT_EQ(read(UINT64_MAX / 2048, 1), "0: ");
    // File 1 comes first because block 10 was read first. Several reads went to each file in
    // between, and the list still has one entry for each.
    EXPECT_EQ(opened, (std::vector<std::size_t>{1, 0})) << "each file opened once, audio never";

    std::vector<std::uint8_t> part(100);
    // Block 2 ends 48 bytes after this position and block 3 is in the gap, so 48 of the 100 bytes
    // are given. ASSERT, because the check of `part[0]` means nothing if no bytes came.
    ASSERT_EQ(disc.read_at(2 * 2048 + 2000, part), 48u) << "a read within a block";
    EXPECT_EQ(part[0], 3);

    // The same map with an opener that fails each time. Constructing the disc must not call it, or
    // the test would end here with the exception.
    DiscImage unopenable(
        map, "game.cue", [&](std::size_t file) -> std::unique_ptr<iso_extents::ImageSource> {
            // The lambda's return type has to be written out above, since a body that only throws
            // would otherwise be taken to return void.
            throw iso_extents::FatalError("Unable to open file " + map.files[file] + "\n");
        });
    std::vector<std::uint8_t> block(2048);
    EXPECT_EQ(unopenable.read_at(3 * 2048, block), 0u) << "audio opens nothing";
    // The opener's error reaches the caller of the read. A short count would not do, since that is
    // what a gap gives, as the check before this one shows.
    EXPECT_THROW(unopenable.read_at(0, block), iso_extents::FatalError);
}

} // namespace

namespace {

// Runs the whole listing over a sheet held in memory, under a path whose folder does not exist. A
// sheet that was read to its end then fails on its track file, so `Unable to open file` is the
// sign that the sheet itself was accepted.
isotest::Run list_sheet(const std::string& text, std::size_t max_sheet_bytes) {
    // Only a view of `text`: `text` must live until the listing is done, which holds because it is
    // the caller's argument.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    iso_extents::MemoryImage sheet(bytes, "no-such-folder/game.cue");
    iso_extents::StringSink out;
    iso_extents::StringSink err;
    iso_extents::FormatLimits limits;
    // The one limit that is changed; the others keep their defaults, so a difference between two
    // runs comes from the size allowed for the sheet.
    limits.sheets.max_sheet_bytes = max_sheet_bytes;
    const int status = iso_extents::list_image(sheet, std::nullopt, out, err, {}, limits);
    return {status, out.text, err.text};
}

// An MDS file past the limit gets its own message, that it cannot be read, and not a bad line as a
// text sheet does, since it has no lines to count.
TEST(SheetLimit, AnMdsFileIsReadUpToTheLimitAndABiggerOneCannotBeRead) {
    const isotest::MdsFile mds = isotest::make_mds({{{{isotest::mds_mode1, 2352, 0, 0, 300}}}});
    const std::string bytes(mds.bytes.begin(), mds.bytes.end());
    // A limit equal to the size must let the file through. The error then names `game.mdf`, which
    // comes from the name stored in the file together with the sheet's own, so the file was read
    // as far as its name.
    const isotest::Run at_limit = list_sheet(bytes, bytes.size());
    EXPECT_EQ(at_limit.err, "Unable to open file no-such-folder/game.mdf\n") << "read whole";
    EXPECT_EQ(at_limit.status, 1);
    // One byte less is the smallest step that must be refused, and the message gives the limit and
    // not the file's size.
    const isotest::Run over = list_sheet(bytes, bytes.size() - 1);
    EXPECT_EQ(over.err, "File no-such-folder/game.cue is a MDS image that cannot be read: it is "
                        "bigger than the " +
                            std::to_string(bytes.size() - 1) + " bytes read of a descriptor\n");
    EXPECT_EQ(over.status, 1);
}

// Three runs round one boundary: a limit of exactly the sheet's size, one byte less, and the same
// limit with a further line after it.
TEST(SheetLimit, ASheetIsReadUpToItsLimitAndABiggerOneIsBad) {
    // Padded with comments past the 4 KiB that tell a sheet, so that the rest is read too.
    std::string sheet = "FILE \"data.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n";
    // Each comment line is 4 + 95 + 1 = 100 bytes and the three lines above are 64, so fifty of
    // them bring the sheet to 5064 bytes and 53 lines.
    while (sheet.size() < 5000) {
        sheet += "REM " + std::string(95, 'x') + "\n";
    }
    // Each line ends in a newline, so the count of newlines is the number of the last line, here
    // 53.
    const auto lines = std::count(sheet.begin(), sheet.end(), '\n');
    isotest::Run at_limit = list_sheet(sheet, sheet.size());
    EXPECT_EQ(at_limit.err, "Unable to open file no-such-folder/data.bin\n") << "read whole";
    EXPECT_EQ(at_limit.status, 1);
    // The byte left out is the last newline. The sheet would still parse without it, so the error
    // shows that reaching the limit is itself a fault and that the sheet is not quietly cut.
    isotest::Run over = list_sheet(sheet, sheet.size() - 1);
    EXPECT_EQ(over.err,
              "Bad cue sheet no-such-folder/game.cue: line " + std::to_string(lines) + "\n")
        << "the limit falls in the last line";
    isotest::Run track_past_limit = list_sheet(sheet + " TRACK 02 AUDIO\n", sheet.size());
    EXPECT_EQ(track_past_limit.err,
              "Bad cue sheet no-such-folder/game.cue: line " + std::to_string(lines + 1) + "\n");
    // Four bytes do not reach past the word FILE, yet the text is still told to be a cue sheet and
    // reported as a bad one.
    EXPECT_EQ(list_sheet("FILE \"a\" BINARY\n", 4).err,
              "Bad cue sheet no-such-folder/game.cue: line 1\n")
        << "a limit below the size that tells a sheet";
}

} // namespace

namespace {

namespace fs = std::filesystem;

// Track files are found in the sheet's folder and nowhere else, by the program end to end over
// real files. Each track file is an image of its own one file, so that the listing says which
// file was read: upload/ holds the sheets and their tracks, private/ beside it what no sheet in
// upload/ may reach.
TEST(TrackFiles, AreFoundInTheSheetsFolderAlone) {
    // The process number keeps test runs that go on at the same time out of each other's folders.
    // A folder left by an earlier process of the same number is removed first, since a stray file
    // in `upload/` could change which name is found.
    const fs::path scratch =
        fs::temp_directory_path() / ("iso-extents-track-files-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch / "upload" / "Tracks");
    fs::create_directories(scratch / "private");
    std::map<std::string, std::string> listings;
    // Writes an image whose only file is called `file` and notes what listing that image gives.
    // The cases compare the program's output with this listing, so they test which image was
    // opened and need no copy of the listing's format. Images built under the same name share one
    // entry.
    auto image = [&](const std::string& path, const std::string& file) {
        const isotest::Image built = isotest::build_image({isotest::file(file + ".TXT;1")});
        built.write_file(scratch / path);
        listings[file] = isotest::run_walk(built).out;
        return built;
    };
    // `secret.iso` is in both folders with different contents: a lookup that left the folder lists
    // PRIVATE, one that stayed lists COPY. `notes.iso` is in `private/` alone, so a sheet that
    // names it has to fail.
    image("private/secret.iso", "PRIVATE");
    image("private/notes.iso", "PRIVATE");
    image("upload/secret.iso", "COPY");
    image("upload/track.iso", "TRACK");
    image("upload/Tracks/CS03.iso", "CS03");
    // Two entries whose names differ only in case. They need a file system that tells case apart;
    // on another the second would overwrite the first.
    image("upload/twin.iso", "TWIN");
    image("upload/TWIN.ISO", "OTHER");
    // A link's relative target counts from the folder that holds the link, so this leads from
    // `upload/` to `private/`.
    fs::create_symlink("../private/secret.iso", scratch / "upload/link.iso");
    // CloneCD's track file holds raw sectors of 2352 bytes, so the image is rewritten in that
    // form. The plain `clone.iso` is written beside `upload/` and not in it, and no case names it.
    const auto raw =
        isotest::to_raw_layout(image("clone.iso", "CLONE").span(), isotest::RawLayout::mode1_2352);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the program is run on it.
    std::ofstream(scratch / "upload/GAME.IMG", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));

    // Mode 1 in 2048-byte sectors, because the images are written as plain blocks. The name goes
    // in as given, backslashes and `..` included, since how it is resolved is what the cases test.
    auto cue = [](const std::string& name) {
        return "FILE \"" + name + "\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n";
    };
    auto gdi = [](const std::string& name) { return "1\n1 0 4 2048 " + name + " 0\n"; };
    // Names no track file: the program derives it from the sheet's own name, `game.ccd` to
    // `game.img`, and has to find it here as `GAME.IMG`. There is no lead-out entry, so the track
    // runs to the end of the file.
    const std::string ccd = "[CloneCD]\n[Entry 0]\nSession=1\nPoint=0x01\nADR=0x01\n"
                            "Control=0x04\nPLBA=0\n";
    // A path to a file that exists and could be opened. The case expects COPY, so only the last
    // component, `secret.iso`, may be used, looked up in the sheet's folder.
    const std::string absolute = (scratch / "private/secret.iso").string();
    const struct {
        const char* what;
        std::string sheet; // in upload/
        std::string text;
        std::string listed; // the file whose image is listed, or else
        std::string err;    // the message, with status 1
    } cases[] = {
        {"a name in the folder", "game.cue", cue("track.iso"), "TRACK", ""},
        {"a subfolder", "game.cue", cue("Tracks/CS03.iso"), "CS03", ""},
        {"a subfolder after `\\`, in another case", "game.cue", cue("tracks\\cs03.ISO"), "CS03",
         ""},
        {"`\\` in a GDI file", "disc.gdi", gdi("Tracks\\CS03.iso"), "CS03", ""},
        {"a name in another case", "game.cue", cue("TRACK.ISO"), "TRACK", ""},
        {"CloneCD's .img in another case", "game.ccd", ccd, "CLONE", ""},
        {"`..` that stays inside", "game.cue", cue("Tracks/../track.iso"), "TRACK", ""},
        {"`..` above the folder: its last component, in the folder", "game.cue",
         cue("../private/secret.iso"), "COPY", ""},
        {"`..` above the folder, through a subfolder", "game.cue",
         cue("Tracks/../../private/secret.iso"), "COPY", ""},
        {"`..` above the folder, as Windows writes it", "game.cue", cue("..\\private\\secret.iso"),
         "COPY", ""},
        {"`..` above the folder to a file that is not in it", "game.cue",
         cue("../private/notes.iso"), "", "Unable to open file upload/notes.iso\n"},
        {"an absolute name", "game.cue", cue(absolute), "COPY", ""},
        {"an absolute name of a device", "game.cue", cue("/dev/tty"), "",
         "Unable to open file upload/tty\n"},
        {"a Windows absolute name, in another case", "game.cue", cue("C:\\Games\\SECRET.ISO"),
         "COPY", ""},
        {"two entries that match but for case", "game.cue", cue("Twin.iso"), "",
         "Unable to open file upload/Twin.iso\n"},
        {"the entry of that very name, beside one in another case", "game.cue", cue("twin.iso"),
         "TWIN", ""},
        {"a link inside the folder is followed", "game.cue", cue("link.iso"), "PRIVATE", ""},
        {"found nowhere", "game.cue", cue("missing.iso"), "",
         "Unable to open file upload/missing.iso\n"},
    };
    for (const auto& c : cases) {
        // Opening truncates, so each case replaces the sheet that the one before left under the
        // same name. The stream is closed at the end of the statement, before the program starts.
        std::ofstream(scratch / "upload" / c.sheet, std::ios::binary) << c.text;
        // The sheet is named relative to `scratch`, the folder the program is run in, which is why
        // the expected messages say `upload/` and hold no temporary path.
        const isotest::Run run =
            isotest::run_program(ISO_EXTENTS_BINARY, {"upload/" + c.sheet}, scratch);
        // `at` throws on a name for which no image was built, so a slip in the table cannot pass
        // as an empty listing. Output is also compared when an error is expected: it must then be
        // empty.
        EXPECT_EQ(run.out, c.listed.empty() ? "" : listings.at(c.listed)) << c.what;
        EXPECT_EQ(run.err, c.err) << c.what;
        EXPECT_EQ(run.status, c.err.empty() ? 0 : 1) << c.what;
    }
    fs::remove_all(scratch);
}

} // namespace

#ifdef ISO_EXTENTS_CONTAINER_BUILDER
namespace {

namespace fs = std::filesystem;

// Takes a view of the bytes, so vectors and parts of them can be passed alike. The temporary
// stream is closed at the end of the statement, so the file is complete on return.
void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Track files kept as ECM, in every sheet kind, end to end: each is read through ECM, and a name
// found nowhere is found with `.ecm` after it. Each track holds an image of its own one file, so
// that the listing says which file was read.
TEST(TrackFiles, KeptAsEcmAreReadThroughIt) {
    // Most cases here turn on two questions: whether a file's contents are known as ECM whatever
    // its name is, and when `.ecm` is added to a name. `track.bin` holds ECM under a plain name
    // and answers the first; `game.bin`, which exists only as `game.bin.ecm`, answers the second.
    const fs::path scratch =
        fs::temp_directory_path() / ("iso-extents-ecm-tracks-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch / "upload");
    std::map<std::string, std::string> listings;
    // The raw Mode 1 sectors of an image of the one file `file`.
    auto raw_image = [&](const std::string& file) {
        // The listing is taken from the plain image, before it is put into raw sectors and then
        // ECM. The program's output equals it only if both layers were undone rightly.
        const isotest::Image built = isotest::build_image({isotest::file(file + ".TXT;1")});
        listings[file] = isotest::run_walk(built).out;
        return isotest::to_raw_layout(built.span(), isotest::RawLayout::mode1_2352);
    };
    auto ecm_of = [](std::span<const std::uint8_t> raw) {
        return isotest::make_ecm(raw, {isotest::EcmInput::raw_2352});
    };
    // Kept in a variable because it is used twice: whole as `track.bin`, and cut short as
    // `cut.bin`.
    const auto kept = ecm_of(raw_image("KEPT"));
    write_bytes(scratch / "upload/track.bin", kept.bytes);
    write_bytes(scratch / "upload/game.bin.ecm", ecm_of(raw_image("GAME")).bytes);
    write_bytes(scratch / "upload/clone.img.ecm", ecm_of(raw_image("CLONE")).bytes);
    // Both names exist with different contents, so the listing tells which was chosen: PLAIN for
    // `both.bin`, since the file named comes before its `.ecm`, and BESIDE only when the sheet
    // names the `.ecm` file itself.
    write_bytes(scratch / "upload/both.bin", raw_image("PLAIN"));
    write_bytes(scratch / "upload/both.bin.ecm", ecm_of(raw_image("BESIDE")).bytes);
    // Ends just before the end marker, so the records before it are still there. The fault lies
    // only in the missing end, and it must be reported as damage to the ECM file and not shown as
    // a shorter track.
    write_bytes(scratch / "upload/cut.bin", std::span(kept.bytes).first(kept.end_marker_position));

    auto cue = [](const std::string& name) {
        return "FILE \"" + name + "\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
    };
    auto gdi = [](const std::string& name) { return "1\n1 0 4 2352 " + name + " 0\n"; };
    // Used with the sheet name `clone.ccd`, so the file sought is `clone.img`, found only as
    // `clone.img.ecm`: the suffix is also tried on a name that the sheet never wrote down.
    const std::string ccd = "[CloneCD]\n[Entry 0]\nSession=1\nPoint=0x01\nADR=0x01\n"
                            "Control=0x04\nPLBA=0\n";
    const struct {
        const char* what;
        std::string sheet; // in upload/
        std::string text;
        std::string listed; // the file whose image is listed, or else
        std::string err;    // the message, with status 1
    } cases[] = {
        {"a cue sheet's track file kept as ECM", "game.cue", cue("track.bin"), "KEPT", ""},
        {"a GDI file's", "disc.gdi", gdi("track.bin"), "KEPT", ""},
        {"a cue sheet naming game.bin where only game.bin.ecm is", "game.cue", cue("game.bin"),
         "GAME", ""},
        {"a GDI file naming it", "disc.gdi", gdi("game.bin"), "GAME", ""},
        {"CloneCD's .img kept as .img.ecm", "clone.ccd", ccd, "CLONE", ""},
        {"a name in another case, found with .ecm", "game.cue", cue("GAME.BIN"), "GAME", ""},
        {"the named file, where it is there beside its .ecm", "game.cue", cue("both.bin"), "PLAIN",
         ""},
        {"ECM named as it is", "game.cue", cue("both.bin.ecm"), "BESIDE", ""},
        {"a damaged ECM track file", "game.cue", cue("cut.bin"), "",
         "File upload/cut.bin is a damaged ECM image: its records end before their end marker\n"},
        {"found nowhere, with .ecm or without", "game.cue", cue("missing.bin"), "",
         "Unable to open file upload/missing.bin\n"},
    };
    for (const auto& c : cases) {
        // The sheet is rewritten for each case, while the track files stay as they were set up
        // above.
        std::ofstream(scratch / "upload" / c.sheet, std::ios::binary) << c.text;
        const isotest::Run run =
            isotest::run_program(ISO_EXTENTS_BINARY, {"upload/" + c.sheet}, scratch);
        EXPECT_EQ(run.out, c.listed.empty() ? "" : listings.at(c.listed)) << c.what;
        EXPECT_EQ(run.err, c.err) << c.what;
        EXPECT_EQ(run.status, c.err.empty() ? 0 : 1) << c.what;
    }
    fs::remove_all(scratch);
}

// A track file kept as ECM holds the sectors it decodes to, not as many as its own size would:
// the blocks after it, and its own run, are laid out by what it decodes to.
TEST(TrackFiles, KeptAsEcmAreLaidOutByTheirDecodedSize) {
    // Here the map is checked in the process itself, through open_sheet and describe(), because
    // the program's listing does not show where blocks were placed.
    const fs::path scratch =
        fs::temp_directory_path() / ("iso-extents-ecm-layout-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const isotest::Image built = isotest::build_image({isotest::file("A.TXT;1")});
    const auto raw = isotest::to_raw_layout(built.span(), isotest::RawLayout::mode1_2352);
    const auto ecm = isotest::make_ecm(raw, {isotest::EcmInput::raw_2352});
    // Taken from the built image, so the expected texts follow if the builder's image grows or
    // shrinks.
    const std::string sectors = std::to_string(raw.size() / 2352);
    // If both sizes gave the same number of sectors, a layout by the wrong one would pass too.
    // ASSERT stops the test in that event.
    ASSERT_NE(ecm.bytes.size() / 2352, raw.size() / 2352) << "the sizes must tell apart";
    // ECM under both kinds of name: `data.bin.ecm` is reached through its suffix, `clone.img` by
    // its own name. The expected maps give the name of the file found and not the name in the
    // sheet.
    write_bytes(scratch / "data.bin.ecm", ecm.bytes);
    write_bytes(scratch / "clone.img", ecm.bytes);
    // Ten raw sectors of silence. What counts is that its track has to follow the decoded sectors
    // of the file before it.
    write_bytes(scratch / "audio.bin", std::vector<std::uint8_t>(10 * 2352));

    // Ends in a slash, so that taking it out of the map's text below leaves bare file names.
    const std::string folder = scratch.string() + "/";
    const struct {
        const char* what;
        std::string sheet;
        std::string text;
        std::string map; // describe's, with the folder left out of the paths
    } cases[] = {
        {"a cue sheet: the next file's track follows the decoded sectors", "game.cue",
         "FILE \"data.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
         "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
         "track 1 session 1 data at 0\ntrack 2 session 1 audio at " + sectors + "\nblocks 0+" +
             sectors + " in data.bin.ecm from 0 as 2352/16\n"},
        {"a GDI file", "disc.gdi", "1\n1 0 4 2352 data.bin 0\n",
         "track 1 session 1 data at 0\nblocks 0+" + sectors +
             " in data.bin.ecm from 0 as 2352/16\n"},
        // Its last track runs to the end of the .img, which is where its decoded bytes end.
        {"a CloneCD file", "clone.ccd",
         "[CloneCD]\n[Entry 0]\nSession=1\nPoint=0x01\nADR=0x01\nControl=0x04\nPLBA=0\n",
         "track 1 session 1 data at 0\nblocks 0+end in clone.img from 0 as 2352/16\n"},
    };
    for (const auto& c : cases) {
        std::ofstream(scratch / c.sheet, std::ios::binary) << c.text;
        // A real file this time, opened by its full path, since open_sheet has to find the track
        // files in the folder the sheet came from.
        auto sheet = iso_extents::FileImage::open(folder + c.sheet);
        ASSERT_TRUE(sheet) << c.what;
        const auto disc = iso_extents::open_sheet(*sheet, {});
        ASSERT_TRUE(disc) << c.what;
        std::string map = describe(disc->map());
        // Searches from the beginning after each removal, since a map names a path for each of its
        // runs. Each pass shortens the text, so the loop ends.
        for (std::size_t at; (at = map.find(folder)) != std::string::npos;) {
            map.erase(at, folder.size());
        }
        EXPECT_EQ(map, c.map) << c.what;
        // Its blocks read as the image's, decoded.
        std::vector<std::uint8_t> block(2048);
        // Block 16 is where an ISO 9660 image's volume descriptors begin, the blocks before it
        // being left for system use. Reading there also tests a position well inside the decoded
        // bytes, where a position in the stored ECM bytes would give something else.
        ASSERT_EQ(disc->read_at(16 * 2048, block), block.size()) << c.what;
        // Compared with the plain image that the ECM was made from, at the same byte offset: the
        // disc's blocks must read as if neither the raw sectors nor the ECM were there.
        EXPECT_TRUE(std::equal(block.begin(), block.end(), built.span().begin() + 16 * 2048))
            << c.what;
    }
    fs::remove_all(scratch);
}

} // namespace
#endif
