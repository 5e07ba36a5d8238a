// The whole walk over a compressed container made from the fuzz input, one target for each format
// (FUZZ_FORMAT names its row of the format table): the input is the file, and its first bytes are
// always the row's magic, so that every input is read as that container, whatever the mutations
// did to them (but for what a row checks beyond its magic, such as bzip2's level).
#include "app/list_image.hpp"
#include "formats/formats.hpp"
#include "fuzz_limits.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#ifndef FUZZ_FORMAT
#error "FUZZ_FORMAT must name a container of the format table: chd, cso, gzip ..."
#endif

namespace {

#define FUZZ_STRING2(x) #x
#define FUZZ_STRING(x) FUZZ_STRING2(x)

const iso_extents::Format& format() {
    static const iso_extents::Format* row = iso_extents::find_format(FUZZ_STRING(FUZZ_FORMAT));
    if (row == nullptr || row->magic.empty()) {
        __builtin_trap();
    }
    return *row;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace iso_extents;
    const std::string_view head = format().magic;
    // Exactly as long as the file, so that a read one byte past its end is a sanitizer report.
    std::vector<std::uint8_t> file(std::max(size, head.size()));
    std::copy_n(data, size, file.begin());
    std::copy(head.begin(), head.end(), file.begin());
    MemoryImage source(file, "fuzz.img");
    NullSink listing;
    NullSink diagnostics;
    // The containers' limits made small as well: a decompressed stream of 4 MiB, hunks of
    // 64 KiB at most, a map of 65,536 entries, 256 ECM records and 64 xz streams, whatever a
    // header claims; and one thread that decodes ahead beside the walk, within 4 MiB.
    FormatLimits limits;
    limits.containers = {.max_hunk_bytes = 64 << 10,
                         .max_cache_bytes = 1 << 20,
                         .max_decode_threads = 2,
                         .max_pool_bytes = 4 << 20,
                         .max_map_entries = 1 << 16,
                         .max_decoder_memory = 64 << 20,
                         .max_metadata_entries = 256,
                         .max_ecm_records = 256,
                         .max_xz_streams = 64,
                         .decompressed = {.max_stream_bytes = 4 << 20}};
    int status = list_image(source, "cd/", listing, diagnostics, fuzz_walk_limits(), limits);
    if (status != 0 && status != 1) {
        __builtin_trap();
    }
    return 0;
}
