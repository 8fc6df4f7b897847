/*
 * Runs external programs for end-to-end tests and picks answers out of what they print. A Child
 * forks a program onto three pipes, and two reader threads cut its output into time-stamped lines
 * that the wait functions scan under one lock. Box builds on that: it waits for a ready line, then
 * sends commands and matches the JSON lines that follow. SenderHost keeps one Child alive to hold
 * a network and a host-name namespace, runs short-lived ones to wire the link, and another as the
 * X server inside. The remaining functions prepare work folders, command lines and test pictures.
 */
#include "E2eSupport.h"

#include <X11/Xlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace e2e {

int sh(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    // system() gives a wait status, not an exit code, so it has to be unpacked: exit 3 comes back
    // as 3, while a failure to start the shell (-1) does not count as an exit and gives -1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using Clock = std::chrono::steady_clock;

Child::Child(std::vector<std::string> argv, const std::string& cwd) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of other children started later. One of them
    // holding a copy of a write end would keep the reader from seeing end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;
    // Everything the child needs is made before fork: only exec-safe calls after it.
    std::vector<char*> args;
    // The pointers refer to the strings of argv, which is this constructor's own copy and lives
    // until execv. The list must end with a null pointer.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        // The copies made by dup2 do not carry the close-on-exec flag, so just these three survive
        // the execv.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // As in a shell, 126 and 127 tell a failed chdir or exec from the program's own status,
        // and wait() reports them. _exit skips the exit handlers and buffered output inherited
        // from the parent.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must give up the child's ends: with its own copy of a write end open, the readers
    // would never reach end of file. After a failed fork this also ends both readers at once.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_stdin = in[1];
    // The threads hold `this` and use the lock, the condition and the streams, so the object must
    // stay in place and the destructor must join them before those members go.
    m_outReader = std::thread([this, fd = out[0]] { read(fd, m_out); });
    m_errReader = std::thread([this, fd = err[0]] { read(fd, m_err); });
}

// The order matters: a reader returns only at end of file, so the process is ended before the
// joins. A child already reaped by wait() has m_pid at -1 and is not signalled again.
Child::~Child() {
    if (m_pid > 0) stop();
    if (m_stdin >= 0) close(m_stdin);
    if (m_outReader.joinable()) m_outReader.join();
    if (m_errReader.joinable()) m_errReader.join();
}

// Runs on a reader thread until end of file. Text without a line end stays in `buf` across chunks,
// so a line split between two reads is stored once, whole. The lock is not held during the
// blocking ::read.
void Child::read(int fd, Stream& s) {
    std::string buf;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        buf.append(chunk, size_t(n));
        // A terminal-style progress line is rewritten with \r: each part counts.
        size_t nl;
        while ((nl = buf.find_first_of("\r\n")) != std::string::npos) {
            std::lock_guard<std::mutex> g(m_lock);
            // Empty parts are dropped, so "10%\r20%\r\n" gives "10%" and "20%" and nothing for the
            // \n. Stored lines are therefore never empty, which lets waitLine() use "" for "not
            // found".
            if (nl > 0) {
                s.lines.push_back(buf.substr(0, nl));
                s.arrived.push_back(Clock::now());
            }
            buf.erase(0, nl + 1);
            m_changed.notify_all();
        }
    }
    close(fd);
    std::lock_guard<std::mutex> g(m_lock);
    // Last output without a line end still counts as a line.
    if (!buf.empty()) {
        s.lines.push_back(buf);
        s.arrived.push_back(Clock::now());
    }
    // Set under the lock after the last line is stored, so whoever sees eof can also see the
    // complete output.
    s.eof = true;
    m_changed.notify_all();
}

bool Child::send(const std::string& line) {
    const std::string text = line + "\n";
    return m_stdin >= 0 && ::write(m_stdin, text.data(), text.size()) == ssize_t(text.size());
}

