// iso-layout [OPTION]... IMAGE: what occupies every block of an ISO 9660 volume, one row an
// extent: the structures, the directories and file extents of every tree, and the gaps.
#include "app/standard_streams.hpp"
#include "formats/formats.hpp"
#include "layout/layout.hpp"
#include "layout/layout_output.hpp"
#include "source/image_source.hpp"

#include <charconv>
#include <cstdint>
#include <getopt.h>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

using namespace iso_extents;

constexpr char usage[] =
    "Usage: iso-layout [OPTION]... IMAGE\n"
    "List what occupies every block of an ISO 9660 image: the system area, the volume\n"
    "descriptors, the path tables, the boot catalog and images, the directories and the\n"
    "extents of the files of every tree, and the gaps between them.\n"
    "\n"
    "  --format=FORMAT   tsv (the default), csv or json (one object a line)\n"
    "      --no-header   leave out the header line of tsv and csv\n"
    "  --names=NAMES     auto (the default), iso, recorded, rockridge or joliet\n"
    "  --order=ORDER     disc (by first block, the default) or tree (as the walk meets them)\n"
    "  --block=N[-M]     only the rows that hold block N (or a block of N to M); repeatable\n"
    "  --check-gaps      read every gap and mark it zero, data or unstored\n"
    "  --session=N       the volume of session N of a multi-session disc (the default: the\n"
    "                    last session with data)\n"
    "  --disc=N          disc N of a file that holds several\n"
    "      --help        show this help and exit\n"
    "      --version     show the version and exit\n"
    "\n"
    "Columns: first blocks last bytes sector_bytes part kind form marks path target.\n"
    "Exit status: 0 when the whole layout was read, 1 otherwise, 2 for a bad command line.\n";

struct Options {
    LayoutOptions layout;
    OutputOptions output;
    bool tree_order = false;
    std::optional<int> session;
    std::optional<int> disc;
    std::string image;
};

[[noreturn]] void bad_usage(Sink& diagnostics, const std::string& what) {
    diagnostics.write("iso-layout: " + what + "\nTry 'iso-layout --help' for more information.\n");
    std::exit(2);
}

