# The formats a file can be, in the order a file is tried against them: the first that recognises
# it is its format. This list feeds the build's options, the parts' sources, the generated list the
# format table is made from, the tests and the fuzz targets.
#
#   iso_extents_format(ID FILE [CONTAINER | FOOTER] [OPTION "description" NEEDS library...])
#
# FILE (under src/) defines the row ID_format. A format with an OPTION can be left out of the build
# (-DISO_EXTENTS_WITH_<ID>=OFF), and needs the codec libraries it names (compression.cmake finds
# them); a CONTAINER keeps another image inside, and a FOOTER format is known by the end of the
# file (so a stream, whose size is not known, is never one): each has a fuzz target of its own.
set(iso_extents_formats)
set(iso_extents_container_formats)
set(iso_extents_footer_formats)
set(iso_extents_optional_formats)
set(iso_extents_format_files)
macro(iso_extents_format id file)
  cmake_parse_arguments(iso_extents_format_arg "CONTAINER;FOOTER" "OPTION" "NEEDS" ${ARGN})
  list(APPEND iso_extents_formats ${id})
  list(APPEND iso_extents_format_files ${file})
  if(iso_extents_format_arg_CONTAINER)
    list(APPEND iso_extents_container_formats ${id})
  endif()
  if(iso_extents_format_arg_FOOTER)
    list(APPEND iso_extents_footer_formats ${id})
  endif()
  if(iso_extents_format_arg_OPTION)
    string(TOUPPER ${id} iso_extents_format_upper)
    option(ISO_EXTENTS_WITH_${iso_extents_format_upper} "${iso_extents_format_arg_OPTION}" ON)
    set(iso_extents_format_needs_${id} ${iso_extents_format_arg_NEEDS})
    list(APPEND iso_extents_optional_formats ${iso_extents_format_upper})
  endif()
endmacro()

# A split image comes first, ahead of the rows known by their head, which a name does not
# otherwise outrank: its first part begins as the image does, so the plain row would take it and
# read that part alone. The row asks for more than a name, a next part that is there beside it,
# and reads no byte of the file, so no file of another format is taken for one. It is no CONTAINER
# here: its input is files found by their names, which no fuzz target can make from its bytes,
# and what the parts hold together is an image as fuzz_walk's inputs are.
iso_extents_format(split containers/split_set.cpp)
iso_extents_format(iso formats/plain_image.cpp)
iso_extents_format(raw formats/raw_image.cpp)
iso_extents_format(cue sheets/cue_sheet.cpp)
iso_extents_format(gdi sheets/gdi_file.cpp)
iso_extents_format(clonecd sheets/clonecd_file.cpp)
iso_extents_format(toc sheets/toc_file.cpp)
iso_extents_format(mds sheets/mds_file.cpp)
iso_extents_format(chd containers/chd_image.cpp CONTAINER
                   OPTION "Read CHD images (zlib, libdeflate, liblzma, libzstd, libFLAC)"
                   NEEDS zlib libdeflate lzma libzstd flac)
iso_extents_format(cso containers/cso_image.cpp CONTAINER
                   OPTION "Read CSO images (zlib, libdeflate, liblz4)" NEEDS zlib libdeflate liblz4)
iso_extents_format(zso containers/cso_image.cpp CONTAINER
                   OPTION "Read ZSO images (liblz4)" NEEDS liblz4)
iso_extents_format(ecm containers/ecm_image.cpp CONTAINER)
iso_extents_format(pbp containers/pbp_image.cpp CONTAINER
                   OPTION "Read PBP files of PlayStation discs (zlib, libdeflate)"
                   NEEDS zlib libdeflate)
iso_extents_format(gzip containers/gzip_stream.cpp CONTAINER
                   OPTION "Read gzip-compressed images (zlib)" NEEDS zlib)
iso_extents_format(xz containers/xz_stream.cpp CONTAINER
                   OPTION "Read xz-compressed images (liblzma)" NEEDS lzma)
iso_extents_format(zstd containers/zstd_stream.cpp CONTAINER
                   OPTION "Read zstd-compressed images (libzstd)" NEEDS libzstd)
iso_extents_format(bzip2 containers/bzip2_stream.cpp CONTAINER
                   OPTION "Read bzip2-compressed images (libbz2)" NEEDS bzip2)
# Known by their footers: after every row known by its head.
iso_extents_format(nrg sheets/nrg_file.cpp FOOTER)
iso_extents_format(cdi sheets/cdi_file.cpp FOOTER)
list(REMOVE_DUPLICATES iso_extents_format_files)
