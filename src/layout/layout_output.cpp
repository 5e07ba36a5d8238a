#include "layout/layout_output.hpp"

#include "layout/names.hpp"
#include "listing/listing.hpp"
#include "listing/listing_text.hpp"
#include "source/image_source.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace iso_extents {

namespace {

constexpr std::size_t flush_size = output_flush_size;
// "-9223372036854775808"
constexpr std::size_t longest_number = std::numeric_limits<std::int64_t>::digits10 + 2;
constexpr std::size_t number_columns = 6;
constexpr std::size_t column_count = std::size(layout_columns);

// Short texts are copied as one piece of this size, past their end, from buffers that have that
// much room after every text they hold: a call of memcpy for each costs more than the text.
constexpr std::size_t piece = 32;

// Copies `text` to `at`; `text` may be read, and `at` written, up to `piece` bytes past its end.
inline char* put_padded(char* at, std::string_view text) {
    if (fast_paths && text.size() <= piece) {
        std::memcpy(at, text.data(), piece);
        return at + text.size();
    }
    return std::copy(text.begin(), text.end(), at);
}

// The paths of rows as text: "/" and the components shown by put_shown_component, a directory's
// ending in "/"; with --names=iso the text iso-extents prints (no "/" first, the components as
// put_name wrote them), and nothing for a file iso-extents leaves out.
//
// A directory's text is its parent's and its own component, and the texts of the directories
// last made are kept, each in a slot of its own: the files of one directory come together, and
// the directories of one level come after those of the level above in tree order, after those
// of the extent before in disc order. A path is made from its nearest kept ancestor, where
// following its parents to the root a thousand levels up for each row took nine seconds for a
// million directories. The kept texts are bounded, as the paths of a million directories a
// thousand deep would not fit in memory: they are written one after another around a ring, and
// a text is kept until the ring comes round to it, so that the level above, written last, is
// there still, and a text is made in its place from its ancestor's without a copy in between.
class PathTexts {
    // The root's text, padded to a piece.
    static constexpr char root_padded[piece] = "/";
    static constexpr std::string_view root_text{root_padded, 1};

public:
    explicit PathTexts(const Layout& layout)
        : layout_(layout), iso_(layout.names == NameChoice::iso), slots_(slot_count),
          kept_(new char[kept_bytes + piece]) {}

    // A path as its directory's text and the component that follows it, if any. The directory's
    // text has `piece` bytes of room after it.
    struct Parts {
        std::string_view directory;
        std::string_view component;
        // The most bytes the path takes.
        std::size_t longest() const {
            return directory.size() + longest_shown_component(component.size());
        }
    };

    // No path at all, as the rows outside the trees have.
    static constexpr Parts none{{root_padded, 0}, {}};

    // Valid until the next call.
    Parts parts(std::uint32_t node) {
        const PathNode& path = layout_.nodes[node];
        if (path.unlisted) {
            return none;
        }
        if (path.parent == no_node) {
            return {root_text, {}};
        }
        if (!path.directory) {
            return {directory_text(path.parent), layout_.text_of(path)};
        }
        return {directory_text(node), {}};
    }

    // Writes `parts` at `at`, which has room for parts.longest() and `piece` bytes more; returns
    // its end.
    char* put(char* at, Parts parts) const {
        at = put_padded(at, parts.directory);
        return put_component(at, parts.component);
    }

    void append(std::string& out, std::uint32_t node) {
        const Parts path = parts(node);
        const std::size_t start = out.size();
        out.resize(start + path.longest() + piece);
        out.resize(static_cast<std::size_t>(put(out.data() + start, path) - out.data()));
    }

private:
    static constexpr std::size_t slot_count = 4096;
    // The ring of kept texts: a million directories of one level of 16 bytes each.
    static constexpr std::size_t kept_bytes = std::size_t{16} << 20;

    struct Slot {
        std::uint32_t node = no_node;
        // Where the text begins, counted from the first byte ever written to the ring.
        std::uint64_t start = 0;
        std::size_t size = 0;
    };

    char* put_component(char* at, std::string_view component) const {
        if (iso_) {
            return std::copy(component.begin(), component.end(), at);
        }
        return put_shown_component(at, component);
    }

