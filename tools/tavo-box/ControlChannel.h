// Commands for scripts: lines on a local stream socket, each answered with one
// reply line to the client that sent it, and lines on standard input, answered
// on standard output. A line longer than 4 KiB is dropped whole.
//
// Thread rules: every member runs on the box's loop thread; the handler is called
// there, once per command line, in the order the lines arrive.
#pragma once

#include <poll.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace box {

class ControlChannel {
public:
    // Turns one command line into its reply (one JSON object).
    using Handler = std::function<std::string(const std::string& line)>;

    explicit ControlChannel(Handler handler);
    // Closes the clients and the socket and removes the socket file.
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Listens on a local socket at `path`, reachable only by this user. A socket
    // left there by an earlier run is replaced, any other file is not.
    bool listen(const std::string& path, std::string* error);
    // Reads commands from standard input too, until it ends.
    void takeStdin();
    bool listening() const { return m_listenFd >= 0; }
    const std::string& path() const { return m_path; }

    // Adds the socket, standard input and the clients to the poll set; serve()
    // reads them back from `first`.
    void watch(std::vector<pollfd>& fds);
    void serve(const std::vector<pollfd>& fds, size_t first);

private:
    struct Client;

    void acceptClient();
    void readClient(Client& c);
    void readStdin();

    Handler m_handler;
    std::string m_path;
    int m_listenFd = -1;
    std::vector<std::unique_ptr<Client>> m_clients;
    size_t m_watched = 0;  // clients in the current poll set
    std::string m_stdinBuf;
    bool m_stdinSkipping = false;
    bool m_stdinOpen = false;
};

}  // namespace box
