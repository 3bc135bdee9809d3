# tav_add_test_parts(NAME <base> PARTS <label>=<gtest filter>... COMMAND <command>...)
#
# One gtest program whose cases mostly wait (for a display, a controller, the
# product's time limits) as several ctest entries, so that ctest runs them
# side by side: <base>.<label> runs the cases its filter selects, and
# <base>.rest every case that no part names, so that a case added later runs
# too. The filter goes last on the command line, where a wrapper
# (with-x.sh, own-loopback.sh, wine-run.sh) hands it to the program. The
# entries' names land in <base>_TESTS, for set_tests_properties.
function(tav_add_test_parts)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "PARTS;COMMAND")
  if(NOT arg_NAME OR NOT arg_PARTS OR NOT arg_COMMAND)
    message(FATAL_ERROR "tav_add_test_parts: NAME, PARTS and COMMAND are needed")
  endif()
  set(names)
  set(taken)
  foreach(part IN LISTS arg_PARTS)
    if(NOT part MATCHES "^([A-Za-z0-9_-]+)=([^-].*)$")
      message(FATAL_ERROR "tav_add_test_parts: ${part} is not <label>=<positive gtest filter>")
    endif()
    set(label ${CMAKE_MATCH_1})
    set(filter ${CMAKE_MATCH_2})
    add_test(NAME ${arg_NAME}.${label} COMMAND ${arg_COMMAND} --gtest_filter=${filter})
    list(APPEND names ${arg_NAME}.${label})
    list(APPEND taken ${filter})
  endforeach()
  list(JOIN taken ":" negative)
  add_test(NAME ${arg_NAME}.rest COMMAND ${arg_COMMAND} --gtest_filter=-${negative})
  list(APPEND names ${arg_NAME}.rest)
  set(${arg_NAME}_TESTS ${names} PARENT_SCOPE)
endfunction()
