#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Idempotent: packages already installed are skipped, and apt-get update runs
# only when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache mold lld
  # core libraries
  libspdlog-dev libfmt-dev libtomlplusplus-dev libcli11-dev libutfcpp-dev
  libsnappy-dev libmspack-dev libxxhash-dev libssl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev python3 zlib1g-dev
  # country, locale and language codes the locale tables are checked against
  iso-codes
  # fuzzing (libFuzzer and sanitizer runtimes)
  clang libclang-rt-14-dev
  # guest images (PowerPC ELF built in tests)
  binutils-powerpc-linux-gnu
  # UI, input, audio
  libsdl2-dev libx11-dev libimgui-dev libstb-dev libfreetype-dev fonts-dejavu-core
  # the overlays' text font
  fonts-liberation2
  # the ImGui drawer's Japanese glyphs (IPA Gothic)
  fonts-ipafont-gothic
  libpng-dev
  # the UI typeface embedded at build time
  fonts-inter
  # audio decoding
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev
  # graphics
  libvulkan-dev mesa-vulkan-drivers vulkan-tools vulkan-validationlayers
  glslang-dev glslang-tools spirv-tools spirv-headers
  libvkd3d1 libvkd3d-dev libvkd3d-headers libvkd3d-utils1 libvkd3d-shader1 vkd3d-compiler
  libsquish-dev python3-snappy
  # VR
  libopenxr-dev libopenxr-loader1 libopenxr-utils openxr-layer-corevalidation
  # downloads (the title update's tests serve it over loopback HTTPS)
  libcurl4-openssl-dev openssl
  # the installers' file picker
  zenity
  # headless window tests
  xvfb xauth xfonts-base xdotool x11-apps x11-utils
  # the Windows build (mingw-w64) and its tests (wine64)
  g++-mingw-w64-x86-64 mingw-w64-x86-64-dev wine64
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1 || ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
