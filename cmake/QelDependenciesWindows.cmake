# The outside libraries of the Windows build (the windows preset). Debian
# packages none of them for mingw-w64, so only header-only ones are used: the
# same Debian headers as on Linux, in their header-only forms, through a
# folder that links to just those headers (the Linux /usr/include itself must
# not be on the cross compiler's path). GoogleTest is built for the target
# from Debian's source package. Imported targets are system include
# directories, so their headers raise no warnings.

find_package(Threads REQUIRED)

set(_qel_header_root ${CMAKE_BINARY_DIR}/host_headers)
file(MAKE_DIRECTORY ${_qel_header_root})
foreach(entry fmt spdlog toml++ CLI)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/setup.sh")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${_qel_header_root}/${entry} SYMBOLIC)
endforeach()

function(_qel_header_library target)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_qel_header_root}
                                             INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
endfunction()
_qel_header_library(fmt::fmt FMT_HEADER_ONLY=1)
_qel_header_library(spdlog::spdlog SPDLOG_FMT_EXTERNAL)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
_qel_header_library(tomlplusplus::tomlplusplus TOML_HEADER_ONLY=1)
_qel_header_library(CLI11::CLI11)
add_library(utf8::cpp INTERFACE IMPORTED)
set_target_properties(utf8::cpp PROPERTIES INTERFACE_INCLUDE_DIRECTORIES /usr/include/utf8cpp)

if(QEL_BUILD_TESTS)
  set(QEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian's googletest)")
  if(NOT EXISTS ${QEL_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "${QEL_GOOGLETEST_SOURCE} has no GoogleTest sources: run scripts/setup.sh")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${QEL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(library gtest gtest_main gmock gmock_main)
    # Their own code, not ours: no -Werror, and their headers count as system headers.
    set_target_properties(${library} PROPERTIES COMPILE_OPTIONS "")
    if(NOT TARGET GTest::${library})
      add_library(GTest::${library} ALIAS ${library})
    endif()
  endforeach()
endif()