    // Whether the ring still holds the text that begins at `start` once `more` bytes have been
    // written after what it holds now.
    bool holds(std::uint64_t start, std::uint64_t more) const {
        return start + kept_bytes >= written_ + more;
    }
    const Slot* kept(std::uint32_t node) const {
        const Slot& slot = slots_[node % slot_count];
        return slot.node == node && holds(slot.start, 0) ? &slot : nullptr;
    }
    std::string_view text_of(const Slot& slot) const {
        return {kept_.get() + slot.start % kept_bytes, slot.size};
    }

    // A directory's text, as a file's path begins with it: nothing for the root with iso names.
    // Valid until the next call.
    std::string_view directory_text(std::uint32_t node) {
        // The files of one directory come one after another.
        if (node == last_node_) [[likely]] {
            return last_text_;
        }
        return other_directory_text(node);
    }
    // Out of line, so that the test above is all that the row of a file costs in a call.
    [[gnu::noinline]] std::string_view other_directory_text(std::uint32_t node) {
        last_node_ = node;
        if (const Slot* slot = kept(node)) {
            last_text_ = text_of(*slot);
            return last_text_;
        }
        parts_.clear();
        std::string_view above = iso_ ? "" : "/";
        std::size_t most = 0;
        for (std::uint32_t n = node; layout_.nodes[n].parent != no_node;
             n = layout_.nodes[n].parent) {
            if (const Slot* slot = kept(n)) {
                above = text_of(*slot);
                break;
            }
            parts_.push_back(n);
            most += longest_shown_component(layout_.nodes[n].size) + 1;
        }
        most += above.size() + piece;
        // The text goes into the ring unless it is too long for it; a text that would not fit
        // before the ring's end begins at its start.
        if (2 * most > kept_bytes) {
            text_.assign(above);
            for (auto part = parts_.rbegin(); part != parts_.rend(); ++part) {
                append_component(text_, layout_.nodes[*part]);
            }
            text_.append(piece, '\0');
            last_text_ = std::string_view(text_).substr(0, text_.size() - piece);
            return last_text_;
        }
        // The ancestor's text is copied from where it is kept: where the new text is written
        // over it, the new one begins before it, so each byte is read before it is written over.
        if (written_ % kept_bytes + most > kept_bytes) {
            written_ += kept_bytes - written_ % kept_bytes;
        }
        char* const begin = kept_.get() + written_ % kept_bytes;
        char* end = std::copy(above.begin(), above.end(), begin);
        for (auto part = parts_.rbegin(); part != parts_.rend(); ++part) {
            end = put_component(end, layout_.text_of(layout_.nodes[*part]));
            *end++ = '/';
        }
        // A piece read past the text never meets bytes that were never written.
        std::fill_n(end, piece, '\0');
        const auto size = static_cast<std::size_t>(end - begin);
        Slot& slot = slots_[node % slot_count];
        slot = {node, written_, size};
        written_ += size + piece;
        last_text_ = text_of(slot);
        return last_text_;
    }

    void append_component(std::string& out, const PathNode& path) const {
        if (iso_) {
            out.append(layout_.text_of(path));
        } else {
            append_shown_component(out, layout_.text_of(path));
        }
        out.push_back('/');
    }

    const Layout& layout_;
    bool iso_;
    std::vector<Slot> slots_;
    // kept_bytes, and a piece's room past the last text.
    std::unique_ptr<char[]> kept_;
    // The bytes the ring has taken, those it came round past included.
    std::uint64_t written_ = 0;
    std::uint32_t last_node_ = no_node;
    std::string_view last_text_;
    std::string text_;
    std::vector<std::uint32_t> parts_;
};

// A symlink's target: each component between its "/" shown as a path's are.
void append_target(std::string& out, std::string_view target) {
    for (std::size_t at = 0;;) {
        const std::size_t slash = target.find('/', at);
        append_shown_component(out, target.substr(at, slash - at));
        if (slash == std::string_view::npos) {
            return;
        }
        out.push_back('/');
        at = slash + 1;
    }
}

// How the three formats write a text column, with the most bytes each takes for a text of `size`.
//
// A JSON string of a text: a byte that is not UTF-8 (which --names=iso leaves as it was
// recorded) is shown as the other names show it, as the text "\\xHH", so that the document stays
// UTF-8; a control byte is "\u00hh".
constexpr std::size_t longest_json_string(std::size_t size) {
    return 6 * size + 2;
}

char* put_json_string(char* at, std::string_view text) {
    *at++ = '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            *at++ = c;
        } else if (byte >= 0x80) {
            const std::size_t size = utf8_sequence(text.substr(i));
            if (size == 0) {
                constexpr char digits[] = "0123456789ABCDEF";
                at = std::copy_n("\\\\x", 3, at);
                *at++ = digits[byte >> 4];
                *at++ = digits[byte & 0x0F];
            } else {
                at = std::copy_n(text.data() + i, size, at);
                i += size - 1;
            }
        } else if (c == '"' || c == '\\') {
            *at++ = '\\';
            *at++ = c;
        } else {
            constexpr char digits[] = "0123456789abcdef";
            at = std::copy_n("\\u00", 4, at);
            *at++ = digits[byte >> 4];
            *at++ = digits[byte & 0x0F];
        }
    }
    *at++ = '"';
    return at;
}

