// The router: maps a request path to the handler that answers it.
//
// Three kinds of route, matched on the raw (not percent-decoded) path, in this order:
//   1. exact paths ("/health"), compared octet by octet;
//   2. patterns with parameters ("/v1/vnc/{ve_id}"): each `{name}` matches one non-empty
//      path segment (no '/'); the other segments match exactly;
//   3. prefixes ("/protocol.Compute/"): the prefix followed by at least one more octet.
//      The longest matching prefix wins.
// A path that no route claims goes to the fallback (by default 404 with an empty body).
//
// Exact and pattern routes carry a `MethodRoute`: a handler per method. For a route that has
// GET, HEAD runs the GET handler (the transport drops the body of a HEAD answer). A method
// the route lacks gets 405 with an empty body and an "allow" header listing the route's
// methods (HEAD included when GET is there). Path parameters are percent-decoded before the
// handler runs; a value that does not decode to valid UTF-8 is answered 400 with the plain
// text body "Invalid URL: Invalid UTF-8 in `<name>`".
//
// Prefix routes take every method: the handler sees the request as it came (gRPC services are
// mounted this way).
//
// `layer` wraps every route added so far, including its 405 and 400 answers, but neither the
// fallback nor routes added later: a layer over the HTTP routes thus never covers gRPC routes
// merged in afterwards.
//
// `merge` moves the routes of another router into this one. Two routers that claim the same
// exact path, pattern or prefix, or that both have a fallback, are a programming error:
// merge throws std::logic_error. The merged router's fallback is whichever one had one.
//
// A Router is built once at start-up and then only read: `handle` is safe to call from any
// number of connections at once.
#pragma once

#include "agent/net/http_model.hpp"

#include <korb/utf8.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korb_agent::net {

// The handlers of one exact or pattern route, by method name (case-sensitive, as sent).
class MethodRoute {
  public:
    MethodRoute& on(std::string method, Handler handler);
    MethodRoute& get(Handler handler) { return on("GET", std::move(handler)); }
    MethodRoute& post(Handler handler) { return on("POST", std::move(handler)); }

    // The handler for `method`: HEAD falls back to GET; nullptr when the route lacks it.
    const Handler* find(std::string_view method) const;
    // The value of the "allow" header of a 405 answer, e.g. "GET,HEAD".
    std::string allow() const;

  private:
    std::map<std::string, Handler, std::less<>> handlers_;
};

// Percent-decodes `text` ("%41" -> "A"; a '%' not followed by two hex digits stays as is).
std::string percent_decode(std::string_view text);
// Path parameters must decode to well-formed UTF-8.
using korb::is_valid_utf8;

class Router {
  public:
    Router();

    // Adds an exact path or a pattern route. Throws std::logic_error when the same path or
    // pattern is already routed, or when the pattern is malformed.
    Router& route(std::string_view path, MethodRoute methods);
    // Adds a prefix route (any method). Throws std::logic_error on a duplicate prefix.
    Router& route_prefix(std::string_view prefix, Handler handler);
    // Sets the handler for unclaimed paths (replacing a previous one).
    Router& fallback(Handler handler);
    // Wraps every route added so far (see the header comment).
    Router& layer(const Layer& layer);
    // Moves the routes of `other` into this router (see the header comment).
    Router& merge(Router other);

    bool has_fallback() const { return has_fallback_; }

    // Answers one request: finds the route, fills request.params, runs the handler.
    Awaitable<void> handle(Request& request, ResponseWriter& writer) const;

  private:
    struct PatternRoute {
        std::string pattern;
        // One entry per segment: the literal, or the parameter name when `is_param`.
        std::vector<std::pair<std::string, bool>> segments;
        Handler handler;
    };
    struct PrefixRoute {
        std::string prefix;
        Handler handler;
    };

    static Handler make_method_handler(MethodRoute methods);
    const Handler* match(std::string_view path, PathParams& raw_params) const;

    std::unordered_map<std::string, Handler> exact_;
    std::vector<PatternRoute> patterns_;
    std::vector<PrefixRoute> prefixes_;  // kept longest first
    Handler fallback_;
    bool has_fallback_ = false;
};

}  // namespace korb_agent::net
