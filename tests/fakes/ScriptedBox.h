// A scripted box for signalling tests: a plain TCP server on loopback that writes
// bytes from tables and records what it receives. It knows nothing of the protocol
// beyond the 28-byte header's length field (splitFrames), so tests build every
// byte it sends by hand.
//
// Usage:
//   ScriptedBox box;                           // listening on 127.0.0.1, port 0
//   box.setScript({{412, loginResponse}});     // once 412 bytes came in, answer
//   ... connect the client to box.port() ...
//   ASSERT_TRUE(box.waitReceived(412));
//   box.send(hangupRequest);                   // write at any time
//   box.reset();                               // drop the connection (RST)
//
// The box serves one connection at a time on its own thread; a new connection
// replaces the old one and starts a fresh record (received()) and replays the
// script. All methods may be called from any thread; waits end after `limit`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavo_test {

using Bytes = std::vector<uint8_t>;

// Once the box has received at least `afterReceived` bytes on the connection in
// total, it writes `bytes` (steps in order, each once per connection).
struct ScriptStep {
    size_t afterReceived;
    Bytes bytes;
};

class ScriptedBox {
public:
    ScriptedBox();
    ~ScriptedBox();
    ScriptedBox(const ScriptedBox&) = delete;
    ScriptedBox& operator=(const ScriptedBox&) = delete;

    uint16_t port() const { return m_port; }
    static constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, host order

    void setScript(std::vector<ScriptStep> steps);
    // The script of the connections made from now on; the current one goes on
    // with its own (setScript replays at once on it).
    void setNextScript(std::vector<ScriptStep> steps);
    // Queues bytes for the current connection; written in order, whole.
    void send(const Bytes& bytes);
    // While paused the box reads nothing; the peer's writes pile up.
    void pauseReading();
    void resumeReading();
    // Ends the current connection: close (FIN) or reset (RST).
    void close();
    void reset();

    bool waitConnected(std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool waitReceived(size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The peer closed its side (the box read end of stream).
    bool waitPeerClosed(std::chrono::milliseconds limit = std::chrono::seconds(20));
    Bytes received();
    int connections();

private:
    void loop();
    void wake();
    void dropConnection(bool reset);  // m_mutex held
    bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done);

    int m_listenFd = -1;
    int m_wakeFd = -1;  // eventfd
    uint16_t m_port = 0;

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_changed;
    int m_connFd = -1;
    int m_connections = 0;
    bool m_peerClosed = false;
    bool m_paused = false;
    bool m_stop = false;
    enum class Drop { none, close, reset } m_drop = Drop::none;
    Bytes m_received;
    Bytes m_outbox;
    std::vector<ScriptStep> m_script;
    std::optional<std::vector<ScriptStep>> m_nextScript;
    size_t m_nextStep = 0;
    std::thread m_thread;
};

// Cuts a byte stream into whole messages by the header's length field (u32
// big-endian at offset 24, plus the 28 header bytes); a trailing part is dropped.
std::vector<Bytes> splitFrames(const Bytes& stream);

// A loopback listener that never completes a handshake: its accept queue is full, so
// Linux drops further SYNs and a connect to it neither succeeds nor fails.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    uint16_t port() const { return m_port; }

private:
    int m_listenFd = -1;
    std::vector<int> m_fillers;
    uint16_t m_port = 0;
};

// A loopback port where nothing listens (bound, not listening): connects are refused.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

}  // namespace tavo_test
