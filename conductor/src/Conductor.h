// The facade behind ConductorIntf: discovery, profiles and the control of the
// media pump. Owned by the program through createConductor.
//
// Threads: ConductorIntf operations come from the program's one thread; recvProc
// runs on the facade's discovery receive thread.
#pragma once

#include "ConductorIntf.h"
#include "platform/Platform.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class Conductor final : public ConductorIntf {
public:
    explicit Conductor(ConductorNotify* notify);
    ~Conductor() override;
    Conductor(const Conductor&) = delete;
    Conductor& operator=(const Conductor&) = delete;

    // ConductorIntf
    int startServerDetecting() override;
    int stopServerDetecting() override;
    int detectServer(const ServerRecord* record) override;
    int connectServer(const char* ipv4, unsigned short port) override;
    int setMirrorMode(int mode) override;
    int onDisplayChange() override;
    int screenCount() override;
    int setScreen(int index) override;
    int audioDeviceCount() override;
    int audioDeviceName(int index, char* buffer) override;
    int setAudioDevice(int selector) override;
    int startMirror() override;
    int stopMirror() override;
    int requestFullscreen() override;
    int exitFullscreen() override;
    MediaPumpIntf* mediaPump() override;

    // The local port of the discovery socket, 0 when it is not open.
    uint16_t discoveryPort();

private:
    void openDiscovery();
    int recvProc();
    int sendProbe(uint32_t ip, uint32_t seq);

    ConductorNotify* const notify_;
    MediaPumpIntf* const pump_;  // never deleted: the media library keeps it
    MirrorParams params_{};      // program's thread only

    // Guards opening and closing of udpSocket_ against the program thread's sends;
    // the receive thread reads it without the lock (it is the only reader and the
    // only one that closes it while running).
    std::mutex socketMutex_;
    platform::UdpSocket udpSocket_;
    // Sweep counter: grown by the program's thread, read by the receive thread.
    std::atomic<uint32_t> detectSeq_{0};
    std::thread recvThread_;

    int sceneCode_ = 0;  // program's thread only
};
