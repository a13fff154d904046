// The base class of the extension object: entry-point operations, the request
// cycle, dispatch and page framing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "frame/command_table.h"
#include "frame/request_context.h"
#include "frame/response_stream.h"
#include "platform/extension_interface.h"

class CCommandServer {
  public:
    // Construction and destruction: frame/command_server.cpp.
    explicit CCommandServer(char chDelimiter);
    CCommandServer(const CCommandServer&) = delete;
    CCommandServer& operator=(const CCommandServer&) = delete;
    virtual ~CCommandServer();

    // The virtual operations keep their table order, so they are not grouped by file:
    // DispatchCommand and GetCommandTable are in frame/command_table.cpp,
    // ReportDispatchError and EndPage to PageTitle in frame/page_framing.cpp,
    // the others in frame/command_server.cpp.
    virtual int DispatchCommand(CRequestContext* pCtx, char* pszText, char* pszQuery);
    virtual bool ReportDispatchError(CRequestContext* pCtx, int nCode);
    virtual bool WriteResponseBody(CRequestContext* pCtx, const void* pData, std::uint32_t nLength,
                                   std::uint32_t dwFlags);
    virtual void EndPage(CRequestContext* pCtx);
    virtual void BeginPage(CRequestContext* pCtx);
    virtual void WritePageTitle(CRequestContext* pCtx);
    virtual const char* PageTitle() const;
    virtual BOOL TerminateExtension(DWORD dwFlags);
    virtual DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB);
    virtual BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer);
    virtual CResponseStream* CreateResponseStream();
    virtual bool PrepareRequest(CRequestContext* pCtx);
    virtual const CommandTable* GetCommandTable() const;

    // AddHeaderLine: frame/page_framing.cpp.
    // Writes pszText and moves the end-of-headers mark to the stream's size.
    void AddHeaderLine(CRequestContext* pCtx, const char* pszText);
    // ReadRequestBody and BuildStatusLine: frame/command_server.cpp.
    // Reads a POST body into pBuffer (cbTotalBytes + 1 bytes); null when a read fails.
    // *pnRead, when given, gets the bytes that actually arrived.
    char* ReadRequestBody(CRequestContext* pCtx, char* pBuffer, std::uint32_t* pnRead = nullptr);
    // "%d %s" from the status table; 64 characters of room suffice.
    static void BuildStatusLine(char* pszText, DWORD dwCode);

    // Row lookup and invocation: frame/command_table.cpp.
    // By name, by handler, or (both null) the default row's handler. Returns the
    // row, and in *ppDescription the parameter-description row after it, if any.
    const CommandEntry* FindCommand(const char* pszName, CommandHandler pfnHandler,
                                    const CommandEntry** ppDescription) const;
    int InvokeCommand(CRequestContext* pCtx, const CommandEntry* pEntry,
                      const CommandEntry* pDescription, char* pszParams);

    std::unique_ptr<std::mutex> m_pTableLock;
    char m_chDelimiter;

  private:
    // The steps of HttpExtensionProc: frame/command_server.cpp.
    struct CRequestCycle;
    void ServeRequest(CRequestCycle& cycle);
    bool TakeFormData(CRequestCycle& cycle);
    bool TakeBody(CRequestCycle& cycle);
    void AnswerMethodNotAllowed(CRequestCycle& cycle);
    int DispatchCatchingAll(CRequestCycle& cycle);
    bool AnswerDispatchFailure(CRequestCycle& cycle, int nCode);
    void EmitResponse(CRequestCycle& cycle);

    // The steps of DispatchCommand: frame/command_table.cpp. Each returns the
    // dispatch result when it found a row and called it, nothing when it found none.
    std::optional<int> DispatchCommandField(CRequestContext* pCtx, char* pszText);
    std::optional<int> DispatchLeadingName(CRequestContext* pCtx, char* pszText);
    std::optional<int> InvokeByName(CRequestContext* pCtx, const char* pszName, char* pszParams);
};

// The module's one command server; null before it is built and after it is gone.
// Set and cleared in frame/command_server.cpp.
extern CCommandServer* g_pCommandServer;
