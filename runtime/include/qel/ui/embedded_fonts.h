#pragma once

// The UI typeface built into the runtime: the Inter family in three weights,
// each one zero-terminated text in Dear ImGui's compressed base85 form, as
// its font atlas reads with AddFontFromMemoryCompressedBase85TTF. The data
// is made at build time from the font files of Debian's fonts-inter package
// and lives as long as the process. Any thread.

namespace qel::ui {

const char* GetInterRegularCompressedBase85();
const char* GetInterSemiBoldCompressedBase85();
const char* GetInterBoldCompressedBase85();

}  // namespace qel::ui
