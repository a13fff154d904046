/*
 * Keeps up to three buffers in sending order, with next_ marking the first that may still have
 * bytes. A start() call fills them, consume() drops what a write took, and once all three are used
 * up it reads the next piece of an open file. The buffers only point into the members, so head_,
 * text_, block_ and file_piece_ must stay unchanged until their bytes are sent.
 */
#include "host/connection/answer_pieces.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>

namespace vexu::host {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// A file's bytes read for one write.
constexpr std::size_t file_piece_size = 64 * 1024;

}  // namespace

void answer_pieces::start() {
    pending_ = {net::buffer(head_), net::const_buffer(), net::const_buffer()};
    next_ = 0;
}

void answer_pieces::start(std::string text,
                          std::shared_ptr<const extension_host::answer_block> block) {
    text_ = std::move(text);
    block_ = std::move(block);
    const auto block_bytes = block_ ? block_->bytes() : std::string_view();
    pending_ = {net::buffer(head_), net::buffer(text_),
                net::buffer(block_bytes.data(), block_bytes.size())};
    next_ = 0;
}

error_code answer_pieces::start(boost::beast::http::file_body::value_type file) {
    file_ = std::move(file);
    file_left_ = file_.size();
    file_piece_.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, file_piece_size)));
    start();
    // An empty file stops here: a read of nothing would be taken for a file that shrank.
    if (file_left_ == 0) {
        return {};
    }
    // The head and the file's first piece go in one write.
    auto ec = read_file_piece();
    // read_file_piece() emptied the head's slot and moved next_ past it, so both are set back.
    pending_[0] = net::buffer(head_);
    next_ = 0;
    return ec;
}

error_code answer_pieces::consume(std::size_t bytes) {
    // With 200, 0 and 1000 bytes pending, 700 sent drops the first two and leaves 500 of the
    // third; >= lets empty pieces be skipped.
    while (next_ < pending_.size() && bytes >= pending_[next_].size()) {
        bytes -= pending_[next_].size();
        pending_[next_] = net::const_buffer();
        ++next_;
    }
    if (next_ < pending_.size()) {
        pending_[next_] += bytes;
        return {};
    }
    if (file_left_ > 0) {
        return read_file_piece();
    }
    return {};
}

// The next piece of the file becomes the one piece at hand.
error_code answer_pieces::read_file_piece() {
    error_code ec;
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, file_piece_.size()));
    std::size_t got = file_.file().read(file_piece_.data(), want, ec);
    if (!ec && got == 0) {
        ec = boost::beast::http::error::short_read;  // the file shrank while it was sent
    }
    if (ec) {
        return ec;
    }
    // Counts what is not yet read, so done() also needs the piece at hand to be sent.
    file_left_ -= got;
    pending_ = {net::const_buffer(), net::buffer(file_piece_.data(), got), net::const_buffer()};
    next_ = 1;
    return {};
}

void answer_pieces::clear() {
    text_ = std::string();
    block_.reset();
    file_ = {};
    file_left_ = 0;
    file_piece_ = std::vector<char>();
    pending_ = {};
    next_ = pending_.size();
}

}  // namespace vexu::host
