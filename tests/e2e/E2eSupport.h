// Helpers of the end-to-end tests and the end-to-end benchmark: child processes
// (the software box, the command-line client, a tone player) with their output
// read line by line, the box's JSON lines, a working folder with a profile file,
// and pictures painted on the X server's root window. Each object is used from
// one thread (the test's); a Child reads its pipes on a thread of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// Generous bound for every wait: a loaded 2-core machine must pass.
constexpr std::chrono::seconds kWait{60};

// Runs a shell command with its output discarded; its exit status, -1 when it did not exit.
int sh(const std::string& command);
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// A file's whole text (empty when it cannot be read).
std::string fileText(const std::string& path);

// One child process with pipes to its standard input, output and error.
class Child {
public:
    // argv[0] is the program's path. `cwd` empty: the caller's folder.
    explicit Child(std::vector<std::string> argv, const std::string& cwd = "");
    ~Child();  // SIGTERM, then SIGKILL after kWait
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    // Writes one line to its standard input.
    bool send(const std::string& line);
    // The first line of standard output (or error) from *from on that satisfies
    // `pred`; empty after `limit` or at end of file. *from moves past it.
    std::string waitOut(const std::function<bool(const std::string&)>& pred, size_t* from = nullptr,
                        std::chrono::milliseconds limit = kWait);
    std::string waitErr(const std::function<bool(const std::string&)>& pred, size_t* from = nullptr,
                        std::chrono::milliseconds limit = kWait);
    size_t outLines();
    // When the first standard-error line satisfying `pred` arrived (waits like waitErr).
    std::optional<std::chrono::steady_clock::time_point> errTime(
        const std::function<bool(const std::string&)>& pred);
    // When the first standard-output line from line `from` on satisfying `pred`
    // arrived (waits like waitOut).
    std::optional<std::chrono::steady_clock::time_point> outTime(
        const std::function<bool(const std::string&)>& pred, size_t from = 0);
    std::string errText();  // all of standard error so far
    // Exit status (or 128 + signal) once it ended within `limit`; -1 otherwise.
    int wait(std::chrono::milliseconds limit = kWait);
    bool running() { return wait(std::chrono::milliseconds(0)) < 0; }
    // SIGTERM and the exit status.
    int stop();

private:
    struct Stream {
        std::vector<std::string> lines;
        std::vector<std::chrono::steady_clock::time_point> arrived;  // one per line
        bool eof = false;
    };
    std::string waitLine(Stream& s, const std::function<bool(const std::string&)>& pred,
                         size_t* from, std::chrono::milliseconds limit);
    void read(int fd, Stream& s);

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_status = -1;
    std::mutex m_lock;  // guards both streams
    std::condition_variable m_changed;
    Stream m_out, m_err;
    std::thread m_outReader, m_errReader;
};

// Top-level values of one JSON line: numbers, strings, true/false/null as text.
std::string jsonField(const std::string& line, const std::string& key);
// A number (-1 when missing or null).
double jsonNumber(const std::string& line, const std::string& key);
bool isEvent(const std::string& line, const std::string& event);

// The elements of the array `key` of one JSON line (each object, number or
// null as its text), in order; empty when there is no such array.
std::vector<std::string> jsonArray(const std::string& line, const std::string& key);

// Where the box shows the picture: nowhere (--headless), or in its window on
// the X display `display` (":N"; empty: the caller's own).
struct BoxScreen {
    bool window = false;
    std::string display;
    // A command line the box runs inside (for instance another network
    // namespace's nsenter); empty: none.
    std::vector<std::string> wrapper;
    // Another tavo-box to run (a benchmark's "before"); empty: the build's.
    std::string program;
};

// A tavo-box process: started headless unless told, ports from its ready
// line, commands on its standard input.
class Box {
public:
    explicit Box(std::vector<std::string> extraArgs, const BoxScreen& screen = {});
    bool ready() const { return !m_ready.empty(); }
    int signallingPort() const;
    const std::string& readyLine() const { return m_ready; }
    Child& process() { return m_child; }
    // One command and its reply (or, for "stats", the stats line); empty after kWait.
    std::string command(const std::string& line);
    std::string stats() { return command("stats"); }
    // Polls the statistics until `pred` holds (true) or kWait passed (false);
    // `last` gets the last stats line.
    bool statsUntil(const std::function<bool(const std::string&)>& pred,
                    std::string* last = nullptr);
    // The first event line of that name from *from on.
    std::string waitEvent(const std::string& event, size_t* from = nullptr);

private:
    Child m_child;
    std::string m_ready;
};

// A fresh folder holding TavoClient.ini (all four profiles with the given
// picture size and frame rate) and log.properties (log file in the folder);
// removed with its contents at destruction.
class WorkDir {
public:
    WorkDir(int width, int height, int framerate, const std::string& preset = "ultrafast",
            int maxKbps = 4000);
    // With this TavoClient.ini text.
    explicit WorkDir(const std::string& iniText);
    ~WorkDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    void make(const std::string& iniText);
    std::string m_path;
};

// The paths of the programs under test (compile definitions of the build).
std::string tavoPath();
std::string boxPath();

// The `tavo mirror` command line against the box at 127.0.0.1:port.
std::vector<std::string> mirrorArgs(const WorkDir& dir, int port,
                                    const std::vector<std::string>& more);

// Paints vertical bars of the given colours (0xRRGGBB), equal widths, over the
// whole root window of $DISPLAY, as its background so that it stays. false when
// no display can be opened.
bool paintRootBars(const std::vector<uint32_t>& colours, std::string* error);

// Another computer on the network, for a sender: a network namespace (and a
// host name, the sender's computer name) of its own, joined to the caller's
// namespace by a veth pair, with an Xvfb screen of its own. Host `index` (0..99)
// is 10.231.(30 + index).2 and reaches the caller at 10.231.(30 + index).1; its
// links are "tvrm<index>a" (the caller's side) and "tvrm<index>b". Only inside a
// network namespace the test made (tests/tools/in-netns): it adds links there.
// Processes run in it (command()) must end before the host does.
class SenderHost {
public:
    // `size`: the screen, "WxH".
    SenderHost(int index, const std::string& hostName, const std::string& size);
    ~SenderHost();
    SenderHost(const SenderHost&) = delete;
    SenderHost& operator=(const SenderHost&) = delete;

    // Empty when the host is up; else what failed.
    const std::string& error() const { return m_error; }
    const std::string& address() const { return m_address; }
    // The caller's address as this host reaches it.
    const std::string& peerAddress() const { return m_peer; }
    // `argv` run inside the host, on its screen (an X11 session).
    std::vector<std::string> command(const std::vector<std::string>& argv) const;
    // Fills its screen with one colour (0xRRGGBB) for good (the root window's background).
    bool paint(uint32_t colour);
    // The host vanishes from the network: its link is deleted (both ends).
    bool unplug();

private:
    std::string m_error, m_address, m_peer, m_link;
    std::string m_netns, m_utsns;  // nsenter's options
    Child m_holder;                // keeps the namespaces alive
    std::optional<Child> m_screen;
    std::string m_display;
};

// `tavo mirror` on `host` against the box's signalling port, with the given
// work folder and more options.
std::vector<std::string> mirrorFrom(const SenderHost& host, const WorkDir& dir, int port,
                                    const std::vector<std::string>& more);

}  // namespace e2e
