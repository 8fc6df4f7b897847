// The client session on the real I/O thread, logged in (call id 7) with a call
// table of three calls of which one was destroyed again, fed the input as the
// box's byte stream in two reads. The call user answers as the facade does: it
// connects an accepted call, updates on a modify request, asks for a key frame,
// and destroys a call that ended. Every call a callback names must be one the
// session made and still holds.
#include "ClientSessionImp.h"
#include "FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/make_shared.hpp>

#include <future>
#include <set>

using namespace cm;

namespace {

class Run : public IEvent {
public:
    explicit Run(std::function<void()> f) : m_f(std::move(f)) {}
    int run() override {
        m_f();
        return 0;
    }

private:
    std::function<void()> m_f;
};

void onIoThread(IOThread& io, std::function<void()> f) {
    std::promise<void> done;
    FUZZ_CHECK(io.postEvent(new Run([&] {
                   f();
                   done.set_value();
               })) == 0);
    done.get_future().wait();
}

class Facade : public IClientSessionUser, public ICallUser {
public:
    ClientSessionImp* session = nullptr;
    std::set<CallBase> live;

    void onLogin(int, int, int&) override {}
    void onError(int&) override {}
    void onCallIn(boost::shared_ptr<Call> c, _CallInfo&, _MediaDesp&) override { known(c); }
    void onCallAccepted(boost::shared_ptr<Call> c, _MediaDesp& d) override {
        known(c);
        c->connect(d);
    }
    void onCallRejected(boost::shared_ptr<Call> c, int&) override { end(c); }
    void onConnectCall(boost::shared_ptr<Call> c, _MediaDesp&) override { known(c); }
    void onCallEnd(boost::shared_ptr<Call> c, int&) override { end(c); }
    void onCallUpdate(boost::shared_ptr<Call> c, _MediaDesp& d) override {
        known(c);
        c->update(d);
    }
    void onRequestIFrame(boost::shared_ptr<Call> c) override {
        known(c);
        c->requestIFrame();
    }

private:
    void known(const boost::shared_ptr<Call>& c) {
        FUZZ_CHECK(c);
        FUZZ_CHECK(live.count(c->getCallBase()) == 1);
    }
    void end(const boost::shared_ptr<Call>& c) {
        known(c);
        c->hangUp();
        live.erase(c->getCallBase());
        session->destroyCall(c);
    }
};

std::vector<uint8_t> loginRsp() {
    std::vector<uint8_t> m(PDU_HEADER_LEN + LOGIN_RSP_MIN_BODY_LEN, 0);
    const PduHeader h{1, 0, MSG_LOGIN_RSP, 1, 0, 0, 0, uint32_t(LOGIN_RSP_MIN_BODY_LEN)};
    encodeBase(m.data(), &h);
    m[PDU_HEADER_LEN + 7] = 5;   // auxId
    m[PDU_HEADER_LEN + 11] = 7;  // callId
    return m;
}

IOThread* g_io = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLogs("fuzz_client_session");
    g_io = &dynamic_cast<ClientSessionManagerImp*>(getClientSessionManager())->ioThread();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const size_t cut = in.ConsumeIntegralInRange<size_t>(0, size);
    const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();

    auto facade = boost::make_shared<Facade>();
    onIoThread(*g_io, [&] {
        auto* session = new ClientSessionImp(facade, facade.get(), SessionAddr{0x7F000001, 9}, g_io);
        facade->session = session;
        const auto login = loginRsp();
        session->onData(login.data(), unsigned(login.size()));
        std::vector<boost::shared_ptr<Call>> calls;
        for (int i = 0; i < 3; ++i) {
            calls.push_back(session->createCall(facade.get()));
            FUZZ_CHECK(calls.back());
            facade->live.insert(calls.back()->getCallBase());
        }
        facade->live.erase(calls[1]->getCallBase());
        session->destroyCall(calls[1]);
        calls.clear();

        const size_t first = std::min(cut, stream.size());
        auto a = fuzz::exact(stream.data(), first, first);
        auto b = fuzz::exact(stream.data() + first, stream.size() - first, stream.size() - first);
        session->onData(a.get(), unsigned(first));
        session->onData(b.get(), unsigned(stream.size() - first));
        session->onClose(-6);  // the connection goes: every call left ends
        FUZZ_CHECK(facade->live.empty());
        delete session;
    });
    return 0;
}
