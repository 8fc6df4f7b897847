// The box's log lines on standard error: with the time and the program's name
// on a terminal or in a file, plain when standard error is the journal's stream
// (which stamps its lines itself).
#include "Log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace {

// What one logLine writes on standard error, with JOURNAL_STREAM as `journal`
// (null: unset; "self": the device and inode of standard error itself).
std::string logged(const char* journal) {
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    if (!journal) {
        ::unsetenv("JOURNAL_STREAM");
    } else if (std::string(journal) == "self") {
        struct stat st {};
        ::fstat(STDERR_FILENO, &st);
        ::setenv("JOURNAL_STREAM",
                 (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    } else {
        ::setenv("JOURNAL_STREAM", journal, 1);
    }
    box::logLine("call %u: %s", 1001u, "ended");
    ::unsetenv("JOURNAL_STREAM");
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::rewind(capture);
    std::string out;
    char chunk[256];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, capture)) out.append(chunk, n);
    std::fclose(capture);
    return out;
}

TEST(BoxLog, PlainLinesWhenStandardErrorIsTheJournal) {
    EXPECT_EQ("call 1001: ended\n", logged("self"));
    const std::regex stamped("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} tavo-box: call 1001: ended\n");
    // Not the journal: unset, another stream (a service whose standard error
    // was sent elsewhere keeps the variable), or not a device:inode pair.
    for (const char* other : {static_cast<const char*>(nullptr), "1:1", "self-not", "", "12:34:56"}) {
        const std::string line = logged(other);
        EXPECT_TRUE(std::regex_match(line, stamped)) << (other ? other : "(unset)") << ": " << line;
    }
}

}  // namespace
