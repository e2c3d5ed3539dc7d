#pragma once

// The kernel's initialisation: the callback the application puts into its
// RuntimeConfig (kernel_init), which Runtime::Setup calls once, after the
// kernel state and the input system exist. It registers the XAM system
// applications with the kernel state's application manager (media player
// 0xFA, XGI 0xFB, XLiveBase 0xFC, XAM 0xFE) and loads the kernel modules
// xboxkrnl, xam and xbdm, in that order, before the game is loaded.
//
// Runs on the thread that sets the runtime up, before any guest thread.

namespace qel {
class Runtime;
}  // namespace qel

namespace qel::system {
class KernelState;
}  // namespace qel::system

namespace qel::kernel {

// The runtime argument is not used.
void InitializeKernel(Runtime* runtime, system::KernelState* kernel_state);

}  // namespace qel::kernel
