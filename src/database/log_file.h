#ifndef CORVANE_SRC_DATABASE_LOG_FILE_H
#define CORVANE_SRC_DATABASE_LOG_FILE_H

#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>

namespace corvane {

// A sink that empties and then appends to the regular file at `path`, created when missing.
// Never follows a symbolic link there and never opens anything but a regular file: the log file
// sits in a directory others may write to, and following a planted link would truncate whatever
// it points at. Throws spdlog::spdlog_ex when the file cannot be used.
std::shared_ptr<spdlog::sinks::sink> open_log_file_sink(const std::string& path);

}  // namespace corvane

#endif
