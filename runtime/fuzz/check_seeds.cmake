# Runs the seed writer into an empty folder and compares its output with the
# committed seeds (the "seed-*" files of each corpus folder the writer
# fills): the same names, byte for byte. Arguments: SEEDS (the writer),
# CORPUS, OUT.

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${SEEDS} ${OUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The seed writer failed: ${result}")
endif()

file(GLOB_RECURSE written RELATIVE ${OUT} ${OUT}/*/seed-*)
# Only the targets the writer serves: the program's targets keep seeds of
# their own beside these.
file(GLOB targets RELATIVE ${OUT} ${OUT}/*)
set(committed "")
foreach(target IN LISTS targets)
  file(GLOB seeds RELATIVE ${CORPUS} ${CORPUS}/${target}/seed-*)
  list(APPEND committed ${seeds})
endforeach()
set(failures "")
foreach(name IN LISTS committed)
  if(NOT name IN_LIST written)
    string(APPEND failures "\n  committed, no longer written: ${name}")
  endif()
endforeach()
foreach(name IN LISTS written)
  if(NOT name IN_LIST committed)
    string(APPEND failures "\n  written, not committed: ${name}")
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${name} ${CORPUS}/${name}
                    RESULT_VARIABLE differs)
    if(differs)
      string(APPEND failures "\n  differs from the committed seed: ${name}")
    endif()
  endif()
endforeach()
list(LENGTH written count)
if(count EQUAL 0)
  string(APPEND failures "\n  the writer wrote no seeds")
endif()
if(failures)
  message(FATAL_ERROR "The committed fuzz seeds are not what the seed writer makes; "
                      "regenerate them with: cmake --build --preset dev --target fuzz_seeds"
                      "${failures}")
endif()
message(STATUS "${count} committed seeds match the seed writer's output")
