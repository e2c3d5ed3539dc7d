# The build step of one HLSL row (qel_add_hlsl_shader), run as
# "cmake -D<name>=<value>... -P QelHlslShaderStep.cmake": glslang compiles
# the entry point to SPIR-V, spirv-opt legalises it, qel_spirv_to_dxbc
# lowers it to DXBC and moves its descriptors to the register map, and
# spirv-val checks the module the header will carry. Any failure exits
# non-zero and leaves no header.
#
# GLSLANG, SPIRV_OPT, SPIRV_VAL, TOOL: the programs. SOURCE: the HLSL file;
# SHOWN: its name in messages. ENTRY, STAGE (vert, frag, comp). DEFINES:
# name[=value] items joined by "|". MAP: the register map, or empty.
# FOLDER, VARIABLE: the outputs are <FOLDER>/<VARIABLE>.{spv,legal.spv,h}.
# SPIRV_ENTRY: the SPIR-V entry point's name, "main" when empty.

foreach(required GLSLANG SPIRV_OPT SPIRV_VAL TOOL SOURCE SHOWN ENTRY STAGE FOLDER VARIABLE)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "hlsl-shader: ${required} is required")
  endif()
endforeach()

if("${SPIRV_ENTRY}" STREQUAL "")
  set(SPIRV_ENTRY main)
endif()
set(module ${FOLDER}/${VARIABLE}.spv)
set(legal ${FOLDER}/${VARIABLE}.legal.spv)
set(final ${FOLDER}/${VARIABLE}.final.spv)
set(header ${FOLDER}/${VARIABLE}.h)
file(MAKE_DIRECTORY ${FOLDER})
file(REMOVE ${header} ${final})

set(define_arguments)
if(NOT "${DEFINES}" STREQUAL "")
  string(REPLACE "|" ";" define_list "${DEFINES}")
  foreach(define IN LISTS define_list)
    list(APPEND define_arguments -D${define})
  endforeach()
endif()
set(map_arguments)
if(NOT "${MAP}" STREQUAL "")
  set(map_arguments --map ${MAP})
endif()

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    file(REMOVE ${header} ${final})
    message(FATAL_ERROR "hlsl-shader: ${SHOWN}:${ENTRY}: ${what} failed")
  endif()
endfunction()

run_step("compiling"
  ${GLSLANG} -D -V --quiet --target-env vulkan1.1 -e ${SPIRV_ENTRY} --source-entrypoint ${ENTRY}
  -S ${STAGE} -fhlsl_functionality1 ${define_arguments} --depfile ${module}.d -o ${module}
  ${SOURCE})
run_step("legalising" ${SPIRV_OPT} --legalize-hlsl ${module} -o ${legal})
run_step("lowering"
  ${TOOL} --entry ${SPIRV_ENTRY} --source ${SHOWN} --source-entry ${ENTRY} ${map_arguments}
  --spirv ${final} --header ${header} --variable ${VARIABLE} ${legal})
run_step("validating" ${SPIRV_VAL} --target-env vulkan1.1 ${final})
