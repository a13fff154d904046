// The request body as the extension sees it: a read-ahead before the call, the
// rest read from the server's input filters when the extension asks for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apache/httpd_api.h"
#include "extension_host/extension_call.h"

namespace vexu::apache {

// Reads the body through the input filters on the request's own thread.
class filter_body : public extension_host::body_source {
  public:
    explicit filter_body(request_rec* request);

    result read(void* buffer, std::size_t size) override;

    // Reads until size bytes have come or the body has ended.
    apr_status_t read_fully(std::string& into, std::size_t size);
    // Reads the whole body, failing with APR_ENOSPC once it passes limit.
    apr_status_t read_all(std::string& into, apr_off_t limit);

    // The first read that failed, APR_SUCCESS when none did.
    apr_status_t failure() const { return failure_; }

  private:
    apr_status_t read_some(char* buffer, apr_size_t& size);

    request_rec* request_;
    apr_bucket_brigade* brigade_;
    bool ended_ = false;
    apr_status_t failure_ = APR_SUCCESS;
};

}  // namespace vexu::apache
