#include "transport/blocking_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/scripted_backend.h"
#include "backend/unaccepting_listener.h"

namespace {

using namespace std::chrono_literals;
using vexu::backend::script;
using vexu::backend::scripted_backend;
using vexu::backend::unaccepting_listener;

// Runs f and returns the operation text of the CBlockingSocketException it throws,
// or "none". The exception object is disposed of as its catcher must.
template <typename F>
std::string FailedOperation(F&& f) {
    try {
        f();
    } catch (CBlockingSocketException* pException) {
        // The text is copied out first, because the exception must not be touched after Delete().
        std::string strOperation = pException->m_strOperation;
        pException->Delete();
        return strOperation;
    }
    return "none";
}

// A failure here leaves as an exception pointer and fails the calling test, so callers need no
// check of their own.
void ConnectTo(CBlockingSocket& socket, const scripted_backend& backend) {
    socket.Create(SOCK_STREAM);
    socket.Connect(backend.endpoint(), 30);
}

// Bytes whose order shows a lost, doubled or moved piece.
std::string Numbered(std::size_t nSize) {
    std::string bytes(nSize, '\0');
    for (std::size_t i = 0; i < nSize; ++i) {
        bytes[i] = static_cast<char>(i * 131 % 251);
    }
    return bytes;
}

// A port that was just free and has nobody listening on it.
sockaddr_in UnusedLoopbackAddress() {
    int hProbe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(hProbe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t nSize = sizeof address;
    ::getsockname(hProbe, reinterpret_cast<sockaddr*>(&address), &nSize);
    ::close(hProbe);
    return address;
}

// Waits (bounded) until count bytes can be read without blocking.
bool WaitUntilReadable(int hSocket, int nCount) {
    // A thousand rounds of 10 ms bound the wait at about ten seconds. FIONREAD only reports the
    // waiting bytes and takes none of them from the socket.
    for (int i = 0; i < 1000; ++i) {
        int nAvailable = 0;
        if (::ioctl(hSocket, FIONREAD, &nAvailable) == 0 && nAvailable >= nCount) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A host that does the socket's waits (an event loop's), here by poll, and
// counts them and the limits they were given.
struct CountedHostWait {
    int nWaits = 0;
    std::vector<int> asked;
    int nForgotten = 0;
    int hForgotten = -1;
    bool bOpenWhenForgotten = false;
    scripted_backend* pOpensGate = nullptr;  // the backend answers once a wait begins

    static int Wait(void* pContext, int hSocket, short nEvents, int nMilliseconds) {
        auto& self = *static_cast<CountedHostWait*>(pContext);
        if (nEvents == 0) {
            ++self.nForgotten;
            self.hForgotten = hSocket;
            self.bOpenWhenForgotten = ::fcntl(hSocket, F_GETFD) != -1;
            return 0;
        }
        ++self.nWaits;
        self.asked.push_back(nMilliseconds);
        if (self.pOpensGate != nullptr) {
            self.pOpensGate->open_gate();
        }
        pollfd entry{hSocket, nEvents, 0};
        int nResult = ::poll(&entry, 1, nMilliseconds);
        return nResult > 0 ? entry.revents : nResult;
    }
};

TEST(BlockingSocket, AHostsWaitTakesTheWaitsAndHearsOfTheCloseFirst) {
    scripted_backend backend(script().await_gate().send("abcd").hold());
    CountedHostWait host;
    host.pOpensGate = &backend;
    CBlockingSocket socket;
    socket.Create(SOCK_STREAM);
    socket.WaitThrough({&CountedHostWait::Wait, &host});
    socket.Connect(backend.endpoint(), 30);
    char buffer[4] = {};
    EXPECT_EQ(socket.ReceiveExact(buffer, 4, 30), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // The connect's wait (unless it completed at once) and the receive's.
    EXPECT_GE(host.nWaits, 1);
    const int hSocket = socket.m_hSocket;
    socket.Close();
    EXPECT_EQ(host.nForgotten, 1);
    EXPECT_EQ(host.hForgotten, hSocket);
    EXPECT_TRUE(host.bOpenWhenForgotten);
}

// A host's wait that reaches the time limit is the operation's time-out.
TEST(BlockingSocket, AHostsWaitThatTimesOutIsATimeout) {
    scripted_backend backend(script().hold());
    CBlockingSocket socket;
    socket.Create(SOCK_STREAM);
    socket.Connect(backend.endpoint(), 30);
    socket.WaitThrough({+[](void*, int, short, int) { return 0; }, nullptr});
    char buffer[4] = {};
    EXPECT_EQ(FailedOperation([&] { socket.Receive(buffer, 4, 0); }), "Receive timeout");
    socket.WaitThrough({});
    socket.Close();
}

TEST(BlockingSocket, ReceiveExactCollectsBytesThatArriveInParts) {
    // The pause separates "a" from "bcd", so a single receive that returned just the first byte
    // would not satisfy the four-byte request.
    scripted_backend backend(script().send("a").sleep(200ms).send("bcd").hold());
    CBlockingSocket socket;
    ConnectTo(socket, backend);
    char buffer[4] = {};
    EXPECT_EQ(socket.ReceiveExact(buffer, 4, 30), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    socket.Close();
}

TEST(BlockingSocket, DripFedBytesStillArriveExactly) {
    scripted_backend backend(script().drip("0123456789", 5ms).hold());
    CBlockingSocket socket;
    ConnectTo(socket, backend);
    char buffer[10] = {};
    EXPECT_EQ(socket.ReceiveExact(buffer, 10, 30), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    socket.Close();
}

TEST(BlockingSocket, ReceivesOfAnySizeGetTheStreamInOrder) {
    // Small receives are served from what was read ahead, large ones go straight
    // to the caller's buffer; either way the bytes come in order, none twice, and
    // the peer's close is reported only once all of them are taken.
    const std::string stream = Numbered(100000);
    scripted_backend backend(script().send(stream).close());
    CBlockingSocket socket;
    ConnectTo(socket, backend);
    ASSERT_TRUE(backend.wait_finished(1, 10s));
    std::string received;
    const std::int32_t sizes[] = {4, 4, 512, 1, 20000, 4, 512, 16384, 3, 40000, 7};
    for (std::size_t i = 0; received.size() < stream.size(); ++i) {
        std::vector<char> buffer(static_cast<std::size_t>(sizes[i % std::size(sizes)]));
        const std::int32_t nCount =
            std::min<std::int32_t>(static_cast<std::int32_t>(buffer.size()),
                                   static_cast<std::int32_t>(stream.size() - received.size()));
        ASSERT_EQ(socket.ReceiveExact(buffer.data(), nCount, 30), nCount);
        received.append(buffer.data(), static_cast<std::size_t>(nCount));
    }
    EXPECT_EQ(received, stream);
    char ch;
    EXPECT_EQ(FailedOperation([&] { socket.Receive(&ch, 1, 30); }), "Receive");
    socket.Close();
}

TEST(BlockingSocket, ScatteredReceivesAndPutBacksKeepTheStreamInOrder) {
    // A reader that scatters receives over several buffers and gives back part of
    // what it got, small or larger than what is read ahead, sees every byte once.
    const std::string stream = Numbered(600000);
    scripted_backend backend(script().send(stream).close());
    CBlockingSocket socket;
    ConnectTo(socket, backend);
    struct Step {
        std::size_t nFirst, nSecond, nThird;  // the parts' sizes
        std::size_t nBack;                    // bytes given back from the end
        std::size_t nSmall;                   // then a plain receive of this many
    } const steps[] = {
        {4, 8, 100000, 0, 0},        {7, 8, 70000, 60000, 3},   {1, 1, 1, 2, 0},
        {20000, 8, 30, 30, 512},     {5, 8, 200000, 200005, 0}, {100, 0, 0, 0, 40000},
        {16384, 8, 16384, 16000, 1},
    };
    std::string received;
    for (std::size_t i = 0; received.size() < stream.size(); ++i) {
        const Step& step = steps[i % std::size(steps)];
        std::vector<char> buffers[3] = {std::vector<char>(step.nFirst),
                                        std::vector<char>(step.nSecond),
                                        std::vector<char>(step.nThird)};
        iovec parts[3];
        int nParts = 0;
        for (auto& buffer : buffers) {
            if (!buffer.empty()) {
                parts[nParts++] = {buffer.data(), buffer.size()};
            }
        }
        const auto nGot = static_cast<std::size_t>(socket.ReceiveScattered(parts, nParts, 30));
        ASSERT_GT(nGot, 0u);
        std::string got;
        for (int k = 0; k < nParts && got.size() < nGot; ++k) {
            got.append(static_cast<const char*>(parts[k].iov_base),
                       std::min(parts[k].iov_len, nGot - got.size()));
        }
        // Given back in two calls, the later bytes first.
        const std::size_t nBack = std::min(step.nBack, got.size() - 1);
        const std::size_t nLater = nBack / 2;
        socket.PutBack(got.data() + got.size() - nLater, static_cast<std::int32_t>(nLater));
        socket.PutBack(got.data() + got.size() - nBack, static_cast<std::int32_t>(nBack - nLater));
        received += got.substr(0, got.size() - nBack);
        const std::size_t nSmall = std::min(step.nSmall, stream.size() - received.size());
        if (nSmall > 0) {
            std::vector<char> buffer(nSmall);
            ASSERT_EQ(socket.ReceiveExact(buffer.data(), static_cast<std::int32_t>(nSmall), 30),
                      static_cast<std::int32_t>(nSmall));
            received.append(buffer.data(), nSmall);
        }
    }
    EXPECT_TRUE(received == stream);
    char ch;
    iovec part{&ch, 1};
    EXPECT_EQ(FailedOperation([&] { socket.ReceiveScattered(&part, 1, 30); }), "Receive");
    socket.Close();
}

TEST(BlockingSocket, PeerThatClosesFailsAtOnceNotByTimeout) {
    // With a 30-second limit, "Receive" (not "Receive timeout") shows that the
    // closed connection was reported without waiting for the limit.
    scripted_backend backend(script().close());
    CBlockingSocket socket;
    ConnectTo(socket, backend);
    char buffer[4];
    EXPECT_EQ(FailedOperation([&] { socket.Receive(buffer, 4, 30); }), "Receive");
    socket.Close();

    // Two of the four bytes arrive before the close. ReceiveExact must fail then and not return a
    // short count.
    scripted_backend partial(script().send("ab").close());
    CBlockingSocket second;
    ConnectTo(second, partial);
    EXPECT_EQ(FailedOperation([&] { second.ReceiveExact(buffer, 4, 30); }), "Receive");
    second.Close();
}

// A reset is reported with the same operation text as an orderly close, so callers can handle both
// as a lost connection.
TEST(BlockingSocket, ResetByPeerIsAReceiveFailure) {
    scripted_backend backend(script().reset());
    CBlockingSocket socket;
    ConnectTo(socket, backend);
    char buffer[4];
    EXPECT_EQ(FailedOperation([&] { socket.ReceiveExact(buffer, 4, 30); }), "Receive");
    socket.Close();
}

TEST(BlockingSocket, DeadlinePassingMidReceiveExactTimesOut) {
    // One byte at once, the rest only once the receive has ended: by its
    // one-second deadline, or (the deadline broken) by the safety bound, when
    // the rest comes and the receive succeeds.
    scripted_backend backend(script().send("a").await_gate().send("bcd").hold());
    std::mutex mutex;
    std::condition_variable changed;
    bool received = false;
    std::thread safety([&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 20s, [&] { return received; });
        backend.open_gate();
    });
    CBlockingSocket socket;
    ConnectTo(socket, backend);
    char buffer[4];
    EXPECT_EQ(FailedOperation([&] { socket.ReceiveExact(buffer, 4, 1); }), "Receive timeout");
    EXPECT_EQ(buffer[0], 'a');
    {
        std::lock_guard lock(mutex);
        received = true;
    }
    changed.notify_all();
    safety.join();
    socket.Close();
}

TEST(BlockingSocket, LimitOfZeroPollsOnce) {
    scripted_backend backend(script().send("wxyz").hold());
    CBlockingSocket socket;
    ConnectTo(socket, backend);
    char buffer[4] = {};
    // A limit of 0 does not wait for data, so without this the receive below would race with the
    // backend's send.
    ASSERT_TRUE(WaitUntilReadable(socket.m_hSocket, 4));
    EXPECT_EQ(socket.ReceiveExact(buffer, 4, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "wxyz");
    // Nothing more waiting: the poll finds nothing.
    EXPECT_EQ(FailedOperation([&] { socket.Receive(buffer, 1, 0); }), "Receive timeout");
    EXPECT_EQ(FailedOperation([&] { socket.ReceiveExact(buffer, 1, 0); }), "Receive timeout");
    // A fresh connection has room to send.
    EXPECT_EQ(socket.Send("hi", 2, 0), 2);
    socket.Close();
}

TEST(BlockingSocket, SendTimesOutWhenThePeerDoesNotRead) {
    // sleep neither reads nor writes, so the buffers fill up.
    scripted_backend backend(script().sleep(60000ms));
    CBlockingSocket socket;
    ConnectTo(socket, backend);
    // A small send buffer fills sooner, which keeps down the data needed before a send blocks.
    int nSmall = 4096;
    ::setsockopt(socket.m_hSocket, SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof nSmall);
    std::vector<char> chunk(64 * 1024, 'x');
    std::string strOperation = "none";
    // The loop ends at the first failure. Its 10000 rounds of 64 KiB, 625 MiB at most, only keep a
    // socket that never blocks from looping forever.
    for (int i = 0; i < 10000 && strOperation == "none"; ++i) {
        strOperation = FailedOperation(
            [&] { socket.Send(chunk.data(), static_cast<std::int32_t>(chunk.size()), 0); });
    }
    EXPECT_EQ(strOperation, "Send timeout");
    // SendAll keeps its deadline too (the peer's buffer may still grow a little).
    strOperation = "none";
    // A round may still succeed while the peer's buffer has room; the first one that cannot finish
    // within its second ends the loop.
    for (int i = 0; i < 1000 && strOperation == "none"; ++i) {
        strOperation = FailedOperation(
            [&] { socket.SendAll(chunk.data(), static_cast<std::int32_t>(chunk.size()), 1); });
    }
    EXPECT_EQ(strOperation, "Send timeout");
    socket.Close();
}

TEST(BlockingSocket, SendAllToAReadingPeerMovesEveryByte) {
    constexpr std::size_t kSize = 3 * 1024 * 1024;
    std::string data(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) {
        // The cast keeps the low byte of i * 7, which runs through all 256 values before it
        // repeats, so zero bytes and bytes above 127 are sent as well.
        data[i] = static_cast<char>(i * 7);
    }
    const std::string head = "HEAD";
    // One buffer, and a head with its data gathered into one write.
    for (bool bGathered : {false, true}) {
        SCOPED_TRACE(bGathered ? "gathered" : "one buffer");
        const std::string expected = bGathered ? head + data : data;
        // The backend answers "k" only after it has read the full expected length, so the answer
        // shows that no byte was held back.
        scripted_backend backend(script().read(expected.size()).send("k").hold());
        CBlockingSocket socket;
        ConnectTo(socket, backend);
        const auto nSize = static_cast<std::int32_t>(kSize);
        if (bGathered) {
            // The returned count covers both parts: 3145728 data bytes and the 4 of the head give
            // 3145732.
            EXPECT_EQ(socket.SendAll(head.data(), 4, data.data(), nSize, 30), nSize + 4);
        } else {
            EXPECT_EQ(socket.SendAll(data.data(), nSize, 30), nSize);
        }
        // The answer is awaited before Close(), so the connection is not ended while the peer is
        // still reading.
        char ack = 0;
        EXPECT_EQ(socket.ReceiveExact(&ack, 1, 30), 1);
        socket.Close();
        // The recorded bytes are compared only after the script has finished and the backend no
        // longer adds to them.
        ASSERT_TRUE(backend.wait_finished(1, 10s));
        EXPECT_EQ(backend.connections().at(0).received, expected);
    }
}

// A message that takes more than one write must not have its rest held back for
// the peer's acknowledgement; the first write of a connection leaves at once
// without TCP_NODELAY.
TEST(BlockingSocket, WritesAfterTheFirstGoWithTcpNoDelay) {
    const std::string data = Numbered(4 * 1024 * 1024);
    scripted_backend backend(script().read(4 + data.size()).send("k").hold());
    CBlockingSocket socket;
    ConnectTo(socket, backend);
    // A small send buffer: the message cannot go in one write.
    int nSmall = 16 * 1024;
    ::setsockopt(socket.m_hSocket, SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof nSmall);
    auto noDelay = [&] {
        int nValue = -1;
        socklen_t nSize = sizeof nValue;
        ::getsockopt(socket.m_hSocket, IPPROTO_TCP, TCP_NODELAY, &nValue, &nSize);
        return nValue;
    };
    EXPECT_EQ(socket.SendAll("HEAD", 4, nullptr, 0, 30), 4);
    EXPECT_EQ(noDelay(), 0);
    const auto nSize = static_cast<std::int32_t>(data.size());
    EXPECT_EQ(socket.SendAll(data.data(), nSize, 30), nSize);
    EXPECT_NE(noDelay(), 0);
    char ack = 0;
    EXPECT_EQ(socket.ReceiveExact(&ack, 1, 30), 1);
    socket.Close();
    ASSERT_TRUE(backend.wait_finished(1, 10s));
    EXPECT_EQ(backend.connections().at(0).received, "HEAD" + data);
}

TEST(BlockingSocket, SendToAClosedPeerFailsWithoutSignal) {
    // Without MSG_NOSIGNAL the second send would kill the test with SIGPIPE.
    scripted_backend backend(script().close());
    CBlockingSocket socket;
    ConnectTo(socket, backend);
    ASSERT_TRUE(backend.wait_finished(1, 10s));
    std::string strOperation = "none";
    // The first send to a closed peer can succeed, because the kernel learns of the close only
    // from the reset that comes back. Repeating it for up to 500 rounds with 10 ms pauses gives
    // that reset time to arrive.
    for (int i = 0; i < 500 && strOperation == "none"; ++i) {
        strOperation = FailedOperation([&] { socket.Send("x", 1, 5); });
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(strOperation, "Send");
    socket.Close();
}

TEST(BlockingSocket, ConnectRefused) {
    const sockaddr_in address = UnusedLoopbackAddress();

    CBlockingSocket socket;
    socket.Create(SOCK_STREAM);
    int nError = 0;
    EXPECT_EQ(FailedOperation([&] {
                  try {
                      socket.Connect(address, 30);
                  } catch (CBlockingSocketException* pException) {
                      nError = pException->m_nErrorCode;
                      throw;
                  }
              }),
              "Connect");
    EXPECT_EQ(nError, ECONNREFUSED);
    socket.Close();
}

TEST(BlockingSocket, ConnectToAListenerThatNeverAcceptsEndsAtItsLimit) {
    // The socket layer alone would retry the dropped handshake for minutes: the
    // connect waits for it only as long as its own limit allows, and gives the
    // limit to its first wait whole.
    unaccepting_listener listener;
    for (std::int32_t nLimit : {0, 1}) {
        SCOPED_TRACE(nLimit);
        CountedHostWait host;
        CBlockingSocket socket;
        socket.Create(SOCK_STREAM);
        socket.WaitThrough({&CountedHostWait::Wait, &host});
        int nError = 0;
        EXPECT_EQ(FailedOperation([&] {
                      try {
                          socket.Connect(listener.endpoint(), nLimit);
                      } catch (CBlockingSocketException* pException) {
                          nError = pException->m_nErrorCode;
                          throw;
                      }
                  }),
                  "Connect timeout");
        EXPECT_EQ(nError, ETIMEDOUT);
        ASSERT_FALSE(host.asked.empty()) << "the connect did not wait";
        // The first limit is taken a moment after the connect began.
        EXPECT_LE(host.asked.front(), nLimit * 1000);
        EXPECT_GE(host.asked.front(), nLimit * 1000 / 2);
        for (int nAsked : host.asked) {
            EXPECT_LE(nAsked, host.asked.front());
        }
        socket.Close();
    }
}

// A connect to a peer that speaks first: each way the peer opens (it speaks,
// closes, resets or says nothing) ends the connect as connected, and the receive
// that follows finds what came; only POLLIN is waited for, through the host's
// wait when there is one.
TEST(BlockingSocket, ConnectToSpeakerEndsWithThePeersFirstBytesOrWhateverItDid) {
    struct Case {
        const char* name;
        script opening;
        std::int32_t nLimit;
        const char* receive;  // what the receive after the connect does
    };
    const Case cases[] = {
        {"speaks", script().send("abcd").hold(), 30, "none"},
        {"closes", script().close(), 30, "Receive"},
        {"resets", script().reset(), 30, "Receive"},
        {"silent", script().hold(), 1, "Receive timeout"},
    };
    for (const Case& c : cases) {
        for (bool bHostWaits : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bHostWaits ? " (host waits)" : ""));
            scripted_backend backend(c.opening);
            struct AskedEvents {
                short nAsked = 0;
                static int Wait(void* pContext, int hSocket, short nEvents, int nMilliseconds) {
                    static_cast<AskedEvents*>(pContext)->nAsked |= nEvents;
                    pollfd entry{hSocket, nEvents, 0};
                    int nResult = ::poll(&entry, 1, nMilliseconds);
                    return nResult > 0 ? entry.revents : nResult;
                }
            } host;
            CBlockingSocket socket;
            socket.Create(SOCK_STREAM);
            if (bHostWaits) {
                socket.WaitThrough({&AskedEvents::Wait, &host});
            }
            EXPECT_EQ(
                FailedOperation([&] { socket.ConnectToSpeaker(backend.endpoint(), c.nLimit); }),
                "none");
            char buffer[4] = {};
            EXPECT_EQ(FailedOperation([&] { socket.ReceiveExact(buffer, 4, 0); }), c.receive);
            if (std::string(c.receive) == "none") {
                EXPECT_EQ(std::string(buffer, 4), "abcd");
            }
            if (bHostWaits) {
                EXPECT_EQ(host.nAsked & POLLOUT, 0);
            }
            socket.Close();
        }
    }
}

// The connect's failures are Connect's: refused, and no handshake in time.
TEST(BlockingSocket, ConnectToSpeakerFailsAsConnectDoes) {
    const sockaddr_in address = UnusedLoopbackAddress();
    unaccepting_listener listener;
    struct Case {
        sockaddr_in to;
        std::int32_t nLimit;
        const char* operation;
        int nError;
    };
    for (const Case& c : {Case{address, 30, "Connect", ECONNREFUSED},
                          Case{listener.endpoint(), 0, "Connect timeout", ETIMEDOUT},
                          Case{listener.endpoint(), 1, "Connect timeout", ETIMEDOUT}}) {
        SCOPED_TRACE(c.operation + std::string(" ") + std::to_string(c.nLimit));
        CBlockingSocket socket;
        socket.Create(SOCK_STREAM);
        int nError = 0;
        EXPECT_EQ(FailedOperation([&] {
                      try {
                          socket.ConnectToSpeaker(c.to, c.nLimit);
                      } catch (CBlockingSocketException* pException) {
                          nError = pException->m_nErrorCode;
                          throw;
                      }
                  }),
                  c.operation);
        EXPECT_EQ(nError, c.nError);
        socket.Close();
    }
}

// After a read that filled what it had room for, more may be waiting: the next
// receive reads before it waits, even when the peer's turn has come (a host's
// edge-triggered wait would not end for bytes already there).
TEST(BlockingSocket, AfterAFullReadTheNextReceiveReadsBeforeItWaits) {
    const std::string stream(20000, 'x');
    scripted_backend backend(script().send(stream).read(1).hold());
    CountedHostWait host;
    CBlockingSocket socket;
    socket.Create(SOCK_STREAM);
    socket.WaitThrough({&CountedHostWait::Wait, &host});
    socket.ConnectToSpeaker(backend.endpoint(), 30);
    ASSERT_TRUE(WaitUntilReadable(socket.m_hSocket, 1));
    std::vector<char> buffer(stream.size());
    // The read-ahead's worth, which the connect took whole (when all had come).
    EXPECT_EQ(socket.Receive(buffer.data(), 16 * 1024, 30), 16 * 1024);
    ASSERT_TRUE(WaitUntilReadable(socket.m_hSocket, 20000 - 16 * 1024));
    socket.SendAll("r", 1, 30);
    const int nWaitsBefore = host.nWaits;
    EXPECT_EQ(socket.Receive(buffer.data(), 20000 - 16 * 1024, 30), 20000 - 16 * 1024);
    EXPECT_EQ(host.nWaits, nWaitsBefore);
    socket.Close();
}

TEST(BlockingSocket, CloseWithoutASocketRaisesClose) {
    CBlockingSocket never;
    EXPECT_EQ(never.m_hSocket, kNoSocket);
    EXPECT_EQ(FailedOperation([&] { never.Close(); }), "Close");

    CBlockingSocket twice;
    twice.Create(SOCK_STREAM);
    EXPECT_NE(twice.m_hSocket, kNoSocket);
    EXPECT_EQ(FailedOperation([&] { twice.Close(); }), "none");
    // Close() resets the handle. A second Close() is therefore refused and cannot hit an unrelated
    // descriptor that has since been given the same number.
    EXPECT_EQ(twice.m_hSocket, kNoSocket);
    EXPECT_EQ(FailedOperation([&] { twice.Close(); }), "Close");

    CBlockingSocket failed;
    // 12345 is no valid socket type, so Create fails and the object stays in the state of one that
    // never had a socket.
    EXPECT_EQ(FailedOperation([&] { failed.Create(12345); }), "Create");
    EXPECT_EQ(failed.m_hSocket, kNoSocket);
    EXPECT_EQ(FailedOperation([&] { failed.Close(); }), "Close");
    // Nor does a send or receive on no socket wait for its limit.
    char ch = 0;
    // The plain "Receive", without "timeout", is what tells an immediate refusal from an expired
    // limit.
    EXPECT_EQ(FailedOperation([&] { failed.Receive(&ch, 1, 30); }), "Receive");
    EXPECT_EQ(FailedOperation([&] { failed.Send(&ch, 1, 30); }), "Send");
}

TEST(BlockingSocket, DescriptorAboveSelectLimitWorks) {
    // select() works on a descriptor set of 1024 entries on Linux, so 1500 is out of its reach,
    // while poll() has no such bound.
    constexpr int kHigh = 1500;
    rlimit limits{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
    // The limit is one more than the highest usable number, so descriptor 1500 needs at least
    // 1501. A hard limit below that skips the test, as an ordinary process cannot raise it.
    if (limits.rlim_cur <= kHigh) {
        if (limits.rlim_max <= kHigh) {
            GTEST_SKIP() << "descriptor limit " << limits.rlim_max << " too low";
        }
        limits.rlim_cur = kHigh + 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0);
    }
    scripted_backend backend(script().read(4).send("pong").hold());
    CBlockingSocket socket;
    ConnectTo(socket, backend);
    // The connection is duplicated onto 1500 and the first descriptor closed, which leaves 1500 as
    // the only one. The object is then pointed at it, so the calls below and Close() work on the
    // high number.
    ASSERT_EQ(::dup2(socket.m_hSocket, kHigh), kHigh);
    ::close(socket.m_hSocket);
    socket.m_hSocket = kHigh;

    char buffer[4] = {};
    // The backend sends nothing until it has read four bytes, so a poll before "ping" must come
    // back empty. This also takes the timeout path with the high descriptor.
    EXPECT_EQ(FailedOperation([&] { socket.Receive(buffer, 4, 0); }), "Receive timeout");
    EXPECT_EQ(socket.SendAll("ping", 4, 30), 4);
    EXPECT_EQ(socket.ReceiveExact(buffer, 4, 30), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");
    socket.Close();
    // fcntl fails on a descriptor that is not open, which shows that Close() released 1500 itself.
    EXPECT_EQ(::fcntl(kHigh, F_GETFD), -1);
}

// An empty handler is needed: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt the wait.
extern "C" void IgnoreSignal(int) {}

TEST(BlockingSocket, SignalsDoNotCutAWaitShort) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: poll returns EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    scripted_backend backend(script().sleep(500ms).send("late").hold());
    CBlockingSocket socket;
    ConnectTo(socket, backend);
    std::atomic<bool> bDone{false};
    // The signals are aimed at this thread, the one that waits in ReceiveExact; sent to the
    // process, they could be delivered to another thread.
    pthread_t self = ::pthread_self();
    std::thread interrupter([&] {
        // At 20 ms apart, 200 signals last about four seconds, well past the backend's pause of
        // 500 ms, so the wait is interrupted many times before "late" arrives.
        for (int i = 0; i < 200 && !bDone; ++i) {
            ::pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(20ms);
        }
    });
    char buffer[4] = {};
    // FailedOperation catches a failure here, so the thread below is joined in that case too;
    // destroying a thread that is still joinable would end the program.
    std::string strOperation =
        FailedOperation([&] { EXPECT_EQ(socket.ReceiveExact(buffer, 4, 30), 4); });
    // The thread must be joined before the old handler is put back, or a late SIGUSR1 could meet
    // the default action and kill the test.
    bDone = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(strOperation, "none");
    EXPECT_EQ(std::string(buffer, 4), "late");
    socket.Close();
}

TEST(BlockingSocketException, IsThrownAsAHeapPointerToTheBase) {
    scripted_backend backend(script().close());
    CBlockingSocket socket;
    ConnectTo(socket, backend);
    char ch;
    bool bCaught = false;
    try {
        socket.Receive(&ch, 1, 30);
    } catch (CException* pException) {
        bCaught = dynamic_cast<CBlockingSocketException*>(pException) != nullptr;
        pException->Delete();
    }
    EXPECT_TRUE(bCaught);
    socket.Close();
}

TEST(BlockingSocketException, TakesTheLastErrorNumber) {
    // errno is set right before the construction, because the one-argument constructor takes its
    // number from there and a call in between could change it.
    errno = ECONNRESET;
    CBlockingSocketException exception("Receive");
    EXPECT_EQ(exception.m_nErrorCode, ECONNRESET);
    EXPECT_EQ(exception.m_strOperation, "Receive");
}

TEST(BlockingSocketException, FormatErrorText) {
    struct Case {
        const char* operation;
        std::int32_t error;
        std::uint32_t capacity;
        std::string expected;
    };
    // An error of 0 leaves out the number. The capacity counts the NUL: "Send timeout error" has
    // 18 characters, so it fits in 19, loses its last letter in 18, and a capacity of 1 leaves
    // only the NUL. The smallest 32-bit number is written as a subtraction, since 2147483648 does
    // not fit in an int.
    const Case cases[] = {
        {"Receive", 0, 200, "Receive error"},
        {"Receive", 10054, 200, "Receive error #10054"},
        {"Receive timeout", -2147483647 - 1, 200, "Receive timeout error #-2147483648"},
        {"Send timeout", 0, 10, "Send time"},
        {"Send timeout", 0, 19, "Send timeout error"},
        {"Send timeout", 0, 18, "Send timeout erro"},
        {"Send timeout", 0, 1, ""},
    };
    for (const Case& c : cases) {
        CBlockingSocketException exception(c.operation, c.error);
        // The extra byte past the capacity is a guard that must keep its '#'.
        std::vector<char> buffer(c.capacity + 1, '#');
        // The help value is passed in but must be left as it was, so 77 has to survive the call.
        std::uint32_t nHelp = 77;
        EXPECT_TRUE(exception.FormatErrorText(buffer.data(), c.capacity, &nHelp));
        EXPECT_EQ(std::string(buffer.data()), c.expected) << c.operation << " " << c.capacity;
        EXPECT_EQ(buffer[c.capacity], '#') << "written past the capacity";
        EXPECT_EQ(nHelp, 77u);
    }
    CBlockingSocketException exception("Receive", 0);
    char sentinel = '#';
    // With no capacity not even the NUL may be written, yet the call still reports success.
    EXPECT_TRUE(exception.FormatErrorText(&sentinel, 0));
    EXPECT_EQ(sentinel, '#');
}

TEST(RemainingSeconds, CountsDownToTheDeadline) {
    // The arguments are a start time and a limit. Ten seconds into a limit of 5 gives 0 and not
    // -5, and a negative limit gives 0 as well. A start in the future would leave more than the
    // largest 32-bit value, so the result is capped there.
    EXPECT_EQ(RemainingSeconds(std::time(nullptr) - 10, 5), 0);
    EXPECT_EQ(RemainingSeconds(std::time(nullptr) - 1000, -5), 0);
    EXPECT_EQ(RemainingSeconds(std::time(nullptr) + 1000000, INT32_MAX), INT32_MAX);
    // The clock may tick between reading it here and inside; retry until it did not.
    bool bChecked = false;
    for (int i = 0; i < 10 && !bChecked; ++i) {
        std::time_t tNow = std::time(nullptr);
        std::int32_t nLeft = RemainingSeconds(tNow - 2, 5);
        // Only when the clock shows the same second before and after the call is the answer exact:
        // a start 2 seconds ago with a limit of 5 leaves 3.
        if (std::time(nullptr) == tNow) {
            EXPECT_EQ(nLeft, 3);
            bChecked = true;
        }
    }
    EXPECT_TRUE(bChecked);
}

}  // namespace
