/*
 * Takes a picture of a window and saves it as a dated PNG, split between the calling thread and a
 * detached one. CaptureWindow finds the X window, grabs the pixels and fixes the full path;
 * EncodeAndSave then owns the image and path and does the conversion, encoding and renaming. The
 * two threads share just the save counter, while the kept target window sits behind its own mutex.
 * SetTargetWindow has to run before a capture from a thread other than the UI thread, because an
 * unknown handle is looked up on the spot.
 */
#include "tools/screenshot.h"

#include <png.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "qel/core/logging.h"

namespace sorvane::screenshot {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolder = "screenshots";
// The name is formatted into a buffer of this size, so longer names are cut.
constexpr std::size_t kFileNameBufferSize = 96;

// The two handles describe one window and change together under the lock, so a reader cannot pair
// a new native handle with the old X window.
struct Target {
  std::mutex mutex;
  void* native_window = nullptr;      // guarded by mutex
  unsigned long host_window = 0;      // guarded by mutex
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
Target& TargetWindow() {
  static Target target;
  return target;
}

// Tells apart the temporary files of saves that run at once.
std::atomic<std::uint64_t> save_sequence{0};

// Works byte by byte, so the length stays the same: "a/b c" becomes "a_b_c", and a two-byte UTF-8
// letter becomes two underscores. The tag must not be null; FormatFileName checks that first.
std::string SanitizeTag(const char* tag) {
  std::string result(tag);
  for (char& c : result) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return result;
}

bool WritePng(const fs::path& path, std::uint32_t width, std::uint32_t height,
              const std::vector<std::uint8_t>& rgb) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  // The zero asks for no conversion to 8 bits, as the samples are bytes already. The row stride is
  // width * 3 because rows are packed without padding; a picture 100 pixels wide has 300 bytes per
  // row.
  int written = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(),
                                        static_cast<png_int_32>(width * 3), nullptr);
  png_image_free(&image);
  return written != 0;
}

void EncodeAndSave(std::unique_ptr<internal::ClientAreaImage> image, fs::path path) {
  const std::uint32_t width = image->width();
  const std::uint32_t height = image->height();
  std::vector<std::uint8_t> rgb = image->ToRgb();
  // Frees the grabbed pixels before the slow encoding, so that both copies of the picture are not
  // held through it.
  image.reset();

  // A failure here shows as the failed save below.
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);

  // Written beside the final name and renamed over it: saves of one name
  // that run at once would otherwise interleave their bytes in one file.
  fs::path temporary = path;
  // Relaxed order is enough: the counter only has to give each save a different number, and no
  // other data depends on it.
  temporary += ".part" + std::to_string(save_sequence.fetch_add(1, std::memory_order_relaxed));
  std::error_code rename_error;
  // The rename runs only after a complete write. The comma then makes its error code the tested
  // value, so a failure of either step removes the temporary file and leaves the final name
  // untouched.
  if (!WritePng(temporary, width, height, rgb) ||
      (fs::rename(temporary, path, rename_error), rename_error)) {
    fs::remove(temporary, ignored);
    QEL_LOG_ERROR(qel::log::core(), "screenshot: PNG save failed for {}", path.string());
    return;
  }
  QEL_LOG_INFO(qel::log::core(), "screenshot: saved {} ({}x{})", path.string(), width, height);
}

}  // namespace

void SetTargetWindow(void* native_window) {
  // Looked up before the lock is taken, so that a capture on another thread waits for two
  // assignments at most.
  unsigned long host_window = native_window ? internal::HostWindowOf(native_window) : 0;
  Target& target = TargetWindow();
  std::lock_guard lock(target.mutex);
  target.native_window = native_window;
  target.host_window = host_window;
}

void* GetTargetWindow() {
  Target& target = TargetWindow();
  std::lock_guard lock(target.mutex);
  return target.native_window;
}

std::string FormatFileName(const std::tm& local_time, const char* tag) {
  char name[kFileNameBufferSize];
  if (tag && *tag) {
    // tm_year counts from 1900 and tm_mon from 0, hence the additions: year 124, month 2, day 9 at
    // 07:05:02 gives "shot_20240309_070502".
    std::snprintf(name, sizeof(name), "shot_%04d%02d%02d_%02d%02d%02d_%s.png",
                  local_time.tm_year + 1900, local_time.tm_mon + 1, local_time.tm_mday,
                  local_time.tm_hour, local_time.tm_min, local_time.tm_sec,
                  SanitizeTag(tag).c_str());
  } else {
    std::snprintf(name, sizeof(name), "shot_%04d%02d%02d_%02d%02d%02d.png",
                  local_time.tm_year + 1900, local_time.tm_mon + 1, local_time.tm_mday,
                  local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
  }
  return name;
}

void CaptureWindow(void* native_window, const char* tag) {
  if (!native_window) {
    QEL_LOG_WARN(qel::log::core(), "screenshot: no window handle");
    return;
  }
  // The target's X window was looked up on the UI thread; any other handle
  // comes from the UI thread itself (the screenshot key).
  std::optional<unsigned long> host_window;
  {
    Target& target = TargetWindow();
    std::lock_guard lock(target.mutex);
    if (native_window == target.native_window) host_window = target.host_window;
  }
  // The optional tells "not the target" from a target whose X window is 0. The latter is not
  // looked up again, which matters off the UI thread; GrabClientArea reports it as a failed query.
  if (!host_window) host_window = internal::HostWindowOf(native_window);

  std::unique_ptr<internal::ClientAreaImage> image;
  switch (internal::GrabClientArea(*host_window, image)) {
    case internal::GrabStatus::kOk:
      break;
    case internal::GrabStatus::kRectQueryFailed:
      QEL_LOG_WARN(qel::log::core(), "screenshot: window rect query failed");
      return;
    case internal::GrabStatus::kZeroSized:
      QEL_LOG_WARN(qel::log::core(), "screenshot: window is zero-sized (minimized?)");
      return;
    case internal::GrabStatus::kReadFailed:
      QEL_LOG_WARN(qel::log::core(), "screenshot: PrintWindow failed");
      return;
  }

  std::time_t now = std::time(nullptr);
  std::tm local_time{};
  localtime_r(&now, &local_time);
  std::error_code error;
  // Resolved before the thread starts, so a later change of the working folder cannot redirect a
  // save under way.
  fs::path folder = fs::absolute(kFolder, error);
  if (error) {
    QEL_LOG_WARN(qel::log::core(), "screenshot: the screenshots folder cannot be resolved ({})",
                 error.message());
    return;
  }
  fs::path path = folder / FormatFileName(local_time, tag);
  try {
    std::thread(EncodeAndSave, std::move(image), std::move(path)).detach();
  } catch (const std::system_error& e) {
    QEL_LOG_ERROR(qel::log::core(), "screenshot: the save thread did not start ({})", e.what());
  }
}

}  // namespace sorvane::screenshot
