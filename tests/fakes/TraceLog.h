// Reads back what the trace library wrote, for tests that check log lines. The
// first use in a process points the trace module at a fresh file (all levels);
// every later use reads that file. Any thread.
#pragma once

#include "Nimlog.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavo_test {

class TraceLog {
public:
    static TraceLog& instance() {
        static TraceLog log;
        return log;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(m_file);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Number of lines that contain `text`.
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    // Lines written from now on start after this mark (see since()).
    size_t mark() const { return lines().size(); }
    std::vector<std::string> since(size_t mark) const {
        auto all = lines();
        if (mark >= all.size()) return {};
        return std::vector<std::string>(all.begin() + static_cast<long>(mark), all.end());
    }

private:
    TraceLog() {
        auto& dir = m_dir;
        dir = std::filesystem::temp_directory_path() / ("tavo-trace-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        m_file = (dir / "trace.log").string();
        std::filesystem::remove(m_file);
        auto config = (dir / "log.properties").string();
        std::ofstream(config) << "level=6\nfile=" << m_file << "\nmax_size_kb=1048576\n";
        logModuleInitByConfigFile(config.c_str(), "tavo_cm");
    }
    ~TraceLog() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    std::filesystem::path m_dir;
    std::string m_file;
};

// Count of `text` in `lines`.
inline size_t countIn(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
}

}  // namespace tavo_test