// Scans the lines already stored before it sleeps, so a line that came before the call is found
// too. `pred` runs with m_lock held and must not call back into this Child, because the mutex is
// not recursive. When nothing matches, *from keeps its value.
std::string Child::waitLine(Stream& s, const std::function<bool(const std::string&)>& pred,
                            size_t* from, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_lock);
    size_t i = from ? *from : 0;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        for (; i < s.lines.size(); ++i) {
            if (pred(s.lines[i])) {
                if (from) *from = i + 1;
                return s.lines[i];
            }
        }
        // Waiting releases the lock so that the readers can append. After a wake-up the scan goes
        // on at `i`, so no line is tested twice in one call.
        if (s.eof || m_changed.wait_until(g, deadline) == std::cv_status::timeout) return "";
    }
}

std::string Child::waitOut(const std::function<bool(const std::string&)>& pred, size_t* from,
                           std::chrono::milliseconds limit) {
    return waitLine(m_out, pred, from, limit);
}

std::string Child::waitErr(const std::function<bool(const std::string&)>& pred, size_t* from,
                           std::chrono::milliseconds limit) {
    return waitLine(m_err, pred, from, limit);
}

std::optional<Clock::time_point> Child::errTime(
    const std::function<bool(const std::string&)>& pred) {
    size_t next = 0;
    if (waitLine(m_err, pred, &next, kWait).empty()) return std::nullopt;
    std::lock_guard<std::mutex> g(m_lock);
    // waitLine() leaves `next` one past the match, so the match is at next - 1. The index stays
    // valid although the lock was released in between, because lines are only ever appended and
    // lines and times grow together.
    return m_err.arrived[next - 1];
}

std::optional<Clock::time_point> Child::outTime(const std::function<bool(const std::string&)>& pred,
                                                size_t from) {
    size_t next = from;
    if (waitLine(m_out, pred, &next, kWait).empty()) return std::nullopt;
    std::lock_guard<std::mutex> g(m_lock);
    return m_out.arrived[next - 1];
}

size_t Child::outLines() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_out.lines.size();
}

std::string Child::errText() {
    std::lock_guard<std::mutex> g(m_lock);
    std::string all;
    for (const std::string& l : m_err.lines) all += l + "\n";
    return all;
}

// Polls with WNOHANG every 10 ms, since waitpid has no time limit. A limit of 0 makes it the test
// behind running(), which can therefore also reap the child. Later calls return the stored status.
int Child::wait(std::chrono::milliseconds limit) {
    if (m_pid <= 0) return m_status;
    const auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) break;
        if (r < 0 || Clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Once reaped, the pid may be given to another process, so it is forgotten and stop() cannot
    // signal a stranger.
    m_pid = -1;
    // Exit 3 gives 3, an end by SIGKILL (9) gives 137. A child that ended thus never yields -1.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The readers may not have taken the last lines out of the pipes yet: a caller
    // that looks at the output right after the exit must see all of it. Bounded
    // short: a process the child started may still hold the pipes open.
    std::unique_lock<std::mutex> g(m_lock);
    m_changed.wait_until(g, Clock::now() + std::chrono::seconds(2),
                         [this] { return m_out.eof && m_err.eof; });
    return m_status;
}

int Child::stop() {
    if (m_pid <= 0) return m_status;
    kill(m_pid, SIGTERM);
    // -1 with m_pid still set means the process was not reaped within kWait, so it gets the signal
    // it cannot ignore and is waited for again.
    if (wait(kWait) < 0 && m_pid > 0) {
        kill(m_pid, SIGKILL);
        wait(kWait);
    }
    return m_status;
}

