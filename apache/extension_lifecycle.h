// The extension module's life in the web server: checked with the configuration,
// loaded once per start or restart in the parent process before the children
// are forked (they inherit it), terminated and unloaded there again.
#pragma once

#include "apache/httpd_api.h"
#include "extension_host/module_loader.h"

namespace vexu::apache {

// VexuExtension's check of the file, without loading it: an ELF shared object of
// this machine that exports the three entry points. On the first reading of the
// configuration (a configuration test, or a start) a file that fails is the
// directive's error; on a restart it is not, so that a broken file cannot stop a
// running server: load_extension then keeps the extension it has.
const char* extension_file_error(apr_pool_t* pool, const char* path);

// check_config: the drive directory must be known wherever an extension is set.
int check_extension_settings(apr_pool_t* pconf, apr_pool_t* plog, apr_pool_t* ptemp,
                             server_rec* server);

// check_config, in a configuration test only: the extension's own reader looks
// at vexu.ini in the drive directory and every finding is printed; errors fail
// the test.
int check_server_config(apr_pool_t* pconf, apr_pool_t* plog, apr_pool_t* ptemp, server_rec* server);

// post_config: loads the extension on the real run (not on the first, checking
// pass). A module that cannot be loaded stops the first start; at a restart the
// server goes on with the extension loaded before, and logs why.
int load_extension(apr_pool_t* pconf, apr_pool_t* plog, apr_pool_t* ptemp, server_rec* server);

// The loaded extension; null when none is configured or loading failed.
const extension_host::extension_module* loaded_extension();

}  // namespace vexu::apache
