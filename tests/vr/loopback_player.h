#pragma once

// The tests' Player and vest: a loopback TCP server on 127.0.0.1 that the
// stand-in SDK library calls, answering from a script and recording every
// call with its arguments. The script may change between calls.
//
// Threads: the server runs its own thread; every member is safe from any.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvane::test {

struct PlayerScript {
  bool installed = true;
  bool running = true;
  bool registers = true;     // registryAndInit's answer
  bool re_registers = true;  // reInitMessage's answer
  bool socket_up = true;     // wsIsConnected's answer ...
  std::vector<bool> socket_answers;  // ... after these, given first, one per call
  bool vest_connected = true;
  bool ping = true;
  std::int32_t dot_request = 1;    // playDot's request id
  std::int32_t event_request = 1;  // play's request id
  bool json_null = false;
  std::string device_json;
};

class LoopbackPlayer {
 public:
  LoopbackPlayer();
  ~LoopbackPlayer();
  LoopbackPlayer(const LoopbackPlayer&) = delete;
  LoopbackPlayer& operator=(const LoopbackPlayer&) = delete;

  // Listening on a free port, exported as SORVANE_TEST_BHAPTICS_PORT for the
  // stand-in (and the children the test starts); false when it cannot be.
  bool Start();
  std::uint16_t port() const;

  void SetScript(const PlayerScript& script);
  PlayerScript script() const;
  // The calls so far, each "name args", and those whose name is `name`.
  std::vector<std::string> Calls() const;
  std::vector<std::string> CallsNamed(const std::string& name) const;
  void ClearCalls();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sorvane::test
