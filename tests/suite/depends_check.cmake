# cmake -DBUILD=BUILD_DIR -P depends_check.cmake
# Every name that an entry's DEPENDS gives is an entry of the build. ctest
# ignores a DEPENDS name that matches no entry, without a word: the entry
# then starts whenever the scheduler likes, before what it reads has been
# written (on a fresh clone, where ctest has no timings yet, in the order of
# the list); an entry split into parts has no entry of its old name.
# The entries come from read_entries.cmake.
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/read_entries.cmake)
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
