#include "extension_host/module_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace vexu::extension_host {

namespace {

std::string last_dl_error() {
    // May be null when no error is pending, and a string cannot be built from null.
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

template <class Function>
Function resolve(void* library, const std::string& path, const char* name) {
    dlerror();
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        throw module_error("module " + path + ": has no entry point " + name);
    }
    return reinterpret_cast<Function>(symbol);
}

}  // namespace

void extension_module::library_closer::operator()(void* handle) const {
    dlclose(handle);
}

extension_module::extension_module(const std::string& path, const std::string& file) : path_(path) {
    // A name without a slash would be searched for in the library path.
    std::string name = file.find('/') == std::string::npos ? "./" + file : file;
    // RTLD_NOW makes unresolved functions fail here and not in the middle of a request; RTLD_LOCAL
    // keeps the module's symbols from serving libraries loaded later.
    library_.reset(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library_) {
        throw module_error("module " + path + ": cannot load: " + last_dl_error());
    }
    auto get_version =
        resolve<PFN_GETEXTENSIONVERSION>(library_.get(), path, "GetExtensionVersion");
    proc_ = resolve<PFN_HTTPEXTENSIONPROC>(library_.get(), path, "HttpExtensionProc");
    terminate_ = resolve<PFN_TERMINATEEXTENSION>(library_.get(), path, "TerminateExtension");

    HSE_VERSION_INFO info{};
    if (!get_version(&info)) {
        throw module_error("module " + path + ": GetExtensionVersion returned false");
    }
    version_ = info.dwExtensionVersion;
    // The length is bounded by the array, in case the module filled it without a NUL.
    description_.assign(info.lpszExtensionDesc,
                        strnlen(info.lpszExtensionDesc, sizeof info.lpszExtensionDesc));
}

extension_module::extension_module(const std::string& path, const loaded_library& library)
    : path_(path),
      library_(library.handle),
      proc_(library.proc),
      terminate_(library.terminate),
      description_(library.description, strnlen(library.description, sizeof library.description)),
      version_(library.version) {}

loaded_library extension_module::release() {
    loaded_library library;
    library.handle = library_.release();
    library.proc = proc_;
    library.terminate = terminated_ ? nullptr : terminate_;
    library.version = version_;
    std::snprintf(library.description, sizeof library.description, "%s", description_.c_str());
    terminate_ = nullptr;  // nothing left to terminate here
    return library;
}

extension_module::~extension_module() {
    terminate();
}

void extension_module::terminate() {
    if (!terminated_ && terminate_ != nullptr) {
        terminated_ = true;
        terminate_(HSE_TERM_MUST_UNLOAD);
    }
}

}  // namespace vexu::extension_host