// A CSV field by RFC 4180: quoted where it holds a separator, a quote or a line's end.
constexpr std::size_t longest_csv_field(std::size_t size) {
    return 2 * size + 2;
}

char* put_csv_field(char* at, std::string_view text) {
    // A byte at a time: find_first_of looks through its set for every byte.
    const auto special = [](char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; };
    if (std::none_of(text.begin(), text.end(), special)) {
        return std::copy(text.begin(), text.end(), at);
    }
    *at++ = '"';
    for (char c : text) {
        if (c == '"') {
            *at++ = '"';
        }
        *at++ = c;
    }
    *at++ = '"';
    return at;
}

template <typename Put> void append_with(std::string& out, std::size_t most, Put put) {
    const std::size_t start = out.size();
    out.resize(start + most);
    out.resize(static_cast<std::size_t>(put(out.data() + start) - out.data()));
}

// The marks of a row as a JSON list of words.
void append_json_marks(std::string& out, std::uint16_t marks) {
    out.push_back('[');
    const std::string words = marks_text(marks);
    for (std::size_t at = 0; at < words.size();) {
        const std::size_t comma = std::min(words.find(',', at), words.size());
        if (at != 0) {
            out.push_back(',');
        }
        const std::string_view word = std::string_view(words).substr(at, comma - at);
        append_with(out, longest_json_string(word.size()),
                    [&](char* to) { return put_json_string(to, word); });
        at = comma + 1;
    }
    out.push_back(']');
}

bool meets(const Row& row, const OutputOptions& options) {
    if (row.blocks == 0) {
        return false;
    }
    const std::int64_t last = row.first + static_cast<std::int64_t>(row.blocks) - 1;
    return std::any_of(options.blocks.begin(), options.blocks.end(), [&](const auto& range) {
        return range.first <= last && row.first <= range.second;
    });
}

// The output waiting to go out: one buffer, written out once it holds the flush size, into which
// a row is written in place once room for its longest text is made.
class OutputText {
public:
    OutputText(Sink& out, const OutputOptions& options, std::uint64_t written)
        : out_(out), options_(options), written_(written), data_(new char[capacity_]) {}

    // Room for `most` bytes, from the end of what waits.
    char* room(std::size_t most) {
        if (most > capacity_ - used_) [[unlikely]] {
            grow(most);
        }
        return data_.get() + used_;
    }
    // What was written into the room ends at `end`.
    void wrote(const char* end) {
        used_ = static_cast<std::size_t>(end - data_.get());
        if (used_ >= flush_size) [[unlikely]] {
            flush();
        }
    }
    void append(std::string_view text) {
        char* const at = room(text.size());
        wrote(std::copy(text.begin(), text.end(), at));
    }
    void flush() {
        written_ += used_;
        if (written_ > options_.max_output_bytes) {
            throw FatalError(output_limit_message(options_.image));
        }
        out_.write(std::string_view(data_.get(), used_));
        used_ = 0;
    }

private:
    void grow(std::size_t most) {
        const std::size_t capacity = used_ + most + flush_size;
        std::unique_ptr<char[]> data(new char[capacity]);
        std::copy_n(data_.get(), used_, data.get());
        data_ = std::move(data);
        capacity_ = capacity;
    }

    Sink& out_;
    const OutputOptions& options_;
    std::uint64_t written_;
    // Room past the flush size for the longest row of most images; a longer one grows it.
    std::size_t capacity_ = 2 * flush_size;
    std::unique_ptr<char[]> data_;
    std::size_t used_ = 0;
};

