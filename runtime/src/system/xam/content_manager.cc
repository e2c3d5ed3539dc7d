#include "qel/system/xam/content_manager.h"

#include <utility>

namespace qel::system::xam {

ContentManager::ContentManager(KernelState* kernel_state, std::filesystem::path root_path)
    : kernel_state_(kernel_state), root_path_(std::move(root_path)) {}

ContentManager::~ContentManager() = default;

}  // namespace qel::system::xam
