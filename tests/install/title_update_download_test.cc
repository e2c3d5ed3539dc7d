// The title update's download against a loopback HTTPS server (Python's
// http.server over ssl, with a certificate made by openssl for the test),
// its unattended install from SORVANE_INSTALL_TU, and its wizard driven
// over a headless context.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install/install_state.h"
#include "qel/core/sha256.h"
#include "qel/ui/imgui_dialog.h"
#include "qel/ui/imgui_drawer.h"
#include "qel/ui/ui_drawer.h"
#include "qel_test/fake_immediate_drawer.h"
#include "qel_test/fake_presenter.h"
#include "qel_test/host_process.h"
#include "qel_test/imgui_text_capture.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/pseudo_random.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/stfs_package_builder.h"
#include "qel_test/temp_dir.h"
#include "qel_test/ui_fakes.h"
#include "install/installer_pump.h"
#include "install/title_update_download.h"
#include "install/title_update_installer.h"

// Drives the title update's download, installation and wizard from a test process, with a child
// Python server on loopback as the other side. The base fixture starts the server, serves packages
// built from pseudo-random payloads and sets the expected SHA-256 values to the hashes of those
// payloads, so that a made-up package can be installed. Hooks set through free functions record
// the retry pauses, run a test step after each pump pass and answer the file picker. They capture
// the fixture, so its destructors have to clear them. Wizard tests act from step_, which reads the
// text of the frame just drawn and clicks by label. When the server cannot be started, the tests
// are skipped.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Paths under /file/, /nolength/, /short/ and /slow/ serve the named file of
// the server's folder: whole, without Content-Length, cut to half of the
// announced length, or after pauses before the headers and in the body.
// It stops by itself when the test's process is gone or after five minutes.
constexpr const char kServerScript[] = R"PY(
import http.server, os, ssl, sys, threading, time

root, cert, key, port_file = sys.argv[1:5]
parent = os.getppid()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body_of(self, prefix):
        with open(os.path.join(root, self.path[len(prefix):]), "rb") as f:
            return f.read()

    def head(self, status, length=None, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        if length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def do_GET(self):
        port = self.server.server_address[1]
        p = self.path
        if p == "/missing":
            self.head(404, 9)
            self.wfile.write(b"not found")
        elif p == "/empty":
            self.head(200, 0)
        elif p == "/huge":
            self.head(200)
            chunk = bytes(1 << 20)
            for _ in range(256):
                self.wfile.write(chunk)
            self.wfile.write(b"x")
        elif p == "/to-http":
            self.head(302, 0, [("Location", "http://127.0.0.1:%d/file/good.pkg" % port)])
        elif p == "/to-https":
            self.head(302, 0, [("Location", "https://127.0.0.1:%d/file/good.pkg" % port)])
        elif p.startswith("/file/"):
            data = self.body_of("/file/")
            self.head(200, len(data))
            self.wfile.write(data)
        elif p.startswith("/nolength/"):
            data = self.body_of("/nolength/")
            self.head(200)
            self.wfile.write(data)
        elif p.startswith("/short/"):
            data = self.body_of("/short/")
            self.head(200, len(data))
            self.wfile.write(data[: len(data) // 2])
            self.close_connection = True
        elif p.startswith("/slow/"):
            data = self.body_of("/slow/")
            time.sleep(1.0)
            self.head(200, len(data))
            self.wfile.write(data[:1000])
            self.wfile.flush()
            time.sleep(1.0)
            self.wfile.write(data[1000:])
        else:
            self.head(400, 0)

def watchdog():
    deadline = time.time() + 300
    while os.getppid() == parent and time.time() < deadline:
        time.sleep(0.2)
    os._exit(0)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=watchdog, daemon=True).start()
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".part", port_file)
server.serve_forever()
)PY";

