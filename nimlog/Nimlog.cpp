// The trace library on spdlog. Each init makes the named module's logger, and
// trace() writes to the module initialised last. The current logger is swapped under a mutex and used
// through its own shared_ptr copy, so a re-init never pulls a logger out from
// under a thread that is writing a line. The log file is created with its first
// line: a program that logs nothing leaves no empty file behind.
#include "Nimlog.h"

#include "LogConfig.h"
#include "LogFileSink.h"

#include "CheckedMutex.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sstream>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct Module {
    std::shared_ptr<spdlog::logger> logger;
    int level = NIM_EVENT;
};

// Every thread that traces reads the module; init replaces it. Dynamically
// initialised (CheckedMutex has no constant constructor), but its zero-filled
// storage before that is already the unlocked, unheld state.
threadcheck::CheckedMutex g_lock;
std::shared_ptr<Module> g_current TC_GUARDED_BY(g_lock);

// Reads the file; every line it cannot use is collected in `problems` so that it
// can be reported once the logger exists.
// It is opened without blocking and read only when it is a regular file: a
// FIFO in its place would stop the program's start in open() for good.
nimlog::LogConfig readConfig(const char* path, std::vector<std::string>& problems) {
    if (!path) return {};
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        problems.push_back(std::string(path) + ": not a regular file, not read");
        return {};
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(::fdopen(fd, "r"), &std::fclose);
    if (!file) {
        ::close(fd);
        return {};
    }
    std::string text;
    char chunk[4096];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, file.get())) text.append(chunk, n);
    std::istringstream in(text);
    return nimlog::parseLogConfig(in, path, problems);
}

// The rotating file, opened when the first line arrives. Should that open fail
// after all, the lines go to standard error, after one line saying why.
class LazyFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    LazyFileSink(std::string file, size_t maxSize, size_t maxFiles)
        : m_file(std::move(file)), m_maxSize(maxSize), m_maxFiles(maxFiles) {}

    // Opens the file now (used when it exists already, so nothing new is
    // made); empty, or why it could not be opened.
    std::string open() {
        std::lock_guard<std::mutex> guard(mutex_);
        try {
            m_target = std::make_unique<nimlog::LogFileSink>(m_file, m_maxSize, m_maxFiles);
        } catch (const std::exception& e) {
            return e.what();
        }
        m_target->set_formatter(formatter_->clone());
        return {};
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!m_target) openLocked();
        m_target->log(msg);
    }
    void flush_() override {
        if (m_target) m_target->flush();
    }
    void set_pattern_(const std::string& pattern) override {
        base_sink::set_pattern_(pattern);
        if (m_target) m_target->set_formatter(formatter_->clone());
    }
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override {
        formatter_ = std::move(formatter);
        if (m_target) m_target->set_formatter(formatter_->clone());
    }

private:
    void openLocked() {
        std::string problem;
        try {
            m_target = std::make_unique<nimlog::LogFileSink>(m_file, m_maxSize, m_maxFiles);
        } catch (const std::exception& e) {
            problem = e.what();
            m_target = std::make_unique<spdlog::sinks::ansicolor_stderr_sink_st>();
        }
        m_target->set_formatter(formatter_->clone());
        if (!problem.empty()) {
            // log_msg only views its text: the text must outlive it.
            const std::string text = "[3] nimlog: cannot open log file '" + m_file + "': " + problem;
            spdlog::details::log_msg note("nimlog", spdlog::level::warn, text);
            m_target->log(note);
        }
    }

    const std::string m_file;
    const size_t m_maxSize, m_maxFiles;
    std::unique_ptr<spdlog::sinks::sink> m_target;  // guarded by mutex_
};

// Whether `file` can be made: the nearest folder on its path that exists lets
// us write (the rotating sink creates the folders in between).
bool creatable(const std::string& file) {
    std::string dir = file;
    for (;;) {
        const size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos) {
            dir = ".";
        } else {
            dir.resize(slash == 0 ? 1 : slash);
        }
        if (::access(dir.c_str(), F_OK) == 0) return ::access(dir.c_str(), W_OK | X_OK) == 0;
        if (dir == "." || dir == "/") return false;
    }
}

std::shared_ptr<Module> current() TC_EXCLUDES(g_lock) {
    threadcheck::MutexLock guard(g_lock);
    return g_current;
}

void writeLine(int level, const char* format, va_list args) {
    std::shared_ptr<Module> m = current();
    if (!m) {
        // Nobody initialised a module: defaults, written to "nimlog.log".
        logModuleInitByConfigFile(nullptr, "nimlog");
        m = current();
        if (!m) return;
    }
    if (level > m->level || !format) return;

    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string text;
    if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, n);
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(n));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    m->logger->info("[{}] {}", level, text);
}

}  // namespace

extern "C" int logModuleInitByConfigFile(const char* configFile, const char* module) {
    std::string name = (module && *module) ? module : "nimlog";
    std::vector<std::string> problems;
    nimlog::LogConfig cfg = readConfig(configFile, problems);
    std::string file = cfg.file.empty() ? name + ".log" : cfg.file;

    std::vector<spdlog::sink_ptr> sinks;
    int result = 0;
    auto fileSink = std::make_shared<LazyFileSink>(file, static_cast<size_t>(cfg.maxSizeKb) * 1024,
                                                   static_cast<size_t>(cfg.maxFiles));
    try {
        // Anything already in the file's place, a link too (even a dangling one),
        // is opened now, so that a refusal is init's result.
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0) {
            const std::string problem = fileSink->open();
            if (!problem.empty()) throw std::runtime_error(problem);
            sinks.push_back(fileSink);
        } else if (creatable(file)) {
            sinks.push_back(fileSink);
        } else {
            throw std::runtime_error(std::strerror(EACCES));
        }
    } catch (const std::exception& e) {
        problems.push_back(std::string("cannot open log file '") + file + "': " + e.what());
        cfg.console = true;
        result = -1;
    }
    if (cfg.console) sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>());

    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %t %v");
    logger->set_level(spdlog::level::trace);
    // Every line reaches the file at once: the log must hold the last lines
    // before a crash.
    logger->flush_on(spdlog::level::trace);

    auto m = std::make_shared<Module>();
    m->logger = logger;
    m->level = cfg.level;
    {
        threadcheck::MutexLock guard(g_lock);
        g_current = m;
    }
    for (const std::string& p : problems) logger->warn("[3] nimlog: {}", p);
    return result;
}

extern "C" void trace(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(level, format, args);
    va_end(args);
}

extern "C" void trace_fun(unsigned level, const char* format, va_list args) {
    writeLine(static_cast<int>(level), format, args);
}
