#include "qel/core/logging.h"
#include "qel/kernel/export_marshal.h"

namespace qel::ppc::internal {

void LogExportStub(const char* file, int line, const char* function_name) {
  // Filtered lines build nothing: the level test comes first.
  if (!ShouldLog(log::krnl(), LogLevel::warn)) return;
  Log(log::krnl(), LogLevel::warn, LogSite{file, line, function_name}, "{} STUB", function_name);
}

}  // namespace qel::ppc::internal