// What std::to_chars writes, with the listing's fast path for the numbers of any disc.
inline char* put_number(char* at, std::int64_t value) {
    if (value >= 0 && value < 100'000'000) {
        return put_block_number(at, static_cast<std::int32_t>(value));
    }
    return std::to_chars(at, at + longest_number, value).ptr;
}

// The rows of one format, each written in place. The columns between the numbers and the path
// (kind, form and marks) are the same text for nearly every row of a disc, which is made once for
// each run of rows that share them.
template <OutputFormat format> class RowWriter {
public:
    explicit RowWriter(const Layout& layout) : layout_(layout), paths_(layout) {
        for (std::size_t c = 0; c < column_count; ++c) {
            if (format == OutputFormat::json) {
                heads_[c].append(c == 0 ? "{\"" : ",\"").append(layout_columns[c]).append("\":");
            } else if (c != 0) {
                heads_[c].push_back(separator);
            }
            fixed_room_ += heads_[c].size();
        }
        fixed_room_ += number_columns * longest_number + 2 * std::size(none_text) + piece;
    }

    void write(OutputText& text, const Row& row) {
        const std::string_view middle = middle_of(row);
        const PathTexts::Parts path =
            row.node != no_node ? paths_.parts(row.node) : PathTexts::none;
        target_.clear();
        if (row.target != no_node) [[unlikely]] {
            append_target(target_, layout_.text_of(layout_.nodes[row.target]));
        }
        char* at = text.room(fixed_room_ + middle.size() + longest_text(path.longest()) +
                             longest_text(target_.size()));
        const auto blocks = static_cast<std::int64_t>(row.blocks);
        at = put_head(at, 0);
        const char* const first = at;
        at = put_number(at, row.first);
        const auto first_size = static_cast<std::size_t>(at - first);
        // Most rows are of one block, whose last block is its first: the digits just written are
        // taken as one word, before the next column's write overlaps them (which would keep the
        // word from being read straight from that write).
        std::uint64_t first_word;
        std::memcpy(&first_word, first, sizeof first_word);
        at = put_number_column(at, 1, blocks, true);
        if (fast_paths && blocks == 1 && first_size <= sizeof first_word) {
            at = put_head(at, 2);
            std::memcpy(at, &first_word, sizeof first_word);
            at += first_size;
        } else {
            at = put_number_column(at, 2, row.first + blocks - 1, blocks != 0);
        }
        at = put_number_column(at, 3, static_cast<std::int64_t>(row.bytes), true);
        at = put_number_column(at, 4, static_cast<std::int64_t>(row.blocks * form2_sector_bytes),
                               row.form == Form::form2);
        at = put_number_column(at, 5, row.part, row.part != 0);
        at = put_padded(at, middle);
        if constexpr (format == OutputFormat::tsv) {
            at = paths_.put(at, path);
        } else {
            path_.clear();
            if (row.node != no_node) {
                paths_.append(path_, row.node);
            }
            at = put_text(at, path_);
        }
        at = put_head(at, 10);
        at = target_.empty() ? put_none(at) : put_text(at, target_);
        if constexpr (format == OutputFormat::tsv) {
            *at++ = '\n';
        } else if constexpr (format == OutputFormat::csv) {
            // RFC 4180 ends its records with CR LF.
            *at++ = '\r';
            *at++ = '\n';
        } else {
            *at++ = '}';
            *at++ = '\n';
        }
        text.wrote(at);
    }

private:
    static constexpr char separator = format == OutputFormat::csv ? ',' : '\t';
    // What an empty number or text column holds.
    static constexpr std::string_view none_text = format == OutputFormat::json ? "null" : "";

    static constexpr std::size_t longest_text(std::size_t size) {
        if constexpr (format == OutputFormat::tsv) {
            return size;
        } else if constexpr (format == OutputFormat::csv) {
            return longest_csv_field(size);
        } else {
            return longest_json_string(size);
        }
    }

    static char* put_text(char* at, std::string_view value) {
        if constexpr (format == OutputFormat::tsv) {
            return std::copy(value.begin(), value.end(), at);
        } else if constexpr (format == OutputFormat::csv) {
            return put_csv_field(at, value);
        } else {
            return put_json_string(at, value);
        }
    }

    static char* put_none(char* at) { return std::copy(none_text.begin(), none_text.end(), at); }

    char* put_head(char* at, std::size_t column) const {
        if constexpr (format == OutputFormat::json) {
            return std::copy(heads_[column].begin(), heads_[column].end(), at);
        } else {
            if (column != 0) {
                *at++ = separator;
            }
            return at;
        }
    }

    char* put_number_column(char* at, std::size_t column, std::int64_t value, bool shown) const {
        at = put_head(at, column);
        return shown ? put_number(at, value) : put_none(at);
    }

    // The text from the head of the kind column to that of the path column.
    std::string_view middle_of(const Row& row) {
        const std::uint32_t key = static_cast<std::uint32_t>(row.kind) |
                                  static_cast<std::uint32_t>(row.form) << 8 |
                                  static_cast<std::uint32_t>(row.marks) << 16;
        if (key == middle_key_ && !middle_.empty()) [[likely]] {
            return std::string_view(middle_).substr(0, middle_.size() - piece);
        }
        middle_key_ = key;
        middle_.clear();
        const auto text = [&](std::size_t column, std::string_view value, bool none_when_empty) {
            middle_.append(heads_[column]);
            if (none_when_empty && value.empty()) {
                middle_.append(none_text);
            } else {
                append_with(middle_, longest_text(value.size()),
                            [&](char* to) { return put_text(to, value); });
            }
        };
        text(6, kind_word(row.kind), true);
        text(7, form_word(row.form), true);
        if constexpr (format == OutputFormat::json) {
            middle_.append(heads_[8]);
            append_json_marks(middle_, row.marks);
        } else {
            text(8, row.marks == 0 ? std::string() : marks_text(row.marks), false);
        }
        middle_.append(heads_[9]);
        middle_.append(piece, '\0');
        return std::string_view(middle_).substr(0, middle_.size() - piece);
    }

    const Layout& layout_;
    PathTexts paths_;
    std::array<std::string, column_count> heads_;
    // The room of a row beside its middle, path and target.
    std::size_t fixed_room_ = 0;
    std::uint32_t middle_key_ = 0;
    // The middle of the last row, and a piece's room after it.
    std::string middle_;
    std::string path_;
    std::string target_;
};

