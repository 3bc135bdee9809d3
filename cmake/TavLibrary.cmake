# tav_add_hidden_library(NAME STATIC|SHARED SOURCES...)
# A library whose code ends up in one of the shipped shared libraries
# (libhidport.so, libtavmsg.so): position-independent, so that it can be
# linked into a .so, and with hidden symbols, so that nothing but the
# exports the shared library marks leaves it. Its headers are named from the
# project root, like every other library's.
function(tav_add_hidden_library name kind)
  add_library(${name} ${kind} ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES
      C_VISIBILITY_PRESET hidden
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON
      POSITION_INDEPENDENT_CODE ON)
endfunction()
