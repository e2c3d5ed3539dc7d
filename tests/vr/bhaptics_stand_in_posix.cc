// A stand-in for the vest maker's SDK library: the twelve exports the
// program resolves, each forwarding its call as one text line over TCP to the
// loopback Player of the tests (127.0.0.1, port from
// SORVANE_TEST_BHAPTICS_PORT) and returning its answer. Built twice: whole,
// and without playDot (BHAPTICS_STAND_IN_NO_PLAY_DOT).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// One round trip: "name args\n" out, one line back; empty on failure.
std::string Call(const std::string& line) {
  const char* port_text = std::getenv("SORVANE_TEST_BHAPTICS_PORT");
  if (!port_text) return {};
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port_text)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string out = line + "\n";
    std::size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
  }
  ::close(fd);
  return answer;
}

bool Bool(const std::string& line) { return Call(line) == "1"; }
std::int32_t Int(const std::string& line) {
  return static_cast<std::int32_t>(std::atol(Call(line).c_str()));
}

std::string json_answer;

}  // namespace

#define STAND_IN_EXPORT extern "C" __attribute__((visibility("default")))

STAND_IN_EXPORT bool registryAndInit(const char* app_id, const char* api_key, const char* init) {
  return Bool(std::string("registryAndInit ") + app_id + " " + api_key + " [" + init + "]");
}
STAND_IN_EXPORT bool reInitMessage(const char* app_id, const char* api_key, const char* init) {
  return Bool(std::string("reInitMessage ") + app_id + " " + api_key + " [" + init + "]");
}
STAND_IN_EXPORT bool wsIsConnected() { return Bool("wsIsConnected"); }
STAND_IN_EXPORT void wsClose() { Call("wsClose"); }
STAND_IN_EXPORT std::int32_t play(const char* key) { return Int(std::string("play ") + key); }
#ifndef BHAPTICS_STAND_IN_NO_PLAY_DOT
STAND_IN_EXPORT std::int32_t playDot(std::int32_t position, std::int32_t duration_ms,
                                     const std::int32_t* motors, std::int32_t count) {
  std::string line = "playDot " + std::to_string(position) + " " + std::to_string(duration_ms) +
                     " " + std::to_string(count);
  for (std::int32_t i = 0; i < count; ++i) line += (i ? "," : " ") + std::to_string(motors[i]);
  return Int(line);
}
#endif
STAND_IN_EXPORT bool isbHapticsConnected(std::int32_t position) {
  return Bool("isbHapticsConnected " + std::to_string(position));
}
STAND_IN_EXPORT bool pingAll() { return Bool("pingAll"); }
STAND_IN_EXPORT bool isPlayerRunning() { return Bool("isPlayerRunning"); }
STAND_IN_EXPORT bool isPlayerInstalled() { return Bool("isPlayerInstalled"); }
STAND_IN_EXPORT void launchPlayer(bool launch) {
  Call(std::string("launchPlayer ") + (launch ? "1" : "0"));
}
// "-" stands for a null answer; the text stays valid until the next call.
STAND_IN_EXPORT const char* getDeviceInfoJson() {
  json_answer = Call("getDeviceInfoJson");
  return json_answer == "-" ? nullptr : json_answer.c_str();
}
