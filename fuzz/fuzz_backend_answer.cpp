// Any bytes as a backend's answer. A loopback peer plays the input to the one
// connection of each run and then closes its side, so every read past the input
// fails at once; whatever the bytes, the request must be answered, without a
// crash and without waiting for the exchange's deadline.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "registry/gateway_extension.h"
#include "support/test_host.h"

namespace {

// What the peer thread and the runs share; the detached thread keeps it alive.
struct CPeerState {
    int m_hListener = -1;
    std::mutex m_lock;
    std::condition_variable m_served;
    std::string m_strAnswer;      // for the next connection
    unsigned m_nConnections = 0;  // connections served so far
};

void SendAll(int hSocket, const std::string& strData) {
    std::size_t nDone = 0;
    while (nDone < strData.size()) {
        const ssize_t nSent =
            ::send(hSocket, strData.data() + nDone, strData.size() - nDone, MSG_NOSIGNAL);
        if (nSent <= 0) {
            return;  // the gateway stopped reading and closed
        }
        nDone += static_cast<std::size_t>(nSent);
    }
}

// Reads until the gateway closes, so that the peer's close never resets the
// connection under data the gateway has yet to read.
void DrainUntilClosed(int hSocket) {
    char buffer[4096];
    for (int i = 0; i < 1000; ++i) {
        pollfd ready{hSocket, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0 || ::recv(hSocket, buffer, sizeof buffer, 0) <= 0) {
            return;
        }
    }
}

void ServeConnections(std::shared_ptr<CPeerState> pState) {
    for (;;) {
        const int hConnection = ::accept(pState->m_hListener, nullptr, nullptr);
        if (hConnection < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const timeval limit{5, 0};
        ::setsockopt(hConnection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::string strAnswer;
        {
            const std::lock_guard<std::mutex> guard(pState->m_lock);
            strAnswer = pState->m_strAnswer;
        }
        SendAll(hConnection, strAnswer);
        ::shutdown(hConnection, SHUT_WR);
        DrainUntilClosed(hConnection);
        ::close(hConnection);
        {
            const std::lock_guard<std::mutex> guard(pState->m_lock);
            ++pState->m_nConnections;
        }
        pState->m_served.notify_all();
    }
}

std::shared_ptr<CPeerState> StartPeer() {
    auto pState = std::make_shared<CPeerState>();
    pState->m_hListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t nLength = sizeof address;
    if (pState->m_hListener < 0 ||
        ::bind(pState->m_hListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(pState->m_hListener, 16) != 0 ||
        ::getsockname(pState->m_hListener, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        FuzzFail("the loopback peer could not listen");
    }
    WriteDriveFile("vexu.ini", "[srv]\nserver 127.0.0.1 " +
                                   std::to_string(ntohs(address.sin_port)) +
                                   "\ntimeout 1\nmaxpending 5\nmessage busy\n");
    std::thread(ServeConnections, pState).detach();
    return pState;
}

std::shared_ptr<CPeerState> g_pPeer;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_pPeer = StartPeer();
    TrapOnTestFailure();
    static CGatewayExtension extension;
    if (extension.m_mapServers.count("srv") != 1) {
        FuzzFail("the configuration was not loaded");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    unsigned nBefore;
    {
        const std::lock_guard<std::mutex> guard(g_pPeer->m_lock);
        g_pPeer->m_strAnswer.assign(reinterpret_cast<const char*>(pData), nSize);
        nBefore = g_pPeer->m_nConnections;
    }
    TestHost host("GET", "name=srv&k=v");
    host.Run();
    TrimBusyLog();
    if (host.nHeaderRequests != 1 || host.strStatusLine.empty()) {
        FuzzFail("the request was not answered");
    }
    // The peer finishes its side before the next run, so that runs never overlap.
    std::unique_lock<std::mutex> guard(g_pPeer->m_lock);
    if (!g_pPeer->m_served.wait_for(guard, std::chrono::seconds(5),
                                    [&] { return g_pPeer->m_nConnections != nBefore; })) {
        FuzzFail("the gateway did not connect to the backend");
    }
    return 0;
}
