#pragma once

// The installers' file picker: the desktop's file-selection dialog, run as
// the `zenity` program from an argument list (no shell sees the title or the
// filters). It is modal: the calling (UI) thread waits until the player has
// chosen or cancelled.

#include <filesystem>
#include <string>
#include <vector>

namespace sorvane {

struct FilePickerFilter {
  std::string name;     // "Xbox 360 ISO (*.iso)"
  std::string pattern;  // "*.iso"; several patterns separated by spaces
};

enum class FilePickerOutcome {
  kChosen,
  kCancelled,
  // The picker program is not installed (or cannot be started).
  kUnavailable,
  // It ran but failed or printed no path.
  kFailed,
};

struct FilePickerResult {
  FilePickerOutcome outcome = FilePickerOutcome::kFailed;
  std::filesystem::path path;  // set when chosen
};

// Shows the picker for one existing file. `program` is looked up in PATH.
FilePickerResult PickFileWithZenity(const std::string& title,
                                    const std::vector<FilePickerFilter>& filters,
                                    const std::string& program = "zenity");

// The argument list given to the picker (without the program's name).
std::vector<std::string> ZenityFileSelectionArguments(
    const std::string& title, const std::vector<FilePickerFilter>& filters);

}  // namespace sorvane
