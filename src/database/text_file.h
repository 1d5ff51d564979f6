#ifndef CORVANE_SRC_DATABASE_TEXT_FILE_H
#define CORVANE_SRC_DATABASE_TEXT_FILE_H

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace corvane {

// The whole file, byte for byte without newline translation; nothing when it cannot be opened.
inline std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    // The stream opens a directory without complaint and then reads nothing, which would pass
    // for an empty file.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace corvane

#endif