// A loopback HTTPS server on an ephemeral port, for the test's lifetime.
class HttpsServer {
 public:
  // Makes the certificate, writes the script, starts it and waits for its port, in that order,
  // since each step uses the files of the one before. A failure leaves a text in error_ and
  // returns early instead of failing the test, so callers check running() before they use Url().
  explicit HttpsServer(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_ / "files");
    const fs::path openssl = qel::test::FindExecutable("openssl");
    const fs::path python = qel::test::FindExecutable("python3");
    if (openssl.empty() || python.empty()) {
      error_ = "openssl or python3 is not installed";
      return;
    }
    // The certificate is self-signed, so the same cert.pem serves as the server's identity and as
    // the client's CA file. Clients connect by address, not by host name, hence the IP entry in
    // subjectAltName. With -nodes the key has no passphrase, so the server can load it without a
    // prompt.
    const qel::test::ProcessResult made = qel::test::RunProcess(
        openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", (folder_ / "key.pem").string(), "-out", cert().string(),
                  "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1"});
    if (made.exit_code != 0) {
      error_ = "openssl failed: " + made.output;
      return;
    }
    const fs::path script = folder_ / "server.py";
    {
      // The file is closed before the spawn below: stdio buffers the text, and Python could
      // otherwise read an incomplete script.
      std::FILE* f = std::fopen(script.c_str(), "w");
      std::fputs(kServerScript, f);
      std::fclose(f);
    }
    // The server binds port 0, writes the number the system gave it to "port.part" and renames
    // that to "port". Once this name exists its content is therefore complete, and waiting for
    // existence is enough.
    const fs::path port_file = folder_ / "port";
    std::vector<std::string> args = {python.string(),
                                     script.string(),
                                     (folder_ / "files").string(),
                                     cert().string(),
                                     (folder_ / "key.pem").string(),
                                     port_file.string()};
    // These pointers refer to the strings in args, so args must neither grow nor change until
    // posix_spawn has returned. The closing null ends the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to server.log first and standard error is then duplicated onto it. The
    // order matters: it brings a Python traceback into the file that the error text below quotes.
    posix_spawn_file_actions_addopen(&actions, 1, (folder_ / "server.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn does not search PATH, so it needs the full path found above. It reports failure
    // by its return value, and pid_ is then set back to -1 so the destructor has no process to
    // signal.
    if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // If the port file does not appear within 20 seconds, pid_ stays set, so the destructor still
    // ends the child although running() is false.
    if (pid_ < 0 || !qel::test::PollUntil([&] { return fs::exists(port_file); }, 20s)) {
      error_ = "the test server did not start: " +
               qel::test::TempDir::ReadFile(folder_ / "server.log");
      return;
    }
    port_ = std::stoi(qel::test::TempDir::ReadFile(port_file));
  }
  // The check for a positive pid is essential: kill() with -1 would signal every process the user
  // may signal. waitpid() then reaps the child, so no zombie is left and the server is gone before
  // its folder is.
  ~HttpsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same pid, and both destructors would signal and wait for one child.
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  const std::string& error() const { return error_; }
  // An empty error text is the one sign of success, so each early return in the constructor has to
  // set it.
  bool running() const { return error_.empty(); }
  fs::path cert() const { return folder_ / "cert.pem"; }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Files can be added while the server runs, because the handler opens the named file anew for
  // each request.
  void Serve(const std::string& name, const qel::test::SparseFile& file) const {
    EXPECT_TRUE(file.WriteTo(folder_ / "files" / name));
  }

 private:
  fs::path folder_;
  std::string error_;
  // Stays at -1 until a child has been started; the destructor acts on positive values alone.
  pid_t pid_ = -1;
  int port_ = 0;
};

using qel::test::PseudoRandomBytes;

// The expected messages are compared as whole strings, so a change of wording in the installer or
// the wizard has to be repeated here.
const char kDifferentVersion[] =
    "The package contains a different version of default.xexp; this build requires Title "
    "Update 3 (3.0.3.0).";
const char kIdle[] =
    "Download it automatically, or select a title update package you already have.";
const char kDescription[] =
    "This build of Sorvane requires Title Update 3, a free update originally published on Xbox "
    "Live. It is not part of the game disc.";

// Compares field by field, so a failure names the path that differs. A field added to
// qel::PathConfig goes unchecked until it is added here as well.
void ExpectSamePaths(const qel::PathConfig& a, const qel::PathConfig& b) {
  EXPECT_EQ(a.game_data_root, b.game_data_root);
  EXPECT_EQ(a.user_data_root, b.user_data_root);
  EXPECT_EQ(a.update_data_root, b.update_data_root);
  EXPECT_EQ(a.cache_path, b.cache_path);
  EXPECT_EQ(a.config_path, b.config_path);
}

