// The body of a module's answer as Beast sends it: the host's own bytes and the
// block the module handed over, written together from where they lie (one gathered
// write with the header), never joined into one buffer.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "extension_host/answer_block.h"
#include "extension_host/response_assembly.h"

namespace vexu::host {

struct answer_body {
    struct value_type {
        std::string text;
        std::shared_ptr<const extension_host::answer_block> block;
    };

    static std::uint64_t size(const value_type& body) {
        return body.text.size() + (body.block ? body.block->bytes().size() : 0);
    }

    class writer {
      public:
        using const_buffers_type = std::array<boost::asio::const_buffer, 2>;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
            : body_(body) {}

        void init(boost::system::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
            ec = {};
            const std::string_view block = body_.block ? body_.block->bytes() : std::string_view{};
            return std::pair<const_buffers_type, bool>{
                {boost::asio::buffer(body_.text), boost::asio::buffer(block.data(), block.size())},
                false};
        }

      private:
        const value_type& body_;
    };
};

// The body of an assembled answer, taken from it.
inline answer_body::value_type take_answer_body(extension_host::assembled_response& assembled) {
    return {std::move(assembled.body), std::move(assembled.body_block)};
}

}  // namespace vexu::host
