// Images made to hurt a reader: each row is a good image with one named corruption, and the exact
// listing, messages and status that the rules give for it. Under the sanitizer build these rows
// also prove that no such image reads outside a buffer.
#include "iso_builder.hpp"
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using isotest::build_image;
using isotest::dir;
using isotest::Entry;
using isotest::file;
using isotest::Image;
using isotest::link;
using isotest::Run;

using isotest::record_data_length;
using isotest::record_extent;
using isotest::record_identifier;
using isotest::record_identifier_length;
using isotest::record_length;

// Root at block 18, DOCS at 19, DOCS/OLD at 20: the image ends with OLD's block.
std::vector<Entry> base_tree() {
    return {
        file("README.TXT;1", 30),
        dir("DOCS", {file("A.TXT;1", 40), dir("OLD", {file("B.TXT;1", 50)})}),
        file("ZETA.;1", 31),
    };
}
const std::string base_listing = "readme.txt\t30\nzeta\t31\ndocs/a.txt\t40\ndocs/old/b.txt\t50\n";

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

// `depth` nested directories named `name`, the deepest of which holds `bottom`.
std::vector<Entry> chain(int depth, const std::string& name, std::vector<Entry> bottom) {
    std::vector<Entry> level = std::move(bottom);
    for (int i = 0; i < depth; ++i) {
        std::vector<Entry> parent;
        parent.push_back(dir(name, std::move(level)));
        level = std::move(parent);
    }
    return level;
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

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// Each level records the next level twice, as A and as B, so that `levels` levels below `top`
// name 2^(levels+1) - 2 directories without a loop. `files` puts the file Fi;1, at block 100 + i,
// in every directory of level i.
std::vector<Entry> shared_subdirectory_bomb(int levels, const std::string& top, bool files) {
    std::vector<Entry> level;
    if (files) {
        level.push_back(file("F" + std::to_string(levels) + ";1", 100 + levels));
    }
    for (int i = levels - 1; i >= 0; --i) {
        std::vector<Entry> parent;
        if (files) {
            parent.push_back(file("F" + std::to_string(i) + ";1", 100 + i));
        }
        parent.push_back(dir("A", std::move(level)));
        parent.push_back(link("B", top + repeat("A/", i + 1))); // the A beside it
        level = std::move(parent);
    }
    return level;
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

// Messages name the image as given; rows write "{image}" for it.
std::string with_name(std::string text, const std::string& name) {
    for (auto at = text.find("{image}"); at != std::string::npos; at = text.find("{image}")) {
        text.replace(at, 7, name);
    }
    return text;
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
    auto image = iso_extents::FileImage::open(path);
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

TEST_F(HostileImages, EachCorruptionGivesWhatTheRulesSay) {
    const std::string empty_file = scratch_ / "empty.iso";
    std::ofstream(empty_file).close();
    const std::string folder = scratch_ / "folder.iso";
    fs::create_directory(folder);

    const std::string deep_name(30, 'N');
    const std::string deep_path = repeat(std::string(30, 'n') + "/", 5000);

    const struct {
        const char* corruption;
        Target target;
        std::string out;
        std::string err;
        int status;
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

        // 15 directories, entered breadth-first until the limit of 10: the eleventh, /A/B/B/,
        // is one too many.
        {"the shared-subdirectory bomb",
         memory([] { return build_image(shared_subdirectory_bomb(3, "/", true)); },
                {.max_directories = 10}),
         "f0\t100\n"
         "a/f1\t101\nb/f1\t101\n"
         "a/a/f2\t102\na/b/f2\t102\nb/a/f2\t102\nb/b/f2\t102\n"
         "a/a/a/f3\t103\na/a/b/f3\t103\na/b/a/f3\t103\n",
         "Too many directories in file {image}\n", 1},
        {"a chain of 5,000 directories",
         memory([&] { return build_image(chain(5000, deep_name, {file("BOTTOM.TXT;1", 77)})); }),
         deep_path + "bottom.txt\t77\n", "", 0},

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
        // FILE10 is read; the next record would begin at its second byte, the Extended
        // Attribute Record length, which is 0.
        {"a record length of 1", memory([] {
             Image image = full_block_root();
             image.put_u8(image.record_position("/", full_name(10)) + record_length, 1);
             return image;
         }),
         full_block_lines(11) + full_block_second, "", 0},
        // FILE10 is read; the next record is read from inside its identifier "FILE10.T;1":
        // 'F' (70) is its length and "LE10" its extent, and the byte that gives its identifier
        // length falls inside FILE11's date, on a NUL, so its name is empty. 70 bytes on, FILE12's
        // Data Length holds a 0 and the block ends.
        {"a record length of 33", memory([] {
             Image image = full_block_root();
             image.put_u8(image.record_position("/", full_name(10)) + record_length, 33);
             return image;
         }),
         full_block_lines(11) + "\t808535372\n" + full_block_second, "", 0},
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
         "\t30\nzeta\t31\ndocs/a.txt\t40\ndocs/old/b.txt\t50\n", "", 0},
        // The directory's recorded path becomes "//", so its files are listed under "/".
        {"an identifier length of 0 on a directory", memory([] {
             Image image = build_image(base_tree());
             image.put_u8(image.record_position("/", "DOCS") + record_identifier_length, 0);
             return image;
         }),
         "readme.txt\t30\nzeta\t31\n/a.txt\t40\n/old/b.txt\t50\n", "", 0},

        // DOCS is read from block 19 on: its own block, then OLD's block as if it were DOCS's
        // second, and then block 21, which the image does not have. OLD is queued but never
        // entered.
        {"Data Length 0x7FFFFFFF", memory([] {
             Image image = build_image(base_tree());
             image.put_both_endian_32(image.record_position("/", "DOCS") + record_data_length,
                                      0x7FFFFFFF);
             return image;
         }),
         "readme.txt\t30\nzeta\t31\ndocs/a.txt\t40\ndocs/b.txt\t50\n",
         "Unable to read block 21 of file {image}\n", 1},
        {"Data Length 0xFFFFFFFF", memory([] {
             Image image = build_image(base_tree());
             image.put_both_endian_32(image.record_position("/", "DOCS") + record_data_length,
                                      0xFFFFFFFF);
             return image;
         }),
         "readme.txt\t30\nzeta\t31\n", "", 0},
        {"a directory extent past the end of the file", memory([] {
             Image image = build_image(base_tree());
             image.put_both_endian_32(image.record_position("/", "DOCS") + record_extent, 1000);
             return image;
         }),
         "readme.txt\t30\nzeta\t31\n", "Unable to read block 1000 of file {image}\n", 1},
        // Block 19 is there in part: none of it is scanned.
        {"an image cut in the middle of a directory", memory([] {
             Image image = full_block_root();
             image.bytes.resize(image.block_position(19, 1000));
             return image;
         }),
         full_block_lines(45), "Unable to read block 19 of file {image}\n", 1},
        {"file extents of 2^31 and 2^32 - 1", memory([] {
             Image image = build_image(base_tree());
             image.put_both_endian_32(image.record_position("/", "README.TXT;1") + record_extent,
                                      0x80000000);
             image.put_both_endian_32(image.record_position("/", "ZETA.;1") + record_extent,
                                      0xFFFFFFFF);
             return image;
         }),
         "readme.txt\t-2147483648\nzeta\t-1\ndocs/a.txt\t40\ndocs/old/b.txt\t50\n", "", 0},
        {"a directory extent of 2^31", memory([] {
             Image image = build_image(base_tree());
             image.put_both_endian_32(image.record_position("/", "DOCS") + record_extent,
                                      0x80000000);
             return image;
         }),
         "readme.txt\t30\nzeta\t31\n", "Unable to read block -2147483648 of file {image}\n", 1},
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
         "Unable to read block 1515870810 of file {image}\n",
         1},
        {"names with tab, line feed, ESC, DEL and high bytes", memory([] {
             return build_image({file("TAB\tNAME;1", 60), file("LINE\nFEED;1", 61),
                                 file("\x1B[2J;1", 62), file("DEL\x7F;1", 63),
                                 file("\xC9T\xC9;1", 64), dir("D\tIR\r", {file("F;1", 65)})});
         }),
         "tab?name\t60\nline?feed\t61\n?[2j\t62\ndel?\t63\n\xC9t\xC9\t64\nd?ir?/f\t65\n", "", 0},

        {"an empty file",
         {{}, [&] { return empty_file; }},
         "",
         "Unable to read block 16 of file {image}\n",
         1},
        {"a path that names a folder",
         {{}, [&] { return folder; }},
         "",
         "Unable to read block 16 of file {image}\n",
         1},
        {"/dev/null",
         {{}, [] { return std::string("/dev/null"); }},
         "",
         "Unable to read block 16 of file {image}\n",
         1},
    };
    for (const auto& row : rows) {
        for (bool piped : {false, true}) {
            Outcome outcome = run_target(row.target, piped);
            const char* how = piped ? " (through a pipe)" : "";
            EXPECT_EQ(outcome.run.status, row.status) << row.corruption << how;
            EXPECT_EQ(outcome.run.out, row.out) << row.corruption << how;
            EXPECT_EQ(outcome.run.err, with_name(row.err, outcome.name)) << row.corruption << how;
        }
    }
}

TEST_F(HostileImages, LinesOfAnyLengthAreWrittenWhole) {
    // The listing is gathered in memory and written out about every 1 MB. Lines of 200 KB cross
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

TEST_F(HostileImages, QueuedDirectoriesStayWithinMemory) {
    // Every queued directory is held until it is entered, so what the queue holds must stay in
    // proportion to what the walk can still use. In each image the directories of the last
    // level cannot be read, so that the run ends as soon as the walk enters the first of them,
    // with the whole queue built and without the time it would take to enter them all.
    const struct {
        const char* corruption;
        std::function<Image()> make;
        std::string err;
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
         "Unable to read block 102 of file {image}\n"},
        // 1,000 nested directories with 200-byte names, the last of which records the empty
        // top-level directory E 5,000 times, at an extent that the image does not have: 1 GB
        // if each queued path holds its own copy of the 200 KB above it.
        {"a deep chain that ends in a wide directory",
         [] {
             const std::string name(200, 'N');
             std::vector<Entry> wide;
             for (int i = 0; i < 5000; ++i) {
                 wide.push_back(link("L", "/E/"));
             }
             std::vector<Entry> root = chain(1000, name, std::move(wide));
             root.insert(root.begin(), dir("E"));
             Image image = build_image(root);
             const std::size_t end = image.bytes.size() / 2048;
             for (std::size_t at : records_named(image, repeat("/" + name, 1000) + "/", "L")) {
                 image.put_both_endian_32(at + record_extent, static_cast<std::uint32_t>(end));
             }
             return image;
         },
         "Unable to read block 1103 of file {image}\n"},
        // The same chain, with a shared-subdirectory bomb of 12 levels below it whose last level
        // is cut off. The 2,048 directories of level 11 are all waiting for their subdirectories
        // to be entered when the walk fails: 400 MB if each holds its own copy of its path.
        {"a shared-subdirectory bomb below a deep chain",
         [] {
             const std::string name(200, 'N');
             const std::string top = repeat("/" + name, 1000) + "/";
             Image image = build_image(chain(1000, name, shared_subdirectory_bomb(12, top, false)));
             const std::string last = top + repeat("A/", 12);
             image.truncate_blocks(static_cast<std::size_t>(image.directories.at(last).extent));
             return image;
         },
         "Unable to read block 1030 of file {image}\n"},
    };
    for (const auto& row : rows) {
        const fs::path image = scratch_ / "queue.iso";
        row.make().write_file(image);
        for (bool piped : {false, true}) {
            isotest::Run run = run_capped(image, scratch_, piped);
            const char* how = piped ? " (through a pipe)" : "";
            const std::string name = piped ? std::string(isotest::piped_name) : image.string();
            EXPECT_EQ(run.status, 1) << row.corruption << how;
            EXPECT_EQ(run.out, "") << row.corruption << how;
            // Cut short, so that a sanitizer's report on memory does not flood the failure.
            EXPECT_EQ(run.err.substr(0, 300), with_name(row.err, name)) << row.corruption << how;
        }
    }
}

} // namespace
