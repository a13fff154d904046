// What a connection needs of the host around it: its options, the module, the
// workers, the answer budget, the journal of requests, the static files, and
// whether the host is stopping. http_server gives it; a test may give its own.
#pragma once

#include <memory>

#include "host/connection/answer_budget.h"
#include "host/connection/static_files.h"
#include "host/connection/worker_pool.h"
#include "host/logs/request_journal.h"
#include "host/process/module_reload.h"
#include "host/process/options.h"

namespace vexu::host {

class http_session;

class session_context {
  public:
    virtual const host_options& options() const = 0;
    virtual reloadable_module& module() = 0;
    virtual worker_pool& pool() = 0;
    virtual answer_budget& answers() = 0;
    virtual request_journal& journal() = 0;
    // Null without a document root.
    virtual const static_files* files() const = 0;
    virtual bool stopping() const = 0;

    // A connection's start and end; from the connection's own thread.
    virtual void add_session(const std::shared_ptr<http_session>& session) = 0;
    virtual void remove_session(http_session* session) = 0;

  protected:
    ~session_context() = default;
};

}  // namespace vexu::host
