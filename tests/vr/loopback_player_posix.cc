/*
 * Answers one-line text requests over a loopback TCP socket with scripted replies and keeps the
 * requests for the test to read. Start binds a port, publishes it in an environment variable and
 * starts the thread that runs Serve. Serve takes one connection at a time, reads a line and sends
 * back what Answer picks from the script. The test's thread and the serving thread share the
 * script and the call list under one mutex.
 */
#include "loopback_player.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace sorvane::test {

struct LoopbackPlayer::State {
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mutex;
  PlayerScript script;             // guarded by mutex
  std::vector<std::string> calls;  // guarded by mutex

  // Records the whole line, then picks the reply by the text before the first space, or by the
  // whole line if it has none. Unknown names get "0".
  std::string Answer(const std::string& line) {
    const std::string name = line.substr(0, line.find(' '));
    std::lock_guard lock(mutex);
    calls.push_back(line);
    PlayerScript& s = script;
    auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
    if (name == "registryAndInit") return flag(s.registers);
    if (name == "reInitMessage") return flag(s.re_registers);
    if (name == "wsIsConnected") {
      // Queued answers go first, one per call: with {false, true} queued, the replies are "0",
      // "1", then socket_up.
      if (s.socket_answers.empty()) return flag(s.socket_up);
      const bool answer = s.socket_answers.front();
      s.socket_answers.erase(s.socket_answers.begin());
      return flag(answer);
    }
    if (name == "isbHapticsConnected") return flag(s.vest_connected);
    if (name == "pingAll") return flag(s.ping);
    if (name == "isPlayerRunning") return flag(s.running);
    if (name == "isPlayerInstalled") return flag(s.installed);
    if (name == "playDot") return std::to_string(s.dot_request);
    if (name == "play") return std::to_string(s.event_request);
    if (name == "getDeviceInfoJson") return s.json_null ? "-" : s.device_json;
    return "0";
  }

  void Serve() {
    while (!stop.load()) {
      pollfd p{listener, POLLIN, 0};
      // The 50 ms limit lets an idle loop notice stop.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::string line;
      char c;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
      const std::string out = Answer(line) + "\n";
      std::size_t sent = 0;
      while (sent < out.size()) {
        // MSG_NOSIGNAL makes a hung-up client an error return instead of a SIGPIPE that could end
        // the test process.
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }
};

LoopbackPlayer::LoopbackPlayer() : state_(std::make_unique<State>()) {}

LoopbackPlayer::~LoopbackPlayer() {
  // The thread uses the listener and State, so it is joined before either goes.
  state_->stop = true;
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->listener >= 0) ::close(state_->listener);
}

bool LoopbackPlayer::Start() {
  State& s = *state_;
  s.listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s.listener < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  // The address has port 0, so bind picks a free port, which getsockname then reports.
  if (::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(s.listener, 16) != 0 ||
      ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return false;
  }
  s.port = ntohs(address.sin_port);
  ::setenv("SORVANE_TEST_BHAPTICS_PORT", std::to_string(s.port).c_str(), 1);
  s.thread = std::thread([&s] { s.Serve(); });
  return true;
}

std::uint16_t LoopbackPlayer::port() const { return state_->port; }

void LoopbackPlayer::SetScript(const PlayerScript& script) {
  std::lock_guard lock(state_->mutex);
  state_->script = script;
}

PlayerScript LoopbackPlayer::script() const {
  std::lock_guard lock(state_->mutex);
  return state_->script;
}

std::vector<std::string> LoopbackPlayer::Calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<std::string> LoopbackPlayer::CallsNamed(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> named;
  for (const std::string& call : state_->calls) {
    // Whole names are compared: "play" does not match "playDot 1".
    if (call.substr(0, call.find(' ')) == name) named.push_back(call);
  }
  return named;
}

void LoopbackPlayer::ClearCalls() {
  std::lock_guard lock(state_->mutex);
  state_->calls.clear();
}

}  // namespace sorvane::test
