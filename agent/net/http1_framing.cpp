// HTTP/1.1 framing: how a request's body is delimited and which requests are refused for it, what
// the read buffer keeps, the reading of a request's target and fields, and what an answer's head
// may carry.
//
// Framing: a body is delimited by content-length or by the chunked coding alone. A request whose
// transfer codings are anything else, or that carries both, is refused before it reaches the
// router and the connection closes after the answer: what follows it on the connection cannot
// be told apart from its body. The read buffer holds at most one request head's worth of bytes
// that the parser has not consumed, so a chunk-size line or a trailer section that never ends
// is refused (400, 431) instead of being buffered.
#include "agent/net/http1_framing.hpp"

#include <cctype>
#include <vector>

namespace korb_agent::net::http1 {

void settle(ReadBuffer& buffer) {
    if (buffer.size() == 0 || (buffer.capacity() > kBodyChunk && buffer.size() <= kBodyChunk / 4))
        buffer.shrink_to_fit();
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool status_has_body(unsigned status) {
    return !(status < 200 || status == 204 || status == 304);
}

std::optional<std::pair<std::string_view, std::string_view>> split_absolute_form(
    std::string_view target) {
    if (target.empty() || target.front() == '/')
        return std::nullopt;
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return std::nullopt;
    for (char c : target.substr(0, scheme_end)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    std::string_view rest = target.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_start);
    std::string_view path =
        path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
    return std::pair{authority, path};
}

bool unsafe_field(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos ||
           s.find('\0') != std::string_view::npos;
}

unsigned refused_framing(const Parser& parser) {
    const auto& msg = parser.get();
    auto [field, fields_end] = msg.equal_range(http::field::transfer_encoding);
    if (field == fields_end)
        return 0;
    if (msg.version() != 11 || msg.count(http::field::content_length) > 0)
        return 400;
    struct Coding {
        std::string_view name;
        bool parameters;
    };
    std::vector<Coding> codings;
    constexpr std::string_view kSpace = " \t";
    for (; field != fields_end; ++field) {
        std::string_view list = field->value();
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view element = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            auto first = element.find_first_not_of(kSpace);
            if (first == std::string_view::npos)
                continue;  // an empty list element
            element = element.substr(first, element.find_last_not_of(kSpace) - first + 1);
            auto name_end = element.find_first_of(" \t;");
            codings.push_back({element.substr(0, name_end), name_end != std::string_view::npos});
        }
    }
    if (codings.empty())
        return 400;
    for (std::size_t i = 0; i < codings.size(); ++i) {
        if (iequals(codings[i].name, "chunked") &&
            (i + 1 != codings.size() || codings[i].parameters)) {
            return 400;
        }
    }
    if (codings.size() > 1 || !iequals(codings.back().name, "chunked"))
        return 501;
    // Only the parser's own view of the framing delimits the body.
    return parser.chunked() ? 0 : 400;
}

unsigned overflow_status(const ReadBuffer& buffer) {
    std::string_view rest(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (rest.starts_with("\r\n"))
        rest.remove_prefix(2);
    const auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos)
        return 400;
    const auto line = rest.substr(0, eol);
    const auto size_end = line.find_first_not_of('0');
    const bool last_chunk = !line.empty() && size_end != 0 &&
                            (size_end == std::string_view::npos ||
                             std::isxdigit(static_cast<unsigned char>(line[size_end])) == 0);
    return last_chunk ? 431 : 400;
}

}  // namespace korb_agent::net::http1
