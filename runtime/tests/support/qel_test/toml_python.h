#pragma once

// Python's tomllib as an independent reader of the TOML files the runtime
// writes (settings files).

#include <filesystem>
#include <string>

namespace qel::test {

// Every value of the file as a "key=repr" line (Python's repr, nested tables
// as dotted keys), sorted; "python failed" when Python could not read it.
std::string ReadTomlWithPython(const std::filesystem::path& path);

}  // namespace qel::test
