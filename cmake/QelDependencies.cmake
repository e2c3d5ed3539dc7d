# Every outside library comes from Debian's packages (scripts/setup.sh installs them).
# Imported targets are system include directories, so their headers raise no warnings.

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(CLI11 REQUIRED)
find_package(utf8cpp REQUIRED)
find_package(SDL2 REQUIRED)
find_package(X11 REQUIRED)
find_package(PNG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Snappy REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
# FFmpeg 5.1: the WMA Pro decoder under the XMA frame codec, and xma2 as the
# tests' reference.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil)
# libmspack's LZX decoder (lzxd_*) is exported only by the static archive,
# whose objects are PIC; mspack.h is its one installed header.
find_library(MSPACK_STATIC_LIBRARY NAMES libmspack.a REQUIRED)
find_path(MSPACK_INCLUDE_DIR mspack.h REQUIRED)
add_library(mspack::lzxd STATIC IMPORTED)
set_target_properties(mspack::lzxd PROPERTIES
  IMPORTED_LOCATION ${MSPACK_STATIC_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${MSPACK_INCLUDE_DIR})
find_package(Freetype REQUIRED)
# Vulkan: headers only. The loader is loaded at run time by its soname; the
# test support's stand-in loader forwards to it by its full path.
find_package(Vulkan REQUIRED)
find_library(QEL_SYSTEM_VULKAN_LOADER NAMES libvulkan.so.1 REQUIRED)
# Built-in Vulkan shaders are GLSL compiled at build time; every module is
# checked with spirv-val in tests.
find_program(QEL_GLSLANG_VALIDATOR glslangValidator REQUIRED)
find_program(QEL_SPIRV_VAL spirv-val REQUIRED)
# The native renderer's HLSL: glslang's SPIR-V is legalised before it is
# lowered to DXBC.
find_program(QEL_SPIRV_OPT spirv-opt REQUIRED)
# Direct3D 12: vkd3d's headers only. libvkd3d.so.1 is loaded at run time by
# its soname, under our DXGI-like layer.
pkg_check_modules(VKD3D REQUIRED libvkd3d)
add_library(vkd3d::headers INTERFACE IMPORTED)
set_target_properties(vkd3d::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VKD3D_INCLUDE_DIRS}")
# The SPIR-V translator's module builder (glslang's SPIRV library; its
# package needs Threads found first, above).
find_package(glslang CONFIG REQUIRED)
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
  # zlib's crc32: the reference the kernel's CRC-32 export is checked against.
  find_package(ZLIB REQUIRED)
  # Independent DXT/BC decoder that texture conversion tests compare against.
  # Its .pc file has an empty prefix, so look the files up directly; the
  # header is in the default include path.
  find_path(SQUISH_INCLUDE_DIR squish.h REQUIRED)
  find_library(SQUISH_LIBRARY squish REQUIRED)
  # SPIR-V tools only as a static archive: the test support builds the shared
  # library an SDK would hold from it.
  find_library(QEL_SPIRV_TOOLS_STATIC NAMES libSPIRV-Tools.a REQUIRED)
  add_library(squish::squish UNKNOWN IMPORTED)
  set_target_properties(squish::squish PROPERTIES IMPORTED_LOCATION ${SQUISH_LIBRARY})
  # vkd3d's shader library: a second reader of the DXBC containers built here.
  pkg_check_modules(VKD3D_SHADER REQUIRED IMPORTED_TARGET libvkd3d-shader)
endif()

if(QEL_BUILD_TESTS AND QEL_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
