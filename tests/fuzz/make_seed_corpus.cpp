// Writes the fuzzer's seed corpus: a few good layouts, several levels deep, the corruptions of
// the hostile-image table applied to them, and one tree in each raw CD sector layout. Each seed is
// an image from block 16 onward, the form in which the fuzz target takes its input.
//
// usage: make_seed_corpus FOLDER
#include "iso_builder.hpp"

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

using isotest::build_image;
using isotest::dir;
using isotest::Entry;
using isotest::file;
using isotest::Image;
using isotest::link;

using isotest::record_data_length;
using isotest::record_extent;
using isotest::record_identifier_length;
using isotest::record_length;

void write_seed(const std::filesystem::path& folder, const std::string& name, const Image& image) {
    Image seed;
    seed.bytes.assign(image.bytes.begin() + 16 * 2048, image.bytes.end());
    seed.write_file(folder / name);
}

// Files are given extents, so that no data blocks make the seeds longer.
Image small_tree() {
    return build_image({
        file("README.TXT;1", 30),
        dir("DOCS", {file("GUIDE.TXT;1", 40), file("INSTALL.;1", 41),
                     dir("OLD", {file("NOTES_1.TXT;1", 50), dir("OLDER", {file("X;1", 60)})})}),
        dir("SRC", {file("MAIN.C;1", 42), file("MAIN.H;1", 43), file("MAKEFILE.;1", 44)}),
        file("VERSION.;1", 31),
    });
}

// A root of two blocks whose first ends exactly at offset 2048.
Image full_block_root() {
    std::vector<Entry> root;
    for (int i = 0; i < 45; ++i) {
        root.push_back(
            file("FILE" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".T;1", 100 + i));
    }
    root.push_back(file("LAST.TXT;1", 200));
    root.push_back(dir("DOCS", {file("A.TXT;1", 40)}));
    return build_image(root);
}

Image chain(int depth) {
    std::vector<Entry> level = {file("BOTTOM.TXT;1", 77)};
    for (int i = 0; i < depth; ++i) {
        std::vector<Entry> parent;
        parent.push_back(dir("LEVEL_" + std::to_string(depth - i), std::move(level)));
        level = std::move(parent);
    }
    return build_image(level);
}

Image loops() {
    return build_image({
        file("R;1", 1),
        dir("A", {link("SELF", "/A/"), link("UP", "/"), file("F;1", 5),
                  dir("B", {link("GP", "/A/"), file("G;1", 6)})}),
        dir("C", {link("COUSIN", "/A/B/")}),
    });
}

Image bomb(int levels) {
    std::vector<Entry> level = {file("F;1", 100 + levels)};
    for (int i = levels - 1; i >= 0; --i) {
        std::string first = "/";
        for (int k = 0; k < i; ++k) {
            first += "A/";
        }
        level = {file("F;1", 100 + i), dir("A", std::move(level)), link("B", first + "A/")};
    }
    return build_image(level);
}

Image names_and_flags() {
    return build_image({
        file("TAB\tNAME;1", 60),
        file("LINE\nFEED;1", 61),
        file("\x1B[2J;1", 62),
        file("DEL\x7F;1", 63),
        file(".NETRC;1", 64),
        file("SECRET.TXT;1", 65, 0x01),
        file("VIDEO.DAT;1", 66, 0x80),
        file("VIDEO.DAT;1", 67),
        dir("D;X", {file("NOVERSION", 68), file("A;B;1", 69)}),
        dir(".CONFIG", {file("APP.INI;1", 70)}),
    });
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_seed_corpus FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);

    const struct {
        const char* name;
        std::function<Image()> make;
    } layouts[] = {
        {"small-tree", small_tree},          {"full-block-root", full_block_root},
        {"chain", [] { return chain(24); }}, {"loops", loops},
        {"bomb", [] { return bomb(6); }},    {"names-and-flags", names_and_flags},
    };
    for (const auto& layout : layouts) {
        write_seed(folder, layout.name, layout.make());
    }
    // The small tree in every raw CD layout. From block 16 onward too: the zeros the target puts
    // in front make a 2048-byte block 16 without a descriptor, so sector 16 is looked for.
    for (isotest::RawLayout raw : isotest::raw_layouts) {
        Image image;
        image.bytes = isotest::to_raw_layout(small_tree().span(), raw);
        write_seed(folder,
                   std::string("small-tree-raw-") + std::to_string(isotest::sector_size(raw)) +
                       "-" + std::to_string(static_cast<int>(raw)),
                   image);
    }

    // One corruption each, on the two layouts where a record's place in the block matters.
    const struct {
        const char* name;
        std::function<void(Image&, std::size_t record, std::size_t directory)> apply;
    } corruptions[] = {
        {"zero-length",
         [](Image& i, std::size_t r, std::size_t) { i.put_u8(r + record_length, 0); }},
        {"length-1", [](Image& i, std::size_t r, std::size_t) { i.put_u8(r + record_length, 1); }},
        {"length-33",
         [](Image& i, std::size_t r, std::size_t) { i.put_u8(r + record_length, 33); }},
        {"identifier-length-0",
         [](Image& i, std::size_t r, std::size_t) { i.put_u8(r + record_identifier_length, 0); }},
        {"identifier-length-255",
         [](Image& i, std::size_t r, std::size_t) { i.put_u8(r + record_identifier_length, 255); }},
        {"data-length-max",
         [](Image& i, std::size_t, std::size_t d) {
             i.put_both_endian_32(d + record_data_length, 0x7FFFFFFF);
         }},
        {"data-length-minus-1",
         [](Image& i, std::size_t, std::size_t d) {
             i.put_both_endian_32(d + record_data_length, 0xFFFFFFFF);
         }},
        {"extent-2-31",
         [](Image& i, std::size_t r, std::size_t d) {
             i.put_both_endian_32(r + record_extent, 0x80000000);
             i.put_both_endian_32(d + record_extent, 0x80000000);
         }},
        {"extent-past-end", [](Image& i, std::size_t,
                               std::size_t d) { i.put_both_endian_32(d + record_extent, 1000); }},
        {"halves-differ",
         [](Image& i, std::size_t r, std::size_t d) {
             i.put_both_endian_32(r + record_extent, 30, 0x99999999);
             i.put_both_endian_32(d + record_data_length, 2048, 0);
         }},
        {"cut-in-a-directory",
         [](Image& i, std::size_t, std::size_t) { i.bytes.resize(i.bytes.size() - 1000); }},
        {"garbage-volume-descriptor",
         [](Image& i, std::size_t, std::size_t) {
             for (std::size_t b = 0; b < 2048; ++b) {
                 if (b < 156 || b >= 190) {
                     i.put_u8(i.block_position(16, b), static_cast<std::uint8_t>(b * 7));
                 }
             }
         }},
    };
    const struct {
        const char* name;
        std::function<Image()> make;
        const char* record;
    } targets[] = {
        {"small-tree", small_tree, "README.TXT;1"},
        {"full-block-root", full_block_root, "FILE44.T;1"},
    };
    for (const auto& target : targets) {
        for (const auto& corruption : corruptions) {
            Image image = target.make();
            corruption.apply(image, image.record_position("/", target.record),
                             image.record_position("/", "DOCS"));
            write_seed(folder, std::string(target.name) + "-" + corruption.name, image);
        }
    }
    return 0;
}
