#include "agent/grpc/status.hpp"

#include <array>

namespace korb_agent::grpc {

std::string_view code_name(Code code) noexcept {
    static constexpr std::array<std::string_view, 17> names = {
        "OK",
        "CANCELLED",
        "UNKNOWN",
        "INVALID_ARGUMENT",
        "DEADLINE_EXCEEDED",
        "NOT_FOUND",
        "ALREADY_EXISTS",
        "PERMISSION_DENIED",
        "RESOURCE_EXHAUSTED",
        "FAILED_PRECONDITION",
        "ABORTED",
        "OUT_OF_RANGE",
        "UNIMPLEMENTED",
        "INTERNAL",
        "UNAVAILABLE",
        "DATA_LOSS",
        "UNAUTHENTICATED",
    };
    const auto i = static_cast<std::size_t>(code);
    return i < names.size() ? names[i] : std::string_view("?");
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool needs_escape(unsigned char c) noexcept {
    if (c < 0x20 || c >= 0x7F) {
        return true;
    }
    switch (c) {
        case ' ':
        case '"':
        case '#':
        case '%':
        case '<':
        case '>':
        case '?':
        case '`':
        case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string percent_encode_message(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 16);
    for (const char ch : message) {
        const auto c = static_cast<unsigned char>(ch);
        if (needs_escape(c)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string percent_decode_message(std::string_view encoded) {
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            const int hi = hex_value(encoded[i + 1]);
            const int lo = hex_value(encoded[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(encoded[i]);
    }
    return out;
}

bool is_reserved_header(std::string_view name) noexcept {
    return name == "content-type" || name == "te" || name == "grpc-status" ||
           name == "grpc-message" || name == "grpc-message-type";
}

void append_status_fields(const Status& status, net::Headers& fields) {
    fields.add("grpc-status", std::to_string(static_cast<unsigned>(status.code)));
    if (!status.message.empty()) {
        fields.add("grpc-message", percent_encode_message(status.message));
    }
}

net::ResponseHead error_head(const Status& status) {
    net::ResponseHead head;
    head.status = 200;
    head.headers.add("content-type", "application/grpc");
    for (const auto& field : status.metadata) {
        if (!is_reserved_header(field.name)) {
            head.headers.add(field.name, field.value);
        }
    }
    append_status_fields(status, head.headers);
    return head;
}

}  // namespace korb_agent::grpc
