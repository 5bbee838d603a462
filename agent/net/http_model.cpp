/*
 * Implements the model's non-template helpers: editing header lists, wording a StreamError, and
 * sending a response through a ResponseWriter. respond drives the writer in the order it demands
 * and stops at the first error, while the default write_pieces turns a piecewise chunk into one
 * plain write.
 */
#include "agent/net/http_model.hpp"

#include <algorithm>

namespace korb_agent::net {

void Headers::set(std::string_view name, std::string value) {
    // The new field goes to the end of the list, so a replaced header loses its old position.
    erase(name);
    fields_.push_back({std::string(name), std::move(value)});
}

std::size_t Headers::erase(std::string_view name) {
    return std::erase_if(fields_, [&](const Header& h) { return h.name == name; });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    // The returned view points into the stored field, so it holds only until the list changes.
    for (const auto& h : fields_) {
        if (h.name == name)
            return std::string_view(h.value);
    }
    return std::nullopt;
}

std::string StreamError::to_string() const {
    switch (kind) {
        case Kind::Cancelled:
            return "stream cancelled by the client";
        case Kind::Reset:
            return "stream reset (HTTP/2 error code " + std::to_string(h2_code) + ")";
        case Kind::ConnectionLost:
            return "connection lost";
        case Kind::BadBody:
            return "malformed request body";
        case Kind::Misuse:
            return "response writer used out of order";
    }
    return "unknown stream error";
}

std::string BodyPieces::flatten() const {
    std::string out;
    out.reserve(size_);
    for (const auto& piece : pieces_)
        out.append(piece.bytes());
    return out;
}

Awaitable<StreamResult<void>> ResponseWriter::write_pieces(BodyPieces data) {
    co_return co_await write(data.flatten());
}

Awaitable<StreamResult<void>> respond(ResponseWriter& writer, Response response) {
    ResponseHead head{response.status, std::move(response.headers)};
    if (response.body.empty()) {
        co_return co_await writer.send_head(std::move(head), true);
    }
    // A length the caller already gave is kept and not compared with the body. This must be
    // settled before the head is moved into send_head.
    if (!head.headers.contains("content-length")) {
        head.headers.add("content-length", std::to_string(response.body.size()));
    }
    if (auto r = co_await writer.send_head(std::move(head), false); !r)
        co_return r;
    if (auto r = co_await writer.write(std::move(response.body)); !r)
        co_return r;
    co_return co_await writer.finish({});
}

}  // namespace korb_agent::net
