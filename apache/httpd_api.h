// The web server's module interface, and the binding's module record.
#pragma once

// Before the server's headers: they define TRUE and FALSE as macros.
#include "platform/extension_interface.h"

#include <httpd.h>
// httpd.h first: the others expect its definitions.
#include <apr_strings.h>
#include <http_config.h>
#include <http_connection.h>
#include <http_core.h>
#include <http_log.h>
#include <http_protocol.h>
#include <http_request.h>
#include <util_script.h>

extern "C" {
// The one name the server looks up when it loads the module.
[[gnu::visibility("default")]] extern module AP_MODULE_DECLARE_DATA vexu_module;
}

#ifdef APLOG_USE_MODULE
APLOG_USE_MODULE(vexu);
#endif
