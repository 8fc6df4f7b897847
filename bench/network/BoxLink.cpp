#include "BoxLink.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

namespace {

int sh(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string output(const std::string& command) {
    std::string text;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return text;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) text.append(buf.data(), n);
    pclose(pipe);
    return text;
}

std::string program(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
        if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
    return name;
}

}  // namespace

BoxLink::BoxLink() {
    // A process of its own holds the namespace; the veth's far end moves into it.
    m_holder = std::make_unique<e2e::Child>(
        std::vector<std::string>{program("unshare"), "--net", program("sleep"), "86400"});
    const std::string pid = std::to_string(m_holder->pid());
    bool there = false;
    for (int i = 0; i < 100 && !there; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // until unshare has made it
        there = output("readlink /proc/" + pid + "/ns/net") != output("readlink /proc/self/ns/net");
    }
    if (!there) {
        m_error = "no namespace for the box";
        return;
    }
    if (sh("ip link add tavoS type veth peer name tavoB") != 0 || sh("ip link set tavoB netns " + pid) != 0 ||
        sh("ip addr add " + std::string(kSenderAddress) + "/24 dev tavoS") != 0 || sh("ip link set tavoS up") != 0 ||
        sh(inBox("ip link set lo up")) != 0 ||
        sh(inBox("ip addr add " + std::string(kBoxAddress) + "/24 dev tavoB")) != 0 ||
        sh(inBox("ip link set tavoB up")) != 0) {
        m_error = "cannot set the veth pair up";
        return;
    }
    // Until the pair has its carrier.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        up = output("ip -o link show tavoS").find("LOWER_UP") != std::string::npos;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) m_error = "the veth pair has no carrier";
}

BoxLink::~BoxLink() {
    sh("ip link del tavoS");
    m_holder.reset();
}

std::vector<std::string> BoxLink::boxNamespace() const {
    return {program("nsenter"), "--net=/proc/" + std::to_string(m_holder->pid()) + "/ns/net", "--"};
}

std::string BoxLink::inBox(const std::string& command) const {
    std::string prefix;
    for (const std::string& word : boxNamespace()) prefix += word + " ";
    return prefix + command;
}

bool BoxLink::limit(int kbps) {
    return sh("tc qdisc replace dev tavoS root tbf rate " + std::to_string(kbps) +
              "kbit burst 32kb latency 100ms") == 0;
}

bool BoxLink::loseOnArrival(int port, int perMille) {
    sh(inBox("nft delete table ip impair"));
    std::string rule = "nft add rule ip impair in udp dport " + std::to_string(port);
    if (perMille < 1000) rule += " numgen random mod 1000 lt " + std::to_string(perMille);
    return sh(inBox("nft add table ip impair")) == 0 &&
           sh(inBox("nft 'add chain ip impair in { type filter hook input priority 0 ; }'")) == 0 &&
           sh(inBox(rule + " drop")) == 0;
}

bool BoxLink::countSent(int port) {
    sh("nft delete table ip offered");
    return sh("nft add table ip offered") == 0 &&
           sh("nft 'add chain ip offered out { type filter hook output priority 0 ; }'") == 0 &&
           sh("nft add rule ip offered out udp dport " + std::to_string(port) + " counter") == 0;
}

int64_t BoxLink::sentBytes() const {
    const std::string text = output("nft list chain ip offered out");
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("counter packets [0-9]+ bytes ([0-9]+)"))) return -1;
    return std::stoll(m[1]);
}

void BoxLink::clear() {
    sh("tc qdisc del dev tavoS root");
    sh(inBox("nft delete table ip impair"));
}
