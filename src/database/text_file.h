#ifndef CORVANE_SRC_DATABASE_TEXT_FILE_H
#define CORVANE_SRC_DATABASE_TEXT_FILE_H

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace corvane {

// The whole file, byte for byte without newline translation; nothing when it cannot be opened.
inline std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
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
