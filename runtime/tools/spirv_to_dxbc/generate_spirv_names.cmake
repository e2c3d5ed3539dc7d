# Writes the names of the SPIR-V opcodes and of the GLSL.std.450 extended
# instructions as C++ table rows, taken from the installed SPIR-V headers,
# so that the lowering tool's messages name what it refuses.
#
# cmake -DHEADERS=<folder of spirv.hpp11 and GLSL.std.450.h> -DOUTPUT=<file> -P <this file>

# Only the rows of the Op enumeration: other enumerations start with "Op" too.
file(READ "${HEADERS}/spirv.hpp11" header)
string(FIND "${header}" "enum class Op : unsigned {" start)
if(start LESS 0)
  message(FATAL_ERROR "no Op enumeration in ${HEADERS}/spirv.hpp11")
endif()
string(SUBSTRING "${header}" ${start} -1 header)
string(FIND "${header}" "};" end)
string(SUBSTRING "${header}" 0 ${end} header)
string(REGEX MATCHALL "    Op[A-Za-z0-9_]+ = [0-9]+," op_lines "${header}")
file(STRINGS "${HEADERS}/GLSL.std.450.h" glsl_lines REGEX "^    GLSLstd450[A-Za-z0-9_]+ = [0-9]+,")
set(text "// Generated from the SPIR-V headers; do not edit.\n#define QEL_SPIRV_OPCODE_NAMES")
foreach(line IN LISTS op_lines)
  string(REGEX REPLACE "^    (Op[A-Za-z0-9_]+) = ([0-9]+),.*" "  {\\2, \"\\1\"}," row "${line}")
  string(APPEND text " \\\n${row}")
endforeach()
string(APPEND text "\n#define QEL_GLSL_STD_450_NAMES")
foreach(line IN LISTS glsl_lines)
  string(REGEX REPLACE "^    GLSLstd450([A-Za-z0-9_]+) = ([0-9]+),.*" "  {\\2, \"\\1\"}," row "${line}")
  string(APPEND text " \\\n${row}")
endforeach()
string(APPEND text "\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
