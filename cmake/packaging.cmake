# Install rules and the Debian package: the program and its manual page, nothing else.
include(GNUInstallDirs)

set(ISO_EXTENTS_MAN_PAGE ${PROJECT_SOURCE_DIR}/doc/iso-extents.1)

# The page states the version it documents in its .TH line; a release that forgot to update it
# would ship a page that names another version, so the mismatch stops the configure step.
file(STRINGS ${ISO_EXTENTS_MAN_PAGE} iso_extents_man_title REGEX "^\\.TH " LIMIT_COUNT 1)
if(NOT iso_extents_man_title MATCHES "\"iso-extents ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "doc/iso-extents.1 does not document version ${PROJECT_VERSION}: "
                      "update its .TH line (${iso_extents_man_title})")
endif()

install(TARGETS iso-extents RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ISO_EXTENTS_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME iso-extents)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "iso-extents developers")
set(CPACK_PACKAGE_CONTACT "iso-extents developers <iso-extents@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "list the block where each file of an ISO 9660 image starts")
# CPack puts the summary in front as the first line, starts every other line with a space and
# writes the empty line as " .", the form dpkg wants for a paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "iso-extents reads the directory tree of an ISO 9660 image, or of a disc in a
drive, and prints one tab-separated line for each file: its path inside the
image and the number of the 2048-byte block at which its data begins.

The listing is meant for sort, awk and diff: to find the file that a damaged
block belongs to, to see how an image is laid out, or to compare two images.
Only the primary volume descriptor's tree is read, so the names are the short
ISO 9660 names, without Joliet or Rock Ridge.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian ships binaries stripped; the build tree keeps its debugging information.
set(CPACK_STRIP_FILES ON)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/bench/cache/" "/fuzz-artifacts/")

include(CPack)
