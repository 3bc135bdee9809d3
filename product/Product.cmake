# The controller's facts (product/facts.env) as a build uses them, and the
# files made from them.
#
# Included by the top-level CMakeLists.txt, where every fact becomes a cache
# variable a build may override (-DTAV_USB_TARGET_PID=0x0005). It also runs
# as a script, which makes the files of other facts without configuring a
# build (the test of the generation uses it):
#   cmake -DTAV_PRODUCT_OUT=DIR [-DTAV_USB_TARGET_PID=0x0005 ...] -P product/Product.cmake

# Every file that names a fact, as a template of the source tree; each
# becomes OUT/<its path without .in>, with @NAME@ replaced by the fact or by
# one of the forms tav_product_derive() makes of them. Adding a file is one
# line here, plus its install rule where the file belongs.
set(TAV_PRODUCT_TEMPLATES
    product/ProductFacts.h.in
    packaging/70-tav-mol.rules.in
    packaging/man/TAV-MOLUpdate.1.in
    packaging/man/tavmol-emu.1.in
    packaging/man/tavmol-upd.1.in
    packaging/debian/postinst.in
    packaging/network/70-tav-mol.link.in
    packaging/network/70-tav-mol.network.in
    packaging/network/tav-mol.nmconnection.in
    packaging/network/tav-mol.xml.in)

