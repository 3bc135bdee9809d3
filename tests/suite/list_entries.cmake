# cmake -DBUILD=BUILD_DIR -P list_entries.cmake
# Prints the name of every ctest entry of the build, one a line (to standard
# error: message()), as read_entries.cmake reads them.
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/read_entries.cmake)
get_property(names GLOBAL PROPERTY tav_names)
foreach(name IN LISTS names)
  message("${name}")
endforeach()
