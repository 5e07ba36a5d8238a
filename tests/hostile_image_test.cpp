// Images made to hurt a reader: each row is a good image with one named corruption, and the exact
// listing, messages and status it gives: a loop or a directory too deep is left out with a
// warning, a limit ends the run where it is reached, and a block's records end at the first that
// cannot be whole. Under the sanitizer build these rows
// also prove that no such image reads outside a buffer.
#include "iso_builder.hpp"
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using isotest::base_listing;
using isotest::base_tree;
using isotest::build_image;
using isotest::chain;
using isotest::dir;
using isotest::Entry;
using isotest::file;
using isotest::Image;
using isotest::link;
using isotest::repeat;
using isotest::Run;
using isotest::with_name;

using isotest::record_data_length;
using isotest::record_extent;
using isotest::record_identifier;
using isotest::record_identifier_length;
using isotest::record_length;

// A root of two blocks whose first block is full to the byte: after "." and ".." (68 bytes),
// 45 records of 44 bytes, so that FILE44 ends exactly at offset 2048. Block 19 holds LAST.TXT
// and the directory DOCS.
std::string full_name(int i) {
    return "FILE" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".T;1";
}
Image full_block_root() {
    std::vector<Entry> root;
    for (int i = 0; i < 45; ++i) {
        root.push_back(file(full_name(i), 100 + i));
    }
    root.push_back(file("LAST.TXT;1", 200));
    root.push_back(dir("DOCS", {file("A.TXT;1", 40)}));
    return build_image(root);
}
// The listing of the first `count` records of the full block.
std::string full_block_lines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
        std::string name = full_name(i);
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        lines += name.substr(0, name.size() - 2) + "\t" + std::to_string(100 + i) + "\n";
    }
    return lines;
}
const std::string full_block_second = "last.txt\t200\ndocs/a.txt\t40\n";

// README.TXT;1, DOCS and EXTRA in the root, with DOCS at a block past the end of the image.
Image with_unreadable_docs() {
    Image image = build_image({file("README.TXT;1", 30), dir("DOCS", {file("A.TXT;1", 40)}),
                               dir("EXTRA", {file("X;1", 60)})});
    image.put_both_endian_32(image.record_position("/", "DOCS") + record_extent, 1000);
    return image;
}

// Directories of depth 1 (A, Z), 2 (B) and 3 (C), with C's record ahead of B's file.
Image depth_tree() {
    return build_image(
        {file("F0;1", 1),
         dir("A", {file("F1;1", 2), dir("B", {dir("C", {file("F3;1", 4)}), file("F2;1", 3)})}),
         dir("Z", {file("G;1", 9)})});
}

// Byte positions of every record named `identifier` in the directory at `path`.
std::vector<std::size_t> records_named(const Image& image, const std::string& path,
                                       std::string_view identifier) {
    std::vector<std::size_t> found;
    const Image::Directory d = image.directories.at(path);
    for (std::int32_t b = 0; b < d.length / 2048; ++b) {
        std::size_t start = image.block_position(d.extent + b);
        for (std::size_t offset = 0; offset < 2048 && image.bytes[start + offset] != 0;
             offset += image.bytes[start + offset]) {
            const std::size_t at = start + offset;
            std::string_view name(
                reinterpret_cast<const char*>(&image.bytes[at + record_identifier]),
                image.bytes[at + record_identifier_length]);
            if (name == identifier) {
                found.push_back(at);
            }
        }
    }
    return found;
}

// The shared levels with the names A and B. `files` puts the file Fi;1, at block 100 + i, in
// every directory of level i.
std::vector<Entry> shared_subdirectory_bomb(int levels, const std::string& top, bool files) {
    std::function<std::vector<Entry>(int)> numbered;
    if (files) {
        numbered = [](int i) {
            return std::vector<Entry>{file("F" + std::to_string(i) + ";1", 100 + i)};
        };
    }
    return isotest::shared_levels(levels, top, "A", "B", numbered);
}

// A row's image: built in memory, or a real file opened by path.
struct Target {
    std::function<Image()> image;
    std::function<std::string()> path;
    iso_extents::WalkLimits limits{};
};

Target memory(std::function<Image()> make, iso_extents::WalkLimits limits = {}) {
    return {std::move(make), {}, limits};
}

struct Outcome {
    Run run;
    std::string name;
};

// `piped`: the image is read through a pipe, as a stream, instead of from memory or the file.
Outcome run_target(const Target& target, bool piped) {
    if (target.image) {
        Image image = target.image();
        return {piped ? isotest::run_walk_through_pipe(image.span(), std::nullopt, target.limits,
                                                       "hostile.iso")
                      : isotest::run_walk(image, std::nullopt, target.limits, "hostile.iso"),
                "hostile.iso"};
    }
    std::string path = target.path();
    if (piped) {
        return {isotest::run_walk_through_pipe(isotest::file_bytes(path), std::nullopt,
                                               target.limits, path),
                path};
    }
    // As the program opens it, so that a folder is told apart from an empty file.
    std::unique_ptr<iso_extents::ImageSource> image;
    try {
        image = iso_extents::open_image(path);
    } catch (const iso_extents::FatalError& error) {
        return {{1, "", error.what()}, path};
    }
    if (!image) {
        return {{-1, "", "cannot open " + path}, path};
    }
    iso_extents::StringSink out;
    iso_extents::StringSink err;
    int status = iso_extents::list_image(*image, std::nullopt, out, err, target.limits);
    return {{status, out.text, err.text}, path};
}

class HostileImages : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ =
            fs::temp_directory_path() / ("iso-extents-hostile-" + std::to_string(::getpid()));
        fs::remove_all(scratch_);
        fs::create_directories(scratch_);
    }
    void TearDown() override { fs::remove_all(scratch_); }

    fs::path scratch_;
};

