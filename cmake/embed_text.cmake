# Turns checked-in text files (the script and style sheet of a page) into a C++
# header of string constants, so that a program can write a self-contained
# page without reading files at run time. Usage, from add_custom_command:
#   cmake -DOUT=<header> -DNAMESPACE=<ns> -DINPUTS="<name>=<file>;..." -P embed_text.cmake
# Each <name> becomes `inline constexpr std::string_view <name>`. A file that
# contains "</script" or "</style" would end its element early inside a page,
# so it is refused here rather than breaking the page later.
set(body "")
foreach(pair IN LISTS INPUTS)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} name)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${pair}" ${start} -1 file)
  file(READ "${file}" text)
  string(TOLOWER "${text}" lower)
  string(FIND "${lower}" "</script" at_script)
  string(FIND "${lower}" "</style" at_style)
  if(NOT at_script EQUAL -1 OR NOT at_style EQUAL -1)
    message(FATAL_ERROR "${file} contains a closing script or style tag; it cannot be embedded in a page")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Break the byte list into lines of 16 so the header stays readable in a diff.
  string(REGEX REPLACE "(('[^']*',){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND body
    "inline constexpr char ${name}_bytes[] = {\n    ${bytes}'\\0'};\n"
    "inline constexpr std::string_view ${name}{${name}_bytes, ${size}};\n\n")
endforeach()
set(header "// Generated from checked-in files by cmake/embed_text.cmake; do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n${body}}  // namespace ${NAMESPACE}\n")
# Rewrite only on change, so that an unchanged file does not rebuild its users.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL header)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${header}")
