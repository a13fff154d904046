/*
 * Provides the controllable parts for the frame tests: a non-throwing operator new that can be
 * made to fail, a stream that logs and refuses heap requests, and an extension with its own
 * command table. Tests set the extension's fields, let a command be dispatched, then read Calls()
 * and nLastDispatch. Each handler records itself first and then creates one situation, such as a
 * thrown exception, a changed status or a full buffer.
 */
#include "test_extension.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

//------------------------------------------------------------------------------
// The non-throwing operator new, with a switch to make it fail.

namespace {

// One switch for the whole process, so non-throwing allocations on every thread see it; atomic for
// that reason.
std::atomic<std::size_t> g_nFailFrom{0};  // 0: never fail

// The threshold is inclusive: with 1000 set, a request for 999 bytes succeeds and one for 1000
// fails. It is loaded once so both comparisons use the same value.
bool ShouldFail(std::size_t nSize) {
    const std::size_t nFrom = g_nFailFrom.load();
    return nFrom != 0 && nSize >= nFrom;
}

}  // namespace

// Same behaviour as the library's versions unless the switch is on; they allocate
// through the throwing forms so that the matching delete stays correct.
void* operator new(std::size_t nSize, const std::nothrow_t&) noexcept {
    if (ShouldFail(nSize)) {
        return nullptr;
    }
    try {
        return ::operator new(nSize);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t nSize, const std::nothrow_t&) noexcept {
    if (ShouldFail(nSize)) {
        return nullptr;
    }
    try {
        return ::operator new[](nSize);
    } catch (...) {
        return nullptr;
    }
}

ScopedNothrowNewFailure::ScopedNothrowNewFailure(std::size_t nMinSize) {
    // Zero means "never fail" in the switch, so a minimum of 0 is stored as 1 and fails every
    // request of at least one byte.
    g_nFailFrom.store(nMinSize == 0 ? 1 : nMinSize);
}

ScopedNothrowNewFailure::~ScopedNothrowNewFailure() {
    // Goes back to "never fail", not to an earlier threshold, so these scopes must not be nested.
    g_nFailFrom.store(0);
}

//------------------------------------------------------------------------------

std::uint8_t* InstrumentedStream::AllocBuffer(std::uint32_t nBytes) {
    allocs.push_back(nBytes);
    return bFailHeap ? nullptr : CResponseStream::AllocBuffer(nBytes);
}

std::uint8_t* InstrumentedStream::ReallocBuffer(std::uint8_t* pBuffer, std::uint32_t nBytes) {
    reallocs.push_back(nBytes);
    // On refusal the old buffer is not touched, so the stream can keep using it.
    return bFailHeap ? nullptr : CResponseStream::ReallocBuffer(pBuffer, nBytes);
}

void InstrumentedStream::FreeBuffer(std::uint8_t* pBuffer) {
    ++nFrees;
    CResponseStream::FreeBuffer(pBuffer);
}

//------------------------------------------------------------------------------

namespace {

// Kind lists end with a zero. The rows using these three point at Unreachable, so a handler call
// would show up in Calls().
const char kTypedKinds[] = {ARG_I32, 0};
const char kMisplacedKinds[] = {ARG_RAW, ARG_NONE, 0};
const char kUnknownKinds[] = {0x08, 0};

const CommandEntry kInheritedEntries[] = {
    CommandNone("Inherited", &TestExtension::Inherited),
};

// The count is written by hand and must match kInheritedEntries; the second field links to the
// next table.
const CommandTable kInheritedTable = {1, &kCommandServerTable, kInheritedEntries};

CommandEntry Row(const char* pszName, void (TestExtension::*pfn)(CRequestContext*),
                 const char* pszKinds) {
    // The handler takes only the context, whatever pszKinds declares, so it must not be called
    // with the declared arguments.
    return {pszName, CastHandler<CommandHandler>(static_cast<NoneHandler>(pfn)), pszKinds, nullptr};
}

const CommandEntry kEntries[] = {
    CommandDefault("Default", &TestExtension::Default),
    CommandNone("ListServer", &TestExtension::ListServer),
    CommandNone("Copyright", &TestExtension::Copyright),
    CommandRaw("Default", &TestExtension::Default),
    CommandNone("Silent", &TestExtension::Silent),
    CommandNone("HeaderOnly", &TestExtension::HeaderOnly),
    CommandNone("Page", &TestExtension::Page),
    CommandNone("Fail", &TestExtension::Fail),
    CommandNone("Status", &TestExtension::Status),
    CommandNone("Chunked", &TestExtension::Chunked),
    CommandNone("Quiet", &TestExtension::Quiet),
    CommandNone("Override", &TestExtension::Override),
    CommandNone("Fill", &TestExtension::Fill),
    CommandNone("FailAndStarve", &TestExtension::FailAndStarve),
    Row("Typed", &TestExtension::Unreachable, kTypedKinds),
    Row("Misplaced", &TestExtension::Unreachable, kMisplacedKinds),
    Row("Unknown", &TestExtension::Unreachable, kUnknownKinds),
    CommandNone("Described", &TestExtension::Unreachable),
    {"a b", nullptr, "a b", nullptr},  // a parameter description for Described
};

// The count follows the array, so new rows need no change here. The chain runs from this table
// through kInheritedTable to kCommandServerTable.
const CommandTable kTable = {sizeof kEntries / sizeof kEntries[0], &kInheritedTable, kEntries};

}  // namespace

const CommandTable* TestExtension::GetCommandTable() const {
    return &kTable;
}

int TestExtension::DispatchCommand(CRequestContext* pCtx, char* pszText, char* pszQuery) {
    nLastDispatch = DISPATCH_FAILED;  // what the frame assumes if it throws
    const int nResult = CCommandServer::DispatchCommand(pCtx, pszText, pszQuery);
    // Not reached when the base call throws, which leaves DISPATCH_FAILED in place.
    nLastDispatch = nResult;
    return nResult;
}

CResponseStream* TestExtension::CreateResponseStream() {
    // Checked first, so bNoStream wins over bInstrumented.
    if (bNoStream) {
        return nullptr;
    }
    if (bInstrumented) {
        // Uses the replaced non-throwing new, so an active ScopedNothrowNewFailure can make this
        // null as well.
        return new (std::nothrow) InstrumentedStream();
    }
    return CCommandServer::CreateResponseStream();
}

void TestExtension::Record(const char* pszHandler, const char* pszParams, std::uint32_t nCount) {
    const std::lock_guard<std::mutex> lock(m_callsLock);
    Call call;
    call.strHandler = pszHandler;
    // Null parameters are stored as an empty string, so the log cannot tell the two apart; nCount
    // is kept separately.
    if (pszParams != nullptr) {
        call.strParams = pszParams;
    }
    call.nCount = nCount;
    m_calls.push_back(std::move(call));
}

std::vector<TestExtension::Call> TestExtension::Calls() const {
    const std::lock_guard<std::mutex> lock(m_callsLock);
    // Returns a copy made under the lock, so the caller can walk through it while other threads
    // record.
    return m_calls;
}

void TestExtension::Default(CRequestContext* pCtx, char* pszParams, std::uint32_t nCount) {
    Record("Default", pszParams, nCount);
    pCtx->WriteText(pszParams);
}

void TestExtension::ListServer(CRequestContext* pCtx) {
    Record("ListServer", nullptr, 0);
    BeginPage(pCtx);
    WritePageTitle(pCtx);
    pCtx->WriteText("listing");
    EndPage(pCtx);
}

void TestExtension::Copyright(CRequestContext* pCtx) {
    Record("Copyright", nullptr, 0);
    pCtx->WriteText("copyright");
}

void TestExtension::Inherited(CRequestContext* pCtx) {
    Record("Inherited", nullptr, 0);
    pCtx->WriteText("inherited");
}

void TestExtension::Silent(CRequestContext*) {
    Record("Silent", nullptr, 0);
}

void TestExtension::HeaderOnly(CRequestContext* pCtx) {
    Record("HeaderOnly", nullptr, 0);
    // The line has to bring its own CRLF.
    AddHeaderLine(pCtx, "X-Test: 1\r\n");
}

void TestExtension::Page(CRequestContext* pCtx) {
    Record("Page", nullptr, 0);
    BeginPage(pCtx);
    WritePageTitle(pCtx);
    EndPage(pCtx);
}

// Leaves a header line, body text and perhaps a status behind before throwing, so a test can see
// what becomes of partial output.
void TestExtension::Fail(CRequestContext* pCtx) {
    Record("Fail", nullptr, 0);
    AddHeaderLine(pCtx, "X-Before: failure\r\n");
    pCtx->WriteText("written before the failure");
    // Zero means leave the status as it is; Status, by contrast, stores whatever value is set.
    if (nStatusToSet != 0) {
        pCtx->m_pRequestBlock->dwHttpStatusCode = nStatusToSet;
    }
    switch (throwKind) {
        case ThrowKind::HeapException:
            // Throws a pointer, so a catch by reference does not match it and whoever catches it
            // has to delete the object.
            throw new CountedException();
        case ThrowKind::StdException:
            throw std::runtime_error("handler failed");
        case ThrowKind::Int:
            throw 42;
    }
}

void TestExtension::Status(CRequestContext* pCtx) {
    Record("Status", nullptr, 0);
    pCtx->m_pRequestBlock->dwHttpStatusCode = nStatusToSet;
    pCtx->WriteText("status");
}

void TestExtension::Chunked(CRequestContext* pCtx) {
    Record("Chunked", nullptr, 0);
    pCtx->m_nWriteLimit = nWriteLimitToSet;
    AddHeaderLine(pCtx, "X-Chunked: 1\r\n");
    // Passed as a C string, so the body ends at the first NUL in strBodyToWrite.
    pCtx->WriteText(strBodyToWrite.c_str());
}

void TestExtension::Quiet(CRequestContext* pCtx) {
    Record("Quiet", nullptr, 0);
    // Only the flag changes; the text below still goes into the stream.
    pCtx->m_bEmitResponse = false;
    pCtx->WriteText("quiet");
}

void TestExtension::Override(CRequestContext* pCtx) {
    Record("Override", nullptr, 0);
    pCtx->m_nResultOverride = nResultToSet;
    pCtx->WriteText("override");
}

void TestExtension::Fill(CRequestContext* pCtx) {
    Record("Fill", nullptr, 0);
    // In a stream that is empty and grows by 4096, this fills the first buffer exactly, so even
    // the NUL added by a detach needs the heap that is then cut off.
    const std::string strFull(4096, 'f');
    pCtx->WriteText(strFull.c_str());
    // The cast gives null for a plain stream or none at all, so the heap fails only if
    // bInstrumented was set.
    if (auto* pStream = dynamic_cast<InstrumentedStream*>(pCtx->m_pResponse.get())) {
        pStream->bFailHeap = true;
    }
}

void TestExtension::FailAndStarve(CRequestContext* pCtx) {
    Record("FailAndStarve", nullptr, 0);
    if (auto* pStream = dynamic_cast<InstrumentedStream*>(pCtx->m_pResponse.get())) {
        // Set before the throw, so any later growth of this stream, while the failure is being
        // handled, is refused too.
        pStream->bFailHeap = true;
    }
    throw std::runtime_error("handler failed");
}

void TestExtension::Unreachable(CRequestContext*) {
    Record("Unreachable", nullptr, 0);
}
