// The module's extension class: the command server with the gateway's command
// handlers and the registry of configured backend servers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "frame/command_server.h"
#include "registry/server_config.h"

class CGatewayExtension : public CCommandServer {
  public:
    // Builds the base with '&' as the form-data delimiter and reads "c:\vexu.ini".
    CGatewayExtension();
    ~CGatewayExtension() override;

    BOOL TerminateExtension(DWORD dwFlags) override;
    BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) override;
    const CommandTable* GetCommandTable() const override;

    // Command handlers.
    void Default(CRequestContext* pCtx, char* pszData, std::uint32_t nCount);
    void ListServer(CRequestContext* pCtx);
    void Copyright(CRequestContext* pCtx);

    // Configuration. LoadServerConfig fills m_mapServers from "c:\vexu.ini".
    // NextConfigToken copies the next token of pszText into pszToken (256 bytes) and
    // returns the index at which it stopped: the delimiter that ended the token, or
    // the terminating NUL.
    void LoadServerConfig();
    int NextConfigToken(const char* pszText, char* pszToken) const;

    // Cuts decoded form data into NUL-terminated names and values in place:
    // 1 for well-formed text, -1 for malformed text.
    int SplitFormFields(char* pszText) const;

    // Server name -> record; the map owns its records.
    std::map<std::string, std::unique_ptr<CServerEntry>> m_mapServers;
    // Set once the configuration file was opened. The socket layer of this platform
    // needs no start-up call; the flag stands where that call would be made.
    bool m_bSocketsReady = false;
};

// The module's one extension object; defined only in vexu.so.
extern CGatewayExtension theGatewayExtension;
