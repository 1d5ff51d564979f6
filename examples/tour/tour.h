// What the tour programs share: each works in a directory of its own, where the example paths
// ("study.db", "schema.sql", "migrations") mean what they say, and checks what its code did, so a
// quoted example that stops working fails the test that runs it.
#ifndef CORVANE_TOUR_H
#define CORVANE_TOUR_H

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tour {

inline void expect(bool holds, const std::string& what) {
    if (!holds) {
        throw std::runtime_error("expected " + what);
    }
}

// The whole text of a file, to compare with what an example should have written.
inline std::string file_text(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Whether `text` holds the lines of `expected`, a raw string that starts on a line of its own:
// the line feed after its opening and a missing last line feed in `text` make no difference.
inline bool same_lines(std::string text, const char* expected) {
    if (text.empty() || text.back() != '\n') {
        text += '\n';
    }
    return text == expected + 1;
}

// Runs `body` in `<directory>/tour-<area>`, made afresh with a copy of the example schema and
// migrations; `<directory>` is the first argument, or `corvane_tour` in the temporary directory.
inline int run(int argc, char** argv, const std::string& area, const std::function<void()>& body) {
    try {
        const std::filesystem::path directory =
            argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "corvane_tour";
        const std::filesystem::path workspace = std::filesystem::absolute(directory / ("tour-" + area));
        std::filesystem::remove_all(workspace);
        std::filesystem::create_directories(workspace);
        const std::filesystem::path data = CORVANE_EXAMPLE_DATA;
        std::filesystem::copy(data / "schema.sql", workspace / "schema.sql");
        std::filesystem::copy(data / "migrations", workspace / "migrations", std::filesystem::copy_options::recursive);
        std::filesystem::current_path(workspace);
        body();
        std::cout << "tour of " << area << ": done\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "tour of " << area << " failed: " << error.what() << '\n';
        return 1;
    }
}

}  // namespace tour

#endif