TEST_F(HostileImages, EachCorruptionGivesItsListingAndMessages) {
    const std::string empty_file = scratch_ / "empty.iso";
    std::ofstream(empty_file).close();
    const std::string folder = scratch_ / "folder.iso";
    fs::create_directory(folder);

    const struct {
        const char* corruption;
        Target target;
        std::string out;
        std::string err;
        int status;
        // What a source that knows its size adds at the end (a pipe does not), and what a pipe
        // gives where it differs: it cannot tell a directory past its end before it reads there.
        std::string past_end = "";
        std::optional<std::string> piped_err = std::nullopt;
        std::optional<std::string> piped_out = std::nullopt;
    } rows[] = {
        {"a directory that records itself", memory([] {
             return build_image({file("README.TXT;1", 30),
                                 dir("DOCS", {link("SELF", "/DOCS/"), file("A.TXT;1", 40)})});
         }),
         "readme.txt\t30\ndocs/a.txt\t40\n", "Skipping directory loop at /DOCS/SELF/\n", 0},
        {"a directory that records the root", memory([] {
             return build_image(
                 {file("README.TXT;1", 30), dir("DOCS", {link("UP", "/"), file("A.TXT;1", 40)})});
         }),
         "readme.txt\t30\ndocs/a.txt\t40\n", "Skipping directory loop at /DOCS/UP/\n", 0},
        {"a directory that records its grandparent", memory([] {
             return build_image(
                 {file("README.TXT;1", 30),
                  dir("DOCS", {file("A.TXT;1", 40),
                               dir("OLD", {link("GP", "/DOCS/"), file("B.TXT;1", 50)})})});
         }),
         "readme.txt\t30\ndocs/a.txt\t40\ndocs/old/b.txt\t50\n",
         "Skipping directory loop at /DOCS/OLD/GP/\n", 0},
        {"the root that records itself", memory([] {
             return build_image({link("ROOT", "/"), file("R;1", 1)});
         }),
         "r\t1\n", "Skipping directory loop at /ROOT/\n", 0},
        // The loop check looks at levels sixteen at a time: loops to ancestors on either side
        // of each boundary between them, and to the root, are all found from depth 40.
        {"loops to ancestors across the loop check's groups of levels", memory([] {
             std::vector<Entry> bottom;
             for (int depth : {0, 15, 16, 17, 31, 32, 39, 40}) {
                 bottom.push_back(link("U" + std::to_string(depth), repeat("/D", depth) + "/"));
             }
             bottom.push_back(file("F;1", 5));
             return build_image(chain(40, "D", std::move(bottom)));
         }),
         repeat("d/", 40) + "f\t5\n",
         "Skipping directory loop at " + repeat("/D", 40) + "/U0/\n" +
             "Skipping directory loop at " + repeat("/D", 40) + "/U15/\n" +
             "Skipping directory loop at " + repeat("/D", 40) + "/U16/\n" +
             "Skipping directory loop at " + repeat("/D", 40) + "/U17/\n" +
             "Skipping directory loop at " + repeat("/D", 40) + "/U31/\n" +
             "Skipping directory loop at " + repeat("/D", 40) + "/U32/\n" +
             "Skipping directory loop at " + repeat("/D", 40) + "/U39/\n" +
             "Skipping directory loop at " + repeat("/D", 40) + "/U40/\n",
         0},
        {"control bytes in the name of a loop",
         memory([] { return build_image({dir("A", {link("S\tE\x1B", "/A/")})}); }), "",
         "Skipping directory loop at /A/S?E?/\n", 0},
        // Recorded twice, but not inside itself: entered again, and its files listed again.
        {"a directory that records its cousin", memory([] {
             return build_image({dir("A", {file("F;1", 5)}), dir("B", {link("COUSIN", "/A/")})});
         }),
         "a/f\t5\nb/cousin/f\t5\n", "", 0},

        // 15 directories, queued breadth-first up to the limit of 10: the eleventh, /A/B/B/,
        // is met while /A/B/ is scanned, and the run ends there, not after the queue.
        {"the shared-subdirectory bomb",
         memory([] { return build_image(shared_subdirectory_bomb(3, "/", true)); },
                {.max_directories = 10}),
         "f0\t100\n"
         "a/f1\t101\nb/f1\t101\n"
         "a/a/f2\t102\na/b/f2\t102\n",
         "Too many directories in file {image}\n", 1},
        {"the shared-subdirectory bomb at exactly the directory limit",
         memory([] { return build_image(shared_subdirectory_bomb(2, "/", true)); },
                {.max_directories = 7}),
         "f0\t100\na/f1\t101\nb/f1\t101\na/a/f2\t102\na/b/f2\t102\nb/a/f2\t102\nb/b/f2\t102\n", "",
         0},

        // Root, DOCS and DOCS/OLD are one block each.
        {"exactly the directory block budget",
         memory([] { return build_image(base_tree()); }, {.max_directory_blocks = 3}), base_listing,
         "", 0},
        {"one directory block past the budget",
         memory([] { return build_image(base_tree()); }, {.max_directory_blocks = 2}),
         "readme.txt\t30\nzeta\t31\ndocs/a.txt\t40\n",
         "Too many directory blocks in file {image}\n", 1},
        // The root is two blocks: the read is trimmed to the one block left.
        {"a budget that ends inside a directory",
         memory(full_block_root, {.max_directory_blocks = 1}), full_block_lines(45),
         "Too many directory blocks in file {image}\n", 1},
        // DOCS lies past the end. From memory it is skipped, unread; through a pipe its failed
        // read counts one block, so EXTRA is one too many.
        {"a failed read counts against the budget",
         memory(with_unreadable_docs, {.max_directory_blocks = 2}), "readme.txt\t30\nextra/x\t60\n",
         "Skipping directory past the end of the image at /DOCS/\n", 1, "",
         "Unable to read block 1000 of file {image}\n"
         "Too many directory blocks in file {image}\n",
         "readme.txt\t30\n"},
        {"a failed read within the budget",
         memory(with_unreadable_docs, {.max_directory_blocks = 3}), "readme.txt\t30\nextra/x\t60\n",
         "Skipping directory past the end of the image at /DOCS/\n", 1, "",
         "Unable to read block 1000 of file {image}\n"},

        // With a depth limit of 2, /A/B/ is entered and its subdirectory C is not; the walk
        // goes on with the rest of B and with Z.
        {"a directory one level too deep", memory(depth_tree, {.max_depth = 2}),
         "f0\t1\na/f1\t2\nz/g\t9\na/b/f2\t3\n", "Skipping directory too deep at /A/B/C/\n", 1},
        {"a directory at exactly the depth limit", memory(depth_tree, {.max_depth = 3}),
         "f0\t1\na/f1\t2\nz/g\t9\na/b/f2\t3\na/b/c/f3\t4\n", "", 0},
        {"a loop too deep to enter is reported as a loop",
         memory(
             [] {
                 return build_image({dir("A", {dir("B", {link("UP", "/"), file("F;1", 3)})})});
             },
             {.max_depth = 2}),
         "a/b/f\t3\n", "Skipping directory loop at /A/B/UP/\n", 0},
        // /A/B/ fills the directory limit of 3, but C is skipped as too deep before the limit
        // is looked at.
        {"the depth limit before the directory limit",
         memory(
             [] {
                 return build_image({dir("A", {dir("B", {dir("C"), file("F;1", 3)})})});
             },
             {.max_directories = 3, .max_depth = 2}),
         "a/b/f\t3\n", "Skipping directory too deep at /A/B/C/\n", 1},
        {"the directory limit when the depth allows",
         memory(
             [] {
                 return build_image({dir("A", {dir("B", {dir("C"), file("F;1", 3)})})});
             },
             {.max_directories = 3, .max_depth = 3}),
         "", "Too many directories in file {image}\n", 1},
        // A block's lines are held back while it is scanned: those met before the record that
        // ends the run are written all the same.
        {"files ahead of the directory that crosses the limit",
         memory(
             [] {
                 return build_image(
                     {file("A.TXT;1", 30), file("AB;1", 31), dir("B"), dir("C"), file("D;1", 32)});
             },
             {.max_directories = 2}),
         "a.txt\t30\nab\t31\n", "Too many directories in file {image}\n", 1},

        // The base listing is 54 bytes.
        {"exactly the output limit",
         memory([] { return build_image(base_tree()); }, {.max_output_bytes = 54}), base_listing,
         "", 0},
        {"one byte past the output limit",
         memory([] { return build_image(base_tree()); }, {.max_output_bytes = 53}),
         "readme.txt\t30\nzeta\t31\ndocs/a.txt\t40\n", "Output for file {image} exceeds 4 GiB\n",
         1},
        // 14 bytes of listing, then a 39-byte warning that would pass 52.
        {"a warning counts as output",
         memory(
             [] {
                 return build_image({file("README.TXT;1", 30),
                                     dir("DOCS", {link("SELF", "/DOCS/"), file("A.TXT;1", 40)})});
             },
             {.max_output_bytes = 52}),
         "readme.txt\t30\n", "Output for file {image} exceeds 4 GiB\n", 1},

        // 28 bytes of listing, then the 39-byte warning that ends exactly at the limit.
        {"a warning that ends exactly at the output limit",
         memory(
             [] {
                 return build_image({file("README.TXT;1", 30),
                                     dir("DOCS", {file("A.TXT;1", 40), link("SELF", "/DOCS/")})});
             },
             {.max_output_bytes = 67}),
         "readme.txt\t30\ndocs/a.txt\t40\n", "Skipping directory loop at /DOCS/SELF/\n", 0},

        {"records that end exactly at offset 2048", memory(full_block_root),
         full_block_lines(45) + full_block_second, "", 0},
        // FILE10 stops the block; FILE11 to FILE44 are never read, but block 19 is.
        {"a zero Length of Directory Record in mid-block", memory([] {
             Image image = full_block_root();
             image.put_u8(image.record_position("/", full_name(10)) + record_length, 0);
             return image;
         }),
         full_block_lines(10) + full_block_second, "", 0},
        // FILE44 shrunk to 43 bytes, so that the next record would start at offset 2047 with a
        // length byte of 34: its fixed part would end in block 19, so the block ends there.
        {"a length byte at offset 2047", memory([] {
             Image image = full_block_root();
             std::size_t last = image.record_position("/", full_name(44));
             image.put_u8(last + record_length, 43);
             image.put_u8(image.block_position(18, 2047), 34);
             return image;
         }),
         full_block_lines(45) + full_block_second, "", 0},
        // FILE10 needs 33 + 10 bytes: a shorter record would make the next one start inside
        // it, so the block's records end there, and block 19 is read as usual.
        {"a record length of 1", memory([] {
             Image image = full_block_root();
             image.put_u8(image.record_position("/", full_name(10)) + record_length, 1);
             return image;
         }),
         full_block_lines(10) + full_block_second, "", 0},
        {"a record length of 33", memory([] {
             Image image = full_block_root();
             image.put_u8(image.record_position("/", full_name(10)) + record_length, 33);
             return image;
         }),
         full_block_lines(10) + full_block_second, "", 0},
        {"a record length one byte short of its identifier", memory([] {
             Image image = full_block_root();
             image.put_u8(image.record_position("/", full_name(10)) + record_length, 42);
             return image;
         }),
         full_block_lines(10) + full_block_second, "", 0},
        // The record shortened to 20 bytes would have given an invented row from each of the
        // next two "records" and lost the real files after it.
        {"a small image with a record length of 20", memory([] {
             Image image = build_image(base_tree());
             image.put_u8(image.record_position("/", "README.TXT;1") + record_length, 20);
             return image;
         }),
         "", "", 0},
        // 2004 + 33 + 12 = 2049: FILE44 is not read, and it ends the block.
        {"an identifier length one byte past the block", memory([] {
             Image image = full_block_root();
             image.put_u8(image.record_position("/", full_name(44)) + record_identifier_length, 12);
             return image;
         }),
         full_block_lines(44) + full_block_second, "", 0},
        {"an identifier length of 0 on a file", memory([] {
             Image image = build_image(base_tree());
             image.put_u8(image.record_position("/", "README.TXT;1") + record_identifier_length, 0);
             return image;
         }),
         "?\t30\nzeta\t31\ndocs/a.txt\t40\ndocs/old/b.txt\t50\n", "", 0},
        {"an identifier length of 0 on a directory", memory([] {
             Image image = build_image(base_tree());
             image.put_u8(image.record_position("/", "DOCS") + record_identifier_length, 0);
             return image;
         }),
         "readme.txt\t30\nzeta\t31\n?/a.txt\t40\n?/old/b.txt\t50\n", "", 0},

        // DOCS reaches past the end of the image, cut after OLD, and is skipped, unread: through
        // a pipe it is read from block 19 on, its own block, then OLD's block as if it were
        // DOCS's second, and then block 21, which the pipe does not have. The walk goes on with
        // OLD.
        {"Data Length 0x7FFFFFFF", memory([] {
             Image image = build_image(base_tree());
             image.put_both_endian_32(image.record_position("/", "DOCS") + record_data_length,
                                      0x7FFFFFFF);
             image.truncate_blocks(21);
             return image;
         }),
         "readme.txt\t30\nzeta\t31\n", "Skipping directory past the end of the image at /DOCS/\n",
         1, isotest::past_end_note(2), "Unable to read block 21 of file {image}\n",
         "readme.txt\t30\nzeta\t31\ndocs/a.txt\t40\ndocs/b.txt\t50\ndocs/old/b.txt\t50\n"},
        // A Data Length of 2^31 or more is no directory's, whatever the image's size.
        {"Data Length 0x80000000", memory([] {
             Image image = build_image(base_tree());
             image.put_both_endian_32(image.record_position("/", "DOCS") + record_data_length,
                                      0x80000000);
             return image;
         }),
         "readme.txt\t30\nzeta\t31\n", "Skipping directory too large at /DOCS/\n", 1},
        {"Data Length 0xFFFFFFFF", memory([] {
             Image image = build_image(base_tree());
             image.put_both_endian_32(image.record_position("/", "DOCS") + record_data_length,
                                      0xFFFFFFFF);
             return image;
         }),
         "readme.txt\t30\nzeta\t31\n", "Skipping directory too large at /DOCS/\n", 1},
        // Every other directory is one block, exactly the limit; DOCS is a byte more.
        {"a Data Length above a lowered limit",
         memory(
             [] {
                 Image image = build_image(base_tree());
                 image.put_both_endian_32(image.record_position("/", "DOCS") + record_data_length,
                                          2049);
                 return image;
             },
             {.max_directory_bytes = 2048}),
         "readme.txt\t30\nzeta\t31\n", "Skipping directory too large at /DOCS/\n", 1},
        {"a directory extent past the end of the file", memory([] {
             Image image = build_image(base_tree());
             image.put_both_endian_32(image.record_position("/", "DOCS") + record_extent, 1000);
             return image;
         }),
         "readme.txt\t30\nzeta\t31\n", "Skipping directory past the end of the image at /DOCS/\n",
         1, "", "Unable to read block 1000 of file {image}\n"},
        // Block 19 is there in part, so the root is skipped from memory. Through a pipe none of
        // block 19 is scanned, and DOCS, recorded in it, is never met.
        {"an image cut in the middle of a directory", memory([] {
             Image image = full_block_root();
             image.bytes.resize(image.block_position(19, 1000));
             return image;
         }),
         "", "Skipping directory past the end of the image at /\n", 1, "",
         "Unable to read block 19 of file {image}\n", full_block_lines(45)},
        {"file extents of 2^31 and 2^32 - 1", memory([] {
             Image image = build_image(base_tree());
             image.put_both_endian_32(image.record_position("/", "README.TXT;1") + record_extent,
                                      0x80000000);
             image.put_both_endian_32(image.record_position("/", "ZETA.;1") + record_extent,
                                      0xFFFFFFFF);
             return image;
         }),
         "readme.txt\t-2147483648\nzeta\t-1\ndocs/a.txt\t40\ndocs/old/b.txt\t50\n", "", 0,
         isotest::past_end_note(2)},
        {"a directory extent of 2^31", memory([] {
             Image image = build_image(base_tree());
             image.put_both_endian_32(image.record_position("/", "DOCS") + record_extent,
                                      0x80000000);
             return image;
         }),
         "readme.txt\t30\nzeta\t31\n", "Skipping directory past the end of the image at /DOCS/\n",
         1, "", "Unable to read block -2147483648 of file {image}\n"},
        {"both-endian halves that differ", memory([] {
             Image image = build_image(base_tree());
             image.put_both_endian_32(image.record_position("/", "README.TXT;1") + record_extent,
                                      30, 0x99999999);
             std::size_t docs = image.record_position("/", "DOCS");
             image.put_both_endian_32(docs + record_extent, 19, 0);
             image.put_both_endian_32(docs + record_data_length, 2048, 0xFFFFFFFF);
             return image;
         }),
         base_listing, "", 0},
        {"a garbage volume descriptor around an intact root record", memory([] {
             Image image = build_image(base_tree());
             for (std::size_t i = 0; i < 2048; ++i) {
                 if (i < 156 || i >= 156 + 34) {
                     image.put_u8(image.block_position(16, i), static_cast<std::uint8_t>(i * 7));
                 }
             }
             return image;
         }),
         base_listing, "No ISO 9660 volume descriptor at block 16 of file {image}\n", 1},
        // The root record reads as extent and Data Length 0x5A5A5A5A.
        {"a volume descriptor of nothing but 0x5A", memory([] {
             Image image = build_image(base_tree());
             for (std::size_t i = 0; i < 2048; ++i) {
                 image.put_u8(image.block_position(16, i), 0x5A);
             }
             return image;
         }),
         "",
         "No ISO 9660 volume descriptor at block 16 of file {image}\n"
         "Skipping directory past the end of the image at /\n",
         1, "",
         "No ISO 9660 volume descriptor at block 16 of file {image}\n"
         "Unable to read block 1515870810 of file {image}\n"},
        // Every component of a path is a name: no identifier can add or climb a level.
        {"a / inside file names", memory([] {
             return build_image({file("A/B.TXT;1", 1), file("A/../../ETC/SHADOW;1", 2)});
         }),
         "a?b.txt\t1\na?..?..?etc?shadow\t2\n", "", 0},
        {"directories named X/Y, .., . and nothing", memory([] {
             return build_image({dir("X/Y", {file("F.TXT;1", 1)}), dir("..", {file("PASSWD;1", 2)}),
                                 dir(".", {file("G;1", 3)}), dir("", {file("H;1", 4)})});
         }),
         "x?y/f.txt\t1\n\?\?/passwd\t2\n?/g\t3\n?/h\t4\n", "", 0},
        {"file names that are empty once the version is cut", memory([] {
             return build_image({file(";1", 1), dir("DIR.", {file(";7", 2)})});
         }),
         "?\t1\ndir./?\t2\n", "", 0},
        // A 0x00 byte ends an identifier first; what is left is then shown as any name is,
        // an empty one as "?".
        {"names that a NUL byte cuts short", memory([] {
             return build_image({file(std::string("A\0B;1", 5), 1),
                                 dir(std::string(".\0Z", 3), {file("F;1", 2)}),
                                 dir(std::string("\0Q", 2), {file("G;1", 3)})});
         }),
         "a\t1\n?/f\t2\n?/g\t3\n", "", 0},
        {"warnings show names as the listing does, in the case recorded", memory([] {
             return build_image({dir("X/Y", {link("BACK", "/")}), link("..", "/")});
         }),
         "", "Skipping directory loop at /\?\?/\nSkipping directory loop at /X?Y/BACK/\n", 0},

        // A directory that cannot be read costs that directory only.
        {"the second of three directories past the end", memory([] {
             Image image = build_image({dir("D1", {file("A;1", 1)}), dir("D2", {file("B;1", 2)}),
                                        dir("D3", {file("C;1", 3)})});
             image.put_both_endian_32(image.record_position("/", "D2") + record_extent, 5000);
             return image;
         }),
         "d1/a\t1\nd3/c\t3\n", "Skipping directory past the end of the image at /D2/\n", 1, "",
         "Unable to read block 5000 of file {image}\n"},
        // A is given two blocks from Z's, the last of the image: it is skipped, and through a
        // pipe its first block is listed.
        {"a directory whose second block is past the end", memory([] {
             Image image = build_image({dir("A"), dir("Z", {file("F;1", 7)})});
             std::size_t a = image.record_position("/", "A");
             image.put_both_endian_32(
                 a + record_extent, static_cast<std::uint32_t>(image.directories.at("/Z/").extent));
             image.put_both_endian_32(a + record_data_length, 4096);
             return image;
         }),
         "z/f\t7\n", "Skipping directory past the end of the image at /A/\n", 1, "",
         "Unable to read block 21 of file {image}\n", "a/f\t7\nz/f\t7\n"},

        {"names with tab, line feed, ESC, DEL and high bytes", memory([] {
             return build_image({file("TAB\tNAME;1", 60), file("LINE\nFEED;1", 61),
                                 file("\x1B[2J;1", 62), file("DEL\x7F;1", 63),
                                 file("\xC9T\xC9;1", 64), dir("D\tIR\r", {file("F;1", 65)})});
         }),
         "tab?name\t60\nline?feed\t61\n?[2j\t62\ndel?\t63\n\xC9t\xC9\t64\nd?ir?/f\t65\n", "", 0},

        {"an empty file",
         {{}, [&] { return empty_file; }},
         "",
         "File {image} is too short to be an ISO 9660 image (0 bytes)\n",
         1},
        {"a path that names a folder",
         {{}, [&] { return folder; }},
         "",
         "File {image} is a directory\n",
         1,
         "",
         "File {image} is too short to be an ISO 9660 image (0 bytes)\n"},
        {"/dev/null",
         {{}, [] { return std::string("/dev/null"); }},
         "",
         "File {image} is too short to be an ISO 9660 image (0 bytes)\n",
         1},
    };
    // And with nothing kept in memory, or room for one directory block: every name on the way
    // is read again from its record, and a directory entered again is read again, or not.
    struct Keeping {
        const char* how;
        std::uint64_t names;
        std::uint64_t directories;
    };
    const Keeping keepings[] = {{"", iso_extents::WalkLimits{}.max_kept_name_bytes,
                                 iso_extents::WalkLimits{}.max_kept_directory_bytes},
                                {" (keeping nothing)", 0, 0},
                                {" (keeping one block)", 0, iso_extents::BLOCK_SIZE + 64}};
    for (const auto& row : rows) {
        for (int run = 0; run < 2 * static_cast<int>(std::size(keepings)); ++run) {
            const bool piped = run % 2 == 1;
            const Keeping& keeping = keepings[run / 2];
            Target target = row.target;
            target.limits.max_kept_name_bytes = keeping.names;
            target.limits.max_kept_directory_bytes = keeping.directories;
            Outcome outcome = run_target(target, piped);
            const std::string how = std::string(piped ? " (through a pipe)" : "") + keeping.how;
            EXPECT_EQ(outcome.run.status, row.status) << row.corruption << how;
            EXPECT_EQ(outcome.run.out, piped ? row.piped_out.value_or(row.out) : row.out)
                << row.corruption << how;
            const std::string err =
                piped ? row.piped_err.value_or(row.err) : row.err + row.past_end;
            EXPECT_EQ(outcome.run.err, with_name(err, outcome.name)) << row.corruption << how;
        }
    }
}

