/*
 * Runs the dialog program as a child with its standard output on a pipe, reads the pipe to its
 * end, reaps the child, and turns exit status and text into a FilePickerResult. The pipe is
 * drained before the wait, because a child blocked on a full pipe would never exit.
 */
#include "install/file_picker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qel/core/logging.h"

extern char** environ;

namespace sorvane {

std::vector<std::string> ZenityFileSelectionArguments(
    const std::string& title, const std::vector<FilePickerFilter>& filters) {
  std::vector<std::string> arguments = {"--file-selection", "--title=" + title};
  for (const FilePickerFilter& filter : filters) {
    // A filter named "Xbox 360 ISO (*.iso)" with pattern "*.iso" gives "--file-filter=Xbox 360 ISO
    // (*.iso) | *.iso", one argument whatever spaces it holds.
    arguments.push_back("--file-filter=" + filter.name + " | " + filter.pattern);
  }
  return arguments;
}

FilePickerResult PickFileWithZenity(const std::string& title,
                                    const std::vector<FilePickerFilter>& filters,
                                    const std::string& program) {
  // Starts as kFailed, so a bare return below reports a failure.
  FilePickerResult result;
  std::vector<std::string> arguments = ZenityFileSelectionArguments(title, filters);
  // The name goes in before the pointers are taken: argv points into these strings, and an
  // insertion moves them.
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child's program; the duplicate made on its
  // standard output does not carry the flag and stays open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    QEL_LOG_ERROR(qel::log::core(), "Cannot start the file picker: {}", std::strerror(errno));
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawn_error =
      posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without this close the parent would itself hold a writer, and the read loop would never see
  // the end of the output.
  close(pipe_fds[1]);
  // posix_spawnp returns its error number instead of setting errno. No child exists here, so there
  // is nothing to wait for.
  if (spawn_error != 0) {
    close(pipe_fds[0]);
    result.outcome = FilePickerOutcome::kUnavailable;
    QEL_LOG_WARN(qel::log::core(), "Cannot start the file picker {}: {}", program,
                 std::strerror(spawn_error));
    return result;
  }

  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
    if (n > 0) {
      // An interrupted read is tried again; end of file or another error ends the loop with the
      // text read so far.
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    QEL_LOG_WARN(qel::log::core(), "The file picker {} ended abnormally", program);
    return result;
  }
  switch (WEXITSTATUS(status)) {
    case 0:
      break;
    case 1:  // the player cancelled or closed the dialog
      result.outcome = FilePickerOutcome::kCancelled;
      return result;
    case 127:  // the spawned shell-less child could not run the program
      result.outcome = FilePickerOutcome::kUnavailable;
      QEL_LOG_WARN(qel::log::core(), "Cannot start the file picker {}", program);
      return result;
    default:
      QEL_LOG_WARN(qel::log::core(), "The file picker {} failed with status {}", program,
                   WEXITSTATUS(status));
      return result;
  }
  // One line: the chosen path.
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  // "/a/b.iso\n" has been trimmed to "/a/b.iso" and passes; "/a\n/b" still holds a line break and
  // is refused, as is empty output.
  if (output.empty() || output.find('\n') != std::string::npos) {
    QEL_LOG_WARN(qel::log::core(), "The file picker {} gave no single path", program);
    return result;
  }
  result.outcome = FilePickerOutcome::kChosen;
  result.path = output;
  return result;
}

}  // namespace sorvane
