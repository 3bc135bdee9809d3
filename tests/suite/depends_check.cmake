# cmake -DBUILD=BUILD_DIR -P depends_check.cmake
# Every name that an entry's DEPENDS gives is an entry of the build. ctest
# ignores a DEPENDS name that matches no entry, without a word: the entry
# then starts whenever the scheduler likes, before what it reads has been
# written (on a fresh clone, where ctest has no timings yet, in the order of
# the list); an entry split into parts has no entry of its old name.
#
# The entries are read from the CTestTestfile.cmake files that ctest itself
# reads, with CMake's own parser: the commands they use (add_test,
# set_tests_properties, subdirs; ctest(1), "CTest Script") are defined here
# to record what they are given. Asking ctest for the list instead would
# rewrite the log of the ctest run that this check runs in.
cmake_minimum_required(VERSION 3.16)
if(NOT BUILD)
  message(FATAL_ERROR "usage: cmake -DBUILD=BUILD_DIR -P depends_check.cmake")
endif()
set_property(GLOBAL PROPERTY tav_names "")
set_property(GLOBAL PROPERTY tav_depends "")

function(add_test name)
  set_property(GLOBAL APPEND PROPERTY tav_names "${name}")
endfunction()

# set_tests_properties(NAME... PROPERTIES KEY VALUE...): each argument read
# one by one, since a value such as "a;b" is one argument holding a list.
function(set_tests_properties)
  set(names)
  set(i 0)
  while(i LESS ARGC)
    if("${ARGV${i}}" STREQUAL "PROPERTIES")
      break()
    endif()
    list(APPEND names "${ARGV${i}}")
    math(EXPR i "${i} + 1")
  endwhile()
  math(EXPR i "${i} + 1")
  while(i LESS ARGC)
    math(EXPR v "${i} + 1")
    if("${ARGV${i}}" STREQUAL "DEPENDS")
      foreach(name IN LISTS names)
        foreach(dep IN LISTS ARGV${v})
          set_property(GLOBAL APPEND PROPERTY tav_depends "${name}|${dep}")
        endforeach()
      endforeach()
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
endfunction()

function(subdirs)
  foreach(dir IN LISTS ARGN)
    get_property(here GLOBAL PROPERTY tav_dir)
    if(NOT IS_ABSOLUTE "${dir}")
      set(dir "${here}/${dir}")
    endif()
    if(EXISTS "${dir}/CTestTestfile.cmake")
      set_property(GLOBAL PROPERTY tav_dir "${dir}")
      include("${dir}/CTestTestfile.cmake")
      set_property(GLOBAL PROPERTY tav_dir "${here}")
    endif()
  endforeach()
endfunction()

set_property(GLOBAL PROPERTY tav_dir "${BUILD}")
include("${BUILD}/CTestTestfile.cmake")

get_property(names GLOBAL PROPERTY tav_names)
get_property(depends GLOBAL PROPERTY tav_depends)
list(LENGTH names count)
set(unknown 0)
foreach(pair IN LISTS depends)
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 dep)
  if(NOT dep IN_LIST names)
    message("FAILED - ${name} DEPENDS on ${dep}, which is no entry of this build")
    math(EXPR unknown "${unknown} + 1")
  endif()
endforeach()
message("${count} entries, ${unknown} unknown DEPENDS")
if(unknown GREATER 0)
  message(FATAL_ERROR "DEPENDS that name no entry")
endif()
