#pragma once

// What both GPU frame targets do with an input before their backend runs it
// (gpu_frame_input.h): guest physical memory emptied, then filled with the
// input's memory and its ring.

#include <cstddef>
#include <cstdint>

#include "qel/graphics/command_processor.h"
#include "qel/memory/xmemory.h"

namespace qel::fuzz {

// Every page of guest physical memory reads zero again: the host gives the
// pages back, whatever the last input or its GPU work wrote.
void ClearGuestPhysicalMemory(memory::Memory& memory);

// Every register of the render state and every shader constant zero again,
// written as a stream writes them, so that no input sees what the last one
// set. Worker thread.
void ClearGuestRegisters(graphics::CommandProcessor& processor);

// Writes the input's memory, then its ring at kGpuFrameRingAddress, into
// cleared guest memory. The ring's write index, in dwords.
std::uint32_t LoadGpuFrame(memory::Memory& memory, const std::uint8_t* data, std::size_t size);

}  // namespace qel::fuzz
