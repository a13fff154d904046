// An extension module loaded into the host: the library handle and its three
// entry points. Loading fails with a message that names the module and the cause.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/extension_interface.h"

namespace vexu::extension_host {

struct module_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A loaded module without an owner: what a host keeps when its own code is
// unloaded and loaded again while the module stays (mod_vexu across Apache's
// restarts). Plain data, so that another build of the host can take it over.
struct loaded_library {
    void* handle = nullptr;
    PFN_HTTPEXTENSIONPROC proc = nullptr;
    PFN_TERMINATEEXTENSION terminate = nullptr;
    DWORD version = 0;
    char description[HSE_MAX_EXT_DLL_NAME_LEN] = {};
};

class extension_module {
  public:
    // dlopen()s the library, resolves the entry points and calls
    // GetExtensionVersion; throws module_error when any of that fails.
    explicit extension_module(const std::string& path) : extension_module(path, path) {}
    // Loads `file` (such as /proc/self/fd/N of a file held open) under the name
    // `path`, which messages and path() give.
    extension_module(const std::string& path, const std::string& file);
    // Takes over a library that release() gave up, as it was.
    extension_module(const std::string& path, const loaded_library& library);
    extension_module(const extension_module&) = delete;
    extension_module& operator=(const extension_module&) = delete;
    // Calls TerminateExtension if terminate() was not called, then dlclose()s.
    ~extension_module();

    DWORD http_extension_proc(EXTENSION_CONTROL_BLOCK* block) const { return proc_(block); }
    // TerminateExtension, once; later calls do nothing.
    void terminate();
    // Gives up the library, loaded and not terminated: this object then unloads
    // nothing.
    loaded_library release();

    // The module has asked for the host's socket waits in a call
    // (HSE_REQ_SOCKET_WAIT): its later calls may run where the host offers them.
    bool waits_on_host() const { return waits_on_host_.load(std::memory_order_relaxed); }
    std::atomic<bool>& waits_on_host_note() { return waits_on_host_; }

    const std::string& path() const { return path_; }
    const std::string& description() const { return description_; }
    DWORD version() const { return version_; }

  private:
    struct library_closer {
        void operator()(void* handle) const;
    };

    std::string path_;
    std::unique_ptr<void, library_closer> library_;
    PFN_HTTPEXTENSIONPROC proc_ = nullptr;
    PFN_TERMINATEEXTENSION terminate_ = nullptr;
    std::string description_;
    DWORD version_ = 0;
    bool terminated_ = false;
    std::atomic<bool> waits_on_host_{false};
};

}  // namespace vexu::extension_host
