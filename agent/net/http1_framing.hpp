// HTTP/1.1 framing: Beast's parser and the read buffer it parses, both counted in the
// connection's budget; the checks of a request's framing; the reading of a request's head, and
// what an answer's head may carry.
#pragma once

// g++ 12 reports a maybe-uninitialized boost::optional inside Beast's parser constructor.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Every Beast header the HTTP/1.1 sources use, here once.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/net/counted_allocator.hpp"

namespace korb_agent::net::http1 {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// What one read of a request's body takes at most.
inline constexpr std::size_t kBodyChunk = 16 * 1024;

// What the parser and the read buffer allocate counts in the connection's budget.
using Parser = http::request_parser<http::buffer_body, CountedAllocator<char>>;
using ReadBuffer = beast::basic_flat_buffer<CountedAllocator<char>>;

// Between requests, and once a request's body has been read, the read buffer keeps no more than
// it must: empty, it lets go of its memory (a connection waiting for its client holds none of
// it); grown beyond a read's size for a large head or chunk-size line, it gives the room back as
// soon as little of what it holds is left (the start of a pipelined request).
void settle(ReadBuffer& buffer);

// Whether `a` and `b` are the same text but for the case of their ASCII letters.
bool iequals(std::string_view a, std::string_view b);
// `s` with its ASCII letters in lower case.
std::string lower(std::string_view s);
// Whether an answer of `status` carries a body (none for 1xx, 204 and 304).
bool status_has_body(unsigned status);

// An absolute-form request target ("http://host:port/path?query"): its authority and the rest
// from the path on ("/" when the target ends after the authority).
std::optional<std::pair<std::string_view, std::string_view>> split_absolute_form(
    std::string_view target);

// A header value or name that could split the response: refuse to send it.
bool unsafe_field(std::string_view s);

// The status refusing the framing of a request whose head has been read, or 0 when its body
// can be read as the parser delimits it. Beast decodes `chunked` only as the last coding of a
// single transfer-encoding field and reads any other transfer-encoding as no body at all (or
// as a content-length body), which would hand the body to the next request. So: `chunked`
// alone is read; `chunked` anywhere but last, or with parameters, is malformed (400); a list
// ending in another coding, or with codings before `chunked`, names codings this server does
// not implement (501). Content-length beside a transfer-encoding is ambiguous framing (400), as
// is any transfer-encoding in an HTTP/1.0 request, which cannot use it.
unsigned refused_framing(const Parser& parser);

// The status refusing a chunked body whose framing outgrew the read buffer, judged from the
// bytes the parser could not consume: they start at the chunk-size line it is waiting for
// (after the end of the previous chunk's data). A last chunk whose line has ended means the
// trailer section is what never ended: its fields are header fields (431). Otherwise the chunk
// line itself, with its extensions, is too long (400).
unsigned overflow_status(const ReadBuffer& buffer);

}  // namespace korb_agent::net::http1
