/*
 * Pulls a request body out of Apache's input filters with blocking reads. The public reads all go
 * through read_some, which alone talks to the filters and notes the end of the body. After a
 * failure read_some returns the same status again without touching the filters; after the end it
 * gives zero bytes and success.
 */
#include "apache/request_body.h"

#include <algorithm>

namespace vexu::apache {

namespace {

constexpr apr_size_t read_piece = 16 * 1024;

int error_number(apr_status_t status) {
    return APR_STATUS_IS_TIMEUP(status) || status == APR_ETIMEDOUT ? WSAETIMEDOUT : WSAECONNRESET;
}

}  // namespace

filter_body::filter_body(request_rec* request)
    : request_(request),
      brigade_(apr_brigade_create(request->pool, request->connection->bucket_alloc)) {}

apr_status_t filter_body::read_some(char* buffer, apr_size_t& size) {
    if (failure_ != APR_SUCCESS) {
        size = 0;
        return failure_;
    }
    if (ended_ || size == 0) {
        size = 0;
        return APR_SUCCESS;
    }
    apr_status_t status = ap_get_brigade(request_->input_filters, brigade_, AP_MODE_READBYTES,
                                         APR_BLOCK_READ, static_cast<apr_off_t>(size));
    if (status == APR_SUCCESS) {
        for (apr_bucket* b = APR_BRIGADE_FIRST(brigade_); b != APR_BRIGADE_SENTINEL(brigade_);
             b = APR_BUCKET_NEXT(b)) {
            // The end marker has to be noticed here: flattening copies only data, and the cleanup
            // below drops the bucket.
            if (APR_BUCKET_IS_EOS(b)) {
                ended_ = true;
            }
        }
        status = apr_brigade_flatten(brigade_, buffer, &size);
    }
    apr_brigade_cleanup(brigade_);
    // Without this, read_fully would ask again forever, as neither filled nor ended_ would move.
    if (status == APR_SUCCESS && size == 0 && !ended_) {
        status = APR_EGENERAL;  // a blocking read brought nothing
    }
    if (status != APR_SUCCESS) {
        size = 0;
        failure_ = status;
    }
    return status;
}

extension_host::body_source::result filter_body::read(void* buffer, std::size_t size) {
    apr_size_t got = size;
    apr_status_t status = read_some(static_cast<char*>(buffer), got);
    if (status != APR_SUCCESS) {
        return {0, error_number(status)};
    }
    return {got, 0};
}

apr_status_t filter_body::read_fully(std::string& into, std::size_t size) {
    std::size_t start = into.size();
    into.resize(start + size);
    std::size_t filled = 0;
    while (filled < size && !ended_) {
        // A size of 40000 is asked for as 16384, 16384 and 7232 bytes; a short read only adds a
        // round.
        apr_size_t got = std::min<apr_size_t>(size - filled, read_piece);
        if (apr_status_t status = read_some(into.data() + start + filled, got);
            status != APR_SUCCESS) {
            into.resize(start + filled);
            return status;
        }
        filled += got;
    }
    into.resize(start + filled);
    return APR_SUCCESS;
}

apr_status_t filter_body::read_all(std::string& into, apr_off_t limit) {
    while (!ended_) {
        if (apr_status_t status = read_fully(into, read_piece); status != APR_SUCCESS) {
            return status;
        }
        // Checked after each piece: with a limit of 20000 and into empty at first, a long body
        // fails once 32768 bytes are in. A body of exactly limit bytes passes.
        if (static_cast<apr_off_t>(into.size()) > limit) {
            failure_ = APR_ENOSPC;
            return failure_;
        }
    }
    return APR_SUCCESS;
}

}  // namespace vexu::apache
