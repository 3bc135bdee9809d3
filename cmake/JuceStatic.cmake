# Compiles the JUCE modules exactly once into `juce_static`. The program, the
# GUI tests and the tools link this library; none of them compiles a JUCE
# source file again.
if(CMAKE_CROSSCOMPILING)
  # JUCE is sources: the build machine's copy (Debian's) is compiled for the
  # target like our own code, so it is looked for outside the target's root.
  find_package(JUCE 7.0.5 CONFIG REQUIRED NO_CMAKE_FIND_ROOT_PATH
               PATHS /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake)
else()
  find_package(JUCE 7.0.5 CONFIG REQUIRED)
endif()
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
if(WIN32)
  # Debian's JUCE comes without its bundled image and zlib code, so Windows
  # builds link the libraries scripts/windeps.sh cross-builds (and mingw's
  # zlib), each as a static archive: the program carries them.
  set(ZLIB_USE_STATIC_LIBS ON)
  find_package(ZLIB REQUIRED)
  find_library(TAV_WIN_PNG NAMES libpng16.a REQUIRED)
  find_library(TAV_WIN_JPEG NAMES libjpeg.a REQUIRED)
  find_path(TAV_WIN_PNG_INCLUDE png.h REQUIRED)
  target_compile_definitions(juce_static PRIVATE JUCE_INCLUDE_PNGLIB_CODE=0 JUCE_INCLUDE_JPEGLIB_CODE=0
                                                 JUCE_INCLUDE_ZLIB_CODE=0)
  target_include_directories(juce_static SYSTEM PRIVATE ${TAV_WIN_PNG_INCLUDE})
  # What the modules' headers name as their MinGW libraries.
  target_link_libraries(juce_static PUBLIC ${TAV_WIN_PNG} ${TAV_WIN_JPEG} ZLIB::ZLIB
      uuid wsock32 wininet version ole32 ws2_32 oleaut32 imm32 comdlg32 shlwapi rpcrt4 winmm dxgi)
else()
  # Debian's JUCE is built against the system PNG and JPEG libraries. The
  # package installs on Debian and Ubuntu alike, so it may depend only on
  # libraries whose soname is the same on all of them: libpng's is
  # (libpng16.so.16, a shared library the system keeps up to date), libjpeg's
  # is not (Debian's libjpeg62-turbo has libjpeg.so.62, Ubuntu's
  # libjpeg-turbo8 libjpeg.so.8). The program decodes only its own embedded
  # PNG image; the JPEG loader is there because JUCE's image formats come as
  # one, so libjpeg is linked from its static archive (built
  # position-independent by Debian) and the program carries it.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TAV_PNG REQUIRED IMPORTED_TARGET libpng)
  pkg_check_modules(TAV_JPEG REQUIRED libjpeg)
  find_library(TAV_JPEG_STATIC NAMES libjpeg.a HINTS ${TAV_JPEG_LIBRARY_DIRS} REQUIRED)
  target_include_directories(juce_static SYSTEM PRIVATE ${TAV_JPEG_INCLUDE_DIRS})
  target_link_libraries(juce_static PUBLIC PkgConfig::TAV_PNG ${TAV_JPEG_STATIC})
endif()
set_target_properties(juce_static PROPERTIES POSITION_INDEPENDENT_CODE ON)
# JUCE's own code is not ours to warn about.
target_compile_options(juce_static PRIVATE -w)
