/*
 * Appends each formatted line to a regular file through a raw descriptor, moving to a fresh file
 * when the next line would pass the size limit. sink_it_ decides this from m_size, a running count
 * that open sets from the file found, and calls rotate, which shifts the numbered files and opens
 * the path again, emptied.
 */
#include "LogFileSink.h"

#include <spdlog/details/file_helper.h>
#include <spdlog/details/os.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace nimlog {

LogFileSink::LogFileSink(std::string path, size_t maxSize, size_t maxFiles)
    : m_path(std::move(path)), m_maxSize(maxSize), m_maxFiles(maxFiles) {
    open(false);
}

LogFileSink::~LogFileSink() {
    if (m_fd >= 0) ::close(m_fd);
}

std::string LogFileSink::indexedName(const std::string& path, size_t index) {
    if (index == 0) return path;
    std::string base, ext;
    std::tie(base, ext) = spdlog::details::file_helper::split_by_extension(path);
    return base + "." + std::to_string(index) + ext;
}

void LogFileSink::open(bool truncate) {
    if (m_fd >= 0) ::close(m_fd);
    // Forgotten before anything below can throw, so the destructor cannot close the same number
    // twice.
    m_fd = -1;
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) spdlog::throw_spdlog_ex("open " + m_path, errno);
    struct stat st {};
    // Checks the opened descriptor, not the path, which could name another file by now.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        spdlog::throw_spdlog_ex(m_path + " is not a regular file");
    }
    // Blocking again: a full disk must not turn into lines lost to EAGAIN.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (truncate && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        spdlog::throw_spdlog_ex("truncate " + m_path, errno);
    }
    m_fd = fd;
    m_size = truncate ? 0 : size_t(st.st_size);
}

void LogFileSink::rotate() {
    // name.(n-1).log -> name.n.log ... name.log -> name.1.log; rename moves a link
    // itself, never what it points to.
    for (size_t i = m_maxFiles; i > 0; --i) {
        const std::string from = indexedName(m_path, i - 1);
        if (!spdlog::details::os::path_exists(from)) continue;
        const std::string to = indexedName(m_path, i);
        std::remove(to.c_str());
        std::rename(from.c_str(), to.c_str());
    }
    open(true);
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // With a limit of 1024 and 1000 bytes written, 24 more fit but 25 rotate. An empty file takes
    // even an oversized line.
    if (m_size + line.size() > m_maxSize && m_size > 0) rotate();
    if (m_fd < 0) return;
    const char* p = line.data();
    size_t left = line.size();
    // write may take only part of the line or be interrupted by a signal, so it continues with the
    // rest.
    while (left > 0) {
        const ssize_t n = ::write(m_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) spdlog::throw_spdlog_ex("write " + m_path, errno);
        p += n;
        left -= size_t(n);
    }
    m_size += line.size();
}

}  // namespace nimlog
