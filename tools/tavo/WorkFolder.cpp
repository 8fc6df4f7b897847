#include "WorkFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace workfolder {

namespace {

// mkdir -p: parents as usual, the last one owner-only.
bool makeFolder(const std::string& path, std::string* error) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        const bool last = at == path.size();
        if (::mkdir(part.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
            *error = "cannot create " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Copies `from` to the new file `to`; a file (or link) already at `to` stays.
bool copyNew(const std::string& from, const std::string& to, std::string* error) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return true;  // nothing installed to copy
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        if (e == EEXIST) return true;
        *error = "cannot create " + to + ": " + std::strerror(e);
        return false;
    }
    char buffer[8192];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    const int e = errno;
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (!ok) {
        ::unlink(to.c_str());
        *error = "cannot copy " + from + " to " + to + ": " + std::strerror(e);
    }
    return ok;
}

}  // namespace

std::string dataFolder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/TavoClient";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/share/TavoClient";
    return {};
}

std::string defaultsFolder() {
    char self[4096];
    // readlink() adds no terminating NUL, so the string below is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string path(self, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash) + "/../share/TavoClient";
}

bool enter(const std::string& workdir, const std::string& defaults, std::string& path,
           std::string* error) {
    if (!workdir.empty()) {
        if (::chdir(workdir.c_str()) != 0) {
            *error = "cannot enter " + workdir + ": " + std::strerror(errno);
            return false;
        }
        path = workdir;
        return true;
    }
    path = dataFolder();
    if (path.empty()) {
        *error = "neither XDG_DATA_HOME nor HOME is set: say where to work with --workdir DIR";
        return false;
    }
    if (!makeFolder(path, error)) return false;
    if (!defaults.empty()) {
        for (const char* file : {"TavoClient.ini", "log.properties"}) {
            if (!copyNew(defaults + "/" + file, path + "/" + file, error)) return false;
        }
    }
    if (::chdir(path.c_str()) != 0) {
        *error = "cannot enter " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace workfolder
