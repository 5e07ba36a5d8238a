# The compressed image formats and the codec libraries they need. Each format has an option, on by
# default; a build whose machine lacks a library stops here and names the option that leaves its
# formats out. The library's macro (ISO_EXTENTS_HAVE_ZLIB, ISO_EXTENTS_HAVE_DEFLATE for libdeflate
# ...) and the format's (ISO_EXTENTS_FORMAT_GZIP ...) are defined for the core, which links what
# the formats need.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/formats.cmake)

find_package(PkgConfig QUIET)

# iso_extents_need(LIBRARY DEBIAN_PACKAGE): LIBRARY is found when a format of the build needs it,
# or the configure step stops naming the package and the options of the formats that need it.
set(iso_extents_codec_libraries)
function(iso_extents_need library package)
  set(formats)
  foreach(id ${iso_extents_formats})
    string(TOUPPER ${id} format)
    if(ISO_EXTENTS_WITH_${format} AND library IN_LIST iso_extents_format_needs_${id})
      list(APPEND formats ${format})
    endif()
  endforeach()
  if(NOT formats)
    return()
  endif()
  if(library STREQUAL zlib)
    find_package(ZLIB QUIET)
    set(found ${ZLIB_FOUND})
    set(target ZLIB::ZLIB)
  elseif(library STREQUAL lzma)
    find_package(LibLZMA QUIET)
    set(found ${LIBLZMA_FOUND})
    set(target LibLZMA::LibLZMA)
  elseif(library STREQUAL bzip2)
    find_package(BZip2 QUIET)
    set(found ${BZIP2_FOUND})
    set(target BZip2::BZip2)
  else()
    # libdeflate, libzstd, liblz4 and flac have pkg-config files and no CMake module.
    set(found FALSE)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(iso_extents_${library} QUIET IMPORTED_TARGET ${library})
      set(found ${iso_extents_${library}_FOUND})
      set(target PkgConfig::iso_extents_${library})
    endif()
  endif()
  if(NOT found)
    list(TRANSFORM formats PREPEND "-DISO_EXTENTS_WITH_")
    list(TRANSFORM formats APPEND "=OFF")
    list(JOIN formats " " off)
    message(FATAL_ERROR "${library} not found (Debian: ${package}, and pkg-config); install it, "
                        "or configure with ${off} to build without the formats that need it")
  endif()
  string(TOUPPER ${library} macro)
  string(REGEX REPLACE "^LIB" "" macro ${macro})
  set(iso_extents_codec_libraries ${iso_extents_codec_libraries} ${target} PARENT_SCOPE)
  set(iso_extents_codec_definitions ${iso_extents_codec_definitions} ISO_EXTENTS_HAVE_${macro}
      PARENT_SCOPE)
endfunction()

iso_extents_need(zlib zlib1g-dev)
iso_extents_need(libdeflate libdeflate-dev)
iso_extents_need(lzma liblzma-dev)
iso_extents_need(libzstd libzstd-dev)
iso_extents_need(liblz4 liblz4-dev)
iso_extents_need(bzip2 libbz2-dev)
iso_extents_need(flac libflac-dev)

# The dynamic loader looks every symbol up through the libraries in the order the program names
# them, and most lookups at start-up are of the C++ library's own symbols: named ahead of the
# codec libraries, it spares each of those lookups a search of every codec library, which costs
# more than the program's walk of a small image (on the benchmark's 500,000 files, about 0.8
# instructions a file, and libdeflate's own share).
if(iso_extents_codec_libraries AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(PREPEND iso_extents_codec_libraries stdc++)
endif()

foreach(format ${iso_extents_optional_formats})
  if(ISO_EXTENTS_WITH_${format})
    list(APPEND iso_extents_codec_definitions ISO_EXTENTS_FORMAT_${format})
  endif()
endforeach()
