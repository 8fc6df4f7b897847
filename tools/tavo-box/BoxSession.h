// The box's side of the Tessel signalling: the accepted connections, the
// active calls (one per receiver at most: call K's media goes to receiver K),
// and the answers to login, setup and the call messages. Commands
// from the control channel reach the call through it.
//
// Thread rules: every member runs on the box's loop thread. Sockets are
// non-blocking; what a peer does not take yet waits in its connection's output
// (at most 1 MiB, then the peer is dropped). A connection closed while the loop
// serves the poll set is only marked; serve() removes it at its end.
#pragma once

#include "BoxPdu.h"

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace box {

class Composer;
class Receiver;

// How long the box waits for a sender before it frees its place; 0: for ever.
struct SessionLimits {
    double loginS = 5;  // from accept to the login request
    // From the accepted setup to the first media packet. The sender's desktop may
    // ask its user first (the screen-share dialog), so minutes, not seconds.
    double mediaStartS = 180;
    // Between media packets once they flow; a still screen is sent again at
    // least once a second, so a few seconds of nothing means the sender is gone.
    double mediaSilenceS = 10;
};

class BoxSession {
public:
    using Clock = std::chrono::steady_clock;

    // The receivers give the RTP ports of the setup answer, one call each; they
    // outlive the session. `composer`: the screen split between the calls,
    // null unless several calls are shown.
    BoxSession(const std::vector<std::unique_ptr<Receiver>>& receivers, Composer* composer, bool refuse,
               uint32_t firstCallId, SessionLimits limits = {});
    // Closes every connection ("box stops").
    ~BoxSession();
    BoxSession(const BoxSession&) = delete;
    BoxSession& operator=(const BoxSession&) = delete;

    // Takes the next connection waiting on the signalling listener.
    void accept(int listenFd);
    // Adds one entry per connection to the poll set; serve() then reads them
    // back from `first` (the index of the first entry added).
    void watch(std::vector<pollfd>& fds);
    void serve(const std::vector<pollfd>& fds, size_t first);

    // Receiver `slot` wants a key frame: ask the sender of its call.
    void askForKeyFrame(size_t slot, const std::string& why);
    // Applies the limits: closes connections that did not log in in time, and
    // hangs up a call whose media did not start or stopped. Called every loop turn.
    void enforceLimits(Clock::time_point now);

    // Control commands, for the call in place `slot` (its call number less
    // one), or with -1 for every active call. False with `error` set when
    // there is no such call or a call's connection cannot take the message.
    // Full screen: the sender is told, and its picture fills the screen (the
    // newest such request wins: the one it displaces is told "normal
    // display"); "full screen" for every call at once means the newest.
    bool requestFullScreen(bool on, int slot, std::string* error);
    bool requestKeyFrame(int slot, std::string* error);
    // Sends the hang-up and forgets the calls; `ended` names them.
    bool hangUp(int slot, std::string* ended, std::string* error);
    // A key pressed in the box's window: '1' to '4' show that tile full
    // screen, '0' or Escape the split again.
    void operatorKey(char key);
    // Closes every open connection; how many there were.
    size_t dropAll();
    void setRefuse(bool on) { m_refuse = on; }
    bool refuses() const { return m_refuse; }

    size_t openConnections() const;
    // The newest active call as a JSON object, "null" when there is none.
    std::string callJson() const;
    // The call in place `slot` as a JSON object, "null" when there is none.
    std::string callJson(size_t slot) const;
    // Every receiver's call in receiver order, "null" where there is none.
    std::string callsJson() const;

private:
    struct Connection;
    struct ActiveCall {
        uint32_t connId;
        cm::CallBase call;
        bool connected = false;
        bool fullScreen = false;
        std::string device;
        Clock::time_point since;       // the accepted setup
        uint64_t packets = 0;          // the receiver's media packet count when last looked at
        bool mediaStarted = false;     // a packet arrived since the setup
        Clock::time_point lastMedia;   // when the count last grew
        uint64_t order = 0;            // higher: set up later
    };

    void readConnection(Connection& c);
    bool handleMessage(Connection& c, const Bytes& message);  // false: malformed, close
    void onLogin(Connection& c, const uint8_t* body, size_t len);
    void onSetup(Connection& c, const uint8_t* body, size_t len);
    void onCallMessage(Connection& c, uint32_t msgType, const uint8_t* body, size_t len);
    void send(Connection& c, const Bytes& message);
    void flush(Connection& c);
    void closeConnection(Connection& c, const std::string& why);
    // The connection holding the call of `slot`, if it is open.
    Connection* activeConnection(size_t slot);
    // The slot of the call held by connection `connId`; -1: none.
    int slotOf(uint32_t connId) const;
    // The slot of a call held by another connection from `c`'s address; -1: none.
    int sameSenderSlot(const Connection& c);
    // Ends the active call of slot `slot`, of another connection of the same sender, for `call`.
    void takeOver(Connection& c, size_t slot, const cm::CallBase& call);
    bool sendToActive(size_t slot, const Bytes& message, std::string* error);
    // Sends `make(k)` to the active call of `slot`, or of every slot for -1;
    // false with `error` when there is none or one could not take it.
    template <class Make> bool sendToAll(int slot, Make make, std::string* error);
    // Logged and sent as an event for the first few per connection, then counted.
    void protocolProblem(Connection& c, const std::string& what);
    // The screen and the speakers follow the calls: the picture full screen
    // (the newest request's), and whose sound is heard (the full-screen
    // call's, else the newest call's).
    void showCalls();
    // Call `slot` full screen; the call it displaces is told "normal display".
    void takeFullScreen(size_t slot);
    // Sends the hang-up to the sender of slot's call and forgets the call.
    void endActiveCall(size_t slot, const std::string& why);
    // Forgets slot's call (nothing sent).
    void dropActiveCall(size_t slot);
    static std::string activeJson(size_t slot, const ActiveCall& a);

    std::vector<Receiver*> m_receivers;  // not owned
    Composer* const m_composer;     // not owned
    const SessionLimits m_limits;
    bool m_refuse;
    std::vector<std::unique_ptr<Connection>> m_connections;
    size_t m_watched = 0;  // connections in the current poll set
    std::vector<std::optional<ActiveCall>> m_calls;  // one per receiver
    int m_fullScreenSlot = -1;                       // the call full screen; -1: none
    uint64_t m_setups = 0;                           // accepted so far: the next call's order
    uint32_t m_nextConnId = 1;
    uint32_t m_nextCallId;
};

}  // namespace box
