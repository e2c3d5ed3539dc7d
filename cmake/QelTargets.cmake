# Helpers that keep every area's CMakeLists.txt an inventory of its files.

set(QEL_RUNTIME_INCLUDE_DIR "${PROJECT_SOURCE_DIR}/runtime/include")

# qel_add_area(<area> SOURCES <files...> [LINUX <files...>] [WINDOWS <files...>]):
# one object library per area, linked into the library qelruntime. LINUX and
# WINDOWS list the host's own files (*_posix.cc / *_linux.cc and their
# *_win.cc twins); the build takes the list of the host it builds for, so no
# shared file needs to ask which host it is on. An area sees the public
# headers and its own private ones, spelled "<area>/..." as everywhere else,
# but no other area's: its private include folder holds one link, <area> ->
# runtime/src/<area>. Which public headers it may include is
# scripts/check_includes.py's to say.
function(qel_add_area area)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINUX;WINDOWS" ${ARGN})
  if(QEL_HOST_WINDOWS)
    set(host_sources ${ARG_WINDOWS})
  else()
    set(host_sources ${ARG_LINUX})
  endif()
  add_library(qel_${area} OBJECT ${ARG_SOURCES} ${host_sources})
  set(private_root ${CMAKE_BINARY_DIR}/area_include/${area})
  file(MAKE_DIRECTORY ${private_root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/runtime/src/${area} ${private_root}/${area} SYMBOLIC)
  target_include_directories(qel_${area} PUBLIC ${QEL_RUNTIME_INCLUDE_DIR} PRIVATE ${private_root})
  set_property(GLOBAL APPEND PROPERTY QEL_AREAS qel_${area})
endfunction()

# What every test has, in QEL_TEST_PROPERTIES (for gtest_discover_tests and
# set_tests_properties alike):
#   - TIMEOUT: a hang fails that one test within minutes, never the whole run.
#     The default is QEL_TEST_TIMEOUT (longer in the sanitizer builds, which
#     run the same tests several times slower); a test that needs longer says
#     why where it is added (qel_add_test's LONG_TESTS: twice the default).
#   - in the sanitizer builds, ENVIRONMENT naming the suppressions for
#     outside libraries (runtime/tests/sanitizer_suppressions.txt, split here
#     by sanitizer), which every process a test starts inherits.
if(QEL_SANITIZE)
  set(_qel_default_timeout 900)
else()
  set(_qel_default_timeout 300)
endif()
set(QEL_TEST_TIMEOUT ${_qel_default_timeout} CACHE STRING
    "Seconds a test may run before CTest stops it")
math(EXPR QEL_TEST_LONG_TIMEOUT "2 * ${QEL_TEST_TIMEOUT}")
# A cold run (a fresh clone in CI) has no timings of earlier runs, and CTest
# would start the long tests wherever they fall in the list: started last,
# one of them holds the whole step's end on one core. A COST above any
# test's seconds starts them first.
set(QEL_TEST_LONG_COST 10000)
set(_qel_test_environment)
set(_qel_suppressions ${PROJECT_SOURCE_DIR}/runtime/tests/sanitizer_suppressions.txt)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_qel_suppressions})
file(STRINGS ${_qel_suppressions} _qel_suppression_lines REGEX "^[a-z_]+:")
set(_qel_leak_lines)
set(_qel_thread_lines)
foreach(line IN LISTS _qel_suppression_lines)
  if(line MATCHES "^leak:")
    string(APPEND _qel_leak_lines "${line}\n")
  else()
    string(APPEND _qel_thread_lines "${line}\n")
  endif()
