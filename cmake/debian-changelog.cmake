# Writes debian/changelog from NEWS.md, so that the release notes are written once, for the users,
# and the package's history is theirs. Run after each change to NEWS.md or to the maintainer:
#   cmake -P cmake/debian-changelog.cmake
# The changelog is kept in the repository, as dpkg-buildpackage reads it before anything is built;
# the test debian_changelog fails while it differs from what this script makes. -DNEWS=, -DCONTROL=
# (the Maintainer field's file) and -DOUTPUT= name other files; with -DEXPECTED=FILE the script
# fails if what it wrote differs from FILE.
#
# NEWS.md gives each release as a heading "## VERSION (YYYY-MM-DD HH:MM)", the time in UTC, followed
# by "- " items whose further lines are indented by two spaces. Each becomes an entry
# "iso-extents (VERSION-1) unstable", the first Debian revision of that release, with "  * " items,
# closed by the maintainer's trailer line dated with the time of the heading.
cmake_minimum_required(VERSION 3.25)
get_filename_component(top ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
if(NOT DEFINED NEWS)
  set(NEWS ${top}/NEWS.md)
endif()
if(NOT DEFINED CONTROL)
  set(CONTROL ${top}/debian/control)
endif()
if(NOT DEFINED OUTPUT)
  set(OUTPUT ${top}/debian/changelog)
endif()

file(STRINGS ${CONTROL} maintainer REGEX "^Maintainer: " LIMIT_COUNT 1)
if(NOT maintainer MATCHES "^Maintainer: ([^<>]+ <[^<>@ ]+@[^<>@ ]+>)$")
  message(FATAL_ERROR "${CONTROL} has no field \"Maintainer: Name <address>\"")
endif()
set(MAINTAINER ${CMAKE_MATCH_1})

# The day of the week of a Gregorian date, 0 for Sunday (Sakamoto's method): the trailer must name
# the right one, or dpkg-parsechangelog and lintian reject the date.
function(day_of_week year month day out)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR weekday "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
  set(${out} ${weekday} PARENT_SCOPE)
endfunction()

set(day_names Sun Mon Tue Wed Thu Fri Sat)
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)

file(STRINGS ${NEWS} lines)
set(changelog "")
set(entry_date "")
set(line_number 0)
macro(close_entry)
  if(entry_date)
    string(APPEND changelog "\n -- ${MAINTAINER}  ${entry_date}\n")
  endif()
endmacro()
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  if(line MATCHES "^## ([0-9][0-9.]*) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9]) ([0-2][0-9]:[0-5][0-9])\\)$")
    set(version ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_2})
    set(day_text ${CMAKE_MATCH_4})
    set(time ${CMAKE_MATCH_5})
    # Leading zeros would make math() read the number as octal.
    math(EXPR month "1${CMAKE_MATCH_3} - 100")
    math(EXPR day "1${CMAKE_MATCH_4} - 100")
    day_of_week(${year} ${month} ${day} weekday)
    list(GET day_names ${weekday} day_name)
    math(EXPR month_index "${month} - 1")
    list(GET month_names ${month_index} month_name)
    close_entry()
    if(changelog)
      string(APPEND changelog "\n")
    endif()
    string(APPEND changelog "iso-extents (${version}-1) unstable; urgency=medium\n\n")
    set(entry_date "${day_name}, ${day_text} ${month_name} ${year} ${time}:00 +0000")
  elseif(NOT entry_date)
    # The title and the notes on the file's form, before the first release.
  elseif(line MATCHES "^- (.*)$")
    string(APPEND changelog "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.*)$")
    string(APPEND changelog "    ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^## ")
    message(FATAL_ERROR "${NEWS}:${line_number}: a release heading must read "
                        "\"## VERSION (YYYY-MM-DD HH:MM)\"")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "${NEWS}:${line_number}: neither a \"- \" item nor its indented continuation")
  endif()
endforeach()
close_entry()
if(NOT entry_date)
  message(FATAL_ERROR "${NEWS} has no release heading \"## VERSION (YYYY-MM-DD HH:MM)\"")
endif()
file(WRITE ${OUTPUT} "${changelog}")
if(DEFINED EXPECTED)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED}
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${EXPECTED} is not what NEWS.md gives: run "
                        "cmake -P cmake/debian-changelog.cmake and commit the result")
  endif()
endif()
