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
    // Construction, the overrides and the command table: registry/gateway_extension.cpp.
    // Builds the base with '&' as the form-data delimiter and reads "c:\vexu.ini".
    CGatewayExtension();
    ~CGatewayExtension() override;

    BOOL TerminateExtension(DWORD dwFlags) override;
    BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) override;
    const CommandTable* GetCommandTable() const override;
    // Relayed answers can be large: a stream that grows without moving its bytes.
    CResponseStream* CreateResponseStream() override;
    // A large body goes to a host that takes its buffer as it is, without a copy.
    bool WriteResponseBody(CRequestContext* pCtx, const void* pData, std::uint32_t nLength,
                           std::uint32_t dwFlags) override;

    // The forwarding handler: gateway/forwarder.cpp.
    void Default(CRequestContext* pCtx, char* pszData, std::uint32_t nCount);
    // The pages that need no backend: registry/listing_pages.cpp.
    void ListServer(CRequestContext* pCtx);
    void Copyright(CRequestContext* pCtx);

    // Configuration: registry/server_config.cpp.
    // LoadServerConfig fills m_mapServers from "c:\vexu.ini".
    // NextConfigToken copies the next token of pszText into pszToken (256 bytes) and
    // returns the index at which it stopped: the delimiter that ended the token, or
    // the terminating NUL.
    void LoadServerConfig();
    int NextConfigToken(const char* pszText, char* pszToken) const;

    // Form fields: gateway/form_data.cpp.
    // Cuts decoded form data into NUL-terminated names and values in place:
    // 1 for well-formed text, -1 for malformed text.
    int SplitFormFields(char* pszText) const;

    // Server name -> record; the map owns its records.
    std::map<std::string, std::unique_ptr<CServerEntry>> m_mapServers;
    // Set once the configuration file was opened. The socket layer of this platform
    // needs no start-up call; the flag stands where that call would be made.
    bool m_bSocketsReady = false;
};

// The module's one extension object; defined only in vexu.so, by
// registry/module_instance.cpp.
extern CGatewayExtension theGatewayExtension;
