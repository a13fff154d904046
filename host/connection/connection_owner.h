// Who has a connection now, and the one place where it passes to the next. The
// io loop has it between requests, while it reads a request and while it writes
// the answer; a module call has it from its start to its end, on a fiber of the
// io thread or on a worker, and meanwhile the loop only serves the call's body
// reads and watches for the client leaving. Each transition names the stages it
// leaves from; from any other stage it changes nothing and returns false, so a
// completion that comes after the connection moved on (it closed, say) stops.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace vexu::host {

class connection_owner {
  public:
    enum class stage : std::uint8_t {
        between_requests,  // the loop waits for the next request's first byte
        reading_header,
        reading_body,      // the read-ahead of the body, before the call
        waiting_for_turn,  // with its place in the queue: for room, or its turn on the loop
        call_on_fiber,     // the module runs on the io thread
        call_on_worker,    // the module runs on a worker
        writing,           // the loop writes the answer
        closing,
    };

    stage now() const { return stage_; }
    bool in_call() const {
        return stage_ == stage::call_on_fiber || stage_ == stage::call_on_worker;
    }
    // Waits for the next request: at the start, or after an answer that keeps
    // the connection.
    bool await_request() {
        return move(stage::between_requests, {stage::between_requests, stage::writing});
    }
    bool read_header() { return move(stage::reading_header, {stage::between_requests}); }
    bool read_body() { return move(stage::reading_body, {stage::reading_header}); }
    bool wait_for_turn() { return move(stage::waiting_for_turn, {stage::reading_body}); }
    bool call_on_fiber() { return move(stage::call_on_fiber, {stage::waiting_for_turn}); }
    bool call_on_worker() { return move(stage::call_on_worker, {stage::waiting_for_turn}); }
    // An answer: a refusal at any point of the request, or the call's.
    bool write() {
        return move(stage::writing,
                    {stage::reading_header, stage::reading_body, stage::waiting_for_turn,
                     stage::call_on_fiber, stage::call_on_worker});
    }
    // From any stage, once.
    bool close() {
        return move(stage::closing, {stage::between_requests, stage::reading_header,
                                     stage::reading_body, stage::waiting_for_turn,
                                     stage::call_on_fiber, stage::call_on_worker, stage::writing});
    }

  private:
    bool move(stage to, std::initializer_list<stage> from) {
        for (stage s : from) {
            if (s == stage_) {
                stage_ = to;
                return true;
            }
        }
        return false;
    }

    stage stage_ = stage::between_requests;
};

}  // namespace vexu::host
