/*
 * Runs a program while closing the message boxes it opens, so that a modal box does not stall a
 * test. The program runs on its own thread, while the caller polls the X window list through
 * xwininfo and sends close requests to windows with the given name.
 */
#include "qel_test/message_boxes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "qel_test/poll.h"
#include "qel_test/xvfb.h"

namespace qel::test {

std::vector<unsigned long> TopLevelWindowsNamed(const std::filesystem::path& xwininfo,
                                                const std::string& name) {
  std::vector<unsigned long> windows;
  const ProcessResult tree = RunProcess(xwininfo, {"-root", "-children"});
  if (tree.exit_code != 0) return windows;
  // Lines read: `     0x600002 "QelGlue": ()  366x100+457+308  +457+308`.
  const std::string quoted = " \"" + name + "\":";
  std::size_t start = 0;
  while (start < tree.output.size()) {
    std::size_t end = tree.output.find('\n', start);
    if (end == std::string::npos) end = tree.output.size();
    const std::string line = tree.output.substr(start, end - start);
    start = end + 1;
    const std::size_t id = line.find("0x");
    if (id == std::string::npos || line.find(quoted) == std::string::npos) continue;
    windows.push_back(std::stoul(line.substr(id), nullptr, 16));
  }
  return windows;
}

ProcessResult RunClosingMessageBoxes(XvfbDisplay& xvfb, const std::filesystem::path& xwininfo,
                                     const std::filesystem::path& program,
                                     const std::vector<std::string>& args,
                                     const std::string& box_name, int& boxes_closed) {
  std::atomic<bool> ended{false};
  ProcessResult result;
  std::thread run([&] {
    result = RunProcess(program, args);
    // Set after the result is stored, so polling stops once the program has finished.
    ended = true;
  });
  std::vector<unsigned long> closed;
  PollUntil(
      [&] {
        if (ended) return true;
        for (const unsigned long window : TopLevelWindowsNamed(xwininfo, box_name)) {
          // A box may stay listed for a while after its request; remembering it avoids asking and
          // counting twice.
          if (std::find(closed.begin(), closed.end(), window) != closed.end()) continue;
          if (xvfb.SendCloseRequest(window)) closed.push_back(window);
        }
        return false;
      },
      std::chrono::seconds(120));
  // The result is read only after the join, which waits for the program however polling ended.
  run.join();
  boxes_closed = static_cast<int>(closed.size());
  return result;
}

}  // namespace qel::test
