#include "layout/layout_output.hpp"

#include "layout/names.hpp"
#include "listing/listing.hpp"
#include "listing/listing_text.hpp"
#include "source/image_source.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace iso_extents {

namespace {

constexpr std::size_t flush_size = output_flush_size;
// "-9223372036854775808"
constexpr std::size_t longest_number = std::numeric_limits<std::int64_t>::digits10 + 2;

// The paths of rows as text: "/" and the components shown by append_shown_component, a
// directory's ending in "/"; with --names=iso the text iso-extents prints (no "/" first, the
// components as put_name wrote them), and nothing for a file iso-extents leaves out.
//
// A directory's text is its parent's and its own component, and the texts of the directories
// last made are kept, each in a slot of its own: the files of one directory come together, and
// the directories of one level come after those of the level above in tree order, after those
// of the extent before in disc order. A path is made from its nearest kept ancestor, where
// following its parents to the root a thousand levels up for each row took nine seconds for a
// million directories. The kept texts are bounded, as the paths of a million directories a
// thousand deep would not fit in memory.
class PathTexts {
public:
    explicit PathTexts(const Layout& layout)
        : layout_(layout), iso_(layout.names == NameChoice::iso), slots_(slot_count) {}

    // A path as its directory's text and the component that follows it, if any.
    struct Parts {
        std::string_view directory;
        std::string_view component;
        // The most bytes the path takes.
        std::size_t longest() const {
            return directory.size() + longest_shown_component(component.size());
        }
    };

    // Valid until the next call.
    Parts parts(std::uint32_t node) {
        const PathNode& path = layout_.nodes[node];
        if (path.unlisted) {
            return {};
        }
        if (path.parent == no_node) {
            return {"/", {}};
        }
        if (!path.directory) {
            return {directory_text(path.parent), layout_.text_of(path)};
        }
        return {directory_text(node), {}};
    }

    // Writes `parts` at `at`, which has room for parts.longest(); returns its end.
    char* put(char* at, Parts parts) const {
        at = std::copy(parts.directory.begin(), parts.directory.end(), at);
        if (iso_) {
            return std::copy(parts.component.begin(), parts.component.end(), at);
        }
        return put_shown_component(at, parts.component);
    }

    void append(std::string& out, std::uint32_t node) {
        const Parts path = parts(node);
        out.append(path.directory);
        if (iso_) {
            out.append(path.component);
        } else {
            append_shown_component(out, path.component);
        }
    }

private:
    static constexpr std::size_t slot_count = 4096;
    // The texts kept, all together: a million directories of one level of 16 bytes each.
    static constexpr std::size_t kept_bytes = std::size_t{16} << 20;

    struct Slot {
        std::uint32_t node = no_node;
        std::uint32_t generation = 0;
        std::size_t offset = 0;
        std::size_t size = 0;
    };

    void append_component(std::string& out, const PathNode& path) const {
        if (iso_) {
            out.append(layout_.text_of(path));
        } else {
            append_shown_component(out, layout_.text_of(path));
        }
    }

    std::optional<std::string_view> kept(std::uint32_t node) const {
        const Slot& slot = slots_[node % slot_count];
        if (slot.node != node || slot.generation != generation_) {
            return std::nullopt;
        }
        return std::string_view(kept_).substr(slot.offset, slot.size);
    }

    // A directory's text, as a file's path begins with it: nothing for the root with iso names.
    // Valid until the next call.
    std::string_view directory_text(std::uint32_t node) {
        if (auto text = kept(node)) {
            return *text;
        }
        parts_.clear();
        std::string_view above = iso_ ? "" : "/";
        for (std::uint32_t n = node; layout_.nodes[n].parent != no_node;
             n = layout_.nodes[n].parent) {
            if (auto text = kept(n)) {
                above = *text;
                break;
            }
            parts_.push_back(n);
        }
        text_.assign(above);
        for (auto part = parts_.rbegin(); part != parts_.rend(); ++part) {
            append_component(text_, layout_.nodes[*part]);
            text_.push_back('/');
        }
        if (text_.size() <= kept_bytes) {
            if (kept_.size() + text_.size() > kept_bytes) {
                kept_.clear(); // every slot's text goes with it
                ++generation_;
            }
            slots_[node % slot_count] = {node, generation_, kept_.size(), text_.size()};
            kept_.append(text_);
        }
        return text_;
    }