// Both streams into one text, as with 2>&1, with the writes of each counted; each end says it
// stands to the other as `relation`.
class OnePipe {
public:
    class End final : public iso_extents::Sink {
    public:
        End(std::string& text, iso_extents::SinkRelation relation)
            : text_(text), relation_(relation) {}
        void write(std::string_view bytes) override {
            text_.append(bytes);
            own.append(bytes);
            ++writes;
        }
        iso_extents::SinkRelation relation_to(const Sink&) const override { return relation_; }
        std::string own; // what was written to this end
        int writes = 0;

    private:
        std::string& text_;
        iso_extents::SinkRelation relation_;
    };

    explicit OnePipe(iso_extents::SinkRelation relation = iso_extents::SinkRelation::unknown)
        : out(text, relation), err(text, relation) {}

    std::string text;
    End out;
    End err;
};

// The root holds R;1 and records T `t` times, T holds G;1 and records S `s` times, and S holds
// F;1 (if `file_in_s`) and then `loops` records that name S, each after a record of F;1 if
// `files_between`. After them the root records
// `colliding` directories of Data Length 0, never read, whose extents are S's plus multiples
// of 2^16: under a hash that is the integer itself they all share one bucket with S, for every
// bucket count up to 2^16 that takes the low bits and for the multiplier 1 that takes the high.
Image loop_storm(int t, int s, int loops, bool file_in_s, int colliding,
                 bool files_between = false) {
    std::vector<Entry> in_s;
    if (file_in_s) {
        in_s.push_back(file("F;1", 9));
    }
    for (int i = 0; i < loops; ++i) {
        if (files_between) {
            in_s.push_back(file("F;1", 9));
        }
        in_s.push_back(link("L", "/T/S/"));
    }
    std::vector<Entry> in_t = {file("G;1", 8), dir("S", std::move(in_s))};
    for (int i = 1; i < s; ++i) {
        in_t.push_back(link("S", "/T/S/"));
    }
    std::vector<Entry> root = {file("R;1", 7), dir("T", std::move(in_t))};
    for (int i = 1; i < t; ++i) {
        root.push_back(link("T", "/T/"));
    }
    for (int i = 0; i < colliding; ++i) {
        root.push_back(link("E", "/T/"));
    }
    Image image = build_image(root);
    const auto extent_of_s = static_cast<std::uint32_t>(image.directories.at("/T/S/").extent);
    std::uint32_t k = 0;
    for (std::size_t at : records_named(image, "/", "E")) {
        image.put_both_endian_32(at + record_extent, extent_of_s + (++k << 16));
        image.put_both_endian_32(at + record_data_length, 0);
    }
    return image;
}

