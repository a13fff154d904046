// What the host keeps of each answered request: its access log line, an error
// log line when it failed, and its counts in the metrics block.
#pragma once

#include "extension_host/metrics_block.h"
#include "host/logs/access_log.h"
#include "host/logs/error_log.h"

namespace vexu::host {

class request_journal {
  public:
    request_journal(access_log& access, error_log& errors, extension_host::metrics_block& metrics)
        : access_(access), errors_(errors), metrics_(metrics) {}

    // The entry's duration is taken from its start to now when it has one.
    void record(access_entry entry);

    extension_host::metrics_block& metrics() { return metrics_; }

  private:
    access_log& access_;
    error_log& errors_;
    extension_host::metrics_block& metrics_;
};

}  // namespace vexu::host
