#pragma once

// A developer tool: once at start-up, when the setting
// `sorvane_disasm_ucode_dir` names a folder, every raw guest shader
// microcode file directly in it ("*.bin", big-endian words; a name that
// starts with "ps_" is a pixel shader, any other a vertex shader) is parsed
// and analysed by the runtime's own shader code, and the disassembly is
// written beside it as "<name>.bin.txt". So the text is exactly what the GPU
// emulation sees.
//
// Problems are logged in the "core" category and never stop the start-up.
// UI thread, from the application's post-setup step.

namespace sorvane::shader_disasm {

void RunIfRequested();

}  // namespace sorvane::shader_disasm