// The maps' seed decides where the image's numbers go, never what is listed: on an image whose
// extents collide, every seed gives the same listing, messages and status. On one pipe each
// warning stands after the line before it, and the lines and the warnings that follow each
// other go out in one write: the line of each S, then its loops with the next S's line.
TEST_F(HostileImages, CollidingExtentsGiveTheSameRunForEverySeed) {
    const Image image = loop_storm(2, 2, 3, true, 300);
    const std::string loops = repeat("Skipping directory loop at /T/S/L/\n", 3);
    const std::string expected = "r\t7\nt/g\t8\nt/g\t8\n" + repeat("t/s/f\t9\n" + loops, 4);
    for (std::uint64_t seed :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x5EED}, ~std::uint64_t{0}}) {
        iso_extents::MemoryImage source(image.span(), "hostile.iso");
        OnePipe pipe;
        const int status =
            iso_extents::list_image(source, std::nullopt, pipe.out, pipe.err, {.map_seed = seed});
        EXPECT_EQ(status, 0) << "seed " << seed;
        EXPECT_EQ(pipe.text, expected) << "seed " << seed;
        // The lines of the root and the Ts with the first S's, then each S's loops with the
        // next S's line, then the last S's loops.
        EXPECT_EQ(pipe.out.writes, 4) << "seed " << seed;
        EXPECT_EQ(pipe.err.writes, 4) << "seed " << seed;
    }
}

