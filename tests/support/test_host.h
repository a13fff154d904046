// A web server in memory for one request: fills an EXTENSION_CONTROL_BLOCK for a
// method, query and body, serves the callbacks from that data and records every
// callback the module makes.
//
//     TestHost host("POST", "", "name=srv");
//     host.nAvailable = 3;           // 3 body bytes in the block, the rest via ReadClient
//     DWORD result = host.Run();     // the exported HttpExtensionProc
//     host.strStatusLine, host.strHeaderText, host.Body() ...
//
// Set the configuration fields before the first Block() or Run(); the block is
// built once and can be tweaked through Block() before Run(). The host's buffers
// are sized exactly (the query text, the body bytes in the block), so a module
// that reads past them shows under AddressSanitizer. A callback whose ConnID is
// not a live host's fails the running test. Each host serves one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/extension_interface.h"

class TestHost {
  public:
    static constexpr std::size_t kAll = static_cast<std::size_t>(-1);

    // One WriteClient call: the bytes offered, how many the host took, the flags.
    struct Write {
        std::string strBytes;
        DWORD dwTaken;
        DWORD dwFlags;
    };

    TestHost(std::string strMethod, std::string strQuery, std::string strBody = {});
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // --- Configuration ---
    std::optional<std::string> strPathInfo;  // lpszPathInfo; null when absent
    std::size_t nAvailable = kAll;           // body bytes handed in the block (cbAvailable)
    std::optional<DWORD> dwDeclaredLength;   // cbTotalBytes; the body's size when absent.
                                             // Longer than the body: the client stops short.
    std::size_t nReadChunk = kAll;           // most bytes one ReadClient call delivers
    int nReadFailsAt = -1;                   // index of the ReadClient call that fails (-1: none)
    int nHeaderErrno = 0;            // the header request fails with this errno (0: it succeeds)
    int nWriteFailsAt = -1;          // index of the WriteClient call that fails (-1: none)
    std::size_t nWriteTakes = kAll;  // most bytes one WriteClient call takes
    std::string strRemoteAddr = "127.0.0.1";  // GetServerVariable("REMOTE_ADDR")

    // The request block, built on first use.
    EXTENSION_CONTROL_BLOCK& Block();
    // Calls the exported HttpExtensionProc with the block and returns its result.
    DWORD Run();

    // --- Records ---
    int nHeaderRequests = 0;                   // ServerSupportFunction(SEND_RESPONSE_HEADER) calls
    std::string strStatusLine;                 // of the last header request
    std::optional<std::string> strHeaderText;  // of the last header request; absent when none
    bool bHeaderSizeGiven = false;             // a size pointer came with the header request
    std::vector<DWORD> otherRequests;          // ServerSupportFunction codes other than 3 and
                                               // the log parameter's
    std::vector<std::string> logParameters;    // texts of HSE_REQ_APPEND_LOG_PARAMETER
    std::vector<Write> writes;                 // every WriteClient call, in order
    std::vector<DWORD> readRequests;           // the size asked for in each ReadClient call
    std::vector<std::string> variables;        // every GetServerVariable name asked for
    std::vector<std::string> events;           // "header", "write", "read", "variable", in order

    // The bytes the host took from all writes after the first (the CR LF), joined.
    std::string Body() const;
    // The bytes the host took from every write, joined.
    std::string Sent() const;
    // The query text as the module left it (GET works on it in place).
    const char* QueryBuffer() const { return m_query.data(); }

  private:
    static BOOL GetServerVariableThunk(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer,
                                       LPDWORD lpdwSize);
    static BOOL WriteClientThunk(HCONN hConn, LPVOID pBuffer, LPDWORD lpdwBytes, DWORD dwReserved);
    static BOOL ReadClientThunk(HCONN hConn, LPVOID lpvBuffer, LPDWORD lpdwSize);
    static BOOL ServerSupportFunctionThunk(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer,
                                           LPDWORD lpdwSize, LPDWORD lpdwDataType);
    static TestHost* From(HCONN hConn);

    std::vector<char> m_method;
    std::vector<char> m_query;
    std::string m_strBody;
    std::optional<std::vector<char>> m_pathInfoBuffer;
    std::unique_ptr<std::uint8_t[]> m_pBlockData;
    std::size_t m_nBodyOffset = 0;  // next body byte ReadClient delivers
    int m_nReadCalls = 0;
    int m_nWriteCalls = 0;
    bool m_bBuilt = false;
    EXTENSION_CONTROL_BLOCK m_block{};
};
