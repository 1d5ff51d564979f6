#ifndef CORVANE_SRC_DATABASE_TEXT_FILE_H
#define CORVANE_SRC_DATABASE_TEXT_FILE_H

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// The whole file, byte for byte without newline translation; nothing when it cannot be opened or
// is not a regular file (symbolic links followed). A directory would read as empty, and a FIFO or
// a device would block or never end, so only regular files are read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace corvane

#endif
