#include "support/test_host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include <gtest/gtest.h>

namespace {

// Hosts that exist: a callback's ConnID must name one of them.
std::set<const void*>& LiveHosts() {
    static std::set<const void*> hosts;
    return hosts;
}

std::mutex& LiveHostsLock() {
    static std::mutex lock;
    return lock;
}

std::vector<char> Terminated(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

}  // namespace

TestHost::TestHost(std::string method, std::string query, std::string body)
    : method_(Terminated(method)), query_(Terminated(query)), body_(std::move(body)) {
    const std::lock_guard<std::mutex> lock(LiveHostsLock());
    LiveHosts().insert(this);
}

TestHost::~TestHost() {
    const std::lock_guard<std::mutex> lock(LiveHostsLock());
    LiveHosts().erase(this);
}

EXTENSION_CONTROL_BLOCK& TestHost::Block() {
    if (built_) {
        return block_;
    }
    built_ = true;
    const std::size_t nInBlock = std::min(available, body_.size());
    // Exactly the bytes handed in, so that a read past them is caught.
    blockData_ = std::make_unique<std::uint8_t[]>(nInBlock);
    std::memcpy(blockData_.get(), body_.data(), nInBlock);
    bodyOffset_ = nInBlock;
    if (pathInfo) {
        pathInfoBuffer_ = Terminated(*pathInfo);
    }

    block_.cbSize = sizeof block_;
    block_.dwVersion = HSE_VERSION;
    block_.ConnID = this;
    block_.dwHttpStatusCode = 0;
    block_.lpszMethod = method_.data();
    block_.lpszQueryString = query_.data();
    block_.lpszPathInfo = pathInfoBuffer_ ? pathInfoBuffer_->data() : nullptr;
    block_.lpszPathTranslated = nullptr;
    block_.cbTotalBytes = declaredLength ? *declaredLength : static_cast<DWORD>(body_.size());
    block_.cbAvailable = static_cast<DWORD>(nInBlock);
    block_.lpbData = blockData_.get();
    block_.lpszContentType = nullptr;
    block_.GetServerVariable = &TestHost::GetServerVariableThunk;
    block_.WriteClient = &TestHost::WriteClientThunk;
    block_.ReadClient = &TestHost::ReadClientThunk;
    block_.ServerSupportFunction = &TestHost::ServerSupportFunctionThunk;
    return block_;
}

DWORD TestHost::Run() {
    return ::HttpExtensionProc(&Block());
}

std::string TestHost::Body() const {
    std::string body;
    for (std::size_t i = 1; i < writes.size(); ++i) {
        body.append(writes[i].bytes, 0, writes[i].taken);
    }
    return body;
}

std::string TestHost::Sent() const {
    std::string sent;
    for (const Write& write : writes) {
        sent.append(write.bytes, 0, write.taken);
    }
    return sent;
}

TestHost* TestHost::From(HCONN hConn) {
    const std::lock_guard<std::mutex> lock(LiveHostsLock());
    if (LiveHosts().count(hConn) == 0) {
        ADD_FAILURE() << "a callback came with a ConnID that is no live host's";
        errno = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    return static_cast<TestHost*>(hConn);
}

BOOL TestHost::GetServerVariableThunk(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer,
                                      LPDWORD lpdwSize) {
    TestHost* self = From(hConn);
    if (self == nullptr) {
        return FALSE;
    }
    self->events.push_back("variable");
    self->variables.emplace_back(lpszVariableName != nullptr ? lpszVariableName : "");
    if (lpszVariableName == nullptr || std::strcmp(lpszVariableName, "REMOTE_ADDR") != 0) {
        errno = ERROR_INVALID_INDEX;
        return FALSE;
    }
    const std::size_t nNeeded = self->remoteAddr.size() + 1;
    if (lpdwSize == nullptr || *lpdwSize < nNeeded) {
        if (lpdwSize != nullptr) {
            *lpdwSize = static_cast<DWORD>(nNeeded);
        }
        errno = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    std::memcpy(lpvBuffer, self->remoteAddr.c_str(), nNeeded);
    *lpdwSize = static_cast<DWORD>(nNeeded);
    return TRUE;
}

BOOL TestHost::WriteClientThunk(HCONN hConn, LPVOID pBuffer, LPDWORD lpdwBytes, DWORD dwReserved) {
    TestHost* self = From(hConn);
    if (self == nullptr) {
        return FALSE;
    }
    self->events.push_back("write");
    const int nCall = self->writeCalls_++;
    const DWORD dwOffered = *lpdwBytes;
    std::string bytes(static_cast<const char*>(pBuffer), dwOffered);
    const DWORD dwTaken = static_cast<DWORD>(std::min<std::size_t>(dwOffered, self->writeTakes));
    if (nCall == self->writeFailsAt) {
        self->writes.push_back({std::move(bytes), 0, dwReserved});
        *lpdwBytes = 0;
        errno = WSAECONNRESET;
        return FALSE;
    }
    self->writes.push_back({std::move(bytes), dwTaken, dwReserved});
    *lpdwBytes = dwTaken;
    return TRUE;
}

BOOL TestHost::ReadClientThunk(HCONN hConn, LPVOID lpvBuffer, LPDWORD lpdwSize) {
    TestHost* self = From(hConn);
    if (self == nullptr) {
        return FALSE;
    }
    self->events.push_back("read");
    const int nCall = self->readCalls_++;
    self->readRequests.push_back(*lpdwSize);
    if (nCall == self->readFailsAt) {
        *lpdwSize = 0;
        errno = WSAECONNRESET;
        return FALSE;
    }
    const std::size_t nLeft = self->body_.size() - self->bodyOffset_;
    const std::size_t nGiven =
        std::min({static_cast<std::size_t>(*lpdwSize), nLeft, self->readChunk});
    std::memcpy(lpvBuffer, self->body_.data() + self->bodyOffset_, nGiven);
    self->bodyOffset_ += nGiven;
    *lpdwSize = static_cast<DWORD>(nGiven);
    return TRUE;
}

BOOL TestHost::ServerSupportFunctionThunk(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer,
                                          LPDWORD lpdwSize, LPDWORD lpdwDataType) {
    TestHost* self = From(hConn);
    if (self == nullptr) {
        return FALSE;
    }
    if (dwHSERequest == HSE_REQ_APPEND_LOG_PARAMETER && lpvBuffer != nullptr) {
        self->logParameters.emplace_back(static_cast<const char*>(lpvBuffer));
        return TRUE;
    }
    if (dwHSERequest != HSE_REQ_SEND_RESPONSE_HEADER) {
        self->otherRequests.push_back(dwHSERequest);
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    self->events.push_back("header");
    ++self->headerRequests;
    self->statusLine = lpvBuffer != nullptr ? static_cast<const char*>(lpvBuffer) : "";
    if (lpdwDataType != nullptr) {
        self->headerText = reinterpret_cast<const char*>(lpdwDataType);
    } else {
        self->headerText.reset();
    }
    self->headerSizeGiven = lpdwSize != nullptr;
    if (self->headerErrno != 0) {
        errno = self->headerErrno;
        return FALSE;
    }
    return TRUE;
}
