// The walk over the whole tree: order, repeated and empty directories, loops and limits.
#include "iso_builder.hpp"

#include "walk/seeded_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using isotest::build_image;
using isotest::dir;
using isotest::Entry;
using isotest::file;
using isotest::link;
using isotest::run_walk;

TEST(Walk, OverviewExample) {
    auto image = build_image({dir("DOCS", {file("A.TXT;1", 40)}), file("README.TXT;1", 30)});
    EXPECT_EQ(run_walk(image, "cd/").out, "cd/readme.txt\t30\ncd/docs/a.txt\t40\n");
    EXPECT_EQ(run_walk(image).out, "readme.txt\t30\ndocs/a.txt\t40\n");
}

TEST(Walk, BreadthFirstAndRecordOrder) {
    auto image = build_image({
        dir("A", {file("A1;1", 11), dir("C", {file("C1;1", 31), dir("E", {file("E1;1", 51)})}),
                  file("A2;1", 12)}),
        file("R1;1", 1),
        dir("B", {dir("D", {file("D1;1", 41)}), file("B1;1", 21)}),
        file("R2;1", 2),
    });
    auto run = run_walk(image);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "r1\t1\nr2\t2\n"
                       "a/a1\t11\na/a2\t12\n"
                       "b/b1\t21\n"
                       "a/c/c1\t31\n"
                       "b/d/d1\t41\n"
                       "a/c/e/e1\t51\n");
}

TEST(Walk, DirectoriesHoldingOnlyDirectoriesAreStillEntered) {
    auto image = build_image({dir("A", {dir("SUB", {dir("DEEP", {file("F.TXT;1", 7)})})})});
    EXPECT_EQ(run_walk(image).out, "a/sub/deep/f.txt\t7\n");
    EXPECT_EQ(run_walk(build_image({dir("A", {dir("B")})})).out, "");
}

TEST(Walk, ADirectoryRecordedTwiceIsListedTwice) {
    auto image = build_image({
        dir("A", {file("F;1", 5), dir("C", {file("G;1", 6)})}),
        link("B", "/A/"),
    });
    auto run = run_walk(image);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "a/f\t5\nb/f\t5\na/c/g\t6\nb/c/g\t6\n");
    EXPECT_EQ(run.err, "");
}

// A directory entered again is served from memory once it has been read twice: the same blocks
// whether the memory holds them, has no room for them, or holds fewer of them than a longer
// record of the same extent asks for. A and C name D with two blocks, the second E's: A's are
// kept, and serve B's one.
TEST(Walk, ADirectoryEnteredAgainReadsTheBlocksItsRecordGives) {
    auto image =
        build_image({dir("D", {file("F;1", 5)}), dir("E", {file("G;1", 6)}), link("A", "/D/"),
                     link("B", "/D/"), link("C", "/D/"), link("H", "/D/")});
    const std::int32_t d = image.directories.at("/D/").extent;
    ASSERT_EQ(image.directories.at("/E/").extent, d + 1);
    for (const char* longer : {"A", "C"}) {
        image.put_both_endian_32(image.record_position("/", longer) + isotest::record_data_length,
                                 4096);
    }
    for (std::uint64_t kept : {std::uint64_t{8} << 20, std::uint64_t{0}, std::uint64_t{2100}}) {
        auto run = run_walk(image, {}, {.max_kept_directory_bytes = kept});
        EXPECT_EQ(run.status, 0) << kept;
        EXPECT_EQ(run.out, "d/f\t5\ne/g\t6\na/f\t5\na/g\t6\nb/f\t5\nc/f\t5\nc/g\t6\nh/f\t5\n")
            << kept;
    }
}

TEST(Walk, QueuedPathKeepsTheIdentifierAsRecorded) {
    // The version and case are only dealt with when a line is printed, and a ";" in a directory
    // name never cuts the directory part.
    auto image = build_image({dir("D;1", {dir("SUB.;2", {file("F.TXT;1", 9), file("G", 10)})})});
    EXPECT_EQ(run_walk(image).out, "d;1/sub.;2/f.txt\t9\nd;1/sub.;2/g\t10\n");
}

// A Data Length of 0 is an empty directory; 2^31 or more (-1 here) is skipped with a warning.
TEST(Walk, DirectoryWithNoLengthIsQueuedButReadsNothing) {
    const struct {
        std::int32_t length;
        int status;
        std::string err;
    } cases[] = {
        {0, 0, ""},
        {-1, 1, "Skipping directory too large at /EMPTY/\n"},
    };
    for (const auto& c : cases) {
        auto image =
            build_image({dir("EMPTY", {file("NEVER;1", 1)}), dir("NEXT", {file("F;1", 2)})});
        std::size_t record = image.record_position("/", "EMPTY");
        image.put_both_endian_32(record + isotest::record_extent,
                                 999999); // past the end: reading it would fail
        image.put_both_endian_32(record + isotest::record_data_length,
                                 static_cast<std::uint32_t>(c.length));
        auto run = run_walk(image);
        EXPECT_EQ(run.status, c.status) << c.length;
        EXPECT_EQ(run.out, "next/f\t2\n") << c.length;
        EXPECT_EQ(run.err, c.err) << c.length;
    }
}

