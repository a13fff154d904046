// A web server in memory for one request: fills an EXTENSION_CONTROL_BLOCK for a
// method, query and body, serves the callbacks from that data and records every
// callback the module makes.
//
//     TestHost host("POST", "", "name=srv");
//     host.available = 3;            // 3 body bytes in the block, the rest via ReadClient
//     DWORD result = host.Run();     // the exported HttpExtensionProc
//     host.statusLine, host.headerText, host.Body() ...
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
        std::string bytes;
        DWORD taken;
        DWORD flags;
    };

    TestHost(std::string method, std::string query, std::string body = {});
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // --- Configuration ---
    std::optional<std::string> pathInfo;  // lpszPathInfo; null when absent
    std::size_t available = kAll;         // body bytes handed in the block (cbAvailable)
    std::optional<DWORD> declaredLength;  // cbTotalBytes; the body's size when absent.
                                          // Longer than the body: the client stops short.
    std::size_t readChunk = kAll;         // most bytes one ReadClient call delivers
    int readFailsAt = -1;                 // index of the ReadClient call that fails (-1: none)
    int headerErrno = 0;            // the header request fails with this errno (0: it succeeds)
    int writeFailsAt = -1;          // index of the WriteClient call that fails (-1: none)
    std::size_t writeTakes = kAll;  // most bytes one WriteClient call takes
    std::string remoteAddr = "127.0.0.1";  // GetServerVariable("REMOTE_ADDR")

    // The request block, built on first use.
    EXTENSION_CONTROL_BLOCK& Block();
    // Calls the exported HttpExtensionProc with the block and returns its result.
    DWORD Run();

    // --- Records ---
    int headerRequests = 0;                  // ServerSupportFunction(SEND_RESPONSE_HEADER) calls
    std::string statusLine;                  // of the last header request
    std::optional<std::string> headerText;   // of the last header request; absent when none
    bool headerSizeGiven = false;            // a size pointer came with the header request
    std::vector<DWORD> otherRequests;        // ServerSupportFunction codes other than 3 and
                                             // the log parameter's
    std::vector<std::string> logParameters;  // texts of HSE_REQ_APPEND_LOG_PARAMETER
    std::vector<Write> writes;               // every WriteClient call, in order
    std::vector<DWORD> readRequests;         // the size asked for in each ReadClient call
    std::vector<std::string> variables;      // every GetServerVariable name asked for
    std::vector<std::string> events;         // "header", "write", "read", "variable", in order

    // The bytes the host took from all writes after the first (the CR LF), joined.
    std::string Body() const;
    // The bytes the host took from every write, joined.
    std::string Sent() const;
    // The query text as the module left it (GET works on it in place).
    const char* QueryBuffer() const { return query_.data(); }

  private:
    static BOOL GetServerVariableThunk(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer,
                                       LPDWORD lpdwSize);
    static BOOL WriteClientThunk(HCONN hConn, LPVOID pBuffer, LPDWORD lpdwBytes, DWORD dwReserved);
    static BOOL ReadClientThunk(HCONN hConn, LPVOID lpvBuffer, LPDWORD lpdwSize);
    static BOOL ServerSupportFunctionThunk(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer,
                                           LPDWORD lpdwSize, LPDWORD lpdwDataType);
    static TestHost* From(HCONN hConn);

    std::vector<char> method_;
    std::vector<char> query_;
    std::string body_;
    std::optional<std::vector<char>> pathInfoBuffer_;
    std::unique_ptr<std::uint8_t[]> blockData_;
    std::size_t bodyOffset_ = 0;  // next body byte ReadClient delivers
    int readCalls_ = 0;
    int writeCalls_ = 0;
    bool built_ = false;
    EXTENSION_CONTROL_BLOCK block_{};
};
