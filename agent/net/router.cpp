/*
 * Builds the route tables and dispatches requests through them. Registration turns each
 * MethodRoute into a plain Handler, so exact, pattern and prefix routes can be wrapped by layer
 * and moved by merge in the same way. For a request, handle asks match for a handler and the raw
 * parameters, stores the parameters in the request and awaits the handler. For exact and pattern
 * routes that leads through any layers into dispatch_methods, which picks the method and decodes
 * the parameters. Handlers are used by pointer into the tables, so the tables must not change
 * while requests run.
 */
#include "agent/net/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace korb_agent::net {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Splits "/a/b/c" into {"a","b","c"}; the leading '/' is required.
std::vector<std::string_view> split_segments(std::string_view path) {
    // The views point into `path`. An empty segment is kept: "/" gives one empty segment and "/a/"
    // gives "a" and "", so a trailing slash changes the segment count and with it which patterns
    // can match.
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/')
        return out;
    path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// The result of send_head is dropped, since nothing follows this answer that an error could
// change.
Awaitable<void> answer_empty(ResponseWriter& writer, unsigned status, Headers headers = {}) {
    ResponseHead head;
    head.status = status;
    head.headers = std::move(headers);
    (void)co_await writer.send_head(std::move(head), true);
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: in "%41" the last index read is 2 and the size is
        // 3, while "%4" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For "%41" this is 4 * 16 + 1 = 65, the letter A. Skipping both digits means
                // output is never decoded again: "%2541" becomes "%41", not "A".
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

MethodRoute& MethodRoute::on(std::string method, Handler handler) {
    handlers_[std::move(method)] = std::move(handler);
    return *this;
}

const Handler* MethodRoute::find(std::string_view method) const {
    // A HEAD handler registered on its own is found here first; GET stands in only when there is
    // none.
    auto it = handlers_.find(method);
    if (it == handlers_.end() && method == "HEAD")
        it = handlers_.find(std::string_view("GET"));
    return it == handlers_.end() ? nullptr : &it->second;
}

std::string MethodRoute::allow() const {
    std::string out;
    // The map iterates in name order, so the text doesn't depend on registration order: POST and
    // GET added in that order give "GET,HEAD,POST". HEAD is added after GET only when it has no
    // entry that would list it anyway.
    for (const auto& [method, handler] : handlers_) {
        if (!out.empty())
            out += ',';
        out += method;
        if (method == "GET" && !handlers_.contains(std::string_view("HEAD")))
            out += ",HEAD";
    }
    return out;
}

// has_fallback_ stays false for this built-in 404, which lets merge tell it from a fallback that
// was set.
Router::Router()
    : fallback_([](Request&, ResponseWriter& writer) { return answer_empty(writer, 404); }) {}

namespace {

Awaitable<void> dispatch_methods(const MethodRoute& methods, Request& request,
                                 ResponseWriter& writer) {
    // The method is checked before the parameters, so a missing method gets 405 even when a
    // parameter would not decode.
    const Handler* handler = methods.find(request.method);
    if (handler == nullptr) {
        Headers headers;
        headers.add("allow", methods.allow());
        co_await answer_empty(writer, 405, std::move(headers));
        co_return;
    }
    // The router stored the raw segments; decode them here, inside every layer, so that a
    // layer also covers the 400 answer.
    for (auto& param : request.params) {
        // Decoding after the path was split lets "%2F" put a slash into a value without making
        // another segment. "%FF" decodes to a lone byte that is not valid UTF-8 and ends in the
        // 400.
        param.second = percent_decode(param.second);
        if (!is_valid_utf8(param.second)) {
            Response response;
            response.status = 400;
            response.headers.add("content-type", "text/plain; charset=utf-8");
            response.body = "Invalid URL: Invalid UTF-8 in `" + param.first + "`";
            (void)co_await respond(writer, std::move(response));
            co_return;
        }
    }
    co_await (*handler)(request, writer);
}

}  // namespace

Handler Router::make_method_handler(MethodRoute methods) {
    // Copies of the handler share one method table, and the closure keeps it alive for the
    // reference that dispatch_methods holds.
    auto shared = std::make_shared<const MethodRoute>(std::move(methods));
    return [shared](Request& request, ResponseWriter& writer) {
        return dispatch_methods(*shared, request, writer);
    };
}

Router& Router::route(std::string_view path, MethodRoute methods) {
    if (path.empty() || path.front() != '/') {
        throw std::logic_error("route path must begin with '/': " + std::string(path));
    }
    if (path.find('{') == std::string_view::npos) {
        auto [it, inserted] = exact_.try_emplace(std::string(path));
        if (!inserted)
            throw std::logic_error("duplicate route: " + std::string(path));
        it->second = make_method_handler(std::move(methods));
        return *this;
    }
    PatternRoute route{std::string(path), {}, {}};
    std::vector<std::string> names;
    for (auto seg : split_segments(path)) {
        if (!seg.empty() && seg.front() == '{') {
            // Three characters is the shortest parameter, as in "{a}"; "{}" has no name. A brace
            // elsewhere in a segment, as in "x{a}", is refused too, because a parameter always
            // takes a whole segment.
            if (seg.size() < 3 || seg.back() != '}' ||
                seg.substr(1, seg.size() - 2).find_first_of("{}") != std::string_view::npos) {
                throw std::logic_error("malformed route pattern: " + std::string(path));
            }
            names.emplace_back(seg.substr(1, seg.size() - 2));
            route.segments.emplace_back(names.back(), true);
        } else {
            if (seg.find_first_of("{}") != std::string_view::npos) {
                throw std::logic_error("malformed route pattern: " + std::string(path));
            }
            route.segments.emplace_back(std::string(seg), false);
        }
    }
    // Patterns are compared as text, so "/v1/{a}" and "/v1/{b}" can both be added; match then
    // takes the one added first.
    for (const auto& other : patterns_) {
        if (other.pattern == route.pattern) {
            throw std::logic_error("duplicate route: " + std::string(path));
        }
    }
    route.handler = make_method_handler(std::move(methods));
    patterns_.push_back(std::move(route));
    return *this;
}

Router& Router::route_prefix(std::string_view prefix, Handler handler) {
    for (const auto& other : prefixes_) {
        if (other.prefix == prefix)
            throw std::logic_error("duplicate prefix: " + std::string(prefix));
    }
    prefixes_.push_back({std::string(prefix), std::move(handler)});
    // match takes the first prefix that fits, so this order is what makes the longest one win.
    std::stable_sort(prefixes_.begin(), prefixes_.end(), [](const auto& a, const auto& b) {
        return a.prefix.size() > b.prefix.size();
    });
    return *this;
}

Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    has_fallback_ = true;
    return *this;
}

// Each wrapped handler replaces the old one in place, so the layer added last is outermost: after
// layer(A) and layer(B), a request enters B first.
Router& Router::layer(const Layer& layer) {
    for (auto& [path, handler] : exact_)
        handler = layer(std::move(handler));
    for (auto& route : patterns_)
        route.handler = layer(std::move(route.handler));
    for (auto& route : prefixes_)
        route.handler = layer(std::move(route.handler));
    return *this;
}

Router& Router::merge(Router other) {
    // Every conflict is looked for before anything is moved, so a conflict that throws leaves this
    // router as it was.
    if (has_fallback_ && other.has_fallback_) {
        throw std::logic_error("cannot merge two routers that both have a fallback");
    }
    for (const auto& [path, handler] : other.exact_) {
        if (exact_.contains(path))
            throw std::logic_error("duplicate route: " + path);
    }
    for (const auto& route : other.patterns_) {
        for (const auto& mine : patterns_) {
            if (mine.pattern == route.pattern) {
                throw std::logic_error("duplicate route: " + route.pattern);
            }
        }
    }
    for (const auto& route : other.prefixes_) {
        for (const auto& mine : prefixes_) {
            if (mine.prefix == route.prefix) {
                throw std::logic_error("duplicate prefix: " + route.prefix);
            }
        }
    }
    for (auto& [path, handler] : other.exact_)
        exact_.emplace(path, std::move(handler));
    for (auto& route : other.patterns_)
        patterns_.push_back(std::move(route));
    // Going through route_prefix sorts the incoming prefixes in among those already here.
    for (auto& route : other.prefixes_)
        route_prefix(route.prefix, std::move(route.handler));
    if (other.has_fallback_) {
        fallback_ = std::move(other.fallback_);
        has_fallback_ = true;
    }
    return *this;
}

const Handler* Router::match(std::string_view path, PathParams& raw_params) const {
    if (auto it = exact_.find(std::string(path)); it != exact_.end())
        return &it->second;
    if (!patterns_.empty()) {
        // A path that does not start with '/' yields no segments and fits no pattern, since every
        // pattern has at least one.
        auto segments = split_segments(path);
        for (const auto& route : patterns_) {
            if (route.segments.size() != segments.size())
                continue;
            bool ok = true;
            // Parameters are gathered afresh for each route and handed out only on a full match,
            // so a partial match leaves nothing behind. "/v1/vnc/7" against "/v1/vnc/{ve_id}"
            // yields the pair "ve_id" and "7".
            PathParams params;
            for (std::size_t i = 0; i < segments.size() && ok; ++i) {
                const auto& [text, is_param] = route.segments[i];
                if (is_param) {
                    ok = !segments[i].empty();
                    if (ok)
                        params.emplace_back(text, std::string(segments[i]));
                } else {
                    ok = segments[i] == text;
                }
            }
            if (ok) {
                raw_params = std::move(params);
                return &route.handler;
            }
        }
    }
    for (const auto& route : prefixes_) {
        if (path.size() > route.prefix.size() && path.starts_with(route.prefix)) {
            return &route.handler;
        }
    }
    return nullptr;
}

Awaitable<void> Router::handle(Request& request, ResponseWriter& writer) const {
    PathParams params;
    const Handler* handler = match(request.path, params);
    if (handler == nullptr) {
        co_await fallback_(request, writer);
        co_return;
    }
    // The parameters are still raw here, so layers see them undecoded until dispatch_methods runs.
    // An exact or prefix match stores an empty list.
    request.params = std::move(params);
    co_await (*handler)(request, writer);
}

}  // namespace korb_agent::net
