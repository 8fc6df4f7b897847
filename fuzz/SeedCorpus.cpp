// Writes the seed corpora into <folder>/<target>/: real messages and files made
// with the program's own encoders and writers, plus the damaged list files that
// crashed the desktop program. Run by scripts/fuzz --seeds; the output is kept in
// the tree (fuzz/corpus).
#include "Discovery.h"
#include "DiscoveryWire.h"
#include "ServerList.h"
#include "TesselPdu.h"

#include <QCoreApplication>
#include <ace/Log_Msg.h>
#include <QFile>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace cm;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

namespace {

// Set once from the command line in main, before the first seed is written; write() and the
// list-file block both build their paths on it.
fs::path g_out;

// The folder is made on demand and an existing seed of the same name is replaced, so a repeated
// run updates the corpus in place.
void write(const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::create_directories(g_out / target);
    std::ofstream(g_out / target / ("seed-" + name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The left side is taken by value and extended, so a chain such as accepted + iframe + hangup
// joins its parts from left to right in stream order.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A message of the box: header (version 1, sender type 5) and the body.
Bytes message(uint32_t type, const Bytes& body) {
    Bytes m(PDU_HEADER_LEN);
    // The length field comes from the body itself, so header and body agree even for an empty
    // body, where it is 0.
    const PduHeader h{PDU_VERSION, 0, type, 5, 0, 0, 0, uint32_t(body.size())};
    encodeBase(m.data(), &h);
    return m + body;
}

_MediaDesp media(uint16_t videoPort, uint16_t audioPort, uint32_t width, uint32_t height) {
    // Zeroes every field first, so whatever is not set below, such as the rest of both addresses,
    // has the same bytes on every run.
    _MediaDesp d{};
    d.type = 3;
    d.videoFormat = MediaFormat{96, 0, 96, width, height, 30, 8000};
    d.audioFormat = MediaFormat{111, 0, 111, 0, 0, 0, 128};
    d.videoAddr.port = videoPort;
    d.audioAddr.port = audioPort;
    return d;
}

// encodeCallBase serves here as a writer of two 32-bit numbers: result and aux go at offset 0, the
// call id at offset 8. The client session target's own login answer has its auxId and callId in
// the same places.
Bytes loginRspBody(int32_t result, uint32_t aux, uint32_t callId) {
    Bytes b(LOGIN_RSP_MIN_BODY_LEN, 0);
    const CallBase ids{uint32_t(result), aux};
    encodeCallBase(b.data(), &ids);
    const CallBase id{callId, 0};
    encodeCallBase(b.data() + 8, &id);
    return b;
}

Bytes setupRspBody(uint32_t callId, uint32_t seq, int32_t result) {
    Bytes b(SETUP_CALL_RSP_MIN_BODY_LEN, 0);
    const CallBase cb{callId, seq};
    encodeCallBase(b.data(), &cb);
    // The result travels as the first half of a call base whose second half is zero. The media
    // description is written afterwards, so it wins wherever that zero half reaches into it.
    const CallBase r{uint32_t(result), 0};
    encodeCallBase(b.data() + SETUP_RSP_RESULT_OFFSET, &r);
    const _MediaDesp d = media(5004, 5006, 1920, 1080);
    // The room passed is what is left of the body after the offset; the encoder refuses a room
    // shorter than the record.
    encodeMediaDesp(b.data() + SETUP_RSP_MEDIADESP_OFFSET, b.size() - SETUP_RSP_MEDIADESP_OFFSET, &d);
    return b;
}

Bytes callMediaBody(uint32_t callId, uint32_t seq, uint32_t width, uint32_t height) {
    Bytes b(CALL_MEDIA_BODY_LEN, 0);
    const CallBase cb{callId, seq};
    encodeCallBase(b.data(), &cb);
    const _MediaDesp d = media(5004, 5006, width, height);
    encodeMediaDesp(b.data() + CALL_MEDIADESP_OFFSET, b.size() - CALL_MEDIADESP_OFFSET, &d);
    return b;
}

Bytes callBaseBody(uint32_t callId, uint32_t seq) {
    Bytes b(CALL_BASE_BODY_LEN);
    const CallBase cb{callId, seq};
    encodeCallBase(b.data(), &cb);
    return b;
}

// What the client sends: login and a setup request for call [7:1].
Bytes clientLogin() {
    LoginRqst rq{};
    copyText(rq.userName, "pc-client");
    Bytes body(LOGIN_RQST_BODY_LEN);
    encodeLoginRqst(body.data(), &rq);
    Bytes m(PDU_HEADER_LEN);
    const PduHeader h = makeHeader(MSG_LOGIN_RQST, LOGIN_RQST_BODY_LEN);
    encodeBase(m.data(), &h);
    return m + body;
}

// Builds the whole request with its header. Both media ports are 0 here, unlike the box's answers,
// which carry 5004 and 5006.
Bytes clientSetup(uint32_t callId, uint32_t seq) {
    const CallBase cb{callId, seq};
    _CallInfo info{};
    copyText(info.infoText1, "pc-client");
    const _MediaDesp d = media(0, 0, 1920, 1080);
    UserEquipmentInfo equipment{};
    copyText(equipment.deviceName, "desk-pc");
    copyText(equipment.ipAddress, "127.0.0.1");
    Bytes body(SETUP_CALL_RQST_BODY_LEN);
    encodeSetupCallRqst(body.data(), &cb, &info, &d, &equipment);
    Bytes m(PDU_HEADER_LEN);
    const PduHeader h = makeHeader(MSG_SETUP_CALL_RQST, SETUP_CALL_RQST_BODY_LEN);
    encodeBase(m.data(), &h);
    return m + body;
}

Bytes clientCall(uint32_t type, const Bytes& body) {
    Bytes m(PDU_HEADER_LEN);
    const PduHeader h = makeHeader(type, uint32_t(body.size()));
    encodeBase(m.data(), &h);
    return m + body;
}

// A path that cannot be opened gives an empty vector, not an error.
Bytes file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <corpus folder> <source tree>\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
    g_out = argv[1];
    const fs::path tree = argv[2];

    // The codec: bodies as the box sends them, and a header.
    write("pdu_codec", "login-rsp", loginRspBody(0, 5, 7));
    write("pdu_codec", "login-refused-text", loginRspBody(-9, 0x6E6F7420, 0x616C6C6F));
    write("pdu_codec", "setup-rsp", setupRspBody(7, 1, 0));
    write("pdu_codec", "modify-full-screen", callMediaBody(7, 1, 0xFFFFFFFF, 0xFFFFFFFF));
    const Bytes hangupMessage = message(MSG_HANGUP_CALL_RQST, callBaseBody(7, 1));
    // Keeps the header alone: its length field still announces the call base body that was cut
    // off.
    write("pdu_codec", "header", Bytes(hangupMessage.begin(), hangupMessage.begin() + PDU_HEADER_LEN));

    // Box streams for the client session (call id 7; calls [7:1] and [7:3] live,
    // [7:2] destroyed). The last byte is where the stream is cut in two.
    const Bytes accepted = message(MSG_SETUP_CALL_RSP, setupRspBody(7, 1, 0));
    const Bytes rejected = message(MSG_SETUP_CALL_RSP, setupRspBody(7, 3, -15));
    const Bytes modify = message(MSG_MODIFY_CALL_RQST, callMediaBody(7, 3, 0xFFFFFFFF, 0xFFFFFFFF));
    const Bytes iframe = message(MSG_IFRAME_RQST, callBaseBody(7, 1));
    const Bytes hangup = message(MSG_HANGUP_CALL_RQST, callBaseBody(7, 1));
    // The target destroys [7:2] before it feeds the stream, so a callback naming that call would
    // fail the facade's check against its live set.
    const Bytes stale = message(MSG_HANGUP_CALL_RQST, callBaseBody(7, 2));
    // Arrives after the target has already logged the session in, so a refusal meets a session
    // that holds calls.
    const Bytes relogin = message(MSG_LOGIN_RSP, loginRspBody(-9, 0, 0));
    // FuzzedDataProvider takes integers from the end of the input, which is why the cut is
    // appended behind the messages.
    write("client_session", "accept-iframe-hangup", accepted + iframe + hangup + Bytes{0x40});
    // The modify request has to come first: the facade destroys a rejected call, and [7:3] would
    // then be gone when the request arrived.
    write("client_session", "rejected-modify", modify + rejected + Bytes{0x10});
    write("client_session", "destroyed-call-and-login", stale + relogin + Bytes{0x00});

    // Framing: message streams; the last bytes choose the reads.
    write("session_framing", "three-messages", accepted + iframe + modify + Bytes{3, 0x10, 0x00, 0x20, 0x00, 0x40});
    Bytes oversize = message(0x15033, Bytes(9000, 0x5A));
    write("session_framing", "split-oversize", oversize + Bytes{2, 0x00, 0x14, 0x00, 0x10});
    write("session_framing", "header-only", message(0x15033, {}) + message(0x15033, {}) + Bytes{1, 0x00, 0x0A});

    // Discovery: the facade's probe and a box's reply.
    const discovery::Probe probe = discovery::buildProbe(0x01020304);
    // The four bytes of the sequence number differ, so a wrong byte order shows. The target reads
    // it from bytes 8 to 11, lowest first: 04 03 02 01.
    write("discovery", "probe", Bytes(probe.begin(), probe.end()));
    box::BoxIdentity identity{"SN-0001", "会议室 A", 8090, {2, 0, 3}};
    // The name takes 11 bytes in UTF-8, within the 37 the reader keeps, and version 2, 0, 3 reads
    // back as 0x02000003.
    write("discovery", "reply", box::buildReply(identity, 0x01020304));

    // Profiles and log settings: the shipped files and a few variations.
    write("profiles", "shipped", file((tree / "data/TavoClient.ini").c_str()));
    // The text is valid INI, so the values are what gets tested: the password reader must return
    // "secret", and 9999999999 does not fit in 32 bits.
    write("profiles", "login-and-odd-values",
          text("[Login]\npassword=secret\n[General]\nframerate=x\npreset=slow\nrf=-1\nmaxbitrate=1\nwidth=0\nheight=9999999999\n"));
    write("log_config", "shipped", file((tree / "data/log.properties").c_str()));
    // Six lines, each ending in a newline, so the target allows at most seven complaints; level 12
    // and max_files -1 lie outside the ranges it checks.
    write("log_config", "bad-lines", text("level=12\nconsole=maybe\nmax_files=-1\nnot a line\nfile=\nwho=me\n"));

    // The list file: as the program writes it, and the damaged files that
    // crashed Qt's reader.
    {
        ServerList list;
        for (int i = 1; i <= 3; ++i) {
            ServerList::ServerInfo info;
            info.ipv4 = QStringLiteral("192.168.1.%1").arg(i);
            info.port = quint16(8090 + i);
            info.name = QStringLiteral("会议室 %1").arg(i);
            info.serial = QStringLiteral("SN-%1").arg(i);
            list.bringToFront(info);
        }
        const fs::path path = g_out / "server_list" / "seed-three-boxes";
        // ServerList writes its file itself and bypasses write(), so the folder must be made here.
        fs::create_directories(path.parent_path());
        list.writeFile(QString::fromStdString(path.string()));
        ServerList().writeFile(QString::fromStdString((g_out / "server_list" / "seed-empty").string()));
    }
    const char crash21[] = "qbjs\1\0\0\0\377\377\377\377\377\377\0\0\0\0\0\1\0";
    // The array holds 22 bytes with the literal's terminator; 21 leaves it out. Bytes 8 to 11 are
    // the root size, all ones here, where a valid empty list has 12.
    write("server_list", "crash-root-size", Bytes(crash21, crash21 + 21));
    Bytes wrapped = file((g_out / "server_list" / "seed-three-boxes").c_str());
    // Sets the little-endian root size to 0xFFFFFFFA. Adding the 8 header bytes in 32 bits wraps
    // round to 2, so a sum made that way looks small enough for the file. The list seed must
    // already have been written above.
    wrapped[8] = 0xFA, wrapped[9] = 0xFF, wrapped[10] = 0xFF, wrapped[11] = 0xFF;
    write("server_list", "crash-root-size-wraps", wrapped);

    // The box's side: what a client sends.
    write("box_session", "login-setup-connect-hangup",
          clientLogin() + clientSetup(1, 1) + clientCall(MSG_CONNECT_CALL_RQST, callMediaBody(1, 1, 1920, 1080)) +
              clientCall(MSG_IFRAME_RQST, callBaseBody(1, 1)) + clientCall(MSG_HANGUP_CALL_RQST, callBaseBody(1, 1)));
    write("box_session", "setup-before-login", clientSetup(1, 1) + clientLogin());
    return 0;
}
