# Run at every build (cmake -P): writes OUTPUT, a header defining
# QEL_BUILD_REVISION as the source tree's short revision id ("unknown" outside
# a git checkout). The file is replaced only when the id changed, so a build
# at the same revision recompiles nothing. Arguments: SOURCE_DIR, OUTPUT.

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND git rev-parse --short=12 HEAD
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR revision STREQUAL "")
  set(revision unknown)
endif()
file(WRITE ${OUTPUT}.new
     "// Written by cmake/QelRevision.cmake at build time.\n"
     "#pragma once\n"
     "#define QEL_BUILD_REVISION \"${revision}\"\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
