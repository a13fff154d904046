// Fixtures of the frame tests: an extension class with its own command table, a
// response stream whose heap can be made to fail, and a switch that makes the
// non-throwing operator new fail.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/command_server.h"
#include "platform/class_library.h"

// A response stream that records its heap calls and fails them on request.
class InstrumentedStream : public CResponseStream {
  public:
    explicit InstrumentedStream(std::uint32_t nGrowBy = 4096) : CResponseStream(nGrowBy) {}

    std::uint8_t* AllocBuffer(std::uint32_t nBytes) override;
    std::uint8_t* ReallocBuffer(std::uint8_t* pBuffer, std::uint32_t nBytes) override;
    void FreeBuffer(std::uint8_t* pBuffer) override;

    bool bFailHeap = false;               // AllocBuffer and ReallocBuffer return null
    std::vector<std::uint32_t> allocs;    // sizes asked of AllocBuffer
    std::vector<std::uint32_t> reallocs;  // sizes asked of ReallocBuffer
    int nFrees = 0;
};

// An exception of the class library's kind that counts its live objects, so a
// test can see that the frame deleted it.
class CountedException : public CException {
  public:
    CountedException() { ++nLive; }
    ~CountedException() override { --nLive; }
    static inline int nLive = 0;
};

// Makes operator new(nothrow), scalar and array, fail for sizes of at least
// nMinSize while it exists.
class ScopedNothrowNewFailure {
  public:
    explicit ScopedNothrowNewFailure(std::size_t nMinSize);
    ~ScopedNothrowNewFailure();
    ScopedNothrowNewFailure(const ScopedNothrowNewFailure&) = delete;
    ScopedNothrowNewFailure& operator=(const ScopedNothrowNewFailure&) = delete;
};

// The extension of the frame tests. Its table, in order: the default row naming
// Default; ListServer, Copyright (ARG_NONE); Default (ARG_RAW); then commands for
// the frame's own cases; linked to a second table (Inherited) and through it to
// the base table.
class TestExtension : public CCommandServer {
  public:
    enum class ThrowKind { HeapException, StdException, Int };

    // One handler call: its name, its parameter text (absent for ARG_NONE) and count.
    struct Call {
        std::string strHandler;
        std::optional<std::string> strParams;
        std::uint32_t nCount = 0;
    };

    explicit TestExtension(char chDelimiter = '&') : CCommandServer(chDelimiter) {}

    const CommandTable* GetCommandTable() const override;
    int DispatchCommand(CRequestContext* pCtx, char* pszText, char* pszQuery) override;
    bool PrepareRequest(CRequestContext*) override { return !bRefuse; }
    CResponseStream* CreateResponseStream() override;

    // Writes its parameter text as the body.
    void Default(CRequestContext* pCtx, char* pszParams, std::uint32_t nCount);
    // Writes a framed page holding "listing".
    void ListServer(CRequestContext* pCtx);
    // Writes "copyright" as the body, no header lines.
    void Copyright(CRequestContext* pCtx);
    void Inherited(CRequestContext* pCtx);
    // Writes nothing at all.
    void Silent(CRequestContext* pCtx);
    // Writes one header line and no body.
    void HeaderOnly(CRequestContext* pCtx);
    // A framed page with nothing of its own.
    void Page(CRequestContext* pCtx);
    // Writes a header line and text, sets nStatusToSet if not 0, then throws throwKind.
    void Fail(CRequestContext* pCtx);
    // Sets dwHttpStatusCode to nStatusToSet and writes "status".
    void Status(CRequestContext* pCtx);
    // Sets m_nWriteLimit to nWriteLimitToSet, writes a header line and strBodyToWrite.
    void Chunked(CRequestContext* pCtx);
    // Turns emission off and writes "quiet".
    void Quiet(CRequestContext* pCtx);
    // Sets m_nResultOverride to nResultToSet and writes "override".
    void Override(CRequestContext* pCtx);
    // Fills the stream to exactly 4096 bytes, then makes its heap fail.
    void Fill(CRequestContext* pCtx);
    // Makes the stream's heap fail before anything is written, then throws.
    void FailAndStarve(CRequestContext* pCtx);
    // Never reached: rows with kinds or descriptions the frame refuses.
    void Unreachable(CRequestContext* pCtx);

    std::vector<Call> Calls() const;

    bool bRefuse = false;        // PrepareRequest says no
    bool bInstrumented = false;  // CreateResponseStream makes InstrumentedStreams
    bool bNoStream = false;      // CreateResponseStream makes none
    ThrowKind throwKind = ThrowKind::HeapException;
    DWORD nStatusToSet = 0;
    std::uint32_t nWriteLimitToSet = 0;
    std::int32_t nResultToSet = -1;
    std::string strBodyToWrite;
    // What the base DispatchCommand returned; -100: not called. The last request's
    // when several run at once.
    std::atomic<int> nLastDispatch{-100};

  private:
    void Record(const char* pszHandler, const char* pszParams, std::uint32_t nCount);

    mutable std::mutex m_callsLock;
    std::vector<Call> m_calls;
};