get_filename_component(TAV_PRODUCT_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
# Another file of facts only for the test of this file.
if(NOT DEFINED TAV_PRODUCT_FACTS_FILE)
  set(TAV_PRODUCT_FACTS_FILE ${TAV_PRODUCT_SOURCE_ROOT}/product/facts.env)
endif()

# tav_product_read_facts()
# Reads facts.env into TAV_PRODUCT_FACT_NAMES and one variable per fact. A
# value the build already has (a -D, or a cache entry the build overrode)
# wins; a cache entry that still holds what the file said before follows the
# file, so that an edited facts.env reaches a configured build.
function(tav_product_read_facts)
  file(STRINGS ${TAV_PRODUCT_FACTS_FILE} _lines)
  set(_names)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^[ \t]*(#.*)?$")
      continue()
    endif()
    # The one form both readers agree on: no expansion, no escapes.
    if(NOT _line MATCHES "^([A-Z][A-Z0-9_]*)=(\"([^\"$`\\]*)\"|([^\"$`\\ \t]*))$")
      message(FATAL_ERROR "${TAV_PRODUCT_FACTS_FILE}: not NAME=value: ${_line}")
    endif()
    set(_name ${CMAKE_MATCH_1})
    set(_value "${CMAKE_MATCH_3}${CMAKE_MATCH_4}")
    list(APPEND _names ${_name})
    if(CMAKE_SCRIPT_MODE_FILE)
      if(NOT DEFINED ${_name})
        set(${_name} "${_value}" PARENT_SCOPE)
      endif()
    else()
      if(NOT DEFINED CACHE{${_name}} OR
         "$CACHE{${_name}}" STREQUAL "$CACHE{_TAV_PRODUCT_DEFAULT_${_name}}")
        set(${_name} "${_value}" CACHE STRING "product fact, default from product/facts.env" FORCE)
      endif()
      set(_TAV_PRODUCT_DEFAULT_${_name} "${_value}" CACHE INTERNAL "")
    endif()
  endforeach()
  set(TAV_PRODUCT_FACT_NAMES ${_names} PARENT_SCOPE)
endfunction()

function(_tav_product_usb_id name)
  if(NOT "${${name}}" MATCHES "^0x[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$")
    message(FATAL_ERROR "${name}=${${name}}: a USB ID is 0x and four hex digits")
  endif()
endfunction()

function(_tav_product_port name)
  if(NOT "${${name}}" MATCHES "^[1-9][0-9]*$" OR "${${name}}" GREATER 65535)
    message(FATAL_ERROR "${name}=${${name}}: a port is 1..65535")
  endif()
endfunction()

function(_tav_product_address name)
  set(_octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])")
  if(NOT "${${name}}" MATCHES "^${_octet}\\.${_octet}\\.${_octet}\\.${_octet}$")
    message(FATAL_ERROR "${name}=${${name}}: an IPv4 address is four decimal octets")
  endif()
endfunction()

# tav_product_derive()
# Checks the facts and sets, beside them, the forms the templates use:
#   TAV_USB_VID_HEX, TAV_USB_TARGET_PID_HEX  lower-case hex digits (sysfs, udev)
#   TAV_USB_TARGET_MATCH                     vid_vvvv&pid_pppp
#   TAV_USB_MODEL_ROWS                       {type, 0xPPPP}, ... (C++ initialiser)
#   TAV_USB_MODEL_TOKEN_DEFINES              #define TAV_USB_MODEL_TOKEN_<type> "PID_PPPP"
#   TAV_NET_PC_ADDRESS                       the PC's fixed address on the device
#                                            network: host .2, or .3 when the
#                                            device itself is .2 (as scripts/facts.sh)
# The header's static_asserts hold the derived forms to the facts again.
macro(tav_product_derive)
  foreach(_id TAV_USB_VID TAV_USB_TARGET_PID)
    _tav_product_usb_id(${_id})
    string(SUBSTRING "${${_id}}" 2 4 _hex)
    string(TOLOWER "${_hex}" ${_id}_HEX)
  endforeach()
  set(TAV_USB_TARGET_MATCH "vid_${TAV_USB_VID_HEX}&pid_${TAV_USB_TARGET_PID_HEX}")

  set(_rows)
  set(TAV_USB_MODEL_TOKEN_DEFINES "")
  string(REPLACE " " ";" _models "${TAV_USB_MODEL_PIDS}")
  foreach(_model IN LISTS _models)
    if(NOT _model MATCHES "^([1-9][0-9]*):(0x[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f])$")
      message(FATAL_ERROR "TAV_USB_MODEL_PIDS: ${_model} is not type:0xPPPP")
    endif()
    string(SUBSTRING "${CMAKE_MATCH_2}" 2 4 _hex)
    string(TOUPPER "${_hex}" _hex)
    list(APPEND _rows "{${CMAKE_MATCH_1}, 0x${_hex}}")
    string(APPEND TAV_USB_MODEL_TOKEN_DEFINES
           "#define TAV_USB_MODEL_TOKEN_${CMAKE_MATCH_1} \"PID_${_hex}\"\n")
  endforeach()
  string(REPLACE ";" ", " TAV_USB_MODEL_ROWS "${_rows}")
  string(REGEX REPLACE "\n$" "" TAV_USB_MODEL_TOKEN_DEFINES "${TAV_USB_MODEL_TOKEN_DEFINES}")

  _tav_product_address(TAV_NET_DEVICE_ADDRESS)
  _tav_product_address(TAV_NET_LINK_LOCAL_REFERENCE)
  foreach(_port TAV_NET_IMAGE_PORT TAV_NET_ADDRESS_PORT TAV_NET_POLL_PORT)
    _tav_product_port(${_port})
  endforeach()
  string(REGEX REPLACE "\\.[0-9]+$" "" _net24 "${TAV_NET_DEVICE_ADDRESS}")
  if(TAV_NET_DEVICE_ADDRESS MATCHES "\\.2$")
    set(TAV_NET_PC_ADDRESS ${_net24}.3)
  else()
    set(TAV_NET_PC_ADDRESS ${_net24}.2)
  endif()
  # A kernel interface name: IFNAMSIZ is 16 with the NUL; the profiles and
  # the .link name it unquoted.
  if(NOT TAV_NET_INTERFACE_NAME MATCHES "^[a-z][a-z0-9]*$")
    message(FATAL_ERROR "TAV_NET_INTERFACE_NAME=${TAV_NET_INTERFACE_NAME}: lower-case letters and digits, a letter first")
  endif()
  string(LENGTH "${TAV_NET_INTERFACE_NAME}" _len)
  if(_len GREATER 15)
    message(FATAL_ERROR "TAV_NET_INTERFACE_NAME=${TAV_NET_INTERFACE_NAME}: at most 15 characters (IFNAMSIZ)")
  endif()
  if(NOT "${TAV_NET_PROFILE_NAME}" MATCHES "^[A-Za-z0-9][A-Za-z0-9 ._-]*$")
    message(FATAL_ERROR "TAV_NET_PROFILE_NAME=${TAV_NET_PROFILE_NAME}: a profile name is letters, digits, blanks and . _ -")
  endif()
endmacro()

# tav_product_generate(OUT)
# Makes every file of TAV_PRODUCT_TEMPLATES below OUT, and OUT/product/
# facts.env: the facts as this build has them, in the form of the source
# file, for the tests and for scripts that run a build's programs.
function(tav_product_generate out)
  tav_product_derive()
  foreach(_template IN LISTS TAV_PRODUCT_TEMPLATES)
    string(REGEX REPLACE "\\.in$" "" _file ${_template})
    configure_file(${TAV_PRODUCT_SOURCE_ROOT}/${_template} ${out}/${_file} @ONLY)
  endforeach()
  set(_facts "# The product's facts as this build has them (from product/facts.env).\n")
  foreach(_name IN LISTS TAV_PRODUCT_FACT_NAMES)
    if("${${_name}}" MATCHES " ")
      string(APPEND _facts "${_name}=\"${${_name}}\"\n")
    else()
      string(APPEND _facts "${_name}=${${_name}}\n")
    endif()
  endforeach()
  # Rewritten only when it changes, as configure_file does.
  file(WRITE ${out}/product/facts.env.new "${_facts}")
  file(COPY_FILE ${out}/product/facts.env.new ${out}/product/facts.env ONLY_IF_DIFFERENT)
  file(REMOVE ${out}/product/facts.env.new)
endfunction()

tav_product_read_facts()
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT TAV_PRODUCT_OUT)
    message(FATAL_ERROR "usage: cmake -DTAV_PRODUCT_OUT=DIR [-DNAME=VALUE ...] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  tav_product_generate(${TAV_PRODUCT_OUT})
else()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TAV_PRODUCT_FACTS_FILE})
endif()
