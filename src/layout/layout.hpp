// What occupies every block of a volume: the rows iso-layout prints. The structures outside the
// trees, each tree's directories and file extents, and the gaps between them, from one run over
// the volume's descriptors and trees.
#pragma once

#include "iso9660/iso_image.hpp"
#include "source/image_source.hpp"
#include "source/sink.hpp"
#include "walk/directory_walk.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace iso_extents {

// The walk's bounds, with a smaller window of directories read ahead: the layout holds its rows
// beside the window (48 MB for the 500,000 files of a disc with Rock Ridge and Joliet, whose
// directories fill any window), and from a cold page cache the walk's 32 MiB took that disc to
// 77 MB. 8 MiB keep it within 64 MiB, and still read its directories in a few ascending passes.
constexpr WalkLimits layout_walk_limits() {
    WalkLimits limits;
    limits.max_read_ahead_bytes = std::uint64_t{8} << 20;
    return limits;
}

// Every bound the layout puts on a hostile image, beside the walk's own (the same directories,
// directory blocks and depth). No image an authoring tool writes comes near any of them.
struct LayoutLimits {
    WalkLimits walk = layout_walk_limits();
    // Rows are held until they are sorted: 2 million rows of 40 bytes, their path nodes of 16
    // bytes (two for a symlink), their names and the sort's keys of 20 bytes a row take at most
    // 216 MiB, which keeps every image under 256 MiB with the walk's queue of a million
    // directories freed before the sort; a disc of 500,000 files needs a quarter of it. An image
    // whose shared directories name more rows fails with "Too many rows" rather than with memory.
    std::size_t max_rows = std::size_t{1} << 21;
    // Every component's text together: a long Rock Ridge name of 4 KiB for each of 8,000 files,
    // or the names of 2 million files of 16 bytes.
    std::size_t max_name_bytes = std::size_t{32} << 20;
    // CE entries followed for one record: Rock Ridge writers need one or two for the longest
    // names and symlinks; a chain of areas that name one another ends here, with a warning.
    std::uint32_t max_continuations = 32;
    // One continuation area: a CE that names more than a few blocks is damage, not a name.
    std::uint32_t max_continuation_bytes = 4 * BLOCK_SIZE;
    // NM and SL pieces of one record, and the bytes of one name or symlink: Linux's PATH_MAX.
    // A name is held with its size in 16 bits, so no larger bound than 65,535 bytes is taken.
    std::uint32_t max_name_pieces = 1024;
    std::uint32_t max_name_size = 4096;
    // Blocks read as the descriptor set and the recognition sequence after it: 16 descriptors
    // are more than any authoring tool writes.
    std::int64_t max_descriptor_blocks = 64;
    // --check-gaps reads at most this much of one gap: 8 GiB, a double-layer DVD. A hostile
    // extent at block 2^31 makes a gap of 4 TiB, whose blocks a disc would be asked for one by
    // one; the rest of such a gap is judged by what was read.
    std::uint64_t max_gap_blocks_checked = std::uint64_t{1} << 22;
    // The gaps are found in a map of one bit a block up to the image's end, and in tree order the
    // blocks that two files start at too, where the image has no more blocks than this: 2^25
    // blocks (64 GiB, more than a double-layer Blu-ray) take 4 MiB a map. Past it, which only a
    // hostile volume size reaches, they are found from the rows sorted by first block.
    std::int64_t max_mapped_blocks = std::int64_t{1} << 25;
    // Disc order counts the rows of each first block, where the image has no more blocks than
    // this for each row: the counts, 4 bytes a block, then take no more than the sorted keys of
    // 16 bytes a row that they stand in for. Other images have their rows' keys sorted.
    std::int64_t max_counted_blocks_per_row = 4;
};

// Which names the paths show.
enum class NameChoice { iso, recorded, rockridge, joliet, automatic };

enum class RowKind : std::uint8_t {
    system_area,
    primary_descriptor,
    supplementary_descriptor,
    enhanced_descriptor,
    boot_record,
    partition_descriptor,
    terminator,
    unknown_descriptor,
    recognition_descriptor,
    udf_anchor,
    path_table_l,
    path_table_m,
    boot_catalog,
    boot_image,
    continuation_area,
    directory,
    file,
    symlink,
    gap,
    past_end,
};

// "Output for file %s exceeds 4 GiB", as iso-extents says it.
std::string output_limit_message(const std::string& image);

// The word a kind is printed as: an interface, kept stable.
std::string_view kind_word(RowKind kind);

enum class Form : std::uint8_t { none, form1, form2, cd_da, interleaved };
std::string_view form_word(Form form);
// Bytes a Mode 2 Form 2 sector carries.
inline constexpr std::uint64_t form2_sector_bytes = 2324;

