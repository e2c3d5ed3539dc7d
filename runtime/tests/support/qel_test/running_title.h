#pragma once

// Makes a title the running title of a TitleRuntime's kernel state, as
// loading the title does: a library image whose execution information names
// the title id (and, when given, whose header lists alternate title ids) is
// written to the game folder, loaded and set as the executable module, which
// also starts the kernel dispatch thread. The module's handle goes with the
// object. Further header records (key, bytes) go into the image as given. Construction records a test failure when a step fails; check ok().

#include <cstdint>
#include <utility>
#include <vector>

#include "qel/system/user_module.h"
#include "qel/system/xobject.h"

namespace qel::test {

class TitleRuntime;

class RunningTitle {
 public:
  using HeaderRecord = std::pair<std::uint32_t, std::vector<std::uint8_t>>;

  RunningTitle(TitleRuntime& runtime, std::uint32_t title_id,
               const std::vector<std::uint32_t>& alternate_title_ids = {},
               const std::vector<HeaderRecord>& records = {});
  ~RunningTitle();
  RunningTitle(const RunningTitle&) = delete;
  RunningTitle& operator=(const RunningTitle&) = delete;

  bool ok() const { return ok_; }
  system::UserModule* module() const { return module_.get(); }

 private:
  system::object_ref<system::UserModule> module_;
  bool ok_ = false;
};

}  // namespace qel::test
