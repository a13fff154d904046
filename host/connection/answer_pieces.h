// The answer being written, in the order it goes out: its head, then its body
// from where it lies (the host's bytes, then the block a module handed over), or
// a file read a piece at a time. Each write is given every piece at hand, one
// gathered send, and may take only part of them.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "extension_host/answer_block.h"

namespace vexu::host {

class answer_pieces {
  public:
    using buffers = std::array<boost::asio::const_buffer, 3>;

    // The head's text, for response_head to write; its capacity stays from answer
    // to answer.
    std::string& head() { return head_; }

    // Once the head is written, with the body: none, bytes in memory, or a file.
    void start();
    void start(std::string text, std::shared_ptr<const extension_host::answer_block> block);
    boost::system::error_code start(boost::beast::http::file_body::value_type file);

    // What is still to go of the pieces at hand; the ones sent are empty.
    const buffers& pending() const { return pending_; }
    // bytes of pending() went out; once all have, a file's next piece is read.
    boost::system::error_code consume(std::size_t bytes);
    bool done() const { return next_ == pending_.size() && file_left_ == 0; }

    // Lets go of the body and its memory; the head keeps its capacity.
    void clear();

  private:
    boost::system::error_code read_file_piece();

    std::string head_;
    std::string text_;
    std::shared_ptr<const extension_host::answer_block> block_;
    boost::beast::http::file_body::value_type file_;
    std::uint64_t file_left_ = 0;
    std::vector<char> file_piece_;
    buffers pending_;
    std::size_t next_ = pending_.size();  // the first piece not yet sent
};

}  // namespace vexu::host