// What a row says beside its kind, one bit each; printed as words, in this order.
namespace mark {
inline constexpr std::uint16_t shared = 1 << 0;     // another row of the same tree has the extent
inline constexpr std::uint16_t hidden = 1 << 1;     // File Flags bit 0
inline constexpr std::uint16_t associated = 1 << 2; // File Flags bit 2
inline constexpr std::uint16_t zf = 1 << 3;         // Rock Ridge ZF: its data is compressed
inline constexpr std::uint16_t relocated = 1 << 4;  // reached by a CL, recorded elsewhere
inline constexpr std::uint16_t joliet = 1 << 5;     // from the Joliet tree
inline constexpr std::uint16_t enhanced = 1 << 6;   // from the enhanced descriptor's tree
inline constexpr std::uint16_t boot = 1 << 7;       // a boot image that the tree names as a file
inline constexpr std::uint16_t zero = 1 << 8;       // --check-gaps: every byte is zero
inline constexpr std::uint16_t data = 1 << 9;       // --check-gaps: some byte is not
inline constexpr std::uint16_t unstored = 1 << 10;  // --check-gaps: no block is stored
inline constexpr std::uint16_t primary = 1 << 11;   // from the primary tree, names from another
inline constexpr std::uint16_t count = 12;
} // namespace mark
std::string marks_text(std::uint16_t marks);

inline constexpr std::uint32_t no_node = UINT32_MAX;

// Room for the arrays that a large disc fills by the million (the rows, their path nodes and
// names, the sort's keys): from 2 MiB up it is mapped on a 2 MiB boundary and the kernel is asked
// for huge pages, so that the first write to each 2 MiB of it is one page fault, not 512. What is
// reserved and never written takes no memory either way. Smaller room is the heap's.
void* allocate_large(std::size_t bytes);
void free_large(void* room, std::size_t bytes) noexcept;
template <typename T> struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <typename U> LargeAllocator(const LargeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(allocate_large(n * sizeof(T)));
    }
    void deallocate(T* room, std::size_t n) noexcept { free_large(room, n * sizeof(T)); }
    friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};
template <typename T> using LargeVector = std::vector<T, LargeAllocator<T>>;
using LargeString = std::basic_string<char, std::char_traits<char>, LargeAllocator<char>>;

struct Row {
    std::int64_t first = 0;
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;
    std::uint32_t node = no_node;   // its path, for directories, files and symlinks
    std::uint32_t target = no_node; // a symlink's target, as a node of its own
    std::uint16_t part = 0;         // 1 and up for the extents of a multi-extent file
    std::uint16_t marks = 0;
    std::uint8_t tree = 0; // the tree a directory, file or symlink is of, in walk order
    RowKind kind = RowKind::gap;
    Form form = Form::none;
};
// Rows are held by the million: a row's place in tree order is its index, not a field.
static_assert(sizeof(Row) <= 40);

// A path component: its text and its parent, the root's being no_node.
struct PathNode {
    std::uint32_t parent;
    std::uint32_t text;
    std::uint16_t size; // a name of 65,535 bytes at the most (LayoutLimits::max_name_size)
    bool directory;
    bool unlisted; // --names=iso: a file that iso-extents leaves out
};
// A node for each row and two for a symlink: held by the million, as the rows are.
static_assert(sizeof(PathNode) <= 12);

struct Layout {
    LargeVector<Row> rows; // in the order they were made, which breaks ties in disc order
    // The rows' indices in the order they are written: disc order, or tree order.
    std::vector<std::uint32_t> sequence;
    // Rows written after the sequence, each run's from its first index to before its second: tree
    // order as build_layout leaves it, where the trees' rows and the gaps, most of a disc, are in
    // the order they were made and the sequence holds only the rows outside the trees.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_after;
    // Whether the sequence is in disc order still, as sort_by_disc left it: rows added since, as
    // the gaps are, keep it so only where their indices join it in their places.
    bool in_disc_order = false;
    LargeVector<PathNode> nodes;
    LargeString texts;
    NameChoice names = NameChoice::recorded; // what was chosen; never automatic
    bool complete = true;
    // What the warnings took of the output's bound (LayoutLimits::walk.max_output_bytes).
    std::uint64_t output_bytes = 0;
    std::string_view text_of(const PathNode& node) const {
        return std::string_view(texts).substr(node.text, node.size);
    }
};

struct LayoutOptions {
    NameChoice names = NameChoice::automatic;
    bool check_gaps = false;
    LayoutLimits limits{};
    // Where a disc of track files ends, which its blocks do not tell: the blocks past the volume
    // up to there (a later track, audio, the gaps between them) are rows too.
    std::optional<std::int64_t> disc_end = std::nullopt;
    // The order the sequence is left in: tree order, where the block map holds the image, sorts
    // no more than the few rows outside the trees.
    bool tree_order = false;
};

// The rows of the volume that `volume` locates in `blocks`, their sequence in disc order or, as
// `options` asks, in tree order (as sort_by_disc and sort_by_tree leave it). Warnings
// go to `diagnostics`; throws FatalError for what ends the run, such as names asked for that the
// volume does not have.
Layout build_layout(ImageSource& blocks, const VolumeLocation& volume, const LayoutOptions& options,
                    Sink& diagnostics);

// The sequence of the rows sorted by their first block, tree order breaking ties; no runs after.
void sort_by_disc(Layout& layout);
// The sequence of the rows outside the trees in disc order, then the trees' rows in the order the
// walk met them (breadth-first, as iso-extents lists), then the gaps; no runs after.
void sort_by_tree(Layout& layout);

} // namespace iso_extents
