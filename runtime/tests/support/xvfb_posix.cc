// Starting and stopping the private X server.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "qel_test/xvfb.h"

// Starts a private Xvfb server for a test and takes it down again. The constructor spawns the
// server, reads the display number it picked from a pipe, points the environment at that display
// and then opens the test's own connection. A failure leaves its reason in error_ and ends the
// constructor early, and the destructor copes with whatever stage was reached.
extern char** environ;

namespace qel::test {
namespace {

// The descriptor the server writes its display number to.
constexpr int kDisplayFd = 3;
constexpr int kStartTimeoutMs = 20000;

}  // namespace

// Ends early on failure without throwing, so the destructor still runs and stops a server that was
// started but did not report.
XvfbDisplay::XvfbDisplay(const Options& options) {
  std::filesystem::path xvfb = FindExecutable("Xvfb");
  if (xvfb.empty()) {
    missing_ = true;
    error_ = "Xvfb is not installed (scripts/setup.sh installs it); test needs a display";
    return;
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::vector<std::string> args = {
      xvfb.string(), "-displayfd", std::to_string(kDisplayFd), "-screen", "0",
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x24", "-dpi",
      std::to_string(options.dpi), "-nolisten", "tcp",
      // Keeps the resources set below when the last client leaves.
      "-noreset"};
  // The pointers lead into the strings of args, so args must not change or go away before
  // posix_spawn returns.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], kDisplayFd);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawn_error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, the server holds the last one, so its exit shows up as end
  // of file in the read below.
  close(pipe_fds[1]);
  if (spawn_error != 0) {
    close(pipe_fds[0]);
    error_ = "could not start " + xvfb.string();
    return;
  }
  pid_ = pid;

  // The server writes the number it chose, then a newline, once it accepts
  // connections.
  std::string number;
  // One deadline covers the whole number, so bytes that trickle in do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // A remainder under one millisecond is cut to 0 and counts as expired. This also keeps a
    // negative timeout, which means no limit, away from poll.
    if (left <= 0) {
      error_ = "Xvfb did not report a display within " + std::to_string(kStartTimeoutMs) + " ms";
      break;
    }
    pollfd poll_fd{pipe_fds[0], POLLIN, 0};
    int ready = poll(&poll_fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char c = 0;
    ssize_t n = read(pipe_fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "Xvfb ended before reporting a display";
      break;
    }
    if (c == '\n') break;
    number.push_back(c);
  }
  close(pipe_fds[0]);
  if (!error_.empty() || number.empty()) {
    if (error_.empty()) error_ = "Xvfb reported no display number";
    return;
  }
  name_ = ":" + number;
  display_env_ = std::make_unique<ScopedEnv>("DISPLAY", name_.c_str());
  video_driver_env_ = std::make_unique<ScopedEnv>("SDL_VIDEODRIVER", "x11");
  if (!Connect(options.resources) && error_.empty()) {
    error_ = "could not connect to Xvfb on " + name_;
  }
}

XvfbDisplay::~XvfbDisplay() {
  // The connection closes while the server is still alive, because Xlib's default reaction to a
  // lost server is to exit the process.
  Disconnect();
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    for (;;) {
      // WNOHANG returns 0 while the server runs, so the loop sleeps 5 ms and asks again until the
      // five seconds are over.
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        // SIGKILL cannot be ignored, so a blocking wait is enough here, and it reaps the child so
        // that no zombie stays.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  video_driver_env_.reset();
  display_env_.reset();
}

bool XvfbDisplay::HasXdotool() { return !FindExecutable("xdotool").empty(); }

ProcessResult XvfbDisplay::Xdotool(const std::vector<std::string>& args) {
  std::filesystem::path xdotool = FindExecutable("xdotool");
  if (xdotool.empty()) {
    ProcessResult result;
    result.output = "xdotool is not installed";
    return result;
  }
  return RunProcess(xdotool, args);
}

}  // namespace qel::test