std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::pair<std::int64_t, std::int64_t>> block_range(std::string_view text) {
    const std::size_t dash = text.find('-');
    auto first = number(text.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : number(text.substr(dash + 1));
    if (!first || !last || *last < *first) {
        return std::nullopt;
    }
    return std::pair{*first, *last};
}

template <typename Value, std::size_t N>
Value choice(Sink& diagnostics, const char* option, std::string_view value,
             const std::pair<std::string_view, Value> (&choices)[N]) {
    for (const auto& [word, result] : choices) {
        if (value == word) {
            return result;
        }
    }
    std::string valid;
    for (const auto& [word, result] : choices) {
        valid.append(valid.empty() ? "'" : ", '").append(word).append("'");
    }
    bad_usage(diagnostics, "invalid argument '" + std::string(value) + "' for '--" + option +
                               "'\nValid arguments are: " + valid);
}

// The options' codes: past every char, where getopt_long's own ':' and '?' cannot meet them.
enum OptionCode : int {
    format = 256,
    no_header,
    names,
    order,
    block,
    check_gaps,
    session,
    disc,
    help,
    version
};

const option long_options[] = {{"format", required_argument, nullptr, format},
                               {"no-header", no_argument, nullptr, no_header},
                               {"names", required_argument, nullptr, names},
                               {"order", required_argument, nullptr, order},
                               {"block", required_argument, nullptr, block},
                               {"check-gaps", no_argument, nullptr, check_gaps},
                               {"session", required_argument, nullptr, session},
                               {"disc", required_argument, nullptr, disc},
                               {"help", no_argument, nullptr, help},
                               {"version", no_argument, nullptr, version},
                               {nullptr, 0, nullptr, 0}};

// One option of the command line, with its value, taken into `options`.
void take_option(int code, std::string_view value, Options& options, Sink& listing,
                 Sink& diagnostics) {
    switch (code) {
    case format:
        options.output.format = choice<OutputFormat>(
            diagnostics, "format", value,
            {{"tsv", OutputFormat::tsv}, {"csv", OutputFormat::csv}, {"json", OutputFormat::json}});
        break;
    case no_header:
        options.output.header = false;
        break;
    case names:
        options.layout.names = choice<NameChoice>(diagnostics, "names", value,
                                                  {{"auto", NameChoice::automatic},
                                                   {"iso", NameChoice::iso},
                                                   {"recorded", NameChoice::recorded},
                                                   {"rockridge", NameChoice::rockridge},
                                                   {"joliet", NameChoice::joliet}});
        break;
    case order:
        options.tree_order =
            choice<bool>(diagnostics, "order", value, {{"disc", false}, {"tree", true}});
        break;
    case block:
        if (auto range = block_range(value)) {
            options.output.blocks.push_back(*range);
        } else {
            bad_usage(diagnostics, "invalid block '" + std::string(value) + "'");
        }
        break;
    case check_gaps:
        options.layout.check_gaps = true;
        break;
    case session:
    case disc: {
        auto n = number(value);
        if (!n || *n < 1 || *n > 99) {
            bad_usage(diagnostics, "invalid " + std::string(code == session ? "session" : "disc") +
                                       " number '" + std::string(value) + "'");
        }
        (code == session ? options.session : options.disc) = static_cast<int>(*n);
        break;
    }
    case help:
        listing.write(usage);
        std::exit(0);
    case version:
        listing.write("iso-layout " ISO_EXTENTS_VERSION "\n");
        std::exit(0);
    }
}

// What was wrong with the option `given` that getopt_long refused, in getopt's own words.
std::string invalid_option(std::string_view given) {
    // getopt_long names a short option by its letter, a long one by its word.
    if (optopt > 0 && optopt < format) {
        return std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
    }
    const std::string_view word = given.substr(0, given.find('='));
    if (optopt >= format) {
        return "option '" + std::string(word) + "' doesn't allow an argument";
    }
    std::string matches;
    int count = 0;
    for (const option* o = long_options; o->name != nullptr; ++o) {
        if (word.size() > 2 && std::string_view(o->name).starts_with(word.substr(2))) {
            matches += " '--" + std::string(o->name) + "'";
            ++count;
        }
    }
    if (count > 1) {
        return "option '" + std::string(word) + "' is ambiguous; possibilities:" + matches;
    }
    return "unrecognized option '" + std::string(given) + "'";
}

Options parse(int argc, char** argv, Sink& listing, Sink& diagnostics) {
    Options options;
    opterr = 0;
    int c = 0;
    while ((c = getopt_long(argc, argv, ":", long_options, nullptr)) != -1) {
        if (c == ':') {
            bad_usage(diagnostics,
                      "option '" + std::string(argv[optind - 1]) + "' requires an argument");
        }
        if (c == '?') {
            bad_usage(diagnostics, invalid_option(argv[optind - 1]));
        }
        take_option(c, optarg ? optarg : "", options, listing, diagnostics);
    }
    if (optind >= argc) {
        bad_usage(diagnostics, "missing image");
    }
    if (argc - optind > 1) {
        bad_usage(diagnostics, "extra operand '" + std::string(argv[optind + 1]) + "'");
    }
    options.image = argv[optind];
    return options;
}

int run(const Options& options, ImageSource& image, Sink& listing, Sink& diagnostics) {
    std::string failure;
    try {
        // The disc is always chosen, so that the note of a file of several names the one read.
        const int disc = options.disc.value_or(1);
        Volume volume = open_volume(image, FormatLimits{}, format_table(), disc);
        // A file of several discs has a note that says so, and its row refuses a disc it lacks;
        // every other file holds one.
        if (disc > 1 && volume.notes.empty()) {
            throw FatalError("File " + image.name() + " holds one disc; there is no disc " +
                             std::to_string(disc) + "\n");
        }
        if (!volume.notes.empty()) {
            diagnostics.write(volume.notes);
        }
        VolumeLocation location = volume.location;
        if (options.session) {
            location = session_volume(volume, *options.session);
        }
        LayoutOptions layout_options = options.layout;
        layout_options.disc_end = disc_end(volume);
        layout_options.tree_order = options.tree_order;
        const Layout layout = build_layout(*volume.blocks, location, layout_options, diagnostics);
        OutputOptions output = options.output;
        output.image = volume.blocks->name();
        output.max_output_bytes = options.layout.limits.walk.max_output_bytes;
        write_layout(layout, output, listing);
        return layout.complete ? 0 : 1;
    } catch (const FatalError& error) {
        failure = error.what();
    } catch (const std::bad_alloc&) {
        failure = "Out of memory\n";
    }
    diagnostics.write(failure);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (!ready_standard_streams()) {
        return 1;
    }
    StandardStream listing(StreamRole::listing);
    StandardStream diagnostics(StreamRole::diagnostics);
    Options options = parse(argc, argv, listing, diagnostics);
    // The loop check's bits are drawn afresh for each run, so that no image can be made in
    // advance whose extents all share them.
    options.layout.limits.walk.map_seed = std::random_device{}();
    std::unique_ptr<ImageSource> image;
    try {
        image = open_image(options.image);
    } catch (const FatalError& error) {
        diagnostics.write(error.what());
        return 1;
    }
    if (!image) {
        diagnostics.write("Unable to open file " + options.image + "\n");
        return 1;
    }
    return run(options, *image, listing, diagnostics);
}
