#include "Conductor.h"

#include "MediaPumpIntf.h"
#include "Nimlog.h"
#include "Profiles.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

Conductor::Conductor(ConductorNotify* notify) : notify_(notify), pump_(createMediaPump()) {
    NIM_TRACE(NIM_EVENT, "");
    if (pump_) pump_->init();
    openDiscovery();
}

Conductor::~Conductor() {
    if (recvThread_.joinable()) stopServerDetecting();
}

int Conductor::setMirrorMode(int mode) {
    NIM_TRACE(NIM_EVENT, "%d", mode);
    boost::property_tree::ptree tree;
    boost::property_tree::read_ini(profiles::kFileName, tree);
    if (!profiles::sectionName(mode)) return -1;
    // Read whole before anything changes, so that a broken profile never reaches
    // the pump or a later startMirror.
    params_ = profiles::read(tree, mode);
    if (mode == Screensharing || mode == Performance) sceneCode_ = 0;
    if (mode == RealtimeVideo) sceneCode_ = 2;
    pump_->setParams(&params_);
    return 0;
}

int Conductor::onDisplayChange() {
    NIM_TRACE(NIM_EVENT, "onDisplayChange");
    pump_->displayChanged(&params_);
    return 0;
}

int Conductor::screenCount() {
    int n = pump_->screenCount();
    NIM_TRACE(NIM_EVENT, "%d", n);
    return n;
}

int Conductor::setScreen(int index) {
    int r = pump_->setScreen(index);
    NIM_TRACE(NIM_EVENT, "%d", index);
    return r;
}

int Conductor::audioDeviceCount() { return pump_->audioDeviceCount(); }
int Conductor::audioDeviceName(int index, char* buffer) { return pump_->audioDeviceName(index, buffer); }
int Conductor::setAudioDevice(int selector) { return pump_->setAudioDevice(selector); }
MediaPumpIntf* Conductor::mediaPump() { return pump_; }

int Conductor::connectServer(const char*, unsigned short) { return CONDUCTOR_FAILED; }
int Conductor::startMirror() { return CONDUCTOR_FAILED; }
int Conductor::stopMirror() {
    if (pump_->isRunning() == 0) return 0;
    NIM_TRACE(NIM_EVENT, "");
    pump_->stop();
    return 0;
}
int Conductor::requestFullscreen() { return CONDUCTOR_FAILED; }
int Conductor::exitFullscreen() { return CONDUCTOR_FAILED; }