// Base fixture for the download tests. It relies on the order in which its members are declared:
// the folder comes first, then the paths and the cache variable, the server, the payloads, and
// last the settings that hold the payloads' hashes and the certificate's path. Destruction runs
// the other way, so the settings and the server go before the folder they refer to.
class TitleUpdateDownloadTest : public ::testing::Test {
 protected:
  TitleUpdateDownloadTest()
      : default_xexp_(PseudoRandomBytes(sorvane::kTitleUpdateDefaultXexpSize, 1)),
        webkit_xexp_(PseudoRandomBytes(sorvane::kTitleUpdateWebkitXexpSize, 2)) {
    sorvane::ResetInstallStateForTesting();
    // The hook notes the length of each pause and the byte count at that moment, and does not
    // sleep itself. The two lists grow together, so equal indexes describe the same pause.
    sorvane::SetTitleUpdateDownloadPauseForTesting([this](std::chrono::milliseconds pause) {
      pauses_.push_back(pause);
      received_at_pause_.push_back(received_.load());
    });
    if (!server_.running()) return;
    // A spare block at the end: the served size is not the progress bar's
    // preset.
    qel::test::SparseFile served = Package(default_xexp_, webkit_xexp_);
    served.Resize(served.size() + 4096);
    server_.Serve("good.pkg", served);
    // Seed 3 replaces seed 1 at the same size, so this default.xexp differs from the expected one
    // in content and hash but not in length.
    server_.Serve("other.pkg", Package(PseudoRandomBytes(default_xexp_.size(), 3), webkit_xexp_));
  }
  // The hook captures this, so it must not outlive the fixture.
  ~TitleUpdateDownloadTest() override { sorvane::SetTitleUpdateDownloadPauseForTesting(nullptr); }

  // Builds a package with both payloads at the paths used inside a title update. Callers choose
  // the contents, which is how a matching and a mismatching package come from the same code.
  qel::test::SparseFile Package(const std::string& default_xexp,
                                const std::string& webkit_xexp) const {
    qel::test::StfsPackageOptions options;
    options.header.header_size = 0xB000;
    qel::test::StfsPackageBuilder builder(options);
    builder.AddFile("default.xexp", default_xexp);
    builder.AddFile("data/webkit/ZKWebkit.xexp", webkit_xexp);
    return builder.Build();
  }

  // Runs one download with the URL set for the duration of the call. The received count starts at
  // 12345 rather than 0 to tell adding to the caller's value apart from overwriting it, and the
  // total starts at 0 so that any value found later was put there by the call.
  bool Download(const std::string& url, std::string& error) {
    qel::test::ScopedSetting url_setting("sorvane_title_update_url", url);
    received_ = 12345;
    total_ = 0;
    return sorvane::DownloadAndStageTitleUpdate(game_, received_, total_, error);
  }
  // What the download left in its folder.
  std::vector<fs::path> Leftovers() const {
    std::vector<fs::path> left;
    std::error_code ignored;
    // Both possible download folders are searched, the cache's and the game's, so a test need not
    // know which one was used. A folder that does not exist counts as empty.
    for (const fs::path& folder : {cache_ / "sorvane", game_}) {
      if (!fs::is_directory(folder, ignored)) continue;
      for (const auto& entry : fs::directory_iterator(folder)) {
        // rfind with position 0 can match only at the start, so this is a prefix test and finds
        // temporary names with any ending.
        if (entry.path().filename().string().rfind("sorvane_title_update_download", 0) == 0) {
          left.push_back(entry.path());
        }
      }
    }
    return left;
  }

