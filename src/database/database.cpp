#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "corvane/schema.h"
#include "database/database_impl.h"
#include "database/log_file.h"
#include "database/type_validator.h"

namespace corvane {

namespace {

std::atomic<uint64_t> database_logger_counter{0};
std::once_flag sqlite_init_flag;
constexpr int busy_timeout_milliseconds = 5000;

// The engine's journals stay as it ships them: a larger in-memory statement journal
// (SQLITE_CONFIG_STMTJRNL_SPILL above 128 KiB) makes this engine fail large statements in a
// transaction with "database or disk is full", and it would apply to the whole process.
void initialize_sqlite() { sqlite3_initialize(); }

spdlog::level::level_enum console_sink_level(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG:
            return spdlog::level::debug;
        case LogLevel::INFO:
            return spdlog::level::info;
        case LogLevel::WARN:
            return spdlog::level::warn;
        case LogLevel::ERROR:
            return spdlog::level::err;
        case LogLevel::OFF:
            return spdlog::level::off;
    }
    return spdlog::level::info;
}

// The record's logger; for a database file also the record's directory, the one the log file is
// opened in.
std::shared_ptr<spdlog::logger> create_logger(Database::Impl& impl, const DatabaseOptions& options) {
    const std::string& path = impl.path;
    const std::string name = "corvane_database_" + std::to_string(database_logger_counter.fetch_add(1));

    auto console_sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::automatic);
    console_sink->set_level(console_sink_level(options.console_level));

    if (path == ":memory:") {
        auto logger = std::make_shared<spdlog::logger>(name, console_sink);
        logger->set_level(spdlog::level::debug);
        logger->warn("Database is in-memory only; no file logging will be performed.");
        return logger;
    }

    std::filesystem::path directory = std::filesystem::path(path).parent_path();
    if (directory.empty()) {
        directory = std::filesystem::current_path();
    }
    // Made absolute now: a later change of the working directory must not move where scripts'
    // files and this log file are found. Should the working directory be unknown, the engine
    // cannot open a relative path either.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(directory, error);
    impl.directory = (error ? directory : absolute).string();
    try {
        const std::string file_name = (directory / "corvane_database.log").string();
        auto file_sink = open_log_file_sink(file_name);
        file_sink->set_level(spdlog::level::debug);
        auto logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{console_sink, file_sink});
        logger->set_level(spdlog::level::debug);
        return logger;
    } catch (const spdlog::spdlog_ex& error) {
        auto logger = std::make_shared<spdlog::logger>(name, console_sink);
        logger->set_level(spdlog::level::debug);
        logger->warn("Failed to create file sink: {}. Logging to console only.", error.what());
        return logger;
    }
}

// Holds the record's directory open and takes its path with every link resolved, from the
// directory that was opened: "/proc/self/cwd" or a link to the current version of a study names
// another directory once the host changes its working directory or re-points the link.
void hold_directory(Database::Impl& impl) {
    if (impl.directory.empty()) {
        return;
    }
    impl.directory_descriptor = ::open(impl.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (impl.directory_descriptor < 0) {
        return;
    }
    std::error_code error;
    const std::filesystem::path opened =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(impl.directory_descriptor), error);
    if (!error && opened.is_absolute()) {
        impl.directory = opened.string();
        return;
    }
    const std::filesystem::path canonical = std::filesystem::canonical(impl.directory, error);
    if (!error) {
        impl.directory = canonical.string();
    }
}

// The engine takes a path beginning with "file:" as a URI; a leading "./" keeps it a plain file name.
std::string engine_path(const std::string& path) {
    if (path.rfind("file:", 0) == 0) {
        return "./" + path;
    }
    return path;
}

}  // namespace

Database::Impl::Impl(std::string database_path) : path(std::move(database_path)) {}

Database::Impl::~Impl() {
    statement_cache.clear();
    if (db != nullptr) {
        logger->debug("Closing database: {}", path);
        sqlite3_close_v2(db);
        db = nullptr;
        logger->info("Database closed");
    }
    if (directory_descriptor >= 0) {
        ::close(directory_descriptor);
    }
}

Statement& Database::Impl::cached_statement(const std::string& sql) {
    return statement_cache.get(db, sql);
}

Database::Database(const std::string& path, const DatabaseOptions& options)
    : impl_(std::make_unique<Impl>(path)) {
    impl_->logger = create_logger(*impl_, options);
    auto& logger = *impl_->logger;
    logger.debug("Opening database: {}", path);

    std::call_once(sqlite_init_flag, initialize_sqlite);

    const int flags = options.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    const int rc = sqlite3_open_v2(engine_path(path).c_str(), &impl_->db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = engine_message(impl_->db);
        logger.error("Failed to open database: {}", message);
        if (impl_->db != nullptr) {
            sqlite3_close(impl_->db);
            impl_->db = nullptr;
        }
        throw std::runtime_error("Failed to open database: " + message);
    }
    hold_directory(*impl_);

    // Double-quoted text must always mean an identifier, never a string literal.
    sqlite3_db_config(impl_->db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(impl_->db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);

    // Another connection writing briefly makes this one wait instead of failing at once.
    sqlite3_busy_timeout(impl_->db, busy_timeout_milliseconds);
    sqlite3_exec(impl_->db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
    logger.debug("Database opened successfully, foreign keys enabled");
    logger.info("Database opened successfully: {}", path);
}

Database::~Database() = default;

Database::Database(Database&& other) noexcept = default;

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        // Take the other record first, then let the old one close its connection.
        std::unique_ptr<Impl> previous = std::move(impl_);
        impl_ = std::move(other.impl_);
        previous.reset();
    }
    return *this;
}

bool Database::is_healthy() const {
    return impl_ != nullptr && impl_->db != nullptr;
}

const std::string& Database::path() const {
    return impl_->path;
}

}  // namespace corvane
