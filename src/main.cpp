// iso-extents IMAGE [PREFIX]: one line per file of an ISO 9660 image, giving the block where the
// file's data starts. Every argument is positional; arguments after the second are ignored.
#include "directory_walk.hpp"
#include "image_source.hpp"
#include "standard_streams.hpp"

#include <optional>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    using namespace iso_extents;
    if (!ready_standard_streams()) {
        return 1;
    }
    StandardStream listing(StreamRole::listing);
    StandardStream diagnostics(StreamRole::diagnostics);

    if (argc < 2) {
        diagnostics.write("Error - file not specified\n");
        return 1;
    }
    std::string path = argv[1];
    std::optional<std::string_view> prefix;
    if (argc >= 3) {
        prefix = argv[2];
    }

    // A pipe cannot be positioned, so it is read from front to back; files and devices are not.
    auto image = open_image(path);
    if (!image) {
        diagnostics.write("Unable to open file " + path + "\n");
        return 1;
    }
    return list_image(*image, prefix, listing, diagnostics);
}
