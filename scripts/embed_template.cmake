# Turns a template file into a C++ source that defines its text, so the program needs no
# data files at run time.
#
#   cmake -DINPUT=<template> -DOUTPUT=<generated .cpp> -P scripts/embed_template.cmake
#
# The text is written as hexadecimal escapes, which survive any byte the template holds.

if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "usage: cmake -DINPUT=<template> -DOUTPUT=<file.cpp> -P embed_template.cmake")
endif()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")

# 32 bytes per source line keeps the generated file readable in a diff or a debugger.
string(REPEAT "[0-9a-f]" 64 chunk_pattern)
string(REGEX REPLACE "(${chunk_pattern})" "\\1;" chunks "${hex}")
set(escaped "")
foreach(chunk IN LISTS chunks)
  if(NOT chunk STREQUAL "")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" line "${chunk}")
    string(APPEND escaped "\n    \"${line}\"")
  endif()
endforeach()
if(escaped STREQUAL "")
  set(escaped "\n    \"\"")
endif()

get_filename_component(template_name "${INPUT}" NAME)
set(content "// Generated from ${template_name} by scripts/embed_template.cmake. Do not edit.
#include \"kelvora/report/embedded_templates.hpp\"

namespace kelvora::report {

extern const std::string_view SCAN_REPORT_TEMPLATE{${escaped},
    ${byte_count}};

}  // namespace kelvora::report
")

file(WRITE "${OUTPUT}" "${content}")