// 10 x 10 directories S of 118 loop records each: 11,800 warnings of 35 bytes, 413,000 bytes,
// which go out as the listing would, in a write once they reach 256 KiB and one at the end.
TEST_F(HostileImages, AWarningStormGoesOutInWritesOfTheFlushSize) {
    const Image image = loop_storm(10, 10, 118, false, 0);
    ASSERT_EQ(image.directories.at("/T/S/").length, 2 * 2048) << "S is two full blocks";
    iso_extents::MemoryImage source(image.span(), "hostile.iso");
    OnePipe pipe;
    EXPECT_EQ(iso_extents::list_image(source, std::nullopt, pipe.out, pipe.err), 0);
    EXPECT_TRUE(pipe.text == "r\t7\n" + repeat("t/g\t8\n", 10) +
                                 repeat("Skipping directory loop at /T/S/L/\n", 11800))
        << pipe.text.size() << " bytes";
    EXPECT_EQ(pipe.out.writes, 1);
    EXPECT_EQ(pipe.err.writes, 2);
}

// Lines and warnings that take turns, 5,900 of each: where the streams may meet in one file,
// each turn is a write, so that each warning stands where it happened. Where they are one file
// (2>&1) the warnings join the lines, with the same text in one write; where they are apart
// each stream goes out whole, in one write of its own.
TEST_F(HostileImages, LinesAndWarningsThatTakeTurns) {
    using iso_extents::SinkRelation;
    const Image image = loop_storm(10, 10, 59, false, 0, true);
    const std::string head = "r\t7\n" + repeat("t/g\t8\n", 10);
    const std::string line = "t/s/f\t9\n";
    const std::string warning = "Skipping directory loop at /T/S/L/\n";
    const struct {
        SinkRelation relation;
        const char* name;
        std::string out;
        std::string err;
        std::string text; // of both, where their order can be seen
        int out_writes;
        int err_writes;
    } rows[] = {
        {SinkRelation::unknown, "may meet", head + repeat(line, 5900), repeat(warning, 5900),
         head + repeat(line + warning, 5900), 5900, 5900},
        {SinkRelation::one_file, "one file", head + repeat(line + warning, 5900), "",
         head + repeat(line + warning, 5900), 1, 0},
        {SinkRelation::apart, "apart", head + repeat(line, 5900), repeat(warning, 5900), "", 1, 1},
    };
    for (const auto& row : rows) {
        iso_extents::MemoryImage source(image.span(), "hostile.iso");
        OnePipe pipe(row.relation);
        EXPECT_EQ(iso_extents::list_image(source, std::nullopt, pipe.out, pipe.err), 0);
        EXPECT_TRUE(pipe.out.own == row.out) << row.name;
        EXPECT_TRUE(pipe.err.own == row.err) << row.name;
        if (!row.text.empty()) {
            EXPECT_TRUE(pipe.text == row.text) << row.name;
        }
        EXPECT_EQ(pipe.out.writes, row.out_writes) << row.name;
        EXPECT_EQ(pipe.err.writes, row.err_writes) << row.name;
    }
}

