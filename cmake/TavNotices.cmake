# tav_make_notices(OUTPUT FILE INTRO TEXT COMPONENTS name:debian-package ...)
# Writes the third-party notices that ship with the program: INTRO, then for
# each component its name and the whole copyright file of the Debian package
# it comes from (/usr/share/doc/<package>/copyright, which carries every
# licence text that applies), so the notices follow the sources that were
# actually built. Fails the configure when a package is not installed, since
# a release must not go out without its notices.
function(tav_make_notices output)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "INTRO" "COMPONENTS")
  set(_text "${arg_INTRO}\n")
  foreach(_component IN LISTS arg_COMPONENTS)
    string(REPLACE ":" ";" _pair "${_component}")
    list(GET _pair 0 _name)
    list(GET _pair 1 _package)
    set(_file /usr/share/doc/${_package}/copyright)
    if(NOT EXISTS ${_file})
      message(FATAL_ERROR "third-party notices: ${_file} is missing (install ${_package})")
    endif()
    file(READ ${_file} _copyright)
    string(APPEND _text
           "\n========================================================================\n"
           "${_name}\n(the notices of Debian's ${_package}, whose sources were built)\n"
           "========================================================================\n\n"
           "${_copyright}")
  endforeach()
  file(WRITE ${output}.new "${_text}")
  # Only a changed text touches the file, so that nothing rebuilds for nothing.
  file(COPY_FILE ${output}.new ${output} ONLY_IF_DIFFERENT)
  file(REMOVE ${output}.new)
endfunction()
