// The trace library's log file: spdlog's rotating file sink with the same names
// ("name.log", "name.1.log" ...) and rotation, but opened so that it never writes
// through a symbolic link, never blocks on a FIFO and never writes into a device:
// O_NOFOLLOW | O_NONBLOCK, then the open file must be a regular file.
//
// Owned by the module's logger; spdlog serialises calls with the sink's mutex.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>

namespace nimlog {

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens (appends to) `path`; throws spdlog::spdlog_ex naming the reason.
    LogFileSink(std::string path, size_t maxSize, size_t maxFiles);
    ~LogFileSink() override;
    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

    // "name.log" with index 2 is "name.2.log"; index 0 is the path itself.
    static std::string indexedName(const std::string& path, size_t index);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}  // every line is written at once, unbuffered

private:
    // Opens the file (emptied when `truncate`); throws on failure.
    void open(bool truncate);
    void rotate();

    const std::string m_path;
    const size_t m_maxSize;
    const size_t m_maxFiles;
    int m_fd = -1;
    size_t m_size = 0;
};

}  // namespace nimlog
