/*
 * Fetches the title update package with libcurl into a temporary file and passes that file to the
 * installer's check, trying again after a pause when a round fails. DownloadAndStageTitleUpdate
 * drives the loop; each Attempt checks the address, makes the file, runs Fetch, closes the file
 * and only then lets VerifyTitleUpdatePackage read it back by path. During a transfer OnBody takes
 * the bytes and records in a Transfer why it stopped, which Fetch turns into the player's message.
 * InitCurlOnce runs before the first curl handle is made.
 */
#include "install/title_update_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "install/title_update_installer.h"

QEL_DEFINE_STRING(sorvane_title_update_url, "", "Sorvane",
                  "Download URL for the Sorvane Title Update 3 package (TU3) (http or https; "
                  "empty: the download is not configured)");
QEL_DEFINE_STRING(sorvane_title_update_ca_file, "", "Sorvane",
                  "Extra trusted certificate (PEM file) for the title update download; empty: "
                  "the system's certificate store only");

namespace sorvane {

namespace fs = std::filesystem;

namespace {

constexpr const char kUserAgent[] = "sorvane-recomp/1.0";
constexpr long kReadBufferSize = 65536;
constexpr long kConnectTimeoutSeconds = 20;
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 10;

// Not guarded by a lock, so the override has to be set while no download runs. An empty function
// tests false in Pause, which then really sleeps.
DownloadPause& PauseOverride() {
  static DownloadPause pause;
  return pause;
}

void Pause(std::chrono::milliseconds duration) {
  if (const DownloadPause& pause = PauseOverride()) {
    pause(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An http or https address with a host.
bool IsUsableUrl(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return false;
  bool usable = false;
  // With flags 0 curl guesses no scheme, so a bare host/tu3 is refused here rather than tried as
  // http.
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const std::string s = scheme;
      usable = (s == "http" || s == "https") && host && *host;
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return usable;
}

fs::path MakeCacheFolder() {
  std::string base;
  // Only absolute values count, since a relative one would make the folder depend on the working
  // directory. The base is chosen once: if XDG_CACHE_HOME is usable but its folder cannot be made,
  // the result is empty and HOME is not tried.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::string(home) + "/.cache";
  } else {
    return {};
  }
  const fs::path folder = fs::path(base) / "sorvane";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder, error)) return {};
  return folder;
}

// A new file of mode 0600 in `folder`; -1 when it cannot be made.
int MakeTemporaryFile(const fs::path& folder, fs::path& path) {
  // mkstemp replaces the X characters in place and creates the file exclusively, so the name must
  // be writable and an existing file is never reused.
  std::string name = (folder / "sorvane_title_update_download.XXXXXX").string();
  const int fd = mkstemp(name.data());
  if (fd >= 0) path = name;
  return fd;
}

// State shared by Fetch and its OnBody callback. The flags keep the reason for an abort, because
// curl reports a refused write to Fetch as the same write error whatever caused it.
struct Transfer {
  CURL* curl = nullptr;
  std::FILE* file = nullptr;
  std::atomic<std::uint64_t>* received = nullptr;
  std::atomic<std::uint64_t>* total = nullptr;
  std::uint64_t body_size = 0;
  std::int64_t expected = -1;  // unknown
  long status = 0;
  bool body_started = false;
  bool not_ok = false;
  bool too_large = false;
  bool write_failed = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The first chunk belongs to the final response, as curl drops the bodies of redirects it
  // follows. Stopping here on anything but 200 keeps an error page out of the file and out of the
  // counters.
  if (!t.body_started) {
    t.body_started = true;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status != 200) {
      t.not_ok = true;
      return CURL_WRITEFUNC_ERROR;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      t.expected = length;
      t.total->store(static_cast<std::uint64_t>(length));
    }
  }
  if (n == 0) return 0;
  // Checked before the write, on bytes that really arrived: a body of exactly 268435456 bytes
  // passes, one more byte aborts.
  if (t.body_size + n > kMaxTitleUpdateDownloadSize) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (std::fwrite(data, 1, n, t.file) != n) {
    t.write_failed = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.body_size += n;
  t.received->fetch_add(n);
  return n;
}

// One transfer into `file`; true when a whole, non-empty 200 body arrived.
bool Fetch(const std::string& url, const std::string& ca_file, std::FILE* file,
           std::atomic<std::uint64_t>& received, std::atomic<std::uint64_t>& total,
           std::string& error) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    error = "Unable to initialize the download (curl_easy_init failed).";
    return false;
  }
  Transfer t;
  t.curl = curl.get();
  t.file = file;
  t.received = &received;
  t.total = &total;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Gives up when the speed stays under 1 byte per second for 60 seconds. No limit is set on the
  // total time, so a slow but moving download goes on.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReadBufferSize);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode code = curl_easy_perform(c);
  // A reply without a body, such as a 204, never gets its status read in OnBody, so it is read
  // here.
  if (!t.body_started && code == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  }
  // The reasons recorded by OnBody are tested before the curl code: after an abort that code is
  // only the general write error, and the message would blame the connection.
  if (t.not_ok || (code == CURLE_OK && t.status != 200)) {
    error = "The download server returned HTTP " + std::to_string(t.status) + ".";
    return false;
  }
  if (t.too_large) {
    error = "The download is unexpectedly large; aborting.";
    return false;
  }
  if (t.write_failed) {
    error = "Failed to write the downloaded file.";
    return false;
  }
  if (code == CURLE_PARTIAL_FILE && t.expected >= 0) {
    error = "The download was incomplete (received " + std::to_string(t.body_size) + " of " +
            std::to_string(t.expected) + " bytes).";
    return false;
  }
  if (code != CURLE_OK) {
    // For example error 6, a failed host lookup, is reported as "request", while a stall in
    // mid-body gives error 28 as "read".
    FormatDownloadError(error, t.body_started ? "read" : "request", static_cast<int>(code));
    return false;
  }
  // fwrite may only have filled the buffer, so a full disk can show up first at this flush.
  if (std::fflush(file) != 0) {
    error = "Failed to write the downloaded file.";
    return false;
  }
  if (t.body_size == 0) {
    error = "The download was empty.";
    return false;
  }
  if (t.expected >= 0 && static_cast<std::uint64_t>(t.expected) != t.body_size) {
    error = "The download was incomplete (received " + std::to_string(t.body_size) + " of " +
            std::to_string(t.expected) + " bytes).";
    return false;
  }
  return true;
}

