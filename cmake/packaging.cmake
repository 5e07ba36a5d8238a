# Install rules and the source tarball. The Debian package is made from debian/ by
# dpkg-buildpackage, which installs through these rules and adds Debian's own files.
include(GNUInstallDirs)

# The page states the version it documents in its .TH line; a release that forgot to update it
# would ship a page that names another version, so the mismatch stops the configure step.
foreach(page iso-extents iso-layout)
  file(STRINGS ${PROJECT_SOURCE_DIR}/doc/${page}.1 iso_extents_man_title REGEX "^\\.TH "
       LIMIT_COUNT 1)
  if(NOT iso_extents_man_title MATCHES "\"iso-extents ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "doc/${page}.1 does not document version ${PROJECT_VERSION}: "
                        "update its .TH line (${iso_extents_man_title})")
  endif()
endforeach()
# The same for NEWS.md, whose newest entry is the top of the Debian changelog.
file(STRINGS ${PROJECT_SOURCE_DIR}/NEWS.md iso_extents_news_release REGEX "^## " LIMIT_COUNT 1)
if(NOT iso_extents_news_release MATCHES "^## ${PROJECT_VERSION} \\(")
  message(FATAL_ERROR "NEWS.md has no entry for ${PROJECT_VERSION} at the top "
                      "(its first release heading is \"${iso_extents_news_release}\")")
endif()

install(TARGETS iso-extents iso-layout RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/iso-extents.1 doc/iso-layout.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion looks in share/bash-completion/completions of every folder of XDG_DATA_DIRS,
# /usr/local/share among them, for a file named as the command, and loads it on first use.
install(FILES completion/iso-layout.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME iso-layout)

set(CPACK_PACKAGE_NAME iso-extents)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME iso-extents-${PROJECT_VERSION})
# What the build and the tools leave in the checkout (dpkg-buildpackage builds in obj-TRIPLET/),
# matched from its top only, so that a folder such as tests/builders/ is kept. The checkout's path goes into the patterns with each special
# character of a regular expression written as a bracket expression. A git worktree has a file
# .git, a clone a folder. debian/ is the packaging's, which Debian keeps out of the upstream
# tarball: this tarball is then the same as the orig tarball that scripts/orig-tarball.sh makes.
string(REGEX REPLACE "([.*+?()^$|{}])" "[\\1]" iso_extents_top "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${iso_extents_top}/[.]git$" "^${iso_extents_top}/[.]git/"
    "^${iso_extents_top}/build[^/]*/" "^${iso_extents_top}/bench/cache/"
    "^${iso_extents_top}/fuzz-artifacts/" "^${iso_extents_top}/debian/"
    "^${iso_extents_top}/obj-[^/]*/" "[.]swp$")

include(CPack)
