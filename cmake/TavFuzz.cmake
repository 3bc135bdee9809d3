# tav_add_fuzzer(NAME SOURCE [LIBS ...] [CORPUS dir])
# Builds a libFuzzer target when TAV_FUZZ is on (clang only) and registers a
# short, bounded ctest run of it over its seed corpus, so that the sanitizer
# run of the test suite also replays every seed and past crash.
function(tav_add_fuzzer name source)
  if(NOT TAV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE tav_warnings ${F_LIBS})
  if(TAV_TESTS)
    set(_args -runs=20000 -max_total_time=20 -timeout=10)
    if(F_CORPUS)
      # Work on a copy so the run never adds files to the source tree.
      set(_work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
      add_test(NAME ${name}
               COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                       sh -c "rm -rf '${_work}' && cp -r '${F_CORPUS}' '${_work}' && exec \"$0\" \"$@\" '${_work}'"
                       $<TARGET_FILE:${name}> ${_args})
    else()
      add_test(NAME ${name} COMMAND ${name} ${_args})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS fuzz)
  endif()
endfunction()
