// The program's own exports: hybrid-graphics drivers look these up in the
// executable and run the process on the discrete GPU. Nothing reads them.

#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) std::uint32_t NvOptimusEnablement = 1;
__attribute__((visibility("default"))) std::uint32_t AmdPowerXpressRequestHighPerformance = 1;
}