endforeach()
set(QEL_SUPPRESSIONS_DIR ${CMAKE_BINARY_DIR}/sanitizer_suppressions)
if(QEL_SANITIZE STREQUAL "address")
  file(CONFIGURE OUTPUT ${QEL_SUPPRESSIONS_DIR}/lsan.supp CONTENT "${_qel_leak_lines}")
  set(_qel_test_environment ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${QEL_SUPPRESSIONS_DIR}/lsan.supp")
elseif(QEL_SANITIZE STREQUAL "thread")
  file(CONFIGURE OUTPUT ${QEL_SUPPRESSIONS_DIR}/tsan.supp CONTENT "${_qel_thread_lines}")
  # The longest access history: a race entry names a library only when the
  # sanitizer can restore the stack of the older access, which a busy thread's
  # default history (128K accesses) has often lost by then.
  set(_qel_test_environment ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${QEL_SUPPRESSIONS_DIR}/tsan.supp history_size=7")
endif()
set(QEL_TEST_PROPERTIES TIMEOUT ${QEL_TEST_TIMEOUT} ${_qel_test_environment})

# Shuffled runs. Each test below runs in a process of its own, which hides a
# test that only passes on the state an earlier one left (or fails on it).
# So each program test executable also runs whole, in one process, its tests
# in an order that a seed fixes ("<name>.shuffled.seed_<n>", label
# "shuffled"); a failure names its seed, and `<name> --gtest_shuffle
# --gtest_random_seed=<n>` repeats it. QEL_TEST_SHUFFLE_SEEDS lists the
# seeds; left empty, a configure takes one of three fixed seeds by the hour,
# so that successive runs cover all three at the cost of one (a whole run of
# the graphics executables is minutes of CPU). "none": no shuffled runs. The
# sanitizer builds run none: the dev build's runs cover the order, and
# theirs would take several times as long.
set(QEL_TEST_SHUFFLE_SEEDS "" CACHE STRING
    "Seeds of the shuffled whole-executable runs of the program tests (empty: one of 1, 2, 3)")
set(_qel_shuffle_seeds ${QEL_TEST_SHUFFLE_SEEDS})
if(QEL_SANITIZE OR QEL_TEST_SHUFFLE_SEEDS STREQUAL "none")
  set(_qel_shuffle_seeds)
elseif(NOT _qel_shuffle_seeds)
  string(TIMESTAMP _qel_now "%s" UTC)
  math(EXPR _qel_seed "${_qel_now} / 3600 % 3 + 1")
  set(_qel_shuffle_seeds ${_qel_seed})
endif()

# qel_add_test(<area> <name> [VULKAN] [LONG_TESTS <gtest filter>]
#              [ENVIRONMENT <NAME=value>] <files...> [LINUX <files...>]
#              [WINDOWS <files...>] [LINUX_ONLY <reason>]
#              [OWN_PROCESS <tests...>] [SHUFFLE_SHARDS <n>]):
# a GoogleTest executable labelled by area. VULKAN: its tests run on a Vulkan
# driver through the test support's stand-in loader, which CTest puts first
# on their library path; they are labelled "<area>_vulkan". LONG_TESTS: the
# tests the filter names (a --gtest_filter pattern, ':'-separated) get twice
# the default timeout and start before the others; say why beside the call. ENVIRONMENT <NAME=value>: one
# variable set for this executable's tests alone (through `env` as the
# tests' launcher, so that it never competes with the ENVIRONMENT property
# every test has in the sanitizer builds). LINUX and WINDOWS list files that
# only that host's build compiles (tests of one host's own facilities);
# LINUX_ONLY names why the whole executable needs Linux. In the Windows build
# a LINUX_ONLY executable, and the LINUX files of any other, are each one
# CTest entry labelled "linux_only" that is skipped with the reason, and the
# executable runs as one CTest entry under wine64 (with the long timeout when
# it has LONG_TESTS); OWN_PROCESS names tests (Suite.Test) that must have a
# process of their own there (they end state the others use), each one
# entry. The Linux build runs every test in a process of its own anyway.
# SHUFFLE_SHARDS <n>: each seed's shuffled run of the executable is split into
# n entries (GoogleTest's shards, each one shuffled), for an executable whose
# whole run would outlast the rest of the suite.
function(qel_add_test area name)
  if(NOT QEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "VULKAN" "LONG_TESTS;ENVIRONMENT;LINUX_ONLY;SHUFFLE_SHARDS"
                        "LINUX;WINDOWS;OWN_PROCESS" ${ARGN})
  if(QEL_HOST_WINDOWS)
    _qel_add_windows_test(${area} ${name} "${ARG_LINUX_ONLY}" "${ARG_LINUX}"
                          "${ARG_LONG_TESTS}" "${ARG_ENVIRONMENT}" "${ARG_OWN_PROCESS}"
                          ${ARG_UNPARSED_ARGUMENTS} ${ARG_WINDOWS})
    return()
  endif()
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS} ${ARG_LINUX})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
  target_link_libraries(${name} PRIVATE qelruntime qel_test_support GTest::gtest_main GTest::gmock)
  set(label ${area})
  set(environment)
  if(ARG_VULKAN)
    add_dependencies(${name} qel_vulkan_stand_in)
    # One label that both "-L <area>" and "-L vulkan" select.
    set(label ${area}_vulkan)
    set(environment ENVIRONMENT_MODIFICATION
        "LD_LIBRARY_PATH=path_list_prepend:$<TARGET_FILE_DIR:qel_vulkan_stand_in>")
  endif()
  if(ARG_ENVIRONMENT)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "env;${ARG_ENVIRONMENT}")
  endif()
  set(filter)
  if(ARG_LONG_TESTS)
    set(filter TEST_FILTER "-${ARG_LONG_TESTS}")
    gtest_discover_tests(${name}
      TEST_FILTER ${ARG_LONG_TESTS}
      TEST_LIST ${name}_LONG_TESTS
      PROPERTIES LABELS ${label} ${environment} TIMEOUT ${QEL_TEST_LONG_TIMEOUT}
                 COST ${QEL_TEST_LONG_COST} ${_qel_test_environment}
      DISCOVERY_TIMEOUT 60)
  endif()
  gtest_discover_tests(${name}
    ${filter}
    PROPERTIES LABELS ${label} ${environment} ${QEL_TEST_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
  if(area STREQUAL "program")
    _qel_add_shuffled_runs(${name} ${label} "${ARG_SHUFFLE_SHARDS}" ${environment})
  endif()
endfunction()

# The shuffled whole-executable runs of the test executable `name` (see
# QEL_TEST_SHUFFLE_SEEDS), `shards` entries per seed; what follows `shards`
# are properties every entry takes (the Vulkan executables' library path).
# Like the long tests they start first and have the long timeout. Only
# builds without a sanitizer have seeds, so no entry needs the sanitizer
# environment.
function(_qel_add_shuffled_runs name label shards)
  if(NOT shards)
    set(shards 1)
  endif()
  math(EXPR last_shard "${shards} - 1")
  foreach(seed IN LISTS _qel_shuffle_seeds)
    foreach(shard RANGE ${last_shard})
      set(test ${name}.shuffled.seed_${seed})
      if(shards GREATER 1)
        string(APPEND test ".shard_${shard}")
      endif()
      add_test(NAME ${test}
               COMMAND ${name} --gtest_shuffle --gtest_random_seed=${seed} --gtest_brief=1
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${test} PROPERTIES
        LABELS "${label};shuffled"
        TIMEOUT ${QEL_TEST_LONG_TIMEOUT}
        COST ${QEL_TEST_LONG_COST}
        ${ARGN})
      if(shards GREATER 1)
        set_tests_properties(${test} PROPERTIES
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
      endif()
    endforeach()
  endforeach()
endfunction()

# A CTest entry that is always skipped, with the reason in its output.
function(_qel_add_skipped_test name area reason)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "Skipped on Windows: ${reason}")
  set_tests_properties(${name} PROPERTIES LABELS "${area};linux_only"
                                          SKIP_REGULAR_EXPRESSION "Skipped on Windows")
endfunction()

function(_qel_add_windows_test area name linux_only linux_files long_tests
                               environment own_process)
  if(linux_only)
    _qel_add_skipped_test(${name} ${area} "${linux_only}")
    return()
  endif()
  if(linux_files)
    list(JOIN linux_files ", " file_list)
    _qel_add_skipped_test(${name}.linux_only ${area}
                          "Linux facilities, in ${file_list}")
  endif()
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/runtime/src)
  # qelruntime comes whole through the test support.
  target_link_libraries(${name} PRIVATE qel_test_support GTest::gtest_main GTest::gmock)
  set(timeout ${QEL_TEST_TIMEOUT})
  if(long_tests)
    set(timeout ${QEL_TEST_LONG_TIMEOUT})
  endif()
  set(test_environment "QEL_WINEPREFIX=${CMAKE_BINARY_DIR}/wine" ${environment})
  # One wine64 process for the whole executable; the emulator of the
  # toolchain file runs it with the build's private prefix.
  set(filter "")
  if(own_process)
    list(JOIN own_process ":" excluded)
    set(filter "--gtest_filter=-${excluded}")
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 ${filter})
  set(entries ${name})
  foreach(test ${own_process})
    add_test(NAME ${name}.${test} COMMAND ${name} --gtest_brief=1 --gtest_filter=${test})
    list(APPEND entries ${name}.${test})
  endforeach()
  set_tests_properties(${entries} PROPERTIES
    LABELS ${area}
    ENVIRONMENT "${test_environment}"
    TIMEOUT ${timeout})
