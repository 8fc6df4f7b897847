// The software box: discovery responder, the box side of the Tessel signalling
// protocol, the RTP receiver, and a line-based control interface for scripts.
//
// Thread model: one thread, the one that calls run(), owns every socket (the
// discovery socket, the signalling listener and connections, the control
// listener and clients, standard input) and all signalling state, and runs a
// poll() loop. The Receiver's GStreamer threads only update its statistics; when
// they want a key frame they wake the loop through the receiver's descriptor, and
// the loop sends the I-frame request. Nothing else crosses threads.
#pragma once

#include "BoxPdu.h"
#include "Discovery.h"
#include "Receiver.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace box {

struct BoxConfig {
    std::string bindAddress = "0.0.0.0";  // signalling listener
    int signallingPort = 8090;            // 0: any free port
    std::string discoveryBind = "0.0.0.0";
    int discoveryPort = DISCOVERY_PORT;   // 0: any free port; -1: no discovery
    BoxIdentity identity;
    ReceiverConfig receiver;
    std::string controlPath;              // local socket for commands; empty: none
    bool controlStdin = true;
    bool refuse = false;                  // answer every setup with -15
    uint32_t firstCallId = 1001;
    std::string snapshotOnExit;
    uint64_t exitAfterFrames = 0;         // 0: no limit
    double timeoutS = 0;                  // 0: no limit
};

class Box {
public:
    explicit Box(BoxConfig config);
    ~Box();
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    // Binds every socket, starts the receiver and prints the ready line.
    bool start(std::string* error);
    // Serves until "quit", a signal on stopFd, the frame limit or the time-out;
    // then writes the exit snapshot and prints the statistics. Returns the exit code.
    int run(int stopFd);
    // One control command; returns its reply as one JSON line.
    std::string command(const std::string& line);

private:
    struct Connection;
    struct ControlClient;
    struct ActiveCall {
        uint32_t connId;
        cm::CallBase call;
        bool connected = false;
        bool fullScreen = false;
        std::string device;
    };

    void acceptSignalling();
    void readConnection(Connection& c);
    bool handleMessage(Connection& c, const Bytes& message);  // false: malformed, close
    void onLogin(Connection& c, const uint8_t* body, size_t len);
    void onSetup(Connection& c, const uint8_t* body, size_t len);
    void onCallMessage(Connection& c, uint32_t msgType, const uint8_t* body, size_t len);
    void send(Connection& c, const Bytes& message);
    void flush(Connection& c);
    void closeConnection(Connection& c, const std::string& why);
    void reapClosed();
    Connection* activeConnection();
    bool sendToActive(const Bytes& message, std::string* error);

    void answerProbe();
    void acceptControl();
    void readControl(ControlClient& c);
    void readStdin();
    void askForKeyFrame();
    std::string statsLine() const;
    void protocolProblem(const Connection& c, const std::string& what);
    void showFullScreen(bool on);

    BoxConfig m_config;
    Receiver m_receiver;
    int m_discoveryFd = -1, m_listenFd = -1, m_controlFd = -1;
    uint16_t m_signallingPort = 0, m_discoveryPort = 0;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::vector<std::unique_ptr<ControlClient>> m_controls;
    std::optional<ActiveCall> m_active;
    std::string m_stdinBuf;
    bool m_stdinSkipping = false;
    bool m_stdinOpen = false;
    bool m_quit = false;
    uint32_t m_nextConnId = 1;
    uint32_t m_nextCallId;
    uint64_t m_probesAnswered = 0;
};

}  // namespace box