bool Attempt(const std::string& url, const std::string& ca_file, const fs::path& game_data_root,
             std::atomic<std::uint64_t>& received, std::atomic<std::uint64_t>& total,
             std::string& error) {
  if (!IsUsableUrl(url)) {
    error = "The configured title update URL is invalid.";
    return false;
  }
  const fs::path folder = TitleUpdateDownloadFolder(game_data_root);
  fs::path path;
  const int fd = MakeTemporaryFile(folder, path);
  if (fd < 0) {
    error = "Unable to create the download file at " +
            (folder / "sorvane_title_update_download.XXXXXX").string() + ".";
    return false;
  }
  std::FILE* file = fdopen(fd, "wb");
  if (!file) {
    close(fd);
    std::error_code ignored;
    fs::remove(path, ignored);
    error = "Unable to create the download file at " + path.string() + ".";
    return false;
  }
  bool ok = Fetch(url, ca_file, file, received, total, error);
  // Closed before the check below, which opens the file again by path. A close error is reported
  // only when Fetch succeeded, so that an earlier message is kept.
  if (std::fclose(file) != 0 && ok) {
    error = "Failed to write the downloaded file.";
    ok = false;
  }
  if (ok) ok = VerifyTitleUpdatePackage(path, game_data_root, error);
  std::error_code ignored;
  fs::remove(path, ignored);
  return ok;
}

}  // namespace

void FormatDownloadError(std::string& error, std::string_view stage, int code) {
  error = "Download failed (" + std::string(stage) + ", error " + std::to_string(code) +
          "). Check your internet connection.";
}

fs::path TitleUpdateDownloadFolder(const fs::path& game_data_root) {
  fs::path folder = MakeCacheFolder();
  if (!folder.empty()) return folder;
  std::error_code ignored;
  fs::create_directories(game_data_root, ignored);
  return game_data_root;
}

void SetTitleUpdateDownloadPauseForTesting(DownloadPause pause) {
  PauseOverride() = std::move(pause);
}

bool DownloadAndStageTitleUpdate(const fs::path& game_data_root,
                                 std::atomic<std::uint64_t>& received,
                                 std::atomic<std::uint64_t>& total, std::string& error) {
  total.store(kTitleUpdatePackageSize);
  const std::string url = QEL_FLAG(sorvane_title_update_url).get();
  const std::string ca_file = QEL_FLAG(sorvane_title_update_ca_file).get();
  if (url.empty()) {
    error = kTitleUpdateDownloadNotConfiguredMessage;
    QEL_LOG_ERROR(qel::log::core(), "{}", error);
    return false;
  }
  InitCurlOnce();
  bool ok = false;
  // Every kind of failure is retried, an HTTP error or a wrong package included, so three failures
  // cost two pauses, 4 seconds in all.
  for (int attempt = 1; attempt <= kTitleUpdateDownloadAttempts && !ok; ++attempt) {
    if (attempt > 1) {
      QEL_LOG_WARN(qel::log::core(), "Sorvane title update attempt {} failed ({}), retrying",
                   attempt - 1, error);
      Pause(kTitleUpdateRetryPause);
      // Restarts the counters for the new attempt. The first attempt adds to whatever received
      // held on entry, so it has to come in as zero to match the body.
      received.store(0);
      total.store(kTitleUpdatePackageSize);
    }
    error.clear();
    QEL_LOG_INFO(qel::log::core(), "Downloading Sorvane title update from {} (attempt {}/{})", url,
                 attempt, kTitleUpdateDownloadAttempts);
    ok = Attempt(url, ca_file, game_data_root, received, total, error);
  }
  return ok;
}

}  // namespace sorvane
