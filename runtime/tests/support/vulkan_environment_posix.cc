// The Vulkan test environment on Linux: environment variables, and the
// validation layer's log as a FIFO drained by a thread.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "qel_test/temp_dir.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_stand_in.h"

namespace qel::test {

class VulkanEnvironment::Log {
 public:
  explicit Log(const std::filesystem::path& path) {
    if (mkfifo(path.c_str(), 0600) != 0) {
      throw std::runtime_error("Vulkan environment: mkfifo failed for " + path.string());
    }
    // The reader first, so the layer's open for writing does not block; a
    // writer of our own keeps the FIFO from reporting end-of-file whenever
    // the layer closes its end.
    read_fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    keep_open_fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (read_fd_ < 0 || keep_open_fd_ < 0 || stop_fd_ < 0) {
      throw std::runtime_error("Vulkan environment: cannot open the validation log FIFO");
    }
    // The layer blocks once the pipe is full, so the log is read as it is
    // written, not only when a test asks.
    thread_ = std::thread([this] { Run(); });
  }

  ~Log() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(stop_fd_, &one, sizeof(one));
    thread_.join();
    close(stop_fd_);
    close(keep_open_fd_);
    close(read_fd_);
  }

  std::string Take() {
    std::lock_guard lock(mutex_);
    // A message written before this call is in the pipe or already read.
    DrainLocked();
    return std::exchange(messages_, std::string());
  }

 private:
  void Run() {
    for (;;) {
      pollfd fds[2] = {{read_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      std::lock_guard lock(mutex_);
      DrainLocked();
    }
  }

  void DrainLocked() {
    char buffer[4096];
    for (;;) {
      ssize_t got = read(read_fd_, buffer, sizeof(buffer));
      if (got > 0) {
        messages_.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return;
    }
  }

  int read_fd_ = -1;
  int keep_open_fd_ = -1;
  int stop_fd_ = -1;
  std::mutex mutex_;
  std::string messages_;  // guarded by mutex_
  std::thread thread_;
};

namespace {

// The process's temporary folder, removed at exit.
TempDir& EnvironmentFolder() {
  static TempDir folder;
  return folder;
}

}  // namespace

VulkanEnvironment::VulkanEnvironment() {
  const TempDir& folder = EnvironmentFolder();
  // Only lavapipe; VK_DRIVER_FILES would take precedence over it.
  unsetenv("VK_DRIVER_FILES");
  setenv("VK_ICD_FILENAMES", kLavapipeIcd, 1);
  std::filesystem::path runtime_dir = folder / "runtime";
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  std::filesystem::path log_path = folder / "validation.log";
  log_ = std::make_unique<Log>(log_path);
  std::filesystem::path settings = folder.WriteFile(
      "vk_layer_settings.txt",
      "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
      "khronos_validation.report_flags = error,warn\n"
      "khronos_validation.log_filename = " +
          log_path.string() + "\n");
  setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
  SetSynchronizationValidation(true);
}

VulkanEnvironment::~VulkanEnvironment() = default;

VulkanEnvironment& VulkanEnvironment::Get() {
  static VulkanEnvironment environment;
  return environment;
}

std::string VulkanEnvironment::TakeValidationMessages() { return log_->Take(); }

void VulkanEnvironment::ExpectNoValidationMessages() {
  std::string messages = TakeValidationMessages();
  EXPECT_TRUE(messages.empty()) << "The Vulkan validation layer reported:\n" << messages;
}

void VulkanEnvironment::EnableValidationForEveryInstance() {
  setenv("VK_INSTANCE_LAYERS", kValidationLayer, 1);
}

void VulkanEnvironment::SetSynchronizationValidation(bool enabled) {
  if (enabled) {
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
  } else {
    unsetenv("VK_LAYER_ENABLES");
  }
}

void VulkanTest::SetUp() {
  VulkanEnvironment& environment = VulkanEnvironment::Get();
  if (synchronization_exemption_) {
    ASSERT_STRNE(synchronization_exemption_, "") << "an exemption says why";
    RecordProperty("synchronization_validation_exemption", synchronization_exemption_);
  }
  environment.SetSynchronizationValidation(synchronization_exemption_ == nullptr);
  environment.TakeValidationMessages();
  if (VulkanStandIn* stand_in = VulkanStandIn::TryGet()) stand_in->Reset();
}

void VulkanTest::TearDown() { VulkanEnvironment::Get().ExpectNoValidationMessages(); }

}  // namespace qel::test
