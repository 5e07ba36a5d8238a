# Read by cpack for every package it makes. The files of a package are stamped with
# SOURCE_DATE_EPOCH when it is set; without it they would carry the time of the build, and two
# builds of the same commit would differ. So a package built from a git checkout takes the time of
# its last commit, unless the caller gave a time.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_program(iso_extents_git git)
  if(iso_extents_git)
    execute_process(COMMAND ${iso_extents_git} -C ${CPACK_ISO_EXTENTS_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE iso_extents_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE iso_extents_git_status ERROR_QUIET)
    if(iso_extents_git_status EQUAL 0 AND iso_extents_commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${iso_extents_commit_time})
    endif()
  endif()
endif()