    const Layout& layout_;
    bool iso_;
    std::vector<Slot> slots_;
    std::string kept_;
    std::uint32_t generation_ = 0;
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

// A JSON string of `text`; a byte that is not UTF-8 (which --names=iso leaves as it was
// recorded) is shown as the other names show it, as the text "\\xHH", so that the document
// stays UTF-8.
void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte >= 0x80) {
            const std::size_t size = utf8_sequence(text.substr(i));
            if (size == 0) {
                constexpr char digits[] = "0123456789ABCDEF";
                out.append("\\\\x");
                out.push_back(digits[byte >> 4]);
                out.push_back(digits[byte & 0x0F]);
            } else {
                out.append(text.substr(i, size));
                i += size - 1;
            }
        } else if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20 || byte == 0x7F) {
            constexpr char digits[] = "0123456789abcdef";
            out.append("\\u00");
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

void append_csv_field(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (char c : text) {
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

bool meets(const Row& row, const OutputOptions& options) {
    if (options.blocks.empty()) {
        return true;
    }
    if (row.blocks == 0) {
        return false;
    }
    const std::int64_t last = row.first + static_cast<std::int64_t>(row.blocks) - 1;
    return std::any_of(options.blocks.begin(), options.blocks.end(), [&](const auto& range) {
        return range.first <= last && row.first <= range.second;
    });
}

} // namespace

namespace {

// A row's number columns, in their order: first, blocks, last, bytes, sector_bytes and part; none
// where a column is empty. Every format writes the same numbers.
std::array<std::optional<std::int64_t>, 6> numbers_of(const Row& row) {
    const auto blocks = static_cast<std::int64_t>(row.blocks);
    return {row.first,
            blocks,
            blocks == 0 ? std::nullopt : std::optional(row.first + blocks - 1),
            static_cast<std::int64_t>(row.bytes),
            row.form == Form::form2
                ? std::optional(static_cast<std::int64_t>(row.blocks * form2_sector_bytes))
                : std::nullopt,
            row.part == 0 ? std::nullopt : std::optional<std::int64_t>(row.part)};
}

// The output waiting to go out: one buffer, written out once it holds the flush size, into which
// a row is written in place once room for its longest text is made.
class OutputText {
public:
    OutputText(Sink& out, const OutputOptions& options, std::uint64_t written)
        : out_(out), options_(options), written_(written), data_(new char[capacity_]) {}

    // Room for `most` bytes, from the end of what waits.
    char* room(std::size_t most) {
        if (most > capacity_ - used_) {
            grow(most);
        }
        return data_.get() + used_;
    }
    // What was written into the room ends at `end`.
    void wrote(const char* end) {
        used_ = static_cast<std::size_t>(end - data_.get());
        if (used_ >= flush_size) {
            flush();
        }
    }
    void append(std::string_view text) {
        char* const at = room(text.size());
        std::copy(text.begin(), text.end(), at);
        used_ += text.size();
    }
    void push_back(char c) { *room(1) = c, ++used_; }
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
char* put_number(char* at, std::int64_t value) {
    if (value >= 0 && value < 100'000'000) {
        return put_block_number(at, static_cast<std::int32_t>(value));
    }
    return std::to_chars(at, at + longest_number, value).ptr;
}

// One TSV row, written in place: the default format, and the one for large images.
void write_tsv_row(OutputText& text, const Row& row, PathTexts& paths, std::string_view target) {
    const std::string marks = row.marks == 0 ? std::string() : marks_text(row.marks);
    const std::string_view kind = kind_word(row.kind);
    const std::string_view form = form_word(row.form);
    const PathTexts::Parts path = row.node != no_node ? paths.parts(row.node) : PathTexts::Parts{};
    constexpr std::size_t number_room = longest_number + 1; // and its tab
    char* at = text.room(6 * number_room + kind.size() + form.size() + marks.size() +
                         path.longest() + target.size() + 5);
    auto string = [&](std::string_view value, char after) {
        at = std::copy(value.begin(), value.end(), at);
        *at++ = after;
    };
    auto number = [&](std::int64_t value, bool shown) {
        if (shown) {
            at = put_number(at, value);
        }
        *at++ = '\t';
    };
    const auto blocks = static_cast<std::int64_t>(row.blocks);
    number(row.first, true);
    number(blocks, true);
    number(row.first + blocks - 1, blocks != 0);
    number(static_cast<std::int64_t>(row.bytes), true);
    number(static_cast<std::int64_t>(row.blocks * form2_sector_bytes), row.form == Form::form2);
    number(row.part, row.part != 0);
    string(kind, '\t');
    string(form, '\t');
    string(marks, '\t');
    at = paths.put(at, path);
    *at++ = '\t';
    string(target, '\n');
    text.wrote(at);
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
        append_json_string(out, std::string_view(words).substr(at, comma - at));
        at = comma + 1;
    }
    out.push_back(']');
}

// One CSV or JSON row, its columns one by one.
class FieldRow {
public:
    explicit FieldRow(OutputFormat format) : json_(format == OutputFormat::json) {}

    void write(OutputText& text, const Row& row, std::string_view path, std::string_view target) {
        line_.clear();
        column_ = 0;
        for (const std::optional<std::int64_t> value : numbers_of(row)) {
            number(value);
        }
        string(kind_word(row.kind), true);
        string(form_word(row.form), true);
        if (json_) {
            next_column();
            append_json_marks(line_, row.marks);
        } else {
            string(row.marks == 0 ? std::string() : marks_text(row.marks), false);
        }
        string(path, false);
        string(target, true);
        // RFC 4180 ends its records with CR LF.
        line_.append(json_ ? "}\n" : "\r\n");
        text.append(line_);
    }

private:
    // Each column's head: its name in JSON, its separator otherwise.
    void next_column() {
        if (json_) {
            line_.append(column_ == 0 ? "{\"" : ",\"");
            line_.append(layout_columns[column_]);
            line_.append("\":");
        } else if (column_ != 0) {
            line_.push_back(',');
        }
        ++column_;
    }
    void number(std::optional<std::int64_t> value) {
        next_column();
        if (value) {
            char digits[longest_number];
            line_.append(digits, std::to_chars(std::begin(digits), std::end(digits), *value).ptr);
        } else if (json_) {
            line_.append("null");
        }
    }
    void string(std::string_view value, bool null_when_empty) {
        next_column();
        if (!json_) {
            append_csv_field(line_, value);
        } else if (null_when_empty && value.empty()) {
            line_.append("null");
        } else {
            append_json_string(line_, value);
        }
    }

    bool json_;
    std::string line_;
    std::size_t column_ = 0;
};

void write_header(OutputText& text, const OutputOptions& options) {
    if (!options.header || options.format == OutputFormat::json) {
        return;
    }
    const bool csv = options.format == OutputFormat::csv;
    for (std::size_t c = 0; c < std::size(layout_columns); ++c) {
        if (c != 0) {
            text.push_back(csv ? ',' : '\t');
        }
        text.append(layout_columns[c]);
    }
    text.append(csv ? "\r\n" : "\n");
}

} // namespace

void write_layout(const Layout& layout, const OutputOptions& options, Sink& out) {
    OutputText text(out, options, layout.output_bytes);
    write_header(text, options);
    PathTexts paths(layout);
    FieldRow fields(options.format);
    std::string path;
    std::string target;
    auto write = [&](const Row& row) {
        if (!meets(row, options)) {
            return;
        }
        target.clear();
        if (row.target != no_node) {
            append_target(target, layout.text_of(layout.nodes[row.target]));
        }
        if (options.format == OutputFormat::tsv) {
            write_tsv_row(text, row, paths, target);
            return;
        }
        path.clear();
        if (row.node != no_node) {
            paths.append(path, row.node);
        }
        fields.write(text, row, path, target);
    };
    if (layout.sequence.empty()) {
        std::for_each(layout.rows.begin(), layout.rows.end(), write);
    } else {
        for (const std::uint32_t index : layout.sequence) {
            write(layout.rows[index]);
        }
    }
    text.flush();
}

} // namespace iso_extents