TEST_F(HostileImages, LinesOfAnyLengthAreWrittenWhole) {
    // The listing is gathered in memory and written out every 256 KiB. Lines of 200 KB cross
    // that mark in mid-line, and lines of 1.2 MB are each longer than it: paths have no limit,
    // and nothing may be written past the end of the buffer that holds them.
    const std::string name(200, 'N');
    std::vector<Entry> files;
    std::string deep_lines;
    const std::string deep_path = repeat(std::string(200, 'n') + "/", 1000);
    for (int i = 0; i < 8; ++i) {
        files.push_back(file("F" + std::to_string(i) + ";1", 1000 + i));
        deep_lines += deep_path + "f" + std::to_string(i) + "\t" + std::to_string(1000 + i) + "\n";
    }
    const Image deep = build_image(chain(1000, name, std::move(files)));
    isotest::Run run = isotest::run_walk(deep);
    EXPECT_EQ(run.status, 0) << "lines of 200 KB";
    EXPECT_EQ(run.err, "") << "lines of 200 KB";
    EXPECT_TRUE(run.out == deep_lines)
        << "lines of 200 KB: " << run.out.size() << " bytes, not " << deep_lines.size();

    // The command line holds no prefix this long, but a path could.
    const std::string prefix(1200 * 1024, 'p');
    std::string prefixed;
    for (const char* line :
         {"readme.txt\t30\n", "zeta\t31\n", "docs/a.txt\t40\n", "docs/old/b.txt\t50\n"}) {
        prefixed += prefix + line;
    }
    run = isotest::run_walk(build_image(base_tree()), prefix);
    EXPECT_EQ(run.status, 0) << "lines of 1.2 MB";
    EXPECT_EQ(run.err, "") << "lines of 1.2 MB";
    EXPECT_TRUE(run.out == prefixed)
        << "lines of 1.2 MB: " << run.out.size() << " bytes, not " << prefixed.size();
}

