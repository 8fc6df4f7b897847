/*
 * Reads, replaces and deletes a two-line text file: a fixed header, then one token. save() and
 * load() apply the same plausible() test, so a token that was accepted for writing also passes on
 * reading. A file that fails a check loads as an empty string, just like a missing one. When
 * save() or remove() fails, the reason is written through `error`, which must then point to a
 * string.
 */
#include "RestoreToken.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace mediapump {

namespace {

constexpr const char* kHeader = "TavoClient screen grant 1";
constexpr size_t kMaxToken = 512;
// The longest file save() writes is 25 + 1 + 512 + 1 = 539 bytes.
constexpr size_t kMaxFile = 1024;

// A short write goes on from where it stopped; a return of 0 counts as failure, so the loop cannot
// spin.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool RestoreToken::plausible(const std::string& token) {
    if (token.empty() || token.size() > kMaxToken) return false;
    // Unsigned, because isalnum() is undefined for negative values.
    for (unsigned char c : token)
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':')) return false;
    return true;
}

std::string RestoreToken::load() const {
    // Non-blocking: a FIFO in the file's place would stop the start in open()
    // (under the pump's lock) for good; anything but a regular file is no grant.
    int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<size_t>(st.st_size) <= kMaxFile) {
        text.resize(static_cast<size_t>(st.st_size));
        ssize_t n = ::read(fd, text.data(), text.size());
        // A short read loses the final newline and is refused below.
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fd);
    std::string header = std::string(kHeader) + "\n";
    if (text.compare(0, header.size(), header) != 0) return {};
    std::string rest = text.substr(header.size());
    if (rest.empty() || rest.back() != '\n') return {};
    rest.pop_back();
    return plausible(rest) ? rest : std::string();
}

bool RestoreToken::save(const std::string& token, std::string* error) const {
    if (token.empty()) return remove(error);
    if (!plausible(token)) {
        *error = "the portal's restore token is not a plain word: not kept";
        return false;
    }
    // In the target's directory, so that rename() stays within one file system.
    std::string temp = m_path + ".new";
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = temp + ": " + std::strerror(errno);
        return false;
    }
    // The umask can only take rights away; make the mode exact anyway.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, std::string(kHeader) + "\n" + token + "\n") &&
              ::fsync(fd) == 0;
    int saved = errno;
    // close() comes first so that it runs even after a failed write.
    ok = (::close(fd) == 0) && ok;
    // Until this rename the old grant stays whole.
    if (ok && ::rename(temp.c_str(), m_path.c_str()) == 0) return true;
    if (!ok) errno = saved;
    *error = m_path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
}

bool RestoreToken::remove(std::string* error) const {
    if (::unlink(m_path.c_str()) == 0 || errno == ENOENT) return true;
    *error = m_path + ": " + std::strerror(errno);
    return false;
}

}  // namespace mediapump
