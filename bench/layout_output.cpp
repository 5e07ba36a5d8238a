// layout_output [--order=disc|tree] [--format=tsv|csv|json] [--names=iso] IMAGE ROUNDS
//
// What iso-layout spends on writing its rows alone: the layout of IMAGE is built and ordered
// once, then written ROUNDS times into a sink that keeps nothing, and the fastest and the median
// time of one writing are printed with the bytes it made. The pipe's own cost is measured apart, as
// a cat of a saved output in the same hyperfine run (bench/run.sh).
#include "layout/layout_output.hpp"
#include "formats/formats.hpp"
#include "layout/layout.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace iso_extents;

class CountingSink final : public Sink {
public:
    void write(std::string_view bytes) override { size += bytes.size(); }
    std::uint64_t size = 0;
};

} // namespace

int main(int argc, char** argv) {
    bool tree = false;
    OutputOptions output;
    LayoutOptions options;
    int arg = 1;
    for (; arg < argc && std::string_view(argv[arg]).starts_with("--"); ++arg) {
        const std::string_view option = argv[arg];
        if (option == "--order=tree") {
            tree = true;
        } else if (option == "--format=csv") {
            output.format = OutputFormat::csv;
        } else if (option == "--format=json") {
            output.format = OutputFormat::json;
        } else if (option == "--names=iso") {
            options.names = NameChoice::iso;
        } else if (option != "--format=tsv" && option != "--order=disc") {
            std::fprintf(stderr, "layout_output: unknown option %s\n", argv[arg]);
            return 2;
        }
    }
    if (argc - arg != 2) {
        std::fprintf(stderr, "usage: layout_output [--order=disc|tree] [--format=F] [--names=iso] "
                             "IMAGE ROUNDS\n");
        return 2;
    }
    const int rounds = std::atoi(argv[arg + 1]);
    try {
        auto image = open_image(argv[arg]);
        if (!image || rounds <= 0) {
            std::fprintf(stderr, "layout_output: cannot open %s\n", argv[arg]);
            return 1;
        }
        Volume volume = open_volume(*image, FormatLimits{});
        NullSink diagnostics;
        Layout layout = build_layout(*volume.blocks, volume.location, options, diagnostics);
        tree ? sort_by_tree(layout) : sort_by_disc(layout);
        output.image = argv[arg];
        std::vector<double> spent;
        std::uint64_t size = 0;
        for (int round = 0; round < rounds; ++round) {
            CountingSink out;
            const auto start = std::chrono::steady_clock::now();
            write_layout(layout, output, out);
            spent.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
            size = out.size;
        }
        // On a shared machine the fastest round is the figure that others' work disturbs least.
        std::sort(spent.begin(), spent.end());
        std::printf("%zu rows, %llu bytes, %.2f ms fastest, %.2f ms median\n", layout.rows.size(),
                    static_cast<unsigned long long>(size), spent.front(), spent[spent.size() / 2]);
    } catch (const FatalError& error) {
        std::fprintf(stderr, "%s", error.what());
        return 1;
    }
    return 0;
}