endfunction()

# qel_add_spirv(<target> <variable> <glsl source> [glslangValidator options]):
# compiles a GLSL shader (stage from its extension) at build time into a
# header "<variable>.h" in the target's binary folder that defines
# "const uint32_t <variable>[]", and adds that folder to the target's include
# path.
function(qel_add_spirv target variable source)
  get_filename_component(source ${source} ABSOLUTE)
  set(options ${ARGN})
  set(header ${CMAKE_CURRENT_BINARY_DIR}/spirv/${variable}.h)
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/spirv
    COMMAND ${QEL_GLSLANG_VALIDATOR} -V --quiet ${options} --depfile ${header}.d
            --vn ${variable} -o ${header} ${source}
    DEPENDS ${source}
    DEPFILE ${header}.d
    COMMENT "Compiling ${variable} to SPIR-V"
    VERBATIM)
  target_sources(${target} PRIVATE ${header})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/spirv)
endfunction()

# qel_add_hlsl_shader(<target> <variable> <hlsl source> ENTRY <entry> STAGE <stage>
#                     [DEFINES <name[=value]>...] [MAP <register map>]
#                     [KEEP_ENTRY_NAME]):
# compiles one entry point of an HLSL file at build time for both backends
# (cmake/QelHlslShaderStep.cmake): glslang makes SPIR-V, spirv-opt legalises
# it, qel_spirv_to_dxbc lowers it to DXBC and moves its descriptors to the
# map's sets and bindings, and spirv-val checks the moved module. The header
# "<variable>.h" in the target's binary folder defines "<variable>_spirv[]"
# and "<variable>_dxbc[]" (std::uint32_t); the folder is added to the
# target's include path. STAGE is glslang's (vert, frag, comp). The SPIR-V
# targets Vulkan 1.1, whose relaxed block layout takes HLSL's constant
# packing (a float2 at offset 4), and its entry point is "main" whatever the
# HLSL function's name, or with KEEP_ENTRY_NAME that name (the native
# devices take one entry name for both backends).
function(qel_add_hlsl_shader target variable source)
  cmake_parse_arguments(ARG "KEEP_ENTRY_NAME" "ENTRY;STAGE;MAP" "DEFINES" ${ARGN})
  if(NOT ARG_ENTRY OR NOT ARG_STAGE)
    message(FATAL_ERROR "qel_add_hlsl_shader(${variable}): ENTRY and STAGE are required")
  endif()
  get_filename_component(source ${source} ABSOLUTE)
  file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${source})
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/hlsl)
  set(module ${folder}/${variable}.spv)
  set(header ${folder}/${variable}.h)
  list(JOIN ARG_DEFINES "|" defines)
  set(spirv_entry main)
  if(ARG_KEEP_ENTRY_NAME)
    set(spirv_entry ${ARG_ENTRY})
  endif()
  set(map)
  if(ARG_MAP)
    get_filename_component(map ${ARG_MAP} ABSOLUTE)
  endif()
  add_custom_command(
    OUTPUT ${module} ${folder}/${variable}.legal.spv ${folder}/${variable}.final.spv ${header}
    COMMAND ${CMAKE_COMMAND} -DGLSLANG=${QEL_GLSLANG_VALIDATOR} -DSPIRV_OPT=${QEL_SPIRV_OPT}
            -DSPIRV_VAL=${QEL_SPIRV_VAL} -DTOOL=$<TARGET_FILE:qel_spirv_to_dxbc>
            -DSOURCE=${source} -DSHOWN=${shown} -DENTRY=${ARG_ENTRY} -DSTAGE=${ARG_STAGE}
            "-DDEFINES=${defines}" -DSPIRV_ENTRY=${spirv_entry} -DMAP=${map}
            -DFOLDER=${folder} -DVARIABLE=${variable}
            -P ${PROJECT_SOURCE_DIR}/cmake/QelHlslShaderStep.cmake
    DEPENDS ${source} ${map} qel_spirv_to_dxbc ${PROJECT_SOURCE_DIR}/cmake/QelHlslShaderStep.cmake
    DEPFILE ${module}.d
    COMMENT "Compiling ${variable} from HLSL to SPIR-V and DXBC"
    VERBATIM)
  target_sources(${target} PRIVATE ${header})
  target_include_directories(${target} PRIVATE ${folder})
endfunction()

# qel_use_build_revision(<target>): gives <target> the header
# "qel_build_revision.h", which defines QEL_BUILD_REVISION as the source
# tree's short revision id, written at every build (not at configure time) by
# one target that every user depends on.
function(qel_use_build_revision target)
  set(folder ${CMAKE_BINARY_DIR}/build_revision)
  if(NOT TARGET qel_build_revision)
    add_custom_target(qel_build_revision
      COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
              -DOUTPUT=${folder}/qel_build_revision.h
              -P ${PROJECT_SOURCE_DIR}/cmake/QelRevision.cmake
      BYPRODUCTS ${folder}/qel_build_revision.h
      COMMENT "Stamping the source revision"
      VERBATIM)
  endif()
  add_dependencies(${target} qel_build_revision)
  target_include_directories(${target} PRIVATE ${folder})
endfunction()
