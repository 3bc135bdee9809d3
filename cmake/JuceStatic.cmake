# Compiles the JUCE modules exactly once into `juce_static`. The program, the
# GUI tests and the tools link this library; none of them compiles a JUCE
# source file again.
find_package(JUCE 7.0.5 CONFIG REQUIRED)
# An idle window that sleeps needs two fixes in JUCE itself.
include(JuceIdlePatch)

set(TAV_JUCE_MODULES juce_core juce_events juce_data_structures juce_graphics juce_gui_basics)

add_library(juce_static STATIC)
set(_juce_defs
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_STANDALONE_APPLICATION=1
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_MODAL_LOOPS_PERMITTED=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1)
target_compile_definitions(juce_static PUBLIC ${_juce_defs})
foreach(_m IN LISTS TAV_JUCE_MODULES)
  # Linking the module PRIVATE pulls its sources into this library only;
  # its include paths and defines are re-exported below for the consumers.
  target_link_libraries(juce_static PRIVATE juce::${_m})
  target_include_directories(juce_static SYSTEM PUBLIC
      $<TARGET_PROPERTY:juce::${_m},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(juce_static PUBLIC
      $<TARGET_PROPERTY:juce::${_m},INTERFACE_COMPILE_DEFINITIONS>)
endforeach()
target_link_libraries(juce_static PRIVATE juce::juce_recommended_config_flags)
# Debian builds JUCE against the system PNG and JPEG libraries.
target_link_libraries(juce_static PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
set_target_properties(juce_static PROPERTIES POSITION_INDEPENDENT_CODE ON)
# JUCE's own code is not ours to warn about.
target_compile_options(juce_static PRIVATE -w)
