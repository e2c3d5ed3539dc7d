# Every outside library comes from Debian's packages (scripts/setup.sh installs them).
# Imported targets are system include directories, so their headers raise no warnings.

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(CLI11 REQUIRED)
find_package(utf8cpp REQUIRED)
find_package(SDL2 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Snappy REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
find_package(Freetype REQUIRED)
# Dear ImGui 1.86: one static archive and no CMake package; its pkg-config
# target would put the archive after the shared libraries it needs.
pkg_check_modules(IMGUI REQUIRED imgui)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
find_library(IMGUI_LIBRARY NAMES libimgui.a REQUIRED)
add_library(imgui::imgui STATIC IMPORTED)
set_target_properties(imgui::imgui PROPERTIES
  IMPORTED_LOCATION ${IMGUI_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES "${IMGUI_INCLUDE_DIRS}"
  INTERFACE_LINK_LIBRARIES "PkgConfig::STB;Freetype::Freetype;SDL2::SDL2")

if(QEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # Independent DXT/BC decoder that texture conversion tests compare against.
  # Its .pc file has an empty prefix, so look the files up directly; the
  # header is in the default include path.
  find_path(SQUISH_INCLUDE_DIR squish.h REQUIRED)
  find_library(SQUISH_LIBRARY squish REQUIRED)
  add_library(squish::squish UNKNOWN IMPORTED)
  set_target_properties(squish::squish PROPERTIES IMPORTED_LOCATION ${SQUISH_LIBRARY})
endif()
