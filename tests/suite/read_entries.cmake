# include()d by the scripts of this folder (cmake -DBUILD=BUILD_DIR -P ...):
# reads the entries of a build from the CTestTestfile.cmake files that ctest
# itself reads, with CMake's own parser. The commands they use (add_test,
# set_tests_properties, subdirs; ctest(1), "CTest Script") are defined here
# to record what they are given: the global properties tav_names (every
# entry) and tav_depends (NAME|DEPENDENCY pairs). Asking ctest for the list
# instead would rewrite the log of its last run (and of the run this is a
# test in), and would list the Windows build's cases under Wine.
if(NOT BUILD)
  message(FATAL_ERROR "BUILD (the build directory) is not set")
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