// Takes the first match anywhere in the line, with no space allowed around the colon. From
// {"event":"ready","n":5}, "event" gives ready without its quotes and "n" gives 5. An object or
// array value gives "", as does a missing key. The key goes into the pattern as is, so it should
// hold no regex special characters.
std::string jsonField(const std::string& line, const std::string& key) {
    std::smatch m;
    const std::regex re("\"" + key + "\":(\"[^\"]*\"|[-0-9.eE+]+|true|false|null)");
    if (!std::regex_search(line, m, re)) return "";
    std::string v = m[1];
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

double jsonNumber(const std::string& line, const std::string& key) {
    const std::string v = jsonField(line, key);
    if (v.empty() || v == "null" || v == "true" || v == "false") return -1;
    return std::strtod(v.c_str(), nullptr);
}

bool isEvent(const std::string& line, const std::string& event) {
    return jsonField(line, "event") == event;
}

// Splits at commas of depth 0 only: [1,{"a":2,"b":3},4] gives 1, {"a":2,"b":3} and 4, because the
// inner comma is met at depth 1. Elements keep their raw text, quotes included.
std::vector<std::string> jsonArray(const std::string& line, const std::string& key) {
    std::vector<std::string> items;
    const std::string opening = "\"" + key + "\":[";
    const size_t at = line.find(opening);
    if (at == std::string::npos) return items;
    // Brackets inside strings (a device name) do not count.
    int depth = 0;
    bool inString = false;
    size_t start = at + opening.size();
    for (size_t i = start; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0) {  // the array's end
                // Nothing since the start means "[]", which gives no element.
                if (i > start) items.push_back(line.substr(start, i - start));
                return items;
            }
            --depth;
        } else if (c == ',' && depth == 0) {
            items.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    return {};  // cut short
}

namespace {

// Each program in the line runs what follows it, so the order is fixed: wrapper, env, box,
// options. The caller's extra options come last, after the defaults.
std::vector<std::string> boxArgs(std::vector<std::string> extra, const BoxScreen& screen) {
    std::vector<std::string> args = screen.wrapper;
    // env execs the box: the child's process is the box itself.
    if (!screen.display.empty()) args.insert(args.end(), {"/usr/bin/env", "DISPLAY=" + screen.display});
    args.push_back(screen.program.empty() ? boxPath() : screen.program);
    if (!screen.window) args.push_back("--headless");
    // Port 0 conventionally asks the system for a free port, so the number in use has to be read
    // from the ready line.
    for (const char* a : {"--bind", "127.0.0.1", "--port", "0", "--rtp-bind", "127.0.0.1"}) args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace

Box::Box(std::vector<std::string> extraArgs, const BoxScreen& screen)
    : m_child(boxArgs(std::move(extraArgs), screen)) {
    // Without a ready line within kWait, or if the process ends first, m_ready stays empty and
    // ready() is false.
    m_ready = m_child.waitOut([](const std::string& l) { return isEvent(l, "ready"); });
}

int Box::signallingPort() const { return int(jsonNumber(m_ready, "signalling_port")); }

std::string Box::command(const std::string& line) {
    // The line count is taken before sending, so an older reply cannot be mistaken for this one,
    // and a quick answer is not missed.
    size_t from = m_child.outLines();
    if (!m_child.send(line)) return "";
    const std::string want = line == "stats" ? "stats" : "reply";
    return m_child.waitOut([&](const std::string& l) { return isEvent(l, want); }, &from);
}

bool Box::statsUntil(const std::function<bool(const std::string&)>& pred, std::string* last) {
    const auto deadline = Clock::now() + kWait;
    std::string line;
    bool held = false;
    // The time is checked between polls only, and each poll may itself wait for its answer.
    while (!held && Clock::now() < deadline) {
        line = stats();
        held = !line.empty() && pred(line);
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling interval
    }
    if (last) *last = line;
    return held;
}

std::string Box::waitEvent(const std::string& event, size_t* from) {
    return m_child.waitOut([&](const std::string& l) { return isEvent(l, event); }, from);
}

WorkDir::WorkDir(int width, int height, int framerate, const std::string& preset, int maxKbps) {
    std::string ini;
    // The same values go into each section, so the settings do not depend on which profile a test
    // picks.
    for (const char* section : {"General", "Screensharing", "RealtimeVideo", "Performance"}) {
        ini += std::string("[") + section + "]\nframerate=" + std::to_string(framerate) +
               "\npreset=" + preset + "\nrf=23\nmaxbitrate=" + std::to_string(maxKbps) +
               "\nwidth=" + std::to_string(width) + "\nheight=" + std::to_string(height) + "\n\n";
    }
    make(ini);
}

WorkDir::WorkDir(const std::string& iniText) { make(iniText); }

void WorkDir::make(const std::string& iniText) {
    char tmpl[] = "/tmp/tavo-e2e.XXXXXX";
    // mkdtemp replaces the X's in place, so `tmpl` then holds the real folder name.
    if (mkdtemp(tmpl)) m_path = tmpl;
    std::ofstream(file("TavoClient.ini")) << iniText;
    std::ofstream log(file("log.properties"));
    log << "level=5\nfile=" << file("tavo_cm.log") << "\nconsole=false\n";
}

WorkDir::~WorkDir() {
    std::error_code ignored;
    // Without a folder there is nothing to remove. The error_code overload reports failures there
    // instead of throwing out of the destructor.
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
}

std::string tavoPath() { return TAVO_PATH; }
std::string boxPath() { return TAVO_BOX_PATH; }

std::vector<std::string> mirrorArgs(const WorkDir& dir, int port,
                                    const std::vector<std::string>& more) {
    std::vector<std::string> args{tavoPath(), "mirror", "127.0.0.1:" + std::to_string(port),
                                  "--workdir", dir.path()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

bool paintRootBars(const std::vector<uint32_t>& colours, std::string* error) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        *error = "cannot open the X display";
        return false;
    }
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    const Pixmap pm =
        XCreatePixmap(d, root, unsigned(w), unsigned(h), unsigned(DefaultDepth(d, screen)));
    const GC gc = XCreateGC(d, pm, 0, nullptr);
    const int n = int(colours.size());
    for (int i = 0; i < n; ++i) {
        // A 24-bit TrueColor visual (Xvfb's): the pixel value is 0xRRGGBB.
        XSetForeground(d, gc, colours[size_t(i)]);
        // Each width is the difference of two rounded edges, so the bars meet without gaps and
        // fill the screen: 100 pixels and 3 colours give widths 33, 33 and 34.
        XFillRectangle(d, pm, gc, i * w / n, 0, unsigned((i + 1) * w / n - i * w / n), unsigned(h));
    }
    XSetWindowBackgroundPixmap(d, root, pm);
    // Setting a background does not redraw the window; clearing it does.
    XClearWindow(d, root);
    XFreeGC(d, gc);
    XFreePixmap(d, pm);  // the root keeps its own reference to its background
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

namespace {

std::string nsFile(pid_t pid, const char* kind) {
    return "/proc/" + std::to_string(pid) + "/ns/" + kind;
}

// The namespace a file names, as the kernel tells it ("net:[4026531992]").
std::string nsId(const std::string& file) {
    std::error_code ignored;
    return std::filesystem::read_symlink(file, ignored).string();
}

// Runs argv to its end; its exit status (-1 when it did not end within kWait).
int run(const std::vector<std::string>& argv) {
    Child c(argv);
    return c.wait();
}

}  // namespace

SenderHost::SenderHost(int index, const std::string& hostName, const std::string& size)
    : m_holder({"/usr/bin/unshare", "--net", "--uts", "/bin/sleep", "3600"}) {
    const std::string net = "10.231." + std::to_string(30 + index) + ".";
    m_address = net + "2";
    m_peer = net + "1";
    m_link = "tvrm" + std::to_string(index);
    m_netns = "--net=" + nsFile(m_holder.pid(), "net");
    m_utsns = "--uts=" + nsFile(m_holder.pid(), "uts");
    // Until unshare has made the namespace (its own, not the caller's).
    const std::string ours = nsId("/proc/self/ns/net");
    bool made = false;
    // Right after the fork the holder is still in the caller's namespaces, and entering them would
    // change the caller's own network and host name. Up to 200 tries 25 ms apart allow about 5 s;
    // the loop ends early if unshare exits.
    for (int i = 0; i < 200 && !made && m_holder.running(); ++i) {
        const std::string theirs = nsId(nsFile(m_holder.pid(), "net"));
        made = !theirs.empty() && theirs != ours && nsId(nsFile(m_holder.pid(), "uts")) != nsId("/proc/self/ns/uts");
        if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!made) {
        m_error = "unshare made no namespace: " + m_holder.errText();
        return;
    }
    const std::string in = "/usr/bin/nsenter";
    // The order counts: the pair must exist before its ends get addresses, and the b end is
    // created straight inside the holder's namespace, so it is set up through nsenter. A new
    // network namespace starts with its loopback down.
    const std::vector<std::vector<std::string>> steps{
        {"/usr/sbin/ip", "link", "add", m_link + "a", "type", "veth", "peer", "name", m_link + "b", "netns",
         std::to_string(m_holder.pid())},
        {"/usr/sbin/ip", "addr", "add", m_peer + "/24", "dev", m_link + "a"},
        {"/usr/sbin/ip", "link", "set", m_link + "a", "up"},
        {in, m_netns, "--", "/usr/sbin/ip", "addr", "add", m_address + "/24", "dev", m_link + "b"},
        {in, m_netns, "--", "/usr/sbin/ip", "link", "set", m_link + "b", "up"},
        {in, m_netns, "--", "/usr/sbin/ip", "link", "set", "lo", "up"},
        {in, m_utsns, "--", "/usr/bin/hostname", hostName},
    };
    for (const auto& step : steps) {
        if (run(step) != 0) {
            m_error = "failed:";
            for (const auto& a : step) m_error += " " + a;
            return;
        }
    }
    // Its X server listens in its namespace; -displayfd 1: the number on standard output.
    m_screen.emplace(std::vector<std::string>{in, m_netns, "--", "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                              size + "x24", "-dpi", "96", "-nolisten", "tcp", "-noreset"});
    const std::string number = m_screen->waitOut([](const std::string& l) { return !l.empty(); });
    if (number.empty()) {
        m_error = "its Xvfb did not start: " + m_screen->errText();
        return;
    }
    m_display = ":" + number;
}

SenderHost::~SenderHost() {
    // The X server runs inside the holder's namespace, so it is ended first.
    m_screen.reset();
    m_holder.stop();  // the namespace goes, and with it its end of the link and so the pair
    // The link may be gone already, after unplug() or with the namespace, so the result is
    // ignored.
    sh("/usr/sbin/ip link del " + m_link + "a");
}

std::vector<std::string> SenderHost::command(const std::vector<std::string>& argv) const {
    // env execs the program: a Child's process is the program itself.
    std::vector<std::string> all{"/usr/bin/nsenter",  m_netns,         m_utsns, "--", "/usr/bin/env", "-u",
                                 "WAYLAND_DISPLAY", "DISPLAY=" + m_display, "XDG_SESSION_TYPE=x11"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

bool SenderHost::paint(uint32_t colour) {
    char name[16];
    // The mask keeps it to six digits, padded with zeros: 0x0000FF becomes "#0000ff".
    std::snprintf(name, sizeof name, "#%06x", unsigned(colour & 0xFFFFFF));
    return m_error.empty() && run(command({"/usr/bin/xsetroot", "-solid", name})) == 0;
}

bool SenderHost::unplug() { return run({"/usr/sbin/ip", "link", "del", m_link + "a"}) == 0; }

std::vector<std::string> mirrorFrom(const SenderHost& host, const WorkDir& dir, int port,
                                    const std::vector<std::string>& more) {
    std::vector<std::string> args{tavoPath(), "mirror", host.peerAddress() + ":" + std::to_string(port),
                                  "--workdir", dir.path()};
    args.insert(args.end(), more.begin(), more.end());
    return host.command(args);
}

}  // namespace e2e
