# Compiler launcher, linker and warning flags shared by every target.

find_program(QEL_CCACHE ccache)
if(QEL_CCACHE)
  # CI clones into a new folder each run: a base dir keeps cache hits across clones.
  set(_qel_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} ${QEL_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_qel_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_qel_launcher})
endif()

if(NOT QEL_HOST_WINDOWS)
  find_program(QEL_MOLD mold)
endif()
if(QEL_MOLD)
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " -fuse-ld=mold")
  endforeach()
endif()

# Every warning is an error, in every preset. Third-party headers come in
# through imported targets, as system headers, so they do not count.
add_compile_options(-Wall -Wextra -Wshadow
                    "$<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor;-Woverloaded-virtual>"
                    -Wimplicit-fallthrough -Werror)

set(QEL_SANITIZE "" CACHE STRING "Sanitizers to build with: address, thread or empty")
if(QEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(QEL_BUILD_FUZZERS)
    # One build serves the tests and the fuzz targets: coverage for libFuzzer
    # everywhere, while only the fuzz targets link its driver.
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
elseif(QEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(QEL_HOST_WINDOWS)
  # Windows 10 APIs; <windows.h> without min/max macros or the rarely used
  # headers. Programs link the C++ and thread runtimes statically, so they
  # run from the build folder without the compiler's DLLs.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
  # <excpt.h> defines exception_code and exception_info as macros, which
  # rename members of that name (qel/core/seh.h) in some files and not in
  # others; read first everywhere, it renames them alike in every file.
  add_compile_options("SHELL:-include excpt.h")
  add_link_options(-static)
endif()