void write_header(OutputText& text, const OutputOptions& options) {
    if (!options.header || options.format == OutputFormat::json) {
        return;
    }
    const bool csv = options.format == OutputFormat::csv;
    for (std::size_t c = 0; c < column_count; ++c) {
        if (c != 0) {
            text.append(csv ? "," : "\t");
        }
        text.append(layout_columns[c]);
    }
    text.append(csv ? "\r\n" : "\n");
}

template <OutputFormat format>
void write_rows(const Layout& layout, const OutputOptions& options, OutputText& text) {
    RowWriter<format> writer(layout);
    const bool every_row = options.blocks.empty();
    const auto write = [&](const Row& row) {
        if (every_row || meets(row, options)) {
            writer.write(text, row);
        }
    };
    if (layout.sequence.empty() && layout.runs_after.empty()) {
        std::for_each(layout.rows.begin(), layout.rows.end(), write);
        return;
    }
    // Disc order visits the rows, and their paths, in an order of their own, where nearly every
    // row would wait on memory: each is asked for some rows ahead, and its path node once the
    // row has come.
    constexpr std::size_t row_ahead = 16;
    constexpr std::size_t node_ahead = 8;
    const std::vector<std::uint32_t>& sequence = layout.sequence;
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        if (i + row_ahead < sequence.size()) {
            __builtin_prefetch(&layout.rows[sequence[i + row_ahead]]);
        }
        if (i + node_ahead < sequence.size()) {
            const std::uint32_t node = layout.rows[sequence[i + node_ahead]].node;
            if (node != no_node) {
                __builtin_prefetch(&layout.nodes[node]);
            }
        }
        write(layout.rows[sequence[i]]);
    }
    for (const auto& [from, to] : layout.runs_after) {
        std::for_each(layout.rows.begin() + from, layout.rows.begin() + to, write);
    }
}

} // namespace

void write_layout(const Layout& layout, const OutputOptions& options, Sink& out) {
    OutputText text(out, options, layout.output_bytes);
    write_header(text, options);
    switch (options.format) {
    case OutputFormat::tsv:
        write_rows<OutputFormat::tsv>(layout, options, text);
        break;
    case OutputFormat::csv:
        write_rows<OutputFormat::csv>(layout, options, text);
        break;
    case OutputFormat::json:
        write_rows<OutputFormat::json>(layout, options, text);
        break;
    }
    text.flush();
}

} // namespace iso_extents