  qel::test::TempDir dir_;
  const fs::path game_ = dir_ / "game";
  const fs::path cache_ = dir_ / "cache";
  // Keeps the download out of the real user's cache. It reads cache_, so it has to be declared
  // after it.
  qel::test::ScopedEnv cache_env_{"XDG_CACHE_HOME", cache_.c_str()};
  HttpsServer server_{dir_ / "server"};
  const std::string default_xexp_;
  const std::string webkit_xexp_;
  // Makes the hash of the pseudo-random payload the expected one. default_xexp_ has to be declared
  // earlier, or the hash would be taken of a string not yet constructed.
  qel::test::ScopedSetting default_setting_{"sorvane_title_update_sha256_default_xexp",
                                            qel::crypto::sha256(default_xexp_)};
  qel::test::ScopedSetting webkit_setting_{"sorvane_title_update_sha256_zkwebkit_xexp",
                                           qel::crypto::sha256(webkit_xexp_)};
  // cert() merely forms a path, so this works even when the server did not start and no
  // certificate was made.
  qel::test::ScopedSetting ca_setting_{"sorvane_title_update_ca_file", server_.cert().string()};
  // Passed by reference to the download, which updates both counters; the pause hook reads
  // received_ between attempts.
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> total_{0};
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::uint64_t> received_at_pause_;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the helper and the test would go on.
#define REQUIRE_SERVER() \
  if (!server_.running()) GTEST_SKIP() << server_.error()

// Runs each kind of response through the whole path and checks the result, the message, both
// counters, the files left behind and the retries. A total equal to kTitleUpdatePackageSize means
// that no usable length was announced, as with /nolength/, /missing and also /empty, whose
// announced length is 0. "Another version" arrives whole, so both its counters show the full size
// and the failure comes from the payload check.
TEST_F(TitleUpdateDownloadTest, EachResponseHasItsOutcome) {
  REQUIRE_SERVER();
  // Read from the served files, since good.pkg carries an extra block of 4096 bytes and other.pkg
  // does not.
  const std::uint64_t package_size = fs::file_size(dir_ / "server/files/good.pkg");
  const std::uint64_t other_size = fs::file_size(dir_ / "server/files/other.pkg");
  // Here received is what a single attempt brings in, not the final counter. For good.pkg the
  // counter ends at 12345 + package_size; for the short body it ends at package_size / 2, left by
  // the third attempt.
  struct Case {
    const char* name;
    std::string url;
    bool ok;
    std::string error;
    std::uint64_t total;     // after the call
    std::uint64_t received;  // after the call (the last attempt's)
  } cases[] = {
      {"a package", server_.Url("/file/good.pkg"), true, "", package_size, package_size},
      {"no length", server_.Url("/nolength/good.pkg"), true, "", sorvane::kTitleUpdatePackageSize,
       package_size},
      {"redirected to https", server_.Url("/to-https"), true, "", package_size, package_size},
      {"not found", server_.Url("/missing"), false, "The download server returned HTTP 404.",
       sorvane::kTitleUpdatePackageSize, 0},
      {"malformed address", "https://", false, "The configured title update URL is invalid.",
       sorvane::kTitleUpdatePackageSize, 0},
      {"another scheme", "ftp://127.0.0.1/tu.pkg", false,
       "The configured title update URL is invalid.", sorvane::kTitleUpdatePackageSize, 0},
      {"short body", server_.Url("/short/good.pkg"), false,
       "The download was incomplete (received " + std::to_string(package_size / 2) + " of " +
           std::to_string(package_size) + " bytes).",
       package_size, package_size / 2},
      {"empty body", server_.Url("/empty"), false, "The download was empty.",
       sorvane::kTitleUpdatePackageSize, 0},
      {"another version", server_.Url("/file/other.pkg"), false, kDifferentVersion, other_size,
       other_size},
      {"redirected to http", server_.Url("/to-http"), false,
       "Download failed (request, error 1). Check your internet connection.",
       sorvane::kTitleUpdatePackageSize, 0},
      {"past the size limit", server_.Url("/huge"), false,
       "The download is unexpectedly large; aborting.", sorvane::kTitleUpdatePackageSize,
       sorvane::kMaxTitleUpdateDownloadSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an earlier successful case installed; otherwise IsTitleUpdateInstalled() would
    // be true for the failing cases that follow.
    fs::remove_all(game_);
    pauses_.clear();
    received_at_pause_.clear();
    qel::test::LogCapture log;
    // A success has to clear the message, not just leave it alone: the successful cases expect an
    // empty text here.
    std::string error = "stale";
    EXPECT_EQ(Download(c.url, error), c.ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(total_.load(), c.total);
    // One attempt adds to the caller's count; a retry starts from 0.
    EXPECT_EQ(received_.load(), c.ok ? 12345 + c.received : c.received);
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_EQ(sorvane::IsTitleUpdateInstalled(game_), c.ok);
    // Every failing case is tried three times, even a malformed address or a package of another
    // version, where a repeat gives the same result.
    const int attempts = c.ok ? 1 : 3;
    // The loop runs to 3 for successes too, so it also shows that attempts 2 and 3 did not happen:
    // the expected counts are 1, 0, 0 after a success and 1, 1, 1 after a failure.
    for (int a = 1; a <= 3; ++a) {
      EXPECT_EQ(log.Count(spdlog::level::info,
                          "Downloading Sorvane title update from " + c.url + " (attempt " +
                              std::to_string(a) + "/3)",
                          "core"),
                a <= attempts ? 1 : 0);
    }
    // The last failure is not followed by a retry, so three attempts log this twice and one
    // attempt not at all.
    EXPECT_EQ(log.Count(spdlog::level::warn, "retrying", "core"), attempts - 1);
    if (!c.ok) {
      EXPECT_EQ(log.Count(spdlog::level::warn,
                          "Sorvane title update attempt 2 failed (" + c.error + "), retrying",
                          "core"),
                1);
      EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));
      // The first attempt adds to the caller's count; each retry starts
      // again from 0, so the second pause sees one attempt's bytes.
      EXPECT_EQ(received_at_pause_,
                (std::vector<std::uint64_t>{12345 + c.received, c.received}));
    } else {
      EXPECT_TRUE(pauses_.empty());
      // Compares the installed bytes, so a file that merely exists under the right name is not
      // enough.
      EXPECT_EQ(qel::test::TempDir::ReadFile(game_ / "default.xexp"), default_xexp_);
    }
  }
}

// Shows that the two settings are needed. Without the test's CA file the self-signed certificate
// is refused, which counts as an ordinary request failure and uses up all three attempts. Without
// a URL the call ends before the first attempt, so nothing is logged as a download and no pause is
// made.
TEST_F(TitleUpdateDownloadTest, TrustAndConfigurationAreRequired) {
  REQUIRE_SERVER();
  struct Case {
    const char* name;
    std::string url;
    std::string ca_file;
    std::string error;
    int attempts;
  } cases[] = {
      {"the system store alone", server_.Url("/file/good.pkg"), "",
       "Download failed (request, error 60). Check your internet connection.", 3},
      {"no address", "", server_.cert().string(),
       std::string(sorvane::kTitleUpdateDownloadNotConfiguredMessage), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pauses_.clear();
    // Overrides the fixture's CA setting for one round of the loop; Download() sets the URL in the
    // same way.
    qel::test::ScopedSetting ca("sorvane_title_update_ca_file", c.ca_file);
    qel::test::LogCapture log;
    std::string error;
    EXPECT_FALSE(Download(c.url, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(log.Count(spdlog::level::info, "Downloading Sorvane title update from", "core"),
              c.attempts);
    // The max keeps zero attempts from giving -1, which would turn into a huge number when cast to
    // size_t.
    EXPECT_EQ(pauses_.size(), static_cast<std::size_t>(std::max(c.attempts - 1, 0)));
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_FALSE(fs::exists(game_ / "default.xexp"));
  }
}

TEST_F(TitleUpdateDownloadTest, WithoutACacheFolderTheGameFolderHoldsTheDownload) {
  REQUIRE_SERVER();
  // A cache folder that cannot be made: a file stands in its way.
  dir_.WriteFile("blocked", "a file");
  qel::test::ScopedEnv cache("XDG_CACHE_HOME", (dir_ / "blocked").c_str());
  // No folder can be created below a regular file, so the game folder takes the cache's place.
  EXPECT_EQ(sorvane::TitleUpdateDownloadFolder(game_), game_);
  std::string error;
  // The failing package comes first, while nothing is installed yet. Both outcomes must clear the
  // temporary file out of the game folder, which Leftovers() also searches.
  EXPECT_FALSE(Download(server_.Url("/file/other.pkg"), error));
  EXPECT_EQ(error, kDifferentVersion);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(Download(server_.Url("/file/good.pkg"), error));
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(sorvane::IsTitleUpdateInstalled(game_));

  // These override the blocked cache path set above. With no value for XDG_CACHE_HOME the folder
  // is expected under HOME, here dir_/home/.cache/sorvane.
  qel::test::ScopedEnv home_cache("XDG_CACHE_HOME", nullptr);
  qel::test::ScopedEnv home("HOME", (dir_ / "home").c_str());
  EXPECT_EQ(sorvane::TitleUpdateDownloadFolder(game_), dir_ / "home/.cache/sorvane");
}

// The wizard and the unattended install, over a headless context.
class TitleUpdateWizardTest : public TitleUpdateDownloadTest {
 public:
  // Connects the window, drawer and text capture, then installs the pump and picker hooks. The
  // presenter is set before the window opens, and the capture needs the finished drawer.
  TitleUpdateWizardTest() : window_(context_, "Sorvane", 1280, 720) {
    window_.SetPresenter(&presenter_);
    EXPECT_TRUE(window_.Open());
    drawer_ = std::make_unique<qel::ui::ImGuiDrawer>(&window_, 64);
    drawer_->SetPresenter(&presenter_);
    drawer_->SetImmediateDrawer(&immediate_);
    capture_ = std::make_unique<qel::test::ImGuiTextCapture>(*drawer_);
    paths_.game_data_root = game_;
    paths_.user_data_root = dir_ / "user";
    paths_.cache_path = dir_ / "cachepath";
    paths_.config_path = dir_ / "sorvane.toml";
    if (server_.running()) {
      // Written without the extra block that good.pkg has on the server. It serves as the file
      // chosen in the wizard and as the package named by SORVANE_INSTALL_TU.
      EXPECT_TRUE(Package(default_xexp_, webkit_xexp_).WriteTo(good_));
    }
    sorvane::SetInstallerPumpPassForTesting(
        [this](qel::ui::WindowedAppContext& context, qel::ui::Window* window) {
          EXPECT_EQ(window, &window_);
          // The real pass runs first, then a frame is drawn, then the test's step, so step_ sees
          // the text of the state this pass has produced. The pass's own answer is kept and
          // returned unchanged by whatever the step does.
          const bool keep = sorvane::RunInstallerPumpPass(context, window);
          Frame();
          ++passes_;
          if (step_) step_();
          // A wizard that never reaches the expected screen would pump forever. After 6000 passes
          // the test fails and asks the application to quit, which ends the loop.
          if (passes_ > 6000) {
            ADD_FAILURE() << "the pump did not end";
            context.QuitFromUIThread();
          }
          return keep;
        });
    // Stands in for the file dialog: it returns picked_ at once and counts how often it was asked.
    sorvane::SetTitleUpdatePickerForTesting([this] {
      ++picks_;
      return picked_;
    });
  }
  // The hooks go first, since they capture this. Dialogs still open are then deleted while the
  // drawer exists. The list is copied beforehand, so the loop does not depend on the drawer's own
  // list while dialogs go away.
  ~TitleUpdateWizardTest() override {
    sorvane::SetInstallerPumpPassForTesting(nullptr);
    sorvane::SetTitleUpdatePickerForTesting(nullptr);
    const std::vector<qel::ui::ImGuiDialog*> left = drawer_->dialogs();
    for (qel::ui::ImGuiDialog* dialog : left) delete dialog;
  }

  // Only draws: it neither counts a pass nor calls step_. Click() can therefore draw frames from
  // within a step without starting that step again.
  void Frame() {
    qel::ui::UIDrawContext context(presenter_, 1280, 720);
    drawer_->Draw(context);
  }
  bool Click(const std::string& label) {
    return qel::test::ClickLabel(window_, *capture_, label, [this] { Frame(); });
  }
  // The label is drawn where it was in the previous pass: the window's
  // layout has settled after a change of screen, so a click lands on it.
  bool Settled(const std::string& label) {
    const std::optional<qel::test::TextPoint> now = capture_->CenterOf(label);
    std::optional<qel::test::TextPoint>& before = positions_[label];
    const bool same = now && before && now->x == before->x && now->y == before->y;
    // Stored on every call, even when the label is absent. A label thus needs two successive calls
    // that find it at the same point: the first sighting gives false, and so does the first one
    // after a disappearance.
    before = now;
    return same;
  }
  bool Run(qel::PathConfig& out) {
    return sorvane::RunTitleUpdateInstallWizardBlocking(context_, &window_, drawer_.get(),
                                                        paths_, out);
  }

  const fs::path good_ = dir_ / "tu_good.pkg";
  // Declared before window_, which is constructed with it. The drawer and the capture come after
  // the window and the fakes they point to, and so are destroyed before them.
  qel::test::HeadlessAppContext context_;
  qel::test::FakeWindow window_;
  qel::test::FakePresenter presenter_;
  qel::test::FakeImmediateDrawer immediate_;
  std::unique_ptr<qel::ui::ImGuiDrawer> drawer_;
  std::unique_ptr<qel::test::ImGuiTextCapture> capture_;
  qel::PathConfig paths_;
  fs::path picked_;
  int picks_ = 0;
  int passes_ = 0;
  // Called after each pass when set. Tests assign it before Run(), which is where the passes
  // happen.
  std::function<void()> step_;
  std::map<std::string, std::optional<qel::test::TextPoint>> positions_;
};

// Goes through a failed download, a chosen file and the start of the game in one run of the
// wizard. The length of seen is the current stage, and each branch adds its entry before it
// clicks, so no stage is handled twice even if its screen stays up for several passes.
TEST_F(TitleUpdateWizardTest, AFailedDownloadThenAChosenPackageInstallsAndStartsTheGame) {
  REQUIRE_SERVER();
  qel::test::ScopedSetting url("sorvane_title_update_url", server_.Url("/missing"));
  qel::test::ScopedEnv env("SORVANE_INSTALL_TU", "");
  picked_ = good_;
  std::vector<std::string> seen;
  step_ = [&] {
    if (seen.empty() && capture_->Contains(kIdle) && Settled("Download (1.7 MB)")) {
      seen.push_back("choose");
      // The description is wrapped: compare it with line breaks as spaces.
      std::string frame = capture_->last_frame();
      std::replace(frame.begin(), frame.end(), '\n', ' ');
      EXPECT_NE(frame.find(kDescription), std::string::npos) << frame;
      for (const char* text : {"Setup", "Title Update 3", "Install Directory",
                               "Download (1.7 MB)", "Select file..."}) {
        EXPECT_TRUE(capture_->Contains(text)) << text;
      }
      EXPECT_TRUE(capture_->Contains(game_.string()));
      EXPECT_TRUE(Click("Download (1.7 MB)"));
    } else if (seen.size() == 1 && capture_->Contains("The download server returned HTTP 404.") &&
               Settled("Select file...")) {
      seen.push_back("failed");
      // The failure is shown together with the idle text: the wizard is back at its choice and
      // still accepts a file.
      EXPECT_TRUE(capture_->Contains(kIdle));
      EXPECT_TRUE(Click("Select file..."));
    } else if (seen.size() == 2 && capture_->Contains("Title Update 3 installed.") &&
               Settled("Start Game")) {
      seen.push_back("installed");
      EXPECT_TRUE(capture_->Contains(good_.string()));  // the Source row
      EXPECT_TRUE(Click("Start Game"));
    } else if (seen.size() == 3 && capture_->Contains("Starting the game...")) {
      seen.push_back("starting");
    }
  };
  qel::test::LogCapture log;
  qel::PathConfig out;
  EXPECT_TRUE(Run(out));
  EXPECT_EQ(seen, (std::vector<std::string>{"choose", "failed", "installed", "starting"}));
  EXPECT_EQ(picks_, 1);
  // Both pauses come from the three attempts at /missing; installing the chosen file adds none.
  EXPECT_EQ(pauses_.size(), 2u);
  ExpectSamePaths(out, paths_);
  EXPECT_TRUE(sorvane::IsTitleUpdateInstalled(game_));
  EXPECT_EQ(log.Count(spdlog::level::info, "Entering Sorvane title update installer pump", "core"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "Leaving title update installer pump after successful installation", "core"),
            1);
  // Checked before the fixture's destructor deletes leftovers, so it shows that the wizard closed
  // its own dialog.
  EXPECT_TRUE(drawer_->dialogs().empty());
  EXPECT_FALSE(context_.IsQuitRequested());
}

// Downloads from the slow path when `download`, else quits on the first
// screen; the application quits in either case before "Start Game".
void RunUntilQuit(TitleUpdateWizardTest& t, bool download, std::vector<std::string>& seen,
                  bool& result, qel::PathConfig& out) {
  // The lambda refers to this function's parameters, so it is valid only during the t.Run() below.
  t.step_ = [&] {
    if (seen.empty() && t.capture_->Contains(kIdle) && t.Settled("Download (1.7 MB)")) {
      seen.push_back("choose");
      if (download) {
        EXPECT_TRUE(t.Click("Download (1.7 MB)"));
      } else {
        t.context_.QuitFromUIThread();
      }
    } else if (seen.size() == 1 &&
               t.capture_->Contains(
                   "Connecting to the download server... (this can take a moment)")) {
      // The /slow/ path waits one second before its headers, which keeps this screen up for many
      // passes. It then sends 1000 bytes and waits another second, which does the same for the
      // next screen.
      seen.push_back("connecting");
    } else if (seen.size() == 2 && t.capture_->Contains("Downloading Title Update 3...")) {
      seen.push_back("downloading");
      EXPECT_GT(t.passes_, 0);
    } else if (seen.size() == 3 && t.capture_->Contains("Title Update 3 installed.")) {
      seen.push_back("installed");
      // Quits where the first wizard test clicks "Start Game", so the update is installed but
      // Run() has no start to report.
      t.context_.QuitFromUIThread();
    }
  };
  // A marker for the output paths: a run that ends without starting the game must leave them as
  // they were.
  out.game_data_root = "untouched";
  result = t.Run(out);
}

TEST_F(TitleUpdateWizardTest, ADownloadShowsConnectingThenDownloading) {
  REQUIRE_SERVER();
  qel::test::ScopedSetting url("sorvane_title_update_url", server_.Url("/slow/good.pkg"));
  qel::test::LogCapture log;
  std::vector<std::string> seen;
  // Starts as true, the opposite of what is expected, so a false can only come from the run.
  bool result = true;
  qel::PathConfig out;
  RunUntilQuit(*this, true, seen, result, out);
  EXPECT_EQ(seen, (std::vector<std::string>{"choose", "connecting", "downloading", "installed"}));
  // Installed, but the game was not started: the pump ends without it.
  EXPECT_FALSE(result);
  EXPECT_EQ(out.game_data_root, "untouched");
  EXPECT_TRUE(sorvane::IsTitleUpdateInstalled(game_));
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "Leaving title update installer pump without installation", "core"),
            1);
}

TEST_F(TitleUpdateWizardTest, AQuitEndsThePumpWithoutInstallation) {
  REQUIRE_SERVER();
  qel::test::LogCapture log;
  std::vector<std::string> seen;
  bool result = true;
  qel::PathConfig out;
  RunUntilQuit(*this, false, seen, result, out);
  EXPECT_EQ(seen, std::vector<std::string>{"choose"});
  EXPECT_FALSE(result);
  EXPECT_EQ(out.game_data_root, "untouched");
  EXPECT_FALSE(fs::exists(game_ / "default.xexp"));
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "Leaving title update installer pump without installation", "core"),
            1);
  // Also rules out the log line for success, which differs from the one above from the word
  // "after" on.
  EXPECT_EQ(log.Count("Leaving title update installer pump after"), 0);
}

