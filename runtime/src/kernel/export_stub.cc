#include <spdlog/logger.h>

#include "qel/core/logging.h"
#include "qel/kernel/export_marshal.h"

namespace qel::ppc::internal {

void LogExportStub(const char* file, int line, const char* function_name) {
  spdlog::logger* logger = GetLoggerRaw(log::krnl());
  // Filtered lines build nothing: the level test comes first.
  if (!logger || !logger->should_log(spdlog::level::warn)) {
    return;
  }
  logger->log(spdlog::source_loc{file, line, function_name}, spdlog::level::warn, "{} STUB",
              function_name);
}

}  // namespace qel::ppc::internal
