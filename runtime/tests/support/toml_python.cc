/*
 * Parses a TOML file with Python's tomllib in a child process and returns one key=repr line per
 * value, sorted within each table and with dotted paths, so b = 1 under [a] gives a.b=1; a missing
 * python3 or a nonzero exit gives "python failed".
 */
#include "qel_test/toml_python.h"

#include "qel_test/host_process.h"

namespace qel::test {

std::string ReadTomlWithPython(const std::filesystem::path& path) {
  static constexpr const char* kScript =
      "import tomllib,sys\n"
      "d=tomllib.load(open(sys.argv[1],'rb'))\n"
      "def walk(p,t):\n"
      "  for k in sorted(t):\n"
      "    v=t[k]\n"
      "    if isinstance(v,dict): walk(p+k+'.',v)\n"
      "    else: print(p+k+'='+repr(v))\n"
      "walk('',d)\n";
  const std::filesystem::path python = FindExecutable("python3");
  if (python.empty()) return "python failed";
  ProcessResult result = RunProcess(python, {"-c", kScript, path.string()});
  return result.exit_code == 0 ? result.output : "python failed";
}

}  // namespace qel::test