// Each level records the next level twice, so `levels` levels name 2^(levels+1) - 1
// directories without a loop. Every directory holds one file.
isotest::Image shared_subdirectory_bomb(int levels) {
    std::vector<Entry> level = {file("F;1", 1000 + levels)};
    std::string path = "/";
    for (int i = 0; i < levels; ++i) {
        path += "A/";
    }
    for (int i = levels - 1; i >= 0; --i) {
        path.resize(path.size() - 2);
        std::vector<Entry> parent = {file("F;1", 1000 + i), dir("A", std::move(level)),
                                     link("B", path + "A/")};
        level = std::move(parent);
    }
    return build_image(level);
}

std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Walk, DirectoryLimit) {
    auto image = shared_subdirectory_bomb(3); // 15 directories
    auto whole = run_walk(image, {}, {.max_directories = 15}, "bomb.iso");
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.err, "");
    EXPECT_EQ(count_lines(whole.out), 15u);
    EXPECT_TRUE(whole.out.ends_with("b/b/b/f\t1003\n")) << whole.out;

    auto cut = run_walk(image, {}, {.max_directories = 14}, "bomb.iso");
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.err, "Too many directories in file bomb.iso\n");
    // The fifteenth directory is met while /B/B/ is scanned: the run ends there, without
    // listing the directories of the last level that were already queued.
    EXPECT_EQ(cut.out, whole.out.substr(0, whole.out.find("a/a/a/f")))
        << "lines already written stay written";
}

TEST(Walk, SharedSubdirectoryBombStopsAtTheLimit) {
    // 2^21 - 1 paths from about 40 KiB of directories: the default limit ends the run.
    auto image = shared_subdirectory_bomb(20);
    iso_extents::MemoryImage memory(image.span(), "bomb.iso");
    iso_extents::NullSink out;
    iso_extents::StringSink err;
    EXPECT_EQ(iso_extents::list_image(memory, {}, out, err), 1);
    EXPECT_EQ(err.text, "Too many directories in file bomb.iso\n");
}

TEST(Walk, ChainsDownToTheDepthLimit) {
    // Directory i of the chain holds the file Fi;1 at block i; depth 1,000 is the deepest
    // directory entered, and the subdirectory it records is left out with a warning.
    const std::string name(30, 'N');
    for (int depth : {1000, 1001}) {
        std::vector<Entry> level = {file("F" + std::to_string(depth) + ";1", depth)};
        for (int i = depth - 1; i >= 0; --i) {
            std::vector<Entry> parent = {file("F" + std::to_string(i) + ";1", i)};
            parent.push_back(dir(name, std::move(level)));
            level = std::move(parent);
        }
        std::string expected;
        std::string path;
        for (int i = 0; i <= std::min(depth, 1000); ++i) {
            expected += path + "f" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
            path += std::string(30, 'n') + "/";
        }
        // With every name kept, none (each read again from its record, the whole path of a
        // line head and of the warning), and those of the top half only.
        const auto image = build_image(level);
        for (std::uint64_t kept :
             {std::uint64_t{16} << 20, std::uint64_t{0}, std::uint64_t{15000}}) {
            auto run = run_walk(image, {}, {.max_kept_name_bytes = kept});
            EXPECT_TRUE(run.out == expected)
                << depth << ", " << kept << ": " << run.out.size() << " bytes";
            if (depth == 1000) {
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.err, "");
            } else {
                std::string shown;
                for (int i = 0; i <= 1000; ++i) {
                    shown += "/" + name;
                }
                EXPECT_EQ(run.status, 1) << "the files below the limit are not listed";
                EXPECT_TRUE(run.err == "Skipping directory too deep at " + shown + "/\n")
                    << run.err.substr(0, 200);
            }
        }
    }
}

// The walk's maps against std::map, across every growth of their buckets: each key keeps the
// first value it was given, and no key that was never added is found. The keys are those an
// image chooses: one bucket's worth under an identity hash, a run, random ones and negative
// extents.
TEST(SeededMap, KeepsEveryKeyAsAReferenceMapDoes) {
    std::vector<std::int32_t> keys;
    for (std::int32_t k = 0; k < 20000; ++k) {
        keys.push_back(k << 16);
        keys.push_back(1000 + k);
    }
    std::mt19937 random(20261224);
    for (int i = 0; i < 20000; ++i) {
        keys.push_back(static_cast<std::int32_t>(random()));
    }
    keys.push_back(-1);
    keys.push_back(INT32_MIN);
    for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}}) {
        iso_extents::SeededMap<std::int32_t, std::uint32_t> map(seed);
        std::map<std::int32_t, std::uint32_t> reference;
        for (std::uint32_t i = 0; i < keys.size(); ++i) {
            auto [kept, added] = map.try_emplace(keys[i], i);
            auto [expected, expected_added] = reference.try_emplace(keys[i], i);
            ASSERT_EQ(added, expected_added) << "key " << keys[i] << ", seed " << seed;
            ASSERT_EQ(*kept, expected->second) << "key " << keys[i] << ", seed " << seed;
        }
        EXPECT_EQ(map.size(), reference.size());
        for (const auto& [key, value] : reference) {
            const std::uint32_t* found = map.find(key);
            ASSERT_NE(found, nullptr) << "key " << key << ", seed " << seed;
            EXPECT_EQ(*found, value) << "key " << key << ", seed " << seed;
        }
        for (std::int32_t absent : {1, 3 << 16, 1000 + 20000, INT32_MAX}) {
            if (!reference.contains(absent)) {
                EXPECT_EQ(map.find(absent), nullptr) << "key " << absent << ", seed " << seed;
            }
        }
    }
}

} // namespace