TEST_F(TitleUpdateWizardTest, UnattendedInstallsShowNoWizard) {
  REQUIRE_SERVER();
  // Lies outside the game folder, as the single payload for the last case.
  dir_.WriteFile("default.xexp", default_xexp_);
  struct Case {
    const char* name;
    std::string value;
    bool installed;
    std::string log_line;
  } cases[] = {
      {"download", "download", true, "Automated title update installation completed successfully"},
      {"a package", good_.string(), true,
       "Automated title update installation completed successfully"},
      {"not the keyword", "Download", false,
       "Automated title update installation failed: Unable to read Download."},
      {"one payload", (dir_ / "default.xexp").string(), false,
       "Automated title update installation failed: default.xexp was installed, but the other "
       "title update file is still missing. Provide the full title update package."},
  };
  qel::test::ScopedSetting url("sorvane_title_update_url", server_.Url("/file/good.pkg"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each value starts from an empty installation, so the result of one case cannot satisfy the
    // next.
    fs::remove_all(game_);
    qel::test::ScopedEnv env("SORVANE_INSTALL_TU", c.value.c_str());
    // Replaces the step with a failure: if the wizard's pump runs even once, the test reports it.
    step_ = [] { ADD_FAILURE() << "the unattended install pumped"; };
    qel::test::LogCapture log;
    qel::PathConfig out;
    out.game_data_root = "untouched";
    EXPECT_EQ(Run(out), c.installed);
    EXPECT_EQ(log.Count(spdlog::level::info,
                        "Installing Sorvane title update from SORVANE_INSTALL_TU=" + c.value,
                        "core"),
              1);
    EXPECT_EQ(log.Count(c.installed ? spdlog::level::info : spdlog::level::err, c.log_line, "core"),
              1);
    // Only the keyword leads to a download. The count of 1 also means that the first attempt
    // succeeded.
    EXPECT_EQ(log.Count(spdlog::level::info, "Downloading Sorvane title update", "core"),
              c.value == "download" ? 1 : 0);
    EXPECT_TRUE(drawer_->dialogs().empty());
    // passes_ and picks_ are not reset between cases, so zero here covers the earlier cases as
    // well.
    EXPECT_EQ(passes_, 0);
    EXPECT_EQ(picks_, 0);
    EXPECT_EQ(sorvane::IsTitleUpdateInstalled(game_), c.installed);
    if (c.installed) {
      ExpectSamePaths(out, paths_);
    } else {
      EXPECT_EQ(out.game_data_root, "untouched");
    }
  }
}

}  // namespace
