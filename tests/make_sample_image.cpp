// Writes the bundled sample image: a small tree of a few directories whose files have data.
#include "iso_builder.hpp"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_sample_image OUTPUT\n";
        return 2;
    }
    using isotest::dir;
    using isotest::file;
    isotest::Image image = isotest::build_image({
        dir("DOCS", {file("GUIDE.TXT;1"), file("INSTALL.;1"), dir("OLD", {file("NOTES_1.TXT;1")})}),
        file("README.TXT;1"),
        dir("SRC", {file("MAIN.C;1"), file("MAIN.H;1"), file("MAKEFILE.;1")}),
        file("VERSION.;1"),
    });
    image.write_file(argv[1]);
    return 0;
}
