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

if(QEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