// A device that cannot read one block fails every read that covers it, as pread does on a bad
// sector: the chunk that holds it comes back empty, and only block by block are the blocks
// before it had.
TEST_F(HostileImages, AReadErrorInTheMiddleOfAChunk) {
    class BadBlock final : public iso_extents::ImageSource {
    public:
        BadBlock(const Image& image, std::int64_t bad)
            : image_(image.span(), "bad.iso"), bad_(bad) {}
        std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
            const auto bad = static_cast<std::uint64_t>(bad_) * 2048;
            if (offset < bad + 2048 && bad < offset + out.size()) {
                return 0;
            }
            return image_.read_at(offset, out);
        }
        const std::string& name() const override { return image_.name(); }

    private:
        iso_extents::MemoryImage image_;
        std::int64_t bad_;
    };
    // NEXT's record comes first, so it is queued from block 18 before block 19 fails; the root's
    // third block is never read.
    std::vector<Entry> root = {dir("NEXT", {file("N;1", 9)})};
    for (int i = 0; i < 130; ++i) {
        root.push_back(file(full_name(i), 100 + i));
    }
    const Image image = build_image(root);
    ASSERT_EQ(image.directories.at("/").length, 3 * 2048);
    Image first_block_only = image;
    first_block_only.set_root_length(2048);
    const isotest::Run expected = isotest::run_walk(first_block_only);
    ASSERT_EQ(expected.status, 0);

    BadBlock source(image, 19);
    iso_extents::StringSink out;
    iso_extents::StringSink err;
    EXPECT_EQ(iso_extents::list_image(source, std::nullopt, out, err), 1);
    EXPECT_EQ(out.text, expected.out) << "block 18 listed, the rest of the root skipped";
    EXPECT_TRUE(out.text.ends_with("next/n\t9\n")) << "the walk goes on";
    EXPECT_EQ(err.text, "Unable to read block 19 of file bad.iso\n");
}

// No image needs more memory than a machine has once the queue is bounded, so running out is
// simulated: an image whose reads beyond the root fail as an allocation would.
TEST_F(HostileImages, RunningOutOfMemoryIsAMessage) {
    class Exhausting final : public iso_extents::ImageSource {
    public:
        explicit Exhausting(const Image& image) : image_(image.span(), "hostile.iso") {}
        std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
            if (offset > 18 * 2048) {
                throw std::bad_alloc();
            }
            return image_.read_at(offset, out);
        }
        const std::string& name() const override { return image_.name(); }

    private:
        iso_extents::MemoryImage image_;
    };
    const Image bytes = build_image(base_tree());
    Exhausting image(bytes);
    iso_extents::StringSink out;
    iso_extents::StringSink err;
    EXPECT_EQ(iso_extents::list_image(image, std::nullopt, out, err), 1);
    EXPECT_EQ(out.text, "readme.txt\t30\nzeta\t31\n") << "lines already written stay written";
    EXPECT_EQ(err.text, "Out of memory\n");
}

// The built program under a cap of 256 MiB on its memory, so that a hostile image ends in the
// program's own answer rather than in a machine that swaps or an OOM kill.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

Run run_capped(const fs::path& image, const fs::path& scratch, bool piped) {
    auto cap = [] {
        // Standard error, a file, is cut at 64 MiB: the warnings of a level deep below the root
        // each name its path, and only the first line is looked at.
        constexpr rlim_t most_written = rlim_t{64} << 20;
        rlimit written{most_written, most_written};
        ::setrlimit(RLIMIT_FSIZE, &written);
        constexpr rlim_t cap = rlim_t{256} << 20;
        if (sanitized) {
            // The sanitizer reserves terabytes of address space for its shadow, so the cap is
            // on resident memory there, and it is reported as a failure rather than an error.
            ::setenv("ASAN_OPTIONS", "hard_rss_limit_mb=400", 1);
        } else {
            rlimit limit{cap, cap};
            ::setrlimit(RLIMIT_AS, &limit);
        }
    };
    if (piped) {
        return isotest::run_program_through_pipe(ISO_EXTENTS_BINARY, {image.string()}, scratch,
                                                 image.string(), "", cap);
    }
    return isotest::run_program(ISO_EXTENTS_BINARY, {image.string()}, scratch, "", cap);
}

// The built program, its standard output read through a pipe that only counts the bytes.
struct Counted {
    int status;
    std::uint64_t bytes;
    std::string err;
};
Counted run_counting(const fs::path& image, const fs::path& scratch) {
    const fs::path err = scratch / "counted.err";
    const std::string command = "exec '" + std::string(ISO_EXTENTS_BINARY) + "' '" +
                                image.string() + "' 2>'" + err.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, 0, "popen failed"};
    }
    std::vector<char> buffer(1 << 20);
    std::uint64_t bytes = 0;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
        bytes += n;
    }
    const int status = ::pclose(pipe);
    std::ifstream in(err);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), bytes, text};
}

