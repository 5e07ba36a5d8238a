#include "layout/layout.hpp"

#include "iso9660/system_use.hpp"
#include "iso9660/volume_descriptors.hpp"
#include "layout/names.hpp"
#include "listing/listing_text.hpp"
#include "walk/directory_reader.hpp"
#include "walk/seeded_map.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>

#include <sys/mman.h>

namespace iso_extents {

namespace {
constexpr std::size_t huge_page = std::size_t{2} << 20;
std::size_t huge_pages_for(std::size_t bytes) {
    return (bytes + huge_page - 1) / huge_page * huge_page;
}
} // namespace

void* allocate_large(std::size_t bytes) {
    if (bytes < huge_page) {
        return ::operator new(bytes);
    }
    if (bytes > SIZE_MAX - 2 * huge_page) {
        throw std::bad_alloc();
    }
    // A mapping one huge page longer than the room, cut down to the room from the first huge
    // page boundary in it.
    const std::size_t room = huge_pages_for(bytes);
    void* mapped = ::mmap(nullptr, room + huge_page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
    if (aligned > start) {
        ::munmap(mapped, aligned - start);
    }
    if (const std::uintptr_t tail = start + room + huge_page - (aligned + room); tail > 0) {
        ::munmap(reinterpret_cast<void*>(aligned + room), tail);
    }
    // Only advice: without huge pages the room is as good, only slower to fill.
    ::madvise(reinterpret_cast<void*>(aligned), room, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void free_large(void* room, std::size_t bytes) noexcept {
    if (bytes < huge_page) {
        ::operator delete(room);
    } else {
        ::munmap(room, huge_pages_for(bytes));
    }
}

std::string_view kind_word(RowKind kind) {
    switch (kind) {
    case RowKind::system_area:
        return "system-area";
    case RowKind::primary_descriptor:
        return "primary-descriptor";
    case RowKind::supplementary_descriptor:
        return "supplementary-descriptor";
    case RowKind::enhanced_descriptor:
        return "enhanced-descriptor";
    case RowKind::boot_record:
        return "boot-record";
    case RowKind::partition_descriptor:
        return "partition-descriptor";
    case RowKind::terminator:
        return "terminator";
    case RowKind::unknown_descriptor:
        return "unknown-descriptor";
    case RowKind::recognition_descriptor:
        return "recognition-descriptor";
    case RowKind::udf_anchor:
        return "udf-anchor";
    case RowKind::path_table_l:
        return "path-table-l";
    case RowKind::path_table_m:
        return "path-table-m";
    case RowKind::boot_catalog:
        return "boot-catalog";
    case RowKind::boot_image:
        return "boot-image";
    case RowKind::continuation_area:
        return "continuation-area";
    case RowKind::directory:
        return "directory";
    case RowKind::file:
        return "file";
    case RowKind::symlink:
        return "symlink";
    case RowKind::gap:
        return "gap";
    case RowKind::past_end:
        return "past-end";
    }
    return "";
}

std::string_view form_word(Form form) {
    switch (form) {
    case Form::none:
        return "";
    case Form::form1:
        return "form1";
    case Form::form2:
        return "form2";
    case Form::cd_da:
        return "cd-da";
    case Form::interleaved:
        return "interleaved";
    }
    return "";
}

std::string output_limit_message(const std::string& image) {
    return "Output for file " + image + " exceeds 4 GiB\n";
}

std::string marks_text(std::uint16_t marks) {
    static constexpr std::array<std::string_view, mark::count> words = {
        "shared",   "hidden",     "associated", "zf",   "relocated", "joliet",
        "enhanced", "boot-image", "zero",       "data", "unstored",  "primary"};
    std::string text;
    for (std::size_t bit = 0; bit < words.size(); ++bit) {
        if ((marks & (1u << bit)) != 0) {
            if (!text.empty()) {
                text.push_back(',');
            }
            text.append(words[bit]);
        }
    }
    return text;
}

namespace {

constexpr std::uint8_t hidden_flag = 0x01;       // File Flags bit 0 (9.1.6)
constexpr std::uint8_t associated_flag = 0x04;   // bit 2
constexpr std::uint8_t multi_extent_flag = 0x80; // bit 7: the file continues in the next record
constexpr std::int64_t system_area_blocks = 16;  // 6.2.1
// The subheader's submode bit (CD-ROM XA) of a Form 2 sector; XA audio is Form 2 too.
constexpr std::uint8_t submode_form2 = 0x20;
constexpr std::size_t read_run_blocks = largest_read / BLOCK_SIZE;
constexpr std::size_t warning_flush_size = 64 * 1024;
// The loop check's levels are taken this many at a time.
constexpr std::uint32_t level_group = 16;
// The sort key's low bits hold a row's index: room for four times the rows that LayoutLimits
// allows.
constexpr unsigned order_bits = 23;
constexpr std::size_t order_bits_limit = std::size_t{1} << order_bits;
static_assert(LayoutLimits{}.max_rows <= order_bits_limit);

constexpr char loop_warning[] = "Skipping directory loop at ";
constexpr char too_deep_warning[] = "Skipping directory too deep at ";

void radix_sort(LargeVector<std::uint64_t>& keys, unsigned ascending_bits = 0);

// Sorts `keys` thirteen bits at a time from the lowest (a radix sort): a pass that counts and one
// that moves for each digit in which the keys differ, where a comparison sort of 500,000 keys
// would take twenty passes over them, and the walk's order, runs of one directory's files in a
// few thousand places, little to merge. The lowest `ascending_bits` of the keys already ascend
// as they stand, as an index does, so the passes begin above them: two for the first blocks of a
// disc of 500,000 files. Its counts fit 32 bits, as the keys are rows.
void radix_sort(LargeVector<std::uint64_t>& keys, unsigned ascending_bits) {
    constexpr unsigned digit_bits = 13;
    constexpr std::uint64_t digit_mask = (std::uint64_t{1} << digit_bits) - 1;
    static_assert(LayoutLimits{}.max_rows <= UINT32_MAX);
    if (keys.size() < 2) {
        return;
    }
    const auto [least, most] = std::minmax_element(keys.begin(), keys.end());
    // Every key lies between these two, so shares the bits above the highest they differ in.
    const std::uint64_t differing = *least ^ *most;
    LargeVector<std::uint64_t> moved(keys.size());
    for (unsigned shift = ascending_bits; shift < 64 && (differing >> shift) != 0;
         shift += digit_bits) {
        std::array<std::uint32_t, std::size_t{1} << digit_bits> place{};
        for (const std::uint64_t key : keys) {
            ++place[key >> shift & digit_mask];
        }
        std::uint32_t total = 0;
        for (std::uint32_t& count : place) {
            total += std::exchange(count, total);
        }
        for (const std::uint64_t key : keys) {
            moved[place[key >> shift & digit_mask]++] = key;
        }
        keys.swap(moved);
    }
}

// A first block as the key's high bits: from -2^31 (an extent of 2^31 and above, read signed)
// to 2^40 - 2^31, which no image reaches.
std::optional<std::uint64_t> first_key(const Row& row) {
    const std::int64_t biased = row.first + (std::int64_t{1} << 31);
    if (biased < 0 || biased >= std::int64_t{1} << (63 - order_bits - 1)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(biased);
}

// Whether the row at index `a` comes before that at `b` in disc order.
auto disc_less(const LargeVector<Row>& rows) {
    return [&rows](std::uint32_t a, std::uint32_t b) {
        return std::tuple(rows[a].first, a) < std::tuple(rows[b].first, b);
    };
}

int tree_group(const Row& row) {
    switch (row.kind) {
    case RowKind::directory:
    case RowKind::file:
    case RowKind::symlink:
        return 1;
    case RowKind::gap:
    case RowKind::past_end:
        return 2;
    default:
        return 0;
    }
}

// The rows in disc order as 64-bit keys, each a row's first block above its index: a sort of
// 8-byte numbers, which the rows, 40 bytes each, are never moved for, and a pass in that order
// reads each row's first block from its key. A row's index breaks ties, as it is its place in
// tree order. Nothing where a row's first block or the number of rows does not fit a key.
struct DiscKeys {
    LargeVector<std::uint64_t> keys;
    unsigned index_bits;
    std::size_t size() const { return keys.size(); }
    std::int64_t first(std::size_t i) const {
        return static_cast<std::int64_t>(keys[i] >> index_bits) - (std::int64_t{1} << 31);
    }
    std::uint32_t index(std::size_t i) const {
        return static_cast<std::uint32_t>(keys[i] & ((std::uint64_t{1} << index_bits) - 1));
    }
};
std::optional<DiscKeys> disc_keys(const LargeVector<Row>& rows) {
    if (rows.size() >= order_bits_limit) {
        return std::nullopt;
    }
    // The index takes no more bits than the rows need, and the sort no more passes.
    DiscKeys sorted{{}, static_cast<unsigned>(std::bit_width(rows.size()))};
    sorted.keys.reserve(rows.size());
    for (const Row& row : rows) {
        const std::optional<std::uint64_t> key = first_key(row);
        if (!key) {
            return std::nullopt;
        }
        sorted.keys.push_back(*key << sorted.index_bits | sorted.keys.size());
    }
    radix_sort(sorted.keys, sorted.index_bits);
    return sorted;
}

// The rows in disc order as their indices, for rows that do not fit a key.
struct DiscIndices {
    const LargeVector<Row>& rows;
    std::vector<std::uint32_t> order;
    std::size_t size() const { return order.size(); }
    std::int64_t first(std::size_t i) const { return rows[order[i]].first; }
    std::uint32_t index(std::size_t i) const { return order[i]; }
};
DiscIndices disc_indices(const LargeVector<Row>& rows) {
    DiscIndices sorted{rows, std::vector<std::uint32_t>(rows.size())};
    std::iota(sorted.order.begin(), sorted.order.end(), std::uint32_t{0});
    std::sort(sorted.order.begin(), sorted.order.end(), disc_less(rows));
    return sorted;
}

// The rows in disc order by counting the rows of each first block, on a disc of few blocks a row,
// as one of many small files is: a pass that counts, one over the counts and one that places each
// row, which the index order of the rows keeps stable, where a sort of keys takes two passes of
// each over keys made first, and twice the memory. The counts stay, as where each block's rows
// end: the rows that share a first block, and the place of a gap among the rows, are read from
// them without a look at the rows.
struct DiscCounted {
    const LargeVector<Row>& rows;
    LargeVector<std::uint32_t> order;
    LargeVector<std::uint32_t> ends; // the number of rows that start at or before each block
    std::size_t size() const { return order.size(); }
    std::int64_t first(std::size_t i) const { return rows[order[i]].first; }
    std::uint32_t index(std::size_t i) const { return order[i]; }
    // The number of rows that start at or before `block`.
    std::uint32_t through(std::int64_t block) const {
        if (block < 0) {
            return 0;
        }
        return static_cast<std::uint64_t>(block) < ends.size()
                   ? ends[static_cast<std::size_t>(block)]
                   : static_cast<std::uint32_t>(order.size());
    }
};
// Whether `rows` rows of an image of `end` blocks are counted: where it has no more than
// `blocks_per_row` blocks a row (LayoutLimits::max_counted_blocks_per_row).
bool countable(std::size_t rows, std::int64_t end, std::int64_t blocks_per_row) {
    return rows < order_bits_limit && end > 0 && blocks_per_row > 0 &&
           (end - 1) / blocks_per_row < static_cast<std::int64_t>(rows);
}
// Nothing where the rows are not counted, or one starts before block 0 or at `end` or past it.
std::optional<DiscCounted> disc_counted(const LargeVector<Row>& rows, std::int64_t end,
                                        std::int64_t blocks_per_row) {
    const std::size_t count = rows.size();
    if (!countable(count, end, blocks_per_row)) {
        return std::nullopt;
    }
    // Each block's count one place after it, so that after the sum each place is where the rows
    // of its block begin, and after they are placed, where they end.
    LargeVector<std::uint32_t> place(static_cast<std::size_t>(end) + 1);
    for (const Row& row : rows) {
        if (row.first < 0 || row.first >= end) {
            return std::nullopt;
        }
        ++place[static_cast<std::size_t>(row.first) + 1];
    }
    std::partial_sum(place.begin(), place.end(), place.begin());
    DiscCounted sorted{rows, LargeVector<std::uint32_t>(count), {}};
    for (std::size_t i = 0; i < count; ++i) {
        sorted.order[place[static_cast<std::size_t>(rows[i].first)]++] =
            static_cast<std::uint32_t>(i);
    }
    place.pop_back();
    sorted.ends = std::move(place);
    return sorted;
}

// Room in `held` (the rows, their nodes and names, the queue) for one more entry, or `more` more
// bytes: a few thousand at first, as most images need no more, and once those are taken, all that
// the bound allows at once. Growing them by doubling would copy them and write every page twice,
// while the room an image leaves unwritten takes no memory; but a small image would still touch
// the first huge page of each room taken at once.
template <typename Held> void make_room(Held& held, std::size_t most, std::size_t more = 1) {
    constexpr std::size_t first_room = std::size_t{1} << 14;
    if (more > held.capacity() - held.size()) {
        held.reserve(held.capacity() < first_room ? std::max(first_room, held.size() + more)
                                                  : std::max(most, 2 * (held.size() + more)));
    }
}

std::uint64_t blocks_of(std::uint64_t bytes) {
    return bytes / BLOCK_SIZE + (bytes % BLOCK_SIZE != 0);
}

// A bit for each block from block 0.
using BlockMap = LargeVector<std::uint64_t>;
struct SharedStarts;

// An entry's two signature bytes as one number.
constexpr std::uint16_t signature_code(std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint16_t>(a << 8 | b);
}
constexpr std::uint16_t signature_code(char a, char b) {
    return signature_code(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
}
// Whether an entry is one of the rarer ones that say something a row shows (SL, CL, RE, ZF;
// NM and PX are looked for first). Most entries of a record (TF, RR, and those of other
// extensions) say nothing of it, and one look passes them by.
constexpr bool code_says_more(std::uint16_t code) {
    switch (code) {
    case signature_code('S', 'L'):
    case signature_code('C', 'L'):
    case signature_code('R', 'E'):
    case signature_code('Z', 'F'):
        return true;
    default:
        return false;
    }
}

// One tree of the volume: the primary descriptor's, a Joliet one's, an enhanced one's.
struct Tree {
    RootLocation root;
    NameSet names;
    std::uint16_t mark; // the mark of its rows where it is not the tree the names come from
};

// The mark of a tree's rows where the names come from another tree.
std::uint16_t tree_mark(const Tree& tree) {
    return tree.mark != 0 ? tree.mark : mark::primary;
}

// What the Rock Ridge entries of one record say.
struct RockRidge {
    // Most names are one NM entry, and are looked at where the entries lie, in the directory's
    // block or the continuation area, until the record's row takes them: only a name of several
    // pieces is joined, in `joined`.
    std::string_view name;
    std::string joined;
    bool has_name = false;
    std::string target;
    bool symlink = false;
    bool relocated = false; // RE: shown where its CL stands
    std::optional<std::int64_t> child;
    bool zf = false;
};

class FirstTreeFiles {
public:
    // The bits set in `word`, counted in its own bytes and then summed: a build for any x86-64
    // has no instruction for it, and std::popcount is a call into the runtime library there.
    static constexpr std::size_t bits_set(std::uint64_t word) {
        word -= word >> 1 & 0x5555555555555555;
        word = (word & 0x3333333333333333) + (word >> 2 & 0x3333333333333333);
        word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0F;
        return static_cast<std::size_t>((word * 0x0101010101010101) >> 56);
    }
    // The map reaches no further than the last first block, and at most `most_blocks` blocks
    // (LayoutLimits::max_mapped_blocks).
    explicit FirstTreeFiles(std::int64_t most_blocks) : most_blocks_(most_blocks) {}
    // A file or symlink of the first tree starts at `first`: told as its row is made, so that the
    // rows are read once more only, by keep.
    void note(std::int64_t first) {
        if (first < 0 || first >= most_blocks_) {
            return;
        }
        const auto block = static_cast<std::uint64_t>(first);
        if (block / 64 >= starts_.size()) {
            const auto most_words = static_cast<std::size_t>((most_blocks_ + 63) / 64);
            const std::size_t words =
                std::min(std::max<std::size_t>(2 * starts_.size(), block / 64 + 1), most_words);
            starts_.resize(words);
            again_.resize(words);
        }
        const std::uint64_t bit = std::uint64_t{1} << (block % 64);
        again_[block / 64] |= starts_[block / 64] & bit;
        starts_[block / 64] |= bit;
        end_ = std::max(end_, first + 1);
    }
    // The files and symlinks among `rows` from `first_row`, each of them noted.
    void keep(const LargeVector<Row>& rows, std::size_t first_row);
    bool has(const LargeVector<Row>& rows, std::int64_t first, std::uint64_t bytes,
             std::uint16_t part) const {
        if (first >= 0 && first < end_) {
            const auto block = static_cast<std::uint64_t>(first);
            const std::uint64_t word = starts_[block / 64];
            const std::uint64_t bit = std::uint64_t{1} << (block % 64);
            if ((word & bit) == 0) {
                return false;
            }
            if ((again_[block / 64] & bit) == 0) {
                const std::size_t slot = before_[block / 64] + bits_set(word & (bit - 1));
                return slots_[slot] == slot_of(bytes, part);
            }
        }
        if (const auto key = other_key(first, bytes, part)) {
            return std::binary_search(other_keys_.begin(), other_keys_.end(), *key);
        }
        const auto key = std::tuple(first, bytes, part);
        const auto at =
            std::lower_bound(others_.begin(), others_.end(), key,
                             [&](std::uint32_t i, const auto& k) { return key_of(rows[i]) < k; });
        return at != others_.end() && key_of(rows[*at]) == key;
    }

private:
    // A file's Data Length fits 32 bits, and its part 16.
    static std::uint64_t slot_of(std::uint64_t bytes, std::uint16_t part) {
        return bytes << 16 | part;
    }
    static std::tuple<std::int64_t, std::uint64_t, std::uint16_t> key_of(const Row& row) {
        return std::tuple(row.first, row.bytes, row.part);
    }
    // A file outside the slots as one number, its first block above its bytes, where it is of
    // one extent and its first block fits 32 bits: radix sorted, as a tree of shared directories
    // makes millions of them, whose sort by their rows would read a row at every comparison.
    static std::optional<std::uint64_t> other_key(std::int64_t first, std::uint64_t bytes,
                                                  std::uint16_t part) {
        if (part != 0 || first < 0 || first > INT64_C(0xFFFFFFFF) || bytes > UINT32_MAX) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(first) << 32 | bytes;
    }
    std::int64_t most_blocks_;
    std::int64_t end_ = 0;
    BlockMap starts_;
    BlockMap again_;                    // blocks that more than one file starts at
    std::vector<std::uint32_t> before_; // the bits of starts_ set in the words before each
    LargeVector<std::uint64_t> slots_;
    LargeVector<std::uint64_t> other_keys_;
    std::vector<std::uint32_t> others_; // the rest, as rows
};

static_assert(FirstTreeFiles::bits_set(0) == 0 &&
              FirstTreeFiles::bits_set(~std::uint64_t{0}) == 64 &&
              FirstTreeFiles::bits_set(0x8000000000000001) == 2 &&
              FirstTreeFiles::bits_set(0x00F0F00000000100) == 9);

void FirstTreeFiles::keep(const LargeVector<Row>& rows, std::size_t first_row) {
    auto is_file = [](const Row& row) {
        return row.kind == RowKind::file || row.kind == RowKind::symlink;
    };
    auto mapped = [&](const Row& row) { return row.first >= 0 && row.first < end_; };
    const std::size_t words = starts_.size();
    before_.resize(words);
    std::uint32_t total = 0;
    for (std::size_t w = 0; w < words; ++w) {
        before_[w] = total;
        total += static_cast<std::uint32_t>(bits_set(starts_[w]));
    }
    slots_.assign(total, 0);
    auto keep_other = [&](std::size_t i) {
        if (const auto key = other_key(rows[i].first, rows[i].bytes, rows[i].part)) {
            other_keys_.push_back(*key);
        } else {
            others_.push_back(static_cast<std::uint32_t>(i));
        }
    };
    for (std::size_t i = first_row; i < rows.size(); ++i) {
        const Row& row = rows[i];
        if (!is_file(row)) {
            continue;
        }
        if (!mapped(row)) {
            keep_other(i);
            continue;
        }
        const auto block = static_cast<std::uint64_t>(row.first);
        const std::uint64_t bit = std::uint64_t{1} << (block % 64);
        // A row that was not noted is searched for rather than given another's slot.
        if ((again_[block / 64] & bit) != 0 || (starts_[block / 64] & bit) == 0) {
            keep_other(i);
        } else {
            slots_[before_[block / 64] + bits_set(starts_[block / 64] & (bit - 1))] =
                slot_of(row.bytes, row.part);
        }
    }
    radix_sort(other_keys_);
    std::sort(others_.begin(), others_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return key_of(rows[a]) < key_of(rows[b]); });
}

// The loop check's bits of one extent, or of the extents of a group of levels together.
using ExtentBits = std::array<std::uint64_t, 3>;

// Whether `group` holds every bit of `extent`.
bool holds_bits(const ExtentBits& group, const ExtentBits& extent) {
    return ((group[0] & extent[0]) == extent[0]) & ((group[1] & extent[1]) == extent[1]) &
           ((group[2] & extent[2]) == extent[2]);
}

class LayoutBuilder {
public:
    LayoutBuilder(ImageSource& blocks, const VolumeLocation& volume, const LayoutOptions& options,
                  Sink& diagnostics)
        : blocks_(blocks), volume_(volume), options_(options), limits_(options.limits),
          diagnostics_(diagnostics) {}

    Layout build();

private:
    struct QueuedDirectory {
        std::int32_t extent;
        std::int32_t length;
        std::uint32_t node;
        std::uint32_t depth : 31;
        // Its extent was queued before, as a directory recorded a million times is: its blocks
        // are kept by the reader rather than read again each time.
        std::uint32_t repeated : 1;
        std::uint32_t parent; // in the queue; the root is its own
        // The loop check's view: the parent of the top of its group of sixteen levels (the
        // root's: the root), and six bits, two in each word, for the extent of each directory
        // from that top down to this one.
        std::uint32_t above;
        ExtentBits bits;
    };
    // The six bits of an extent, drawn from the run's seed so that no image can choose them. A
    // group whose words hold all six of an extent's is looked at level by level, each level a
    // read from anywhere in a queue of a million directories: with three words of two bits each
    // rather than two of one, a group of sixteen levels passes for holding an extent it does not
    // hold a thirteenth as often, where those reads were most of a chain's loop check.
    ExtentBits extent_bits(std::int32_t extent) const {
        const std::uint64_t mixed = mix_bits(static_cast<std::uint32_t>(extent) ^ bit_seed_);
        const auto bit = [&](unsigned shift) { return std::uint64_t{1} << (mixed >> shift & 63); };
        return {bit(0) | bit(6), bit(12) | bit(18), bit(24) | bit(30)};
    }
    bool is_loop(std::size_t parent, std::int32_t extent);
    void push_directory(QueuedDirectory directory);

    void read_descriptors();
    void take_volume_descriptor(const DescriptorFacts& facts, RowKind kind);
    void add_udf_anchors(std::span<std::uint8_t, BLOCK_SIZE> block);
    void add_boot_catalog(std::int64_t block);
    std::uint16_t share_extent(const std::vector<std::pair<std::int64_t, std::size_t>>& files,
                               std::int64_t first, std::uint16_t also);
    void walk_tree(const Tree& tree, bool chosen, bool rock_ridge);
    void scan_directory(std::size_t index, const Tree& tree, bool chosen, bool rock_ridge);
    Form form_of(std::span<const std::uint8_t> system_use, std::int64_t first,
                 std::uint64_t blocks);
    std::uint16_t next_part(std::string_view identifier, std::uint8_t flags);
    [[gnu::noinline]] std::int32_t relocated_length(std::int64_t child);
    void scan_record(std::span<const std::uint8_t> block, std::size_t offset,
                     const DirectoryRecord& record, std::size_t index, const Tree& tree,
                     bool chosen, bool rock_ridge);
    const RockRidge& read_rock_ridge(std::span<const std::uint8_t> system_use,
                                     std::uint32_t parent_node, std::string_view identifier);
    // What the NM and SL entries of one record have given so far.
    struct EntryState {
        std::uint32_t pieces = 0;
        bool name_continues = false;
        bool name_joined = false; // the name is RockRidge::joined, not a view of its one piece
        bool component_continues = false;
        bool truncated = false;
    };
    void take_entry(const SuspEntry& entry, std::uint16_t signature, EntryState& state);
    void take_name(const NamePiece& piece, EntryState& state);
    [[gnu::noinline]] std::optional<std::span<const std::uint8_t>>
    next_area(const Continuation& next, std::uint32_t hop, EntryState& state,
              std::uint32_t parent_node, std::string_view identifier);
    [[gnu::noinline]] void warn_of_record(const char* what, std::uint32_t node,
                                          std::string_view identifier);
    std::optional<std::span<const std::uint8_t>> continuation_area(const Continuation& next,
                                                                   std::uint32_t parent_node,
                                                                   std::string_view identifier);
    bool detect_rock_ridge(const RootLocation& root);
    void warn_about_directory(const char* what, std::uint32_t node, std::string_view identifier);
    void queue_directory(std::string_view identifier, std::string_view text, std::int32_t extent,
                         std::int32_t length, std::size_t parent, std::uint16_t marks);
    std::uint32_t add_node(std::uint32_t parent, std::string_view text, bool directory,
                           bool unlisted);
    void make_room_for_node(std::size_t text_size);
    // How far the texts, the nodes and the rows may grow before make_room_for_node or
    // make_room_for_row is called again: the room made, within the bounds.
    std::size_t text_room_ = 0;
    std::size_t node_room_ = 0;
    std::size_t row_room_ = 0;
    Row& add_row(Row row);
    Row& new_row();
    void make_room_for_row();
    std::int64_t image_end() const;
    void order_rows(std::size_t first_tree_row, std::size_t trees_end);
    bool count_in_disc_order(const BlockMap& covered, std::int64_t end);
    bool map_blocks(BlockMap& covered, std::int64_t end, SharedStarts* shared) const;
    template <typename Disc> void mark_shared(const Disc& disc);
    void mark_shared(const DiscCounted& disc);
    void mark_shared_in_trees(SharedStarts& shared, std::int64_t end);
    void mark_shared_among(std::vector<std::uint32_t>& files);
    void add_gaps_from_map(const BlockMap& covered, std::int64_t end);
    template <typename Disc> void add_gaps_in_order(const Disc& disc, std::int64_t end);
    void add_gaps_between(std::int64_t from, std::int64_t to);
    template <typename Disc> void merge_gaps(const Disc& disc);
    void merge_gaps(const DiscCounted& disc);
    void add_gap(std::int64_t from, std::int64_t to, RowKind kind);
    struct GapRun {
        std::int64_t end;
        std::uint16_t mark;
    };
    GapRun read_gap_run(std::int64_t from, std::int64_t to);
    std::string shown_path(std::uint32_t node, std::string_view last) const;
    // Warnings and rows together are bounded as iso-extents bounds its output: a tree of shared
    // directories that all record a loop could otherwise fill any disk with warnings.
    void warn(const std::string& text) {
        layout_.output_bytes += text.size();
        if (layout_.output_bytes > limits_.walk.max_output_bytes) {
            throw FatalError(output_limit_message(blocks_.name()));
        }
        // Written in pieces of the listing's flush size, as a storm of warnings would otherwise
        // be a system call each.
        warnings_.append(text);
        if (warnings_.size() >= warning_flush_size) {
            flush_warnings();
        }
    }

public:
    void flush_warnings() {
        diagnostics_.write(warnings_);
        warnings_.clear();
    }

private:
    bool read_block_at(std::int64_t block, std::span<std::uint8_t, BLOCK_SIZE> out) {
        return read_blocks(blocks_, block, out) == 1;
    }

    ImageSource& blocks_;
    const VolumeLocation& volume_;
    const LayoutOptions& options_;
    const LayoutLimits& limits_;
    Sink& diagnostics_;
    Layout layout_;

    std::vector<Tree> trees_;
    std::vector<std::int64_t> catalogs_;
    std::uint64_t volume_end_ = 0;
    bool has_rock_ridge_ = false;
    std::uint8_t susp_skip_ = 0;
    NameChoice tree_names_ = NameChoice::recorded; // how the tree being walked is named
    std::uint8_t tree_index_ = 0;
    bool later_trees_ = false; // the tree being walked first has others after it

    LargeVector<QueuedDirectory> queue_;
    std::uint64_t bit_seed_ = mix_bits(~limits_.walk.map_seed);
    // The least depth each extent of the tree being walked was queued at, as the walk keeps it:
    // an extent first queued below a directory is none of its ancestors.
    std::optional<SeededMap<std::int32_t, std::uint32_t>> least_depth_;
    std::optional<std::pair<std::int32_t, std::uint32_t>> last_least_; // the last extent found

    std::size_t directories_ = 0;
    std::uint64_t directory_blocks_read_ = 0;
    std::vector<std::uint8_t> buffer_;
    // The queue as the directory reader sees it.
    class QueueView final : public DirectoryQueue {
    public:
        explicit QueueView(const LargeVector<QueuedDirectory>& queue) : queue_(queue) {}
        std::size_t queued() const override { return queue_.size(); }
        Place place(std::size_t directory) const override {
            return {queue_[directory].extent, queue_[directory].length};
        }

    private:
        const LargeVector<QueuedDirectory>& queue_;
    };
    QueueView queue_view_{queue_};
    std::optional<DirectoryReader> reader_;
    std::string warnings_;
    std::string warning_head_;
    const char* warning_head_of_ = nullptr;
    std::uint32_t warning_head_node_ = no_node;
    std::string warning_;
    std::optional<std::string> warning_identifier_; // the identifier that warning_ names
    // The continuation areas met, by first block, with their blocks.
    std::map<std::int64_t, std::uint64_t> continuations_;
    std::array<std::uint8_t, BLOCK_SIZE> ce_block_{};
    std::int64_t ce_block_number_ = -1;
    RockRidge rock_ridge_;
    const RockRidge no_rock_ridge_{};
    std::vector<std::pair<std::int64_t, std::uint32_t>> visited_;
    std::vector<std::uint8_t> ce_bytes_;
    std::string text_;
    // The files of the tree walked first, by first block (keep_first_tree_files).
    FirstTreeFiles first_tree_files_{limits_.max_mapped_blocks};
    void keep_first_tree_files(std::size_t first_row);
    // A multi-extent file being read: its identifier and the part its next record is.
    std::string multi_identifier_;
    std::uint16_t multi_part_ = 0;
};

// A node's size takes 16 bits: an identifier shown as a path shows it takes no more than 1,020
// bytes, a Rock Ridge name or symlink no more than max_name_size.
constexpr std::size_t longest_node_text = UINT16_MAX;
static_assert(LayoutLimits{}.max_name_size <= longest_node_text);

// A node and a row are made for each record, in line while the room made and the bounds allow;
// the bounds' checks and the growing are out of line, as they are met a few times a run.
inline std::uint32_t LayoutBuilder::add_node(std::uint32_t parent, std::string_view text,
                                             bool directory, bool unlisted) {
    auto& texts = layout_.texts;
    auto& nodes = layout_.nodes;
    // Longer only where max_name_size was set past what a node holds: cut as a name past that
    // bound is.
    text = text.substr(0, longest_node_text);
    if (text.size() > text_room_ - texts.size() || nodes.size() == node_room_) [[unlikely]] {
        make_room_for_node(text.size());
    }
    nodes.push_back({parent, static_cast<std::uint32_t>(texts.size()),
                     static_cast<std::uint16_t>(text.size()), directory, unlisted});
    texts.append(text);
    return static_cast<std::uint32_t>(nodes.size() - 1);
}

void LayoutBuilder::make_room_for_node(std::size_t text_size) {
    if (layout_.texts.size() + text_size > limits_.max_name_bytes) {
        throw FatalError("Too many names in file " + blocks_.name() + "\n");
    }
    make_room(layout_.texts, limits_.max_name_bytes, text_size);
    make_room(layout_.nodes, 2 * limits_.max_rows);
    text_room_ = std::min(layout_.texts.capacity(), limits_.max_name_bytes);
    node_room_ = layout_.nodes.capacity();
}

inline Row& LayoutBuilder::new_row() {
    if (layout_.rows.size() == row_room_) [[unlikely]] {
        make_room_for_row();
    }
    Row& row = layout_.rows.emplace_back();
    row.tree = tree_index_;
    return row;
}

void LayoutBuilder::make_room_for_row() {
    if (layout_.rows.size() >= limits_.max_rows) {
        throw FatalError("Too many rows in file " + blocks_.name() + "\n");
    }
    make_room(layout_.rows, limits_.max_rows);
    row_room_ = std::min(layout_.rows.capacity(), limits_.max_rows);
}

Row& LayoutBuilder::add_row(Row row) {
    Row& added = new_row();
    row.tree = added.tree;
    added = row;
    return added;
}

// The row kind of a descriptor; nothing where the sequence has ended.
std::optional<RowKind> descriptor_row(DescriptorKind kind) {
    switch (kind) {
    case DescriptorKind::none:
        return std::nullopt;
    case DescriptorKind::boot_record:
        return RowKind::boot_record;
    case DescriptorKind::primary:
        return RowKind::primary_descriptor;
    case DescriptorKind::supplementary:
        return RowKind::supplementary_descriptor;
    case DescriptorKind::enhanced:
        return RowKind::enhanced_descriptor;
    case DescriptorKind::partition:
        return RowKind::partition_descriptor;
    case DescriptorKind::terminator:
        return RowKind::terminator;
    case DescriptorKind::unknown_type:
        return RowKind::unknown_descriptor;
    case DescriptorKind::extended_recognition:
        return RowKind::recognition_descriptor;
    }
    return RowKind::unknown_descriptor;
}

void LayoutBuilder::read_descriptors() {
    const std::int64_t first = volume_.descriptor_block;
    add_row({.first = first - system_area_blocks,
             .blocks = static_cast<std::uint64_t>(system_area_blocks),
             .bytes = system_area_blocks * BLOCK_SIZE,
             .kind = RowKind::system_area});
    std::array<std::uint8_t, BLOCK_SIZE> block{};
    bool ended = false;
    bool names_udf = false;
    for (std::int64_t n = first; n < first + limits_.max_descriptor_blocks; ++n) {
        if (!read_block_at(n, block)) {
            break;
        }
        const DescriptorFacts facts = read_descriptor(block);
        const std::optional<RowKind> kind = descriptor_row(facts.kind);
        // Only the recognition sequence may follow the terminator.
        if (!kind || (ended && *kind != RowKind::recognition_descriptor)) {
            break;
        }
        add_row({.first = n, .blocks = 1, .bytes = BLOCK_SIZE, .kind = *kind});
        ended = ended || *kind == RowKind::terminator;
        names_udf = names_udf || facts.names_udf;
        if (facts.boot_catalog) {
            catalogs_.push_back(*facts.boot_catalog);
        }
        if (*kind == RowKind::primary_descriptor || *kind == RowKind::supplementary_descriptor ||
            *kind == RowKind::enhanced_descriptor) {
            take_volume_descriptor(facts, *kind);
        }
    }
    if (trees_.empty()) {
        // No primary descriptor recognised: the tree is the one the walk of iso-extents takes.
        trees_.push_back({volume_.root, NameSet::iso, 0});
    }
    if (names_udf) {
        add_udf_anchors(block);
    }
}

// A primary, supplementary or enhanced descriptor: the volume's end (from the primary one), its
// path tables, and its tree where no descriptor before it named the same root.
void LayoutBuilder::take_volume_descriptor(const DescriptorFacts& facts, RowKind kind) {
    if (kind == RowKind::primary_descriptor && volume_end_ == 0) {
        // A later session's size counts from block 0 of the disc, but genisoimage -C
        // writes the session's own: one that would end before the session starts is
        // taken from its start.
        const std::int64_t start = volume_.descriptor_block - system_area_blocks;
        volume_end_ = facts.volume_space_size;
        if (volume_end_ <= static_cast<std::uint64_t>(start)) {
            volume_end_ += static_cast<std::uint64_t>(start);
        }
    }
    for (const PathTableLocation& table : facts.path_tables) {
        add_row(
            {.first = table.block,
             .blocks = blocks_of(facts.path_table_size),
             .bytes = facts.path_table_size,
             .kind = table.most_significant_first ? RowKind::path_table_m : RowKind::path_table_l});
    }
    const std::uint16_t tree_mark = kind == RowKind::primary_descriptor ? 0
                                    : facts.names == NameSet::joliet    ? mark::joliet
                                                                        : mark::enhanced;
    const bool known = std::any_of(trees_.begin(), trees_.end(), [&](const Tree& tree) {
        return tree.root.extent == facts.root.extent;
    });
    if (!known) {
        trees_.push_back({facts.root, facts.names, tree_mark});
    }
}

// A UDF bridge's anchors: at block 256, and at the volume's last block and 256 before it
// (ECMA-167 3/8.4.2.1), where they name themselves.
void LayoutBuilder::add_udf_anchors(std::span<std::uint8_t, BLOCK_SIZE> block) {
    const auto last = static_cast<std::int64_t>(volume_end_) - 1;
    for (std::int64_t at : {udf_anchor_block, last - udf_anchor_block, last}) {
        if (at >= udf_anchor_block && (at == udf_anchor_block || at > 2 * udf_anchor_block) &&
            read_block_at(at, block) && is_udf_anchor(block, at)) {
            add_row({.first = at, .blocks = 1, .bytes = BLOCK_SIZE, .kind = RowKind::udf_anchor});
        }
    }
}

void LayoutBuilder::add_boot_catalog(std::int64_t catalog) {
    std::array<std::uint8_t, BLOCK_SIZE> block{};
    if (!read_block_at(catalog, block)) {
        layout_.complete = false;
        warn(unreadable_block_message(blocks_, catalog));
        return;
    }
    const std::vector<BootImage> images =
        read_boot_catalog(block).value_or(std::vector<BootImage>{});
    // The files that record the catalog's extent or an image's, found in one pass over the rows,
    // which are still in the order they were met: the chosen tree's first.
    std::vector<std::int64_t> starts{catalog};
    for (const BootImage& image : images) {
        starts.push_back(image.block);
    }
    std::sort(starts.begin(), starts.end());
    std::vector<std::pair<std::int64_t, std::size_t>> files;
    for (std::size_t i = 0; i < layout_.rows.size(); ++i) {
        const Row& row = layout_.rows[i];
        if (row.kind == RowKind::file && row.bytes != 0 &&
            std::binary_search(starts.begin(), starts.end(), row.first)) {
            files.emplace_back(row.first, i);
        }
    }
    // By extent, then by index: the first of an extent is the one met first.
    std::sort(files.begin(), files.end());
    add_row({.first = catalog,
             .blocks = 1,
             .bytes = BLOCK_SIZE,
             .marks = share_extent(files, catalog, 0),
             .kind = RowKind::boot_catalog});
    for (const BootImage& image : images) {
        std::uint64_t bytes = image.bytes;
        if (image.hard_disk && read_block_at(image.block, block)) {
            bytes = emulated_hard_disk_bytes(block).value_or(bytes);
        }
        const auto file =
            std::lower_bound(files.begin(), files.end(), std::pair(image.block, std::size_t{0}));
        // A no-emulation image's load size is often only what the firmware loads first: the
        // file that records its extent has the image's size.
        if (image.no_emulation && file != files.end() && file->first == image.block) {
            bytes = layout_.rows[file->second].bytes;
        }
        add_row({.first = image.block,
                 .blocks = blocks_of(bytes),
                 .bytes = bytes,
                 .marks = share_extent(files, image.block, mark::boot),
                 .kind = RowKind::boot_image});
    }
}

// A structure that a file of a tree records too is a row beside the file's: each of them is
// marked as sharing the extent, as two records of one extent are, and the files with `also`.
std::uint16_t
LayoutBuilder::share_extent(const std::vector<std::pair<std::int64_t, std::size_t>>& files,
                            std::int64_t first, std::uint16_t also) {
    std::uint16_t marks = 0;
    auto at = std::lower_bound(files.begin(), files.end(), std::pair(first, std::size_t{0}));
    for (; at != files.end() && at->first == first; ++at) {
        layout_.rows[at->second].marks |= mark::shared | also;
        marks = mark::shared;
    }
    return marks;
}

bool LayoutBuilder::detect_rock_ridge(const RootLocation& root) {
    std::array<std::uint8_t, BLOCK_SIZE> block{};
    if (root.length <= 0 || !read_block_at(root.extent, block)) {
        return false;
    }
    auto record = decode_directory_record(block, 0);
    if (!record) {
        return false;
    }
    const auto system_use =
        system_use_field(std::span<const std::uint8_t>(block).first(record->length));
    // SP opens the first record's System Use field, or follows the XA record there.
    for (std::size_t at : {std::size_t{0}, xa_record_size}) {
        if (auto entry = susp_entry(system_use, at)) {
            if (auto skip = sp_skip(*entry)) {
                susp_skip_ = *skip;
                return true;
            }
        }
    }
    return false;
}

// Takes one NM piece into the name: it starts the name, or joins the one before it where that
// one's flags say it continues, up to max_name_pieces of NM and SL together.
void LayoutBuilder::take_name(const NamePiece& piece, EntryState& state) {
    RockRidge& rr = rock_ridge_;
    if (++state.pieces > limits_.max_name_pieces) {
        state.truncated = true;
        return;
    }
    std::string_view text(reinterpret_cast<const char*>(piece.text.data()), piece.text.size());
    if ((piece.flags & rock_ridge_flag::current) != 0) {
        text = ".";
    } else if ((piece.flags & rock_ridge_flag::parent) != 0) {
        text = "..";
    }
    if (!state.name_continues) {
        rr.name = text;
        state.name_joined = false;
    } else {
        if (!state.name_joined) {
            rr.joined.assign(rr.name);
            state.name_joined = true;
        }
        rr.joined.append(text);
        rr.name = rr.joined;
    }
    rr.has_name = true;
    state.name_continues = (piece.flags & rock_ridge_flag::continues) != 0;
}

// Takes one of the rarer entries (SL, CL, RE, ZF) into what the record's entries say so far: SL
// pieces join the ones before them as their flags say, up to max_name_pieces with NM's. NM and
// PX are read where read_rock_ridge meets them.
void LayoutBuilder::take_entry(const SuspEntry& entry, std::uint16_t signature, EntryState& state) {
    RockRidge& rr = rock_ridge_;
    constexpr auto code = [](char a, char b) { return signature_code(a, b); };
    switch (signature) {
    case code('S', 'L'): {
        rr.symlink = true;
        std::size_t offset = 0;
        while (auto component = symlink_component(entry, offset)) {
            offset = component->second;
            if (++state.pieces > limits_.max_name_pieces) {
                state.truncated = true;
                return;
            }
            const SymlinkComponent& c = component->first;
            if (!state.component_continues && !rr.target.empty() && rr.target.back() != '/') {
                rr.target.push_back('/');
            }
            if ((c.flags & rock_ridge_flag::root) != 0) {
                rr.target.assign(1, '/');
            } else if ((c.flags & rock_ridge_flag::current) != 0) {
                rr.target.append(".");
            } else if ((c.flags & rock_ridge_flag::parent) != 0) {
                rr.target.append("..");
            } else {
                rr.target.append(c.text.begin(), c.text.end());
            }
            state.component_continues = (c.flags & rock_ridge_flag::continues) != 0;
        }
        return;
    }
    case code('C', 'L'):
        if (auto child = child_link(entry)) {
            rr.child = child;
        }
        return;
    case code('R', 'E'):
        rr.relocated = true;
        return;
    case code('Z', 'F'):
        rr.zf = true;
        return;
    default:
        return;
    }
}

// The continuation area that a CE names, or nothing, with its warning, where it cannot be had.
// The last block of one block's areas is kept, as the records of a directory share one.
std::optional<std::span<const std::uint8_t>>
LayoutBuilder::continuation_area(const Continuation& next, std::uint32_t parent_node,
                                 std::string_view identifier) {
    if (next.length > limits_.max_continuation_bytes ||
        next.offset > limits_.max_continuation_bytes) {
        warn("Skipping continuation area too large at " + shown_path(parent_node, identifier) +
             "\n");
        return std::nullopt;
    }
    const std::uint64_t area_blocks = blocks_of(std::uint64_t{next.offset} + next.length);
    auto& known = continuations_[next.block];
    known = std::max(known, area_blocks);
    ce_bytes_.assign(area_blocks * BLOCK_SIZE, 0);
    if (area_blocks == 1 && next.block == ce_block_number_) {
        std::copy(ce_block_.begin(), ce_block_.end(), ce_bytes_.begin());
    } else if (read_blocks(blocks_, next.block, ce_bytes_) != area_blocks) {
        layout_.complete = false;
        warn(unreadable_block_message(blocks_, next.block));
        return std::nullopt;
    } else if (area_blocks == 1) {
        std::copy(ce_bytes_.begin(), ce_bytes_.end(), ce_block_.begin());
        ce_block_number_ = next.block;
    }
    return std::span<const std::uint8_t>(ce_bytes_).subspan(next.offset, next.length);
}

// The area that the CE of a record's `hop`th area names, or nothing, with its warning, where the
// chain ends there: where it comes back to one of its own areas, goes on too long, or names an
// area that cannot be had. Out of line, as most records have no CE.
std::optional<std::span<const std::uint8_t>>
LayoutBuilder::next_area(const Continuation& next, std::uint32_t hop, EntryState& state,
                         std::uint32_t parent_node, std::string_view identifier) {
    if (hop == 0) {
        visited_.clear();
    }
    const std::pair<std::int64_t, std::uint32_t> place{next.block, next.offset};
    if (hop >= limits_.max_continuations ||
        std::find(visited_.begin(), visited_.end(), place) != visited_.end()) {
        warn_of_record("Skipping continuation loop at ", parent_node, identifier);
        return std::nullopt;
    }
    visited_.push_back(place);
    // The next area takes the room of the last, which a name of one piece may be in.
    RockRidge& rr = rock_ridge_;
    if (rr.has_name && !state.name_joined) {
        rr.joined.assign(rr.name);
        rr.name = rr.joined;
        state.name_joined = true;
    }
    return continuation_area(next, parent_node, identifier);
}

// The warning `what` about the record `identifier` of the directory `node`.
void LayoutBuilder::warn_of_record(const char* what, std::uint32_t node,
                                   std::string_view identifier) {
    warn(what + shown_path(node, identifier) + "\n");
}

const RockRidge& LayoutBuilder::read_rock_ridge(std::span<const std::uint8_t> system_use,
                                                std::uint32_t parent_node,
                                                std::string_view identifier) {
    // Kept from record to record, so that their strings keep their room.
    RockRidge& rr = rock_ridge_;
    rr.name = {};
    rr.has_name = false;
    rr.target.clear();
    rr.symlink = false;
    rr.relocated = false;
    rr.child.reset();
    rr.zf = false;
    EntryState state;
    std::span<const std::uint8_t> area = system_use.size() > susp_skip_
                                             ? system_use.subspan(susp_skip_)
                                             : std::span<const std::uint8_t>{};
    for (std::uint32_t hop = 0;; ++hop) {
        std::optional<Continuation> next;
        // The entries as susp_entry reads them, the area's bytes looked at in place: a record's
        // entries are passed by the million, and most (TF, RR, those of other extensions) with a
        // look at their signature and length alone.
        const std::uint8_t* const bytes = area.data();
        const std::size_t size = area.size();
        for (std::size_t at = 0; size - at >= SuspEntry::susp_head_size;) {
            const std::uint8_t* const head = bytes + at;
            const std::size_t length = head[2];
            if (head[0] == 0 || length < SuspEntry::susp_head_size || length > size - at) {
                break;
            }
            at += length;
            const std::uint16_t code = signature_code(head[0], head[1]);
            if (code == signature_code('S', 'T')) {
                break;
            }
            // NM and PX, in nearly every record, are read from the bytes in place; an entry
            // made whole for them would be read back from memory before it reached there.
            const std::span<const std::uint8_t> entry(head, length);
            if (code == signature_code('N', 'M')) {
                if (auto piece = name_piece(entry)) {
                    take_name(*piece, state);
                }
            } else if (code == signature_code('P', 'X')) {
                if (auto mode = posix_mode(entry)) {
                    rr.symlink = rr.symlink || (*mode & mode_type_mask) == mode_symlink;
                }
            } else if (code == signature_code('C', 'E')) {
                if (auto ce = continuation(*susp_entry(area, at - length))) {
                    next = ce;
                }
            } else if (code_says_more(code)) {
                take_entry(*susp_entry(area, at - length), code, state);
            }
        }
        if (!next) {
            break;
        }
        const auto continued = next_area(*next, hop, state, parent_node, identifier);
        if (!continued) {
            break;
        }
        area = *continued;
    }
    if (state.truncated) {
        warn_of_record("Cutting a name of too many pieces at ", parent_node, identifier);
    }
    rr.name = rr.name.substr(0, limits_.max_name_size);
    if (rr.target.size() > limits_.max_name_size) {
        rr.target.resize(limits_.max_name_size);
    }
    return rr;
}

// The path of `node` as a warning shows it ("/" and the components as put_name shows them),
// then `last`.
std::string LayoutBuilder::shown_path(std::uint32_t node, std::string_view last) const {
    std::vector<std::string_view> parts;
    for (std::uint32_t n = node; n != no_node; n = layout_.nodes[n].parent) {
        if (layout_.nodes[n].parent != no_node) {
            parts.push_back(layout_.text_of(layout_.nodes[n]));
        }
    }
    std::string text = "/";
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        append_name(text, *part, NameKind::directory, false);
        text.push_back('/');
    }
    append_name(text, last, NameKind::directory, false);
    return text;
}

// The warning `what` about the subdirectory `identifier` of `node`: its head (the warning and the
// directory's path) made once for each directory and warning, as a block of loop records gives
// sixty of them.
void LayoutBuilder::warn_about_directory(const char* what, std::uint32_t node,
                                         std::string_view identifier) {
    if (what != warning_head_of_ || node != warning_head_node_) {
        warning_head_ = what + shown_path(node, "");
        warning_head_.pop_back(); // the "?" that put_name makes of the empty name
        warning_head_of_ = what;
        warning_head_node_ = node;
        warning_identifier_.reset();
    }
    // The whole line is kept too, as the records of a block of loops most often name one
    // directory again and again.
    if (warning_identifier_ != identifier) {
        warning_.assign(warning_head_);
        append_name(warning_, identifier, NameKind::directory, false);
        warning_.append("/\n");
        warning_identifier_.emplace(identifier);
    }
    warn(warning_);
}

// Whether `extent` is that of the directory queued at `parent` or of one of its ancestors. The
// levels are looked at sixteen at a time, as the walk of iso-extents looks at them: a group
// whose bits do not hold all six of the extent's is passed over whole.
bool LayoutBuilder::is_loop(std::size_t parent, std::int32_t extent) {
    // An extent's least depth never changes once it is queued, and a block of records that
    // name one directory asks for it again and again: the last one found is kept.
    if (!last_least_ || last_least_->first != extent) {
        const std::uint32_t* found = least_depth_->find(extent);
        if (found == nullptr) {
            return false;
        }
        last_least_.emplace(extent, *found);
    }
    const std::uint32_t* least = &last_least_->second;
    if (*least > queue_[parent].depth) {
        return false;
    }
    const ExtentBits bits = extent_bits(extent);
    for (std::size_t d = parent;;) {
        const QueuedDirectory& group = queue_[d];
        if (holds_bits(group.bits, bits)) {
            for (std::size_t a = d;; a = queue_[a].parent) {
                if (queue_[a].extent == extent) {
                    return true;
                }
                if (queue_[a].depth % level_group == 0) {
                    break;
                }
            }
        }
        // No group above the level the extent was first queued at holds it.
        if (group.depth - group.depth % level_group <= *least) {
            return false;
        }
        d = group.above;
    }
}

void LayoutBuilder::push_directory(QueuedDirectory directory) {
    directory.bits = extent_bits(directory.extent);
    if (directory.depth % level_group == 0) {
        directory.above = directory.parent; // the root's is the root
    } else {
        const QueuedDirectory& parent = queue_[directory.parent];
        for (std::size_t w = 0; w < directory.bits.size(); ++w) {
            directory.bits[w] |= parent.bits[w];
        }
        directory.above = parent.above;
    }
    make_room(queue_, limits_.walk.max_directories);
    queue_.push_back(directory);
}

void LayoutBuilder::queue_directory(std::string_view identifier, std::string_view text,
                                    std::int32_t extent, std::int32_t length, std::size_t parent,
                                    std::uint16_t marks) {
    const QueuedDirectory& above = queue_[parent];
    // An extent already entered as an ancestor would make the walk endless.
    if (is_loop(parent, extent)) {
        warn_about_directory(loop_warning, above.node, identifier);
        return;
    }
    const std::uint32_t depth = above.depth + 1;
    if (depth > limits_.walk.max_depth) {
        layout_.complete = false;
        warn_about_directory(too_deep_warning, above.node, identifier);
        return;
    }
    if (++directories_ >= limits_.walk.max_directories) {
        throw FatalError("Too many directories in file " + blocks_.name() + "\n");
    }
    const std::uint32_t node = add_node(above.node, text, true, false);
    const bool repeated = !least_depth_->try_emplace(extent, depth).second;
    push_directory(
        {extent, length, node, depth, repeated, static_cast<std::uint32_t>(parent), 0, {}});
    add_row({.first = extent,
             .blocks = blocks_of(static_cast<std::uint32_t>(length)),
             .bytes = static_cast<std::uint32_t>(length),
             .node = node,
             .marks = marks,
             .kind = RowKind::directory});
}

// The form of a file's extent: its XA record's, or without one, what a raw image's first sector
// of it says in its subheader.
Form LayoutBuilder::form_of(std::span<const std::uint8_t> system_use, std::int64_t first,
                            std::uint64_t blocks) {
    if (auto xa = xa_attributes(system_use)) {
        return xa->cd_da         ? Form::cd_da
               : xa->interleaved ? Form::interleaved
               : xa->form2       ? Form::form2
               : xa->form1       ? Form::form1
                                 : Form::none;
    }
    if (blocks != 0) {
        if (auto submode = blocks_.submode(first)) {
            return (*submode & submode_form2) != 0 ? Form::form2 : Form::form1;
        }
    }
    return Form::none;
}

// The part a file record is of a multi-extent file, 0 for a file of one extent: the records of
// such a file follow one another with one identifier, each but the last flagged (6.5.1, 9.1.6).
std::uint16_t LayoutBuilder::next_part(std::string_view identifier, std::uint8_t flags) {
    std::uint16_t part = 0;
    if (multi_part_ != 0 && identifier == multi_identifier_) {
        part = ++multi_part_;
    } else if ((flags & multi_extent_flag) != 0) {
        part = multi_part_ = 1;
        multi_identifier_.assign(identifier);
    }
    if ((flags & multi_extent_flag) == 0) {
        multi_part_ = 0;
    }
    return part;
}

// The Data Length of the directory that a CL names, from its "." record, or 0 where it cannot be
// read. Out of line, so that the block it reads is no part of the frame of every record's scan.
std::int32_t LayoutBuilder::relocated_length(std::int64_t child) {
    std::array<std::uint8_t, BLOCK_SIZE> block{};
    if (read_block_at(child, block)) {
        if (auto self = decode_directory_record(block, 0)) {
            return self->data_length;
        }
    }
    return 0;
}

void LayoutBuilder::scan_record(std::span<const std::uint8_t> block, std::size_t offset,
                                const DirectoryRecord& record, std::size_t index, const Tree& tree,
                                bool chosen, bool rock_ridge) {
    const auto bytes = block.subspan(offset, record.length);
    const std::uint8_t flags = bytes[directory_record_field::file_flags];
    const std::uint32_t parent_node = queue_[index].node;
    std::uint16_t marks = chosen ? 0 : tree_mark(tree);
    marks |= (flags & hidden_flag) != 0 ? mark::hidden : 0;
    marks |= (flags & associated_flag) != 0 ? mark::associated : 0;

    const auto system_use = system_use_field(bytes);
    const RockRidge& rr =
        rock_ridge ? read_rock_ridge(system_use, parent_node, record.identifier) : no_rock_ridge_;
    // The text the path shows for this record, made only for a record that gives a row.
    bool unlisted = false;
    auto name_text = [&]() -> std::string_view {
        switch (tree_names_) {
        case NameChoice::iso:
            text_.clear();
            append_name(text_, record.identifier,
                        record.is_directory ? NameKind::directory : NameKind::file, true);
            unlisted = !record.is_directory && record.identifier.starts_with('.');
            return text_;
        case NameChoice::joliet:
            text_.clear();
            append_joliet_text(text_, record.identifier);
            return text_;
        case NameChoice::rockridge:
            return rr.has_name ? rr.name : record.identifier;
        default:
            return record.identifier;
        }
    };
    if (record.is_directory) {
        // A mount shows a relocated directory where its CL stands, not in the folder it was
        // moved to.
        if (tree_names_ == NameChoice::rockridge && rr.relocated) {
            return;
        }
        queue_directory(record.identifier, name_text(), record.extent, record.data_length, index,
                        marks);
        return;
    }
    if (tree_names_ == NameChoice::rockridge && rr.child) {
        queue_directory(record.identifier, name_text(), static_cast<std::int32_t>(*rr.child),
                        relocated_length(*rr.child), index, marks | mark::relocated);
        return;
    }

    const std::int64_t first = record.extent;
    const std::uint64_t length = static_cast<std::uint32_t>(record.data_length);
    const std::uint64_t blocks = blocks_of(length);
    const std::uint16_t part = next_part(record.identifier, flags);
    if (!chosen && first_tree_files_.has(layout_.rows, first, length, part)) {
        return;
    }
    const Form form = form_of(system_use, first, blocks);
    const std::string_view text = name_text();
    const std::uint32_t node = add_node(parent_node, text, false, unlisted);
    const std::uint32_t target = rr.symlink ? add_node(no_node, rr.target, false, false) : no_node;
    // Written in its place among the rows, field by field: a row made on the stack and copied
    // there would be read back in wide pieces before its narrow fields were stored.
    Row& row = new_row();
    row.first = first;
    row.blocks = blocks;
    row.bytes = length;
    row.node = node;
    row.target = target;
    row.part = part;
    row.marks = rr.zf ? marks | mark::zf : marks;
    row.kind = rr.symlink ? RowKind::symlink : RowKind::file;
    row.form = form;
    if (chosen && later_trees_) {
        first_tree_files_.note(first);
    }
}

void LayoutBuilder::scan_directory(std::size_t index, const Tree& tree, bool chosen,
                                   bool rock_ridge) {
    const QueuedDirectory directory = queue_[index];
    multi_part_ = 0;
    if (directory.length <= 0) {
        return;
    }
    std::uint64_t remaining = blocks_of(static_cast<std::uint32_t>(directory.length));
    std::int64_t block = directory.extent;
    while (remaining > 0) {
        const std::uint64_t budget = limits_.walk.max_directory_blocks - directory_blocks_read_;
        if (budget == 0) {
            throw FatalError("Too many directory blocks in file " + blocks_.name() + "\n");
        }
        const std::size_t wanted =
            static_cast<std::size_t>(std::min({remaining, std::uint64_t{read_run_blocks}, budget}));
        // Read ahead in block order as iso-extents reads, so that a disk or a drive is not
        // asked for the directories in walk order, a seek each.
        const auto blocks = directory.repeated ? reader_->read_again(index, block, wanted)
                                               : reader_->read(index, block, wanted);
        const std::size_t got = blocks.size() / BLOCK_SIZE;
        directory_blocks_read_ += got;
        for (std::size_t i = 0; i < got; ++i) {
            const auto one = blocks.subspan(i * BLOCK_SIZE, BLOCK_SIZE);
            std::size_t offset = 0;
            while (auto record = decode_directory_record(one, offset)) {
                if (!record->is_self_or_parent) {
                    scan_record(one, offset, *record, index, tree, chosen, rock_ridge);
                } else if (rock_ridge) {
                    // The directory's own entries: the root's "." holds the ER entry, which
                    // writers put in a continuation area, a structure of its own on the disc.
                    read_rock_ridge(system_use_field(one.subspan(offset, record->length)),
                                    directory.node, "");
                }
                offset += record->length;
            }
        }
        if (got < wanted) {
            layout_.complete = false;
            warn(unreadable_block_message(blocks_, block + static_cast<std::int64_t>(got)));
            return;
        }
        block += static_cast<std::int64_t>(wanted);
        remaining -= wanted;
    }
}

void LayoutBuilder::walk_tree(const Tree& tree, bool chosen, bool rock_ridge) {
    queue_.clear();
    const std::uint32_t root = add_node(no_node, "", true, false);
    push_directory({tree.root.extent, tree.root.length, root, 0, false, 0, 0, {}});
    least_depth_.emplace(limits_.walk.map_seed ^ 0x5DEECE66D);
    last_least_.reset();
    least_depth_->try_emplace(tree.root.extent, 0);
    reader_.emplace(blocks_, limits_.walk.max_read_ahead_bytes, queue_view_,
                    limits_.walk.threaded_read_ahead_bytes, limits_.walk.max_kept_directory_bytes,
                    limits_.walk.map_seed ^ 0x2545F4914F6CDD1D);
    add_row({.first = tree.root.extent,
             .blocks = blocks_of(static_cast<std::uint32_t>(tree.root.length)),
             .bytes = static_cast<std::uint32_t>(tree.root.length),
             .node = root,
             .marks = chosen ? std::uint16_t{0} : tree_mark(tree),
             .kind = RowKind::directory});
    for (std::size_t next = 0; next < queue_.size(); ++next) {
        scan_directory(next, tree, chosen, rock_ridge);
    }
}

// Two records of one extent in the same tree are two rows, each marked; a later tree's records
// of a file that the first tree has gave no row (scan_record). `files` are rows that may share
// an extent: those of one first block, and the same bytes, part and tree, share it.
void LayoutBuilder::mark_shared_among(std::vector<std::uint32_t>& files) {
    auto& rows = layout_.rows;
    auto key = [&](std::uint32_t i) {
        return std::tuple(rows[i].first, rows[i].bytes, rows[i].part, rows[i].tree);
    };
    std::sort(files.begin(), files.end(),
              [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
    for (std::size_t i = 0; i + 1 < files.size(); ++i) {
        if (key(files[i]) == key(files[i + 1])) {
            rows[files[i]].marks |= mark::shared;
            rows[files[i + 1]].marks |= mark::shared;
        }
    }
}

// Empty files share no blocks, whatever extent they record.
bool may_share(const Row& row) {
    return (row.kind == RowKind::file || row.kind == RowKind::symlink) && row.bytes != 0;
}

// The rows in disc order: those of one extent are together, and only a run of them is looked at.
template <typename Disc> void LayoutBuilder::mark_shared(const Disc& disc) {
    std::vector<std::uint32_t> files;
    for (std::size_t run = 0; run < disc.size();) {
        std::size_t end = run + 1;
        while (end < disc.size() && disc.first(end) == disc.first(run)) {
            ++end;
        }
        if (end - run > 1) {
            files.clear();
            for (std::size_t i = run; i < end; ++i) {
                if (may_share(layout_.rows[disc.index(i)])) {
                    files.push_back(disc.index(i));
                }
            }
            mark_shared_among(files);
        }
        run = end;
    }
}

// The rows of each block with more than one, as the counts tell them.
void LayoutBuilder::mark_shared(const DiscCounted& disc) {
    std::vector<std::uint32_t> files;
    std::uint32_t begin = 0;
    for (const std::uint32_t end : disc.ends) {
        if (end - begin > 1) {
            files.clear();
            for (std::uint32_t i = begin; i < end; ++i) {
                if (may_share(layout_.rows[disc.order[i]])) {
                    files.push_back(disc.order[i]);
                }
            }
            mark_shared_among(files);
        }
        begin = end;
    }
}

// The blocks that the trees' files start at, as the rows are mapped: a block that two start at
// is marked again, and only the rows of those blocks are sorted. A first block outside the map
// is hostile, and its row is looked at whatever it is.
struct SharedStarts {
    std::size_t first_tree_row;
    std::size_t trees_end;
    BlockMap starts;
    BlockMap again;
    bool any_again = false;
    std::vector<std::uint32_t> outside;
    void take(std::size_t i, const Row& row, std::int64_t end) {
        if (i < first_tree_row || i >= trees_end || !may_share(row)) {
            return;
        }
        if (row.first < 0 || row.first >= end) {
            outside.push_back(static_cast<std::uint32_t>(i));
            return;
        }
        const auto block = static_cast<std::uint64_t>(row.first);
        const std::uint64_t bit = std::uint64_t{1} << (block % 64);
        if ((starts[block / 64] & bit) != 0) {
            again[block / 64] |= bit;
            any_again = true;
        }
        starts[block / 64] |= bit;
    }
};

void LayoutBuilder::mark_shared_in_trees(SharedStarts& shared, std::int64_t end) {
    std::vector<std::uint32_t>& files = shared.outside;
    if (shared.any_again) {
        for (std::size_t i = shared.first_tree_row; i < shared.trees_end; ++i) {
            const Row& row = layout_.rows[i];
            if (may_share(row) && row.first >= 0 && row.first < end) {
                const auto block = static_cast<std::uint64_t>(row.first);
                if ((shared.again[block / 64] >> (block % 64) & 1) != 0) {
                    files.push_back(static_cast<std::uint32_t>(i));
                }
            }
        }
    }
    mark_shared_among(files);
}

// The image ends where its size says, or where its last row does where that is not known (a
// stream, a disc of track files).
std::int64_t LayoutBuilder::image_end() const {
    std::int64_t end = static_cast<std::int64_t>(volume_end_);
    if (auto size = blocks_.known_size()) {
        end = std::max<std::int64_t>(end, static_cast<std::int64_t>(blocks_of(*size)));
    } else if (options_.disc_end) {
        end = std::max(end, *options_.disc_end);
    } else {
        for (const Row& row : layout_.rows) {
            end = std::max(end, row.first + static_cast<std::int64_t>(row.blocks));
        }
    }
    return end;
}

// The blocks from 0 to `end` that a row covers, set in `covered`, which has a bit for each. The
// rows of a disc cover its blocks about once, so a map whose filling takes much more than one
// pass over it is one of a hostile image's rows that name one vast extent again and again: it is
// given up, and the gaps are found the slower way, in disc order.
bool LayoutBuilder::map_blocks(BlockMap& covered, std::int64_t end, SharedStarts* shared) const {
    const std::size_t words = covered.size();
    std::uint64_t budget = 2 * std::uint64_t{words} + 2 * layout_.rows.size();
    for (std::size_t i = 0; i < layout_.rows.size(); ++i) {
        const Row& row = layout_.rows[i];
        if (shared != nullptr) {
            shared->take(i, row, end);
        }
        if (row.blocks == 0) {
            continue;
        }
        const std::int64_t from = std::max<std::int64_t>(row.first, 0);
        const std::int64_t to = std::min(row.first + static_cast<std::int64_t>(row.blocks), end);
        if (from >= to) {
            continue;
        }
        const auto a = static_cast<std::uint64_t>(from);
        const auto b = static_cast<std::uint64_t>(to);
        const std::uint64_t first_word = a / 64;
        const std::uint64_t last_word = b / 64; // holds the bit past the row, where there is one
        const std::uint64_t span = last_word - first_word + 1;
        if (span > budget) {
            return false;
        }
        budget -= span;
        const std::uint64_t head = ~std::uint64_t{0} << (a % 64);
        const std::uint64_t tail = (std::uint64_t{1} << (b % 64)) - 1;
        if (first_word == last_word) {
            covered[first_word] |= head & tail;
            continue;
        }
        covered[first_word] |= head;
        std::fill(covered.begin() + static_cast<std::ptrdiff_t>(first_word + 1),
                  covered.begin() + static_cast<std::ptrdiff_t>(last_word), ~std::uint64_t{0});
        if (tail != 0) {
            covered[last_word] |= tail;
        }
    }
    return true;
}

// Each run of clear bits of `covered` is a gap.
void LayoutBuilder::add_gaps_from_map(const BlockMap& covered, std::int64_t end) {
    const auto last = static_cast<std::uint64_t>(std::max<std::int64_t>(end, 0));
    // The first block from `at` whose bit is `set`, or the end.
    auto next = [&](std::uint64_t at, bool set) {
        while (at < last) {
            const std::uint64_t word = set ? covered[at / 64] : ~covered[at / 64];
            const std::uint64_t ahead = word >> (at % 64);
            if (ahead != 0) {
                return std::min(last, at + static_cast<std::uint64_t>(std::countr_zero(ahead)));
            }
            at = (at / 64 + 1) * 64;
        }
        return last;
    };
    for (std::uint64_t at = next(0, false); at < last;) {
        const std::uint64_t to = next(at, true);
        add_gaps_between(static_cast<std::int64_t>(at), static_cast<std::int64_t>(to));
        at = next(to, false);
    }
}

// The gaps found from the rows in disc order, as the blocks each row ends at.
template <typename Disc> void LayoutBuilder::add_gaps_in_order(const Disc& disc, std::int64_t end) {
    std::int64_t at = 0;
    for (std::size_t i = 0; i < disc.size(); ++i) {
        const Row row = layout_.rows[disc.index(i)]; // a copy: add_row may move the rows
        if (row.blocks == 0) {
            continue;
        }
        if (row.first > at) {
            add_gaps_between(at, std::min(row.first, end));
        }
        at = std::max(at, row.first + static_cast<std::int64_t>(row.blocks));
        if (at >= end) {
            return;
        }
    }
    add_gaps_between(at, end);
}

// The rows of a run of blocks that no row covers: a run that the volume's end cuts is two.
void LayoutBuilder::add_gaps_between(std::int64_t from, std::int64_t to) {
    const auto volume_end = static_cast<std::int64_t>(volume_end_);
    for (auto [a, b, kind] : {std::tuple(from, std::min(to, volume_end), RowKind::gap),
                              std::tuple(std::max(from, volume_end), to, RowKind::past_end)}) {
        if (a < b) {
            add_gap(a, b, kind);
        }
    }
}

// The sequence in disc order: the rows' order, with the gaps, which follow every other row and
// ascend, each after the rows that start at or before its first block.
template <typename Disc> void LayoutBuilder::merge_gaps(const Disc& disc) {
    const auto& rows = layout_.rows;
    auto& sequence = layout_.sequence;
    sequence.resize(rows.size());
    std::uint32_t* next = sequence.data();
    auto gap = static_cast<std::uint32_t>(disc.size());
    for (std::size_t i = 0; i < disc.size(); ++i) {
        const std::int64_t first = disc.first(i);
        for (; gap < rows.size() && rows[gap].first < first; ++gap) {
            *next++ = gap;
        }
        *next++ = disc.index(i);
    }
    for (; gap < rows.size(); ++gap) {
        *next++ = gap;
    }
    layout_.in_disc_order = true;
}

// The same sequence, with the rows between two gaps copied at once.
void LayoutBuilder::merge_gaps(const DiscCounted& disc) {
    const auto& rows = layout_.rows;
    auto& sequence = layout_.sequence;
    sequence.resize(rows.size());
    std::uint32_t* next = sequence.data();
    std::uint32_t taken = 0;
    for (auto gap = static_cast<std::uint32_t>(disc.size()); gap < rows.size(); ++gap) {
        const std::uint32_t upto = std::max(taken, disc.through(rows[gap].first));
        next = std::copy(disc.order.begin() + taken, disc.order.begin() + upto, next);
        taken = upto;
        *next++ = gap;
    }
    std::copy(disc.order.begin() + taken, disc.order.end(), next);
    layout_.in_disc_order = true;
}

// Disc order by counting the rows of each block, where the blocks are mapped: the rows that share
// a first block are found from the counts, and the gaps, which the map gives in ascending order
// and within the image, join the count before the rows are placed, so that each lands after the
// rows that start at or before its first block, as their indices are above every other row's.
// False, with nothing done, where the rows cannot be counted (disc_counted).
bool LayoutBuilder::count_in_disc_order(const BlockMap& covered, std::int64_t end) {
    auto& rows = layout_.rows;
    const std::size_t held = rows.size();
    if (!countable(held, end, limits_.max_counted_blocks_per_row)) {
        return false;
    }
    // Each block's count one place after it, so that after the sum each place is where the rows
    // of its block begin.
    LargeVector<std::uint32_t> place(static_cast<std::size_t>(end) + 1);
    bool again = false;
    for (const Row& row : rows) {
        if (row.first < 0 || row.first >= end) {
            return false;
        }
        again |= place[static_cast<std::size_t>(row.first) + 1]++ != 0;
    }
    if (again) {
        std::vector<std::uint32_t> files;
        for (std::size_t i = 0; i < held; ++i) {
            if (may_share(rows[i]) && place[static_cast<std::size_t>(rows[i].first) + 1] > 1) {
                files.push_back(static_cast<std::uint32_t>(i));
            }
        }
        mark_shared_among(files);
    }
    add_gaps_from_map(covered, end);
    for (std::size_t i = held; i < rows.size(); ++i) {
        ++place[static_cast<std::size_t>(rows[i].first) + 1];
    }
    std::partial_sum(place.begin(), place.end(), place.begin());
    auto& sequence = layout_.sequence;
    sequence.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        sequence[place[static_cast<std::size_t>(rows[i].first)]++] = static_cast<std::uint32_t>(i);
    }
    layout_.in_disc_order = true;
    return true;
}

// The shared extents marked, the gaps added and the sequence made, in the order asked for. Tree
// order needs the rows in disc order only where the blocks cannot be mapped; disc order sorts
// them and finds the shared extents in the sorted keys, and the gaps in the map.
void LayoutBuilder::order_rows(std::size_t first_tree_row, std::size_t trees_end) {
    const std::int64_t end = image_end();
    BlockMap covered;
    std::optional<SharedStarts> shared;
    bool mapped = false;
    if (end <= limits_.max_mapped_blocks) {
        const auto words = static_cast<std::size_t>((std::max<std::int64_t>(end, 0) + 63) / 64);
        covered.resize(words);
        if (options_.tree_order) {
            shared.emplace(SharedStarts{
                first_tree_row, trees_end, BlockMap(words), BlockMap(words), false, {}});
        }
        mapped = map_blocks(covered, end, shared ? &*shared : nullptr);
    }
    if (mapped && options_.tree_order) {
        mark_shared_in_trees(*shared, end);
        shared.reset();
        const std::size_t held = layout_.rows.size();
        add_gaps_from_map(covered, end);
        auto& sequence = layout_.sequence;
        sequence.resize(first_tree_row + (held - trees_end));
        const auto structures = sequence.begin() + static_cast<std::ptrdiff_t>(first_tree_row);
        // The rows outside the trees, made before them and after them, in disc order; then the
        // trees' rows and the gaps in the order they were made, as runs of indices, which a
        // sequence of every row would spell out one by one for nothing.
        std::iota(sequence.begin(), structures, std::uint32_t{0});
        std::iota(structures, sequence.end(), static_cast<std::uint32_t>(trees_end));
        std::sort(sequence.begin(), sequence.end(), disc_less(layout_.rows));
        layout_.runs_after = {
            {static_cast<std::uint32_t>(first_tree_row), static_cast<std::uint32_t>(trees_end)},
            {static_cast<std::uint32_t>(held), static_cast<std::uint32_t>(layout_.rows.size())}};
        layout_.in_disc_order = false;
        return;
    }
    if (mapped && !options_.tree_order && count_in_disc_order(covered, end)) {
        return;
    }
    auto in_disc_order = [&](const auto& disc) {
        mark_shared(disc);
        if (mapped) {
            add_gaps_from_map(covered, end);
        } else {
            add_gaps_in_order(disc, end);
        }
        covered = {};
        merge_gaps(disc);
    };
    if (auto counted = disc_counted(layout_.rows, end, limits_.max_counted_blocks_per_row)) {
        in_disc_order(*counted);
    } else if (auto keys = disc_keys(layout_.rows)) {
        in_disc_order(*keys);
    } else {
        in_disc_order(disc_indices(layout_.rows));
    }
    if (options_.tree_order) {
        sort_by_tree(layout_);
    }
}

// A gap's row, or with --check-gaps its runs: the blocks a disc does not store (the gap between
// sessions, a pregap, an audio track) and those it does are runs of their own, so that each row
// is all zero, holds data, or is not stored at all.
void LayoutBuilder::add_gap(std::int64_t from, std::int64_t to, RowKind kind) {
    auto gap_row = [&](std::int64_t a, std::int64_t b, std::uint16_t marks) {
        add_row({.first = a,
                 .blocks = static_cast<std::uint64_t>(b - a),
                 .bytes = static_cast<std::uint64_t>(b - a) * BLOCK_SIZE,
                 .marks = marks,
                 .kind = kind});
    };
    if (!options_.check_gaps) {
        gap_row(from, to, 0);
        return;
    }
    // Past what is read, the gap is judged by its last run.
    const std::int64_t checked_end =
        from + static_cast<std::int64_t>(std::min<std::uint64_t>(
                   static_cast<std::uint64_t>(to - from), limits_.max_gap_blocks_checked));
    for (std::int64_t at = from; at < to;) {
        const GapRun run = read_gap_run(at, checked_end);
        const std::int64_t end = run.end >= checked_end ? to : run.end;
        gap_row(at, end, run.mark);
        at = end;
    }
}

// The run of blocks from `from` (before `to`) that are all stored or all not, and what it holds.
LayoutBuilder::GapRun LayoutBuilder::read_gap_run(std::int64_t from, std::int64_t to) {
    std::array<std::uint8_t, BLOCK_SIZE> one{};
    if (!read_block_at(from, one)) {
        // A disc's unstored blocks are asked for one by one, as a read stops at the first.
        std::int64_t end = from + 1;
        while (end < to && !read_block_at(end, one)) {
            ++end;
        }
        return {end, mark::unstored};
    }
    auto any_data = [](std::span<const std::uint8_t> bytes) {
        return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
    };
    bool data = any_data(one);
    std::int64_t end = from + 1;
    while (end < to) {
        const auto wanted = static_cast<std::size_t>(
            std::min<std::int64_t>(to - end, static_cast<std::int64_t>(read_run_blocks)));
        buffer_.resize(wanted * BLOCK_SIZE);
        const std::size_t got = std::min(read_blocks(blocks_, end, buffer_), wanted);
        data = data || any_data(std::span<const std::uint8_t>(buffer_).first(got * BLOCK_SIZE));
        end += static_cast<std::int64_t>(got);
        if (got < wanted) {
            break;
        }
    }
    return {end, data ? mark::data : mark::zero};
}

void LayoutBuilder::keep_first_tree_files(std::size_t first_row) {
    first_tree_files_.keep(layout_.rows, first_row);
}

Layout LayoutBuilder::build() {
    read_descriptors();
    const Tree primary = trees_.front();
    has_rock_ridge_ = detect_rock_ridge(primary.root);
    const auto joliet = std::find_if(trees_.begin(), trees_.end(), [](const Tree& tree) {
        return tree.names == NameSet::joliet;
    });
    NameChoice names = options_.names;
    if (names == NameChoice::automatic) {
        names = has_rock_ridge_          ? NameChoice::rockridge
                : joliet != trees_.end() ? NameChoice::joliet
                                         : NameChoice::recorded;
    }
    if (names == NameChoice::rockridge && !has_rock_ridge_) {
        throw FatalError("No Rock Ridge names in file " + blocks_.name() + "\n");
    }
    if (names == NameChoice::joliet && joliet == trees_.end()) {
        throw FatalError("No Joliet tree in file " + blocks_.name() + "\n");
    }
    layout_.names = names;
    // The tree the names come from is walked first, so that a file two trees share is its row.
    std::vector<Tree> order = trees_;
    if (names == NameChoice::joliet) {
        std::stable_partition(order.begin(), order.end(),
                              [](const Tree& tree) { return tree.names == NameSet::joliet; });
    }
    const std::size_t first_tree_row = layout_.rows.size();
    for (std::size_t t = 0; t < order.size(); ++t) {
        const Tree& tree = order[t];
        const bool is_primary = tree.mark == 0;
        if (tree.names == NameSet::joliet) {
            tree_names_ = NameChoice::joliet;
        } else if (is_primary) {
            tree_names_ = names == NameChoice::joliet
                              ? (has_rock_ridge_ ? NameChoice::rockridge : NameChoice::recorded)
                              : names;
        } else {
            tree_names_ = names == NameChoice::iso ? NameChoice::iso : NameChoice::recorded;
        }
        tree_index_ = static_cast<std::uint8_t>(t + 1);
        later_trees_ = t == 0 && order.size() > 1;
        walk_tree(tree, t == 0, is_primary && has_rock_ridge_);
        if (t == 0 && order.size() > 1) {
            keep_first_tree_files(first_tree_row);
        }
    }
    tree_index_ = 0;
    const std::size_t trees_end = layout_.rows.size();
    // The queue of a million directories is not held through the sort, as the bound on the rows
    // counts on its room.
    queue_ = {};
    reader_.reset();
    for (auto [block, count] : continuations_) {
        add_row({.first = block,
                 .blocks = count,
                 .bytes = count * BLOCK_SIZE,
                 .kind = RowKind::continuation_area});
    }
    for (std::int64_t catalog : catalogs_) {
        add_boot_catalog(catalog);
    }
    order_rows(first_tree_row, trees_end);
    return std::move(layout_);
}

} // namespace

Layout build_layout(ImageSource& blocks, const VolumeLocation& volume, const LayoutOptions& options,
                    Sink& diagnostics) {
    if (!volume.recognised) {
        diagnostics.write("No ISO 9660 volume descriptor at block " +
                          std::to_string(volume.descriptor_block) + " of file " + blocks.name() +
                          "\n");
    }
    LayoutBuilder builder(blocks, volume, options, diagnostics);
    Layout layout;
    try {
        layout = builder.build();
    } catch (...) {
        // The warnings up to the failure come before its message.
        builder.flush_warnings();
        throw;
    }
    builder.flush_warnings();
    layout.complete = layout.complete && volume.recognised;
    return layout;
}

void sort_by_disc(Layout& layout) {
    const auto& rows = layout.rows;
    auto& sequence = layout.sequence;
    const auto less = disc_less(rows);
    if (sequence.size() == rows.size() && layout.runs_after.empty() &&
        (layout.in_disc_order || std::is_sorted(sequence.begin(), sequence.end(), less))) {
        layout.in_disc_order = true;
        return;
    }
    layout.in_disc_order = true;
    sequence.clear();
    layout.runs_after.clear();
    auto take = [&](const auto& sorted) {
        sequence.reserve(sorted.size());
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            sequence.push_back(sorted.index(i));
        }
    };
    std::int64_t end = 0;
    for (const Row& row : rows) {
        end = std::max(end, row.first + 1);
    }
    if (const auto counted = disc_counted(rows, end, LayoutLimits{}.max_counted_blocks_per_row)) {
        take(*counted);
    } else if (const auto keys = disc_keys(rows)) {
        take(*keys);
    } else {
        take(disc_indices(rows));
    }
}

// The trees' rows come in the order the walk met them, which is the order they were made in; the
// few others are sorted as in disc order.
void sort_by_tree(Layout& layout) {
    const auto& rows = layout.rows;
    auto& sequence = layout.sequence;
    layout.in_disc_order = false;
    sequence.clear();
    layout.runs_after.clear();
    sequence.reserve(rows.size());
    std::vector<std::uint32_t> gaps;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int group = tree_group(rows[i]);
        if (group != 1) {
            (group == 0 ? sequence : gaps).push_back(static_cast<std::uint32_t>(i));
        }
    }
    std::sort(sequence.begin(), sequence.end(), disc_less(rows));
    std::sort(gaps.begin(), gaps.end(), disc_less(rows));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (tree_group(rows[i]) == 1) {
            sequence.push_back(static_cast<std::uint32_t>(i));
        }
    }
    sequence.insert(sequence.end(), gaps.begin(), gaps.end());
}

} // namespace iso_extents
