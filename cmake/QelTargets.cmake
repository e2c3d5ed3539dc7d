# Helpers that keep every area's CMakeLists.txt an inventory of its files.

set(QEL_RUNTIME_INCLUDE_DIR "${PROJECT_SOURCE_DIR}/runtime/include")

# qel_add_area(<area> SOURCES <files...>): one object library per area, linked
# into the shared library qelruntime. An area sees the public headers and its
# own private ones, spelled "<area>/..." as everywhere else, but no other
# area's: its private include folder holds one link, <area> -> runtime/src/<area>.
# Which public headers it may include is scripts/check_includes.py's to say.
function(qel_add_area area)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(qel_${area} OBJECT ${ARG_SOURCES})
  set(private_root ${CMAKE_BINARY_DIR}/area_include/${area})
  file(MAKE_DIRECTORY ${private_root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/runtime/src/${area} ${private_root}/${area} SYMBOLIC)
  target_include_directories(qel_${area} PUBLIC ${QEL_RUNTIME_INCLUDE_DIR} PRIVATE ${private_root})
  set_property(GLOBAL APPEND PROPERTY QEL_AREAS qel_${area})
endfunction()

# qel_add_test(<area> <name> <files...>): a GoogleTest executable labelled by area.
function(qel_add_test area name)
  if(NOT QEL_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
  target_link_libraries(${name} PRIVATE qelruntime qel_test_support GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${area}
    DISCOVERY_TIMEOUT 60)
endfunction()

# qel_source_revision(<var>): the short revision id of the source tree
# ("unknown" outside a git checkout), read at configure time for the build
# stamps.
function(qel_source_revision var)
  execute_process(COMMAND git rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR revision STREQUAL "")
    set(revision unknown)
  endif()
  set(${var} ${revision} PARENT_SCOPE)
endfunction()