TEST_F(HostileImages, EachLimitAtItsRealSize) {
    const std::string longest(221, 'N');
    const struct {
        const char* limit;
        std::function<Image()> make;
        std::string err;
        int status;
        std::uint64_t least_bytes;
        std::uint64_t most_bytes;
    } rows[] = {
        // 2^21 - 1 directories from 20 shared levels: the queue reaches 2^20 and the run ends.
        {"directories", [] { return build_image(shared_subdirectory_bomb(20, "/", false)); },
         "Too many directories in file {image}\n", 1, 0, 0},
        // The root records one all-zero directory of 10,000 blocks 210 times: 2,100,004 blocks
        // to read, against a budget of 2,097,152.
        {"directory blocks",
         [] {
             std::vector<Entry> root = {dir("Z")};
             for (int i = 1; i < 210; ++i) {
                 root.push_back(link("L", "/Z/"));
             }
             Image image = build_image(root);
             const auto zeros = static_cast<std::uint32_t>(image.bytes.size() / 2048);
             for (const char* name : {"Z", "L"}) {
                 for (std::size_t at : records_named(image, "/", name)) {
                     image.put_both_endian_32(at + record_extent, zeros);
                     image.put_both_endian_32(at + record_data_length, 10000 * 2048);
                 }
             }
             image.truncate_blocks(zeros + 10000);
             return image;
         },
         "Too many directory blocks in file {image}\n", 1, 0, 0},
        // Directory 1,001 of a chain is not entered; the file of directory 1,000 is listed.
        {"depth", [] { return build_image(chain(1001, "D", {file("NEVER;1", 2)})); },
         "Skipping directory too deep at " + repeat("/D", 1001) + "/\n", 1, 0, 0},
        // 19 shared levels of the longest names, each directory holding five files: 18 GB of
        // listing if nothing stopped it.
        {"output",
         [&] {
             std::vector<Entry> files;
             for (int i = 0; i < 5; ++i) {
                 files.push_back(file(longest.substr(0, 218) + std::to_string(i) + ";1", i));
             }
             return build_image(isotest::shared_levels(
                 19, "/", longest, longest.substr(0, 220) + "B", [&](int) { return files; }));
         },
         "Output for file {image} exceeds 4 GiB\n", 1, (std::uint64_t{1} << 32) - 8192,
         std::uint64_t{1} << 32},
    };
    for (const auto& row : rows) {
        const fs::path image = scratch_ / "limit.iso";
        row.make().write_file(image);
        Counted run = run_counting(image, scratch_);
        EXPECT_EQ(run.status, row.status) << row.limit;
        EXPECT_EQ(run.err, with_name(row.err, image.string())) << row.limit;
        EXPECT_GE(run.bytes, row.least_bytes) << row.limit;
        EXPECT_LE(run.bytes, row.most_bytes) << row.limit;
        fs::remove(image);
    }
}

TEST_F(HostileImages, QueuedDirectoriesStayWithinMemory) {
    // Every queued directory is held until it is entered, so what the queue holds must stay in
    // proportion to what the walk can still use. In each image the directories of the last
    // level cannot be read, so that the run ends as soon as the walk enters the first of them,
    // with the whole queue built and without the time it would take to enter them all.
    const std::string name(200, 'N');
    const struct {
        const char* corruption;
        std::function<Image()> make;
        std::string err;
        // A pipe cannot tell the directories past its end before it reads there.
        std::optional<std::string> piped_err = std::nullopt;
    } rows[] = {
        // The root records Y 2,500 times and Y records Z 2,500 times: 6 million paths from
        // 200 KB. No more than 2^20 directories may be entered, so no more need be queued.
        {"a queue far longer than the directory limit",
         [] {
             std::vector<Entry> y = {dir("Z")};
             for (int i = 1; i < 2500; ++i) {
                 y.push_back(link("L", "/Y/Z/"));
             }
             std::vector<Entry> root = {dir("Y", std::move(y))};
             for (int i = 1; i < 2500; ++i) {
                 root.push_back(link("L", "/Y/"));
             }
             Image image = build_image(root);
             image.truncate_blocks(static_cast<std::size_t>(image.directories.at("/Y/Z/").extent));
             return image;
         },
         "Too many directories in file {image}\n"},
        // 999 nested directories with 200-byte names, the last of which records the empty
        // top-level directory E 5,000 times, at an extent that the image does not have: 1 GB
        // if each queued path holds its own copy of the 200 KB above it.
        {"a deep chain that ends in a wide directory",
         [&] {
             std::vector<Entry> wide;
             for (int i = 0; i < 5000; ++i) {
                 wide.push_back(link("L", "/E/"));
             }
             std::vector<Entry> root = chain(999, name, std::move(wide));
             root.insert(root.begin(), dir("E"));
             Image image = build_image(root);
             const std::size_t end = image.bytes.size() / 2048;
             for (std::size_t at : records_named(image, repeat("/" + name, 999) + "/", "L")) {
                 image.put_both_endian_32(at + record_extent, static_cast<std::uint32_t>(end));
             }
             return image;
         },
         "Skipping directory past the end of the image at " + repeat("/" + name, 999) + "/L/\n",
         "Unable to read block 1102 of file {image}\n"},
        // The same chain, 988 deep, with a shared-subdirectory bomb of 12 levels below it whose
        // last level is cut off. The 2,048 directories of level 11 are all waiting for their
        // subdirectories to be entered when the walk fails: 400 MB if each holds its own copy of
        // its path.
        {"a shared-subdirectory bomb below a deep chain",
         [&] {
             const std::string top = repeat("/" + name, 988) + "/";
             Image image = build_image(chain(988, name, shared_subdirectory_bomb(12, top, false)));
             const std::string last = top + repeat("A/", 12);
             image.truncate_blocks(static_cast<std::size_t>(image.directories.at(last).extent));
             return image;
         },
         "Skipping directory past the end of the image at " + repeat("/" + name, 988) +
             repeat("/A", 12) + "/\n",
         "Unable to read block 1018 of file {image}\n"},
    };
    for (const auto& row : rows) {
        const fs::path image = scratch_ / "queue.iso";
        row.make().write_file(image);
        for (bool piped : {false, true}) {
            isotest::Run run = run_capped(image, scratch_, piped);
            const char* how = piped ? " (through a pipe)" : "";
            const std::string shown_name =
                piped ? std::string(isotest::piped_name) : image.string();
            EXPECT_EQ(run.status, 1) << row.corruption << how;
            EXPECT_EQ(run.out, "") << row.corruption << how;
            // The first line only: every directory of the last level gives its message, and a
            // sanitizer's report on memory would flood the failure.
            EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
                      with_name(piped ? row.piped_err.value_or(row.err) : row.err, shown_name))
                << row.corruption << how;
        }
    }
}

} // namespace
