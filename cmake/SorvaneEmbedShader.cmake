# Embeds one HLSL text for a shader table, run as
# "cmake -DSOURCE=<hlsl> -DOUTPUT=<header> -DVARIABLE=<name> -DBLOBS=<headers, |-joined> -P ...":
# the header defines "inline constexpr char <VARIABLE>[]" holding the text
# and a last comment line with the SHA-256 of the file's row headers, so
# that the text, by which the Direct3D 12 bytecode cache keys, changes with
# its blobs.

foreach(required SOURCE OUTPUT VARIABLE BLOBS)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "embed-shader: ${required} is required")
  endif()
endforeach()
file(READ ${SOURCE} text)
string(REPLACE "|" ";" blobs "${BLOBS}")
set(all)
foreach(blob IN LISTS blobs)
  file(SHA256 ${blob} digest)
  string(APPEND all "${digest}")
endforeach()
string(SHA256 digest "${all}")
if(NOT text MATCHES "\n$")
  string(APPEND text "\n")
endif()
string(APPEND text "// blobs ${digest}\n")
string(HEX "${text}" hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('[^']*',){16})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}.partial
  "// Embedded by SorvaneEmbedShader.cmake; do not edit.\n#pragma once\n\n"
  "inline constexpr char ${VARIABLE}[] = {\n    ${bytes}'\\0'};\n")
file(RENAME ${OUTPUT}.partial ${OUTPUT})
