# Runs the HLSL row step on broken texts and checks that each fails where it
# should, exits non-zero and leaves no header. The working row first, so
# that a step that fails everything cannot pass. No text both lowers and
# fails spirv-val, so a validator that refuses everything stands in for a
# module it would refuse.

function(run_row name source expect_success expect_text)
  set(validator ${SPIRV_VAL})
  if(ARGC GREATER 4)
    set(validator ${ARGV4})
  endif()
  file(REMOVE_RECURSE ${FOLDER}/${name})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DGLSLANG=${GLSLANG} -DSPIRV_OPT=${SPIRV_OPT}
            -DSPIRV_VAL=${validator} -DTOOL=${TOOL} -DSOURCE=${SHADERS}/${source}
            -DSHOWN=${source} -DENTRY=ps_main -DSTAGE=frag -DMAP=${MAP}
            -DFOLDER=${FOLDER}/${name} -DVARIABLE=${name} -P ${STEP}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(header ${FOLDER}/${name}/${name}.h)
  if(expect_success)
    if(NOT result EQUAL 0 OR NOT EXISTS ${header})
      message(FATAL_ERROR "${source}: the step failed (${result}):\n${output}")
    endif()
    return()
  endif()
  if(result EQUAL 0)
    message(FATAL_ERROR "${source}: the step exited 0:\n${output}")
  endif()
  if(EXISTS ${header})
    message(FATAL_ERROR "${source}: a header was left behind")
  endif()
  string(FIND "${output}" "${expect_text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${source}: no \"${expect_text}\" in:\n${output}")
  endif()
endfunction()

run_row(working sample.hlsl TRUE "")
run_row(not_compiling broken_compile.hlsl FALSE "broken_compile.hlsl:ps_main: compiling failed")
run_row(not_lowering broken_lower.hlsl FALSE "register t15 (unbound) is not in the map")
run_row(not_lowering_stage broken_lower.hlsl FALSE "broken_lower.hlsl:ps_main: lowering failed")
find_program(refusing_validator false REQUIRED)
run_row(not_validating sample.hlsl FALSE "sample.hlsl:ps_main: validating failed"
        ${refusing_validator})
