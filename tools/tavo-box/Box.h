// The software box: discovery responder, the box side of the Tessel signalling
// protocol (BoxSession), the RTP receivers (Receiver, one per call it can take), the screen it shows on
// (PictureScreen), and a line-based control
// interface for scripts (ControlChannel). Box itself is the poll loop: it owns the
// discovery socket and the signalling listener, gathers every descriptor of the
// session and the control channel into one poll set, and hands each its events.
//
// Thread model: one thread, the one that calls run(), owns every socket (the
// discovery socket, the signalling listener and connections, the control
// listener and clients, standard input) and all signalling state, and runs a
// poll() loop. The Receivers' GStreamer threads only update its statistics; when
// they want a key frame they wake the loop through the receiver's descriptor, and
// the loop sends the I-frame request. Nothing else crosses threads.
#pragma once

#include "BoxSession.h"
#include "Composer.h"
#include "ControlChannel.h"
#include "Discovery.h"
#include "PictureScreen.h"
#include "ProbeLimiter.h"
#include "Receiver.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace box {

// The most calls a box takes at once.
constexpr int kMaxSenders = 4;

struct BoxConfig {
    std::string bindAddress = "0.0.0.0";  // signalling listener
    int signallingPort = 8090;            // 0: any free port
    std::string discoveryBind = "0.0.0.0";
    int discoveryPort = discovery::kBoxPort;  // 0: any free port; -1: no discovery
    BoxIdentity identity;
    ReceiverConfig receiver;              // the first call's; the others' ports follow from it
    int maxSenders = kMaxSenders;         // calls at once, 1 to kMaxSenders
    ScreenConfig screen;                  // not used when the receiver is headless
    std::string controlPath;              // local socket for commands; empty: none
    bool controlStdin = true;
    bool refuse = false;                  // answer every setup with -15
    uint32_t firstCallId = 1001;
    std::string snapshotOnExit;
    uint64_t exitAfterFrames = 0;         // 0: no limit
    double timeoutS = 0;                  // 0: no limit
    SessionLimits limits;                 // login and media time-outs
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
    void answerProbe();
    std::string statsLine() const;
    std::string callStatsLine(size_t slot) const;
    uint64_t framesDecoded() const;  // of every call's stream
    std::string portLists() const;
    bool snapshot(const std::string& path, std::string* error);

    // Declared in the order they are built; torn down the other way round: the
    // control channel first, then the connections, then the receiver they show
    // on, then the screen it draws on.
    BoxConfig m_config;
    std::unique_ptr<PictureScreen> m_screen;  // null when headless
    // The screen split between several calls; null when headless or for one call.
    std::unique_ptr<Composer> m_composer;
    // One per call the box can take, each a tile of the composed screen (for
    // one call: on the screen itself; headless: only counted). Never empty.
    std::vector<std::unique_ptr<Receiver>> m_receivers;
    BoxSession m_session;
    ControlChannel m_control;
    int m_discoveryFd = -1, m_listenFd = -1;
    uint16_t m_signallingPort = 0, m_discoveryPort = 0;
    bool m_quit = false;
    uint64_t m_probesAnswered = 0;
    ProbeLimiter m_probeLimiter;
};

}  // namespace box
