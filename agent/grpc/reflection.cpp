/*
 * Answers server reflection queries from an index of encoded file descriptors. build() splits each
 * descriptor set into its files, parses each one to learn its names and dependencies, and keeps
 * the original bytes, which are what a client gets back. Once built, the index no longer changes
 * and copies of the service share it, so calls read it without locking. call() runs one stream as
 * a loop of read, parse, answer, frame and write. A name that is not found is answered inside the
 * stream, which then goes on, while a request that does not decode ends it with a status.
 */
#include "agent/grpc/reflection.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <unordered_map>
#include <unordered_set>

#include "agent/grpc/compute_server.hpp"
#include "agent/grpc/protobuf_log.hpp"

namespace korb_agent::grpc {

namespace gp = ::google::protobuf;

// A file is known by its position in `files`, and both maps hold such positions. Files are only
// appended, so a position stays valid while the index grows.
struct ReflectionService::Index {
    struct File {
        std::string name;
        std::string bytes;  // the encoded FileDescriptorProto, exactly as published
        std::vector<std::string> dependencies;
    };
    std::vector<File> files;
    std::vector<std::string> services;
    std::unordered_map<std::string, std::size_t> files_by_name;
    // Keys are full names without a leading dot, such as "pkg.Msg"; fields ("pkg.Msg.field") and
    // service methods are keys too.
    std::unordered_map<std::string, std::size_t> files_by_symbol;

    korb::Expected<void, std::string> add(std::string bytes);
    korb::Expected<void, std::string> add_message(const std::string& scope,
                                                  const gp::DescriptorProto& message,
                                                  std::size_t file);
    korb::Expected<void, std::string> add_enum(const std::string& scope,
                                               const gp::EnumDescriptorProto& e, std::size_t file);
    korb::Expected<void, std::string> add_symbol(const std::string& scope, const std::string& name,
                                                 std::size_t file, std::string* full = nullptr);
    // `seen` holds the files already written to `out`, and starts empty for each answer.
    void collect(std::size_t file, std::unordered_set<std::size_t>& seen,
                 reflection_v1::FileDescriptorResponse& out) const;
};

namespace {

// Top-level names of a file without a package must not begin with a dot: "" and "Msg" give "Msg",
// while "pkg" and "Msg" give "pkg.Msg".
std::string join(const std::string& scope, const std::string& name) {
    return scope.empty() ? name : scope + "." + name;
}

// The encoded FileDescriptorProtos of a FileDescriptorSet (field 1), byte for byte.
korb::Expected<std::vector<std::string>, std::string> split_set(std::string_view set) {
    std::vector<std::string> files;
    gp::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(set.data()),
                                static_cast<int>(set.size()));
    for (;;) {
        const std::uint32_t tag = in.ReadTag();
        // ReadTag returns 0 at the end of the input but also for a tag it cannot read, so 0 alone
        // does not prove that the set was read through. An empty set stops here at once and yields
        // no files.
        if (tag == 0) {
            if (!in.ConsumedEntireMessage() &&
                in.CurrentPosition() != static_cast<int>(set.size())) {
                return korb::unexpected(std::string("descriptor set does not decode"));
            }
            break;
        }
        // Field 1 with wire type 2 has the tag (1 << 3) | 2 = 10. Other fields are skipped, not
        // refused.
        if (tag == gp::internal::WireFormatLite::MakeTag(
                       1, gp::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
            std::string file;
            if (!gp::internal::WireFormatLite::ReadBytes(&in, &file)) {
                return korb::unexpected(std::string("descriptor set does not decode"));
            }
            files.push_back(std::move(file));
        } else if (!gp::internal::WireFormatLite::SkipField(&in, tag)) {
            return korb::unexpected(std::string("descriptor set does not decode"));
        }
    }
    return files;
}

reflection_v1::ErrorResponse error(Code code, std::string message) {
    reflection_v1::ErrorResponse e;
    e.set_error_code(static_cast<int>(code));
    e.set_error_message(std::move(message));
    return e;
}

}  // namespace

// A symbol already present keeps its first file, since emplace does not overwrite. `file` must
// already be in `files`, because the error text reads its name from there.
korb::Expected<void, std::string> ReflectionService::Index::add_symbol(const std::string& scope,
                                                                       const std::string& name,
                                                                       std::size_t file,
                                                                       std::string* full) {
    if (name.empty()) {
        return korb::unexpected(fmt::format("an element of '{}' has no name", files[file].name));
    }
    auto symbol = join(scope, name);
    files_by_symbol.emplace(symbol, file);
    // The map took a copy of `symbol`, so the string can be moved out here; callers use it as the
    // scope of the element's children.
    if (full) {
        *full = std::move(symbol);
    }
    return {};
}

// Indexes the enum's own name only; its values get no entries.
korb::Expected<void, std::string> ReflectionService::Index::add_enum(
    const std::string& scope, const gp::EnumDescriptorProto& e, std::size_t file) {
    return add_symbol(scope, e.name(), file);
}

// Walks the message depth first, with its full name as the scope of everything inside. In package
// "a", a message "M" with field "x" and nested message "N" gives "a.M", "a.M.x" and "a.M.N", all
// pointing to the same file. The first element without a name stops the walk.
korb::Expected<void, std::string> ReflectionService::Index::add_message(
    const std::string& scope, const gp::DescriptorProto& message, std::size_t file) {
    std::string full;
    if (auto r = add_symbol(scope, message.name(), file, &full); !r) {
        return r;
    }
    for (const auto& field : message.field()) {
        if (auto r = add_symbol(full, field.name(), file); !r) {
            return r;
        }
    }
    for (const auto& nested : message.nested_type()) {
        if (auto r = add_message(full, nested, file); !r) {
            return r;
        }
    }
    for (const auto& e : message.enum_type()) {
        if (auto r = add_enum(full, e, file); !r) {
            return r;
        }
    }
    return {};
}

// An error can leave the file partly indexed, so the caller must then drop the whole index, as
// build() does.
korb::Expected<void, std::string> ReflectionService::Index::add(std::string bytes) {
    gp::FileDescriptorProto proto;
    if (!proto.ParseFromString(bytes)) {
        return korb::unexpected(std::string("file descriptor does not decode"));
    }
    if (proto.name().empty()) {
        return korb::unexpected(std::string("a file descriptor has no name"));
    }
    // Two sets can carry the same import; without this check its services would be listed twice.
    if (files_by_name.contains(proto.name())) {
        return {};  // registered before; the first registration stands
    }
    const std::size_t file = files.size();
    // `bytes` can be moved away because parsing is done and `proto` holds its own copies of the
    // names. The push comes before the symbols are added, as add_symbol needs the entry.
    files.push_back(
        {proto.name(), std::move(bytes), {proto.dependency().begin(), proto.dependency().end()}});
    files_by_name.emplace(proto.name(), file);
    const std::string& package = proto.package();
    for (const auto& message : proto.message_type()) {
        if (auto r = add_message(package, message, file); !r) {
            return r;
        }
    }
    for (const auto& e : proto.enum_type()) {
        if (auto r = add_enum(package, e, file); !r) {
            return r;
        }
    }
    for (const auto& service : proto.service()) {
        std::string full;
        if (auto r = add_symbol(package, service.name(), file, &full); !r) {
            return r;
        }
        // Registration order is kept, and it is the order in which a listing names the services.
        services.push_back(full);
        for (const auto& method : service.method()) {
            if (auto r = add_symbol(full, method.name(), file); !r) {
                return r;
            }
        }
    }
    return {};
}

// Writes a file ahead of its dependencies, each file once: if A imports B and C, and B imports C,
// the result is A, B, C. Marking the file before descending ends the walk even if imports form a
// cycle.
void ReflectionService::Index::collect(std::size_t file, std::unordered_set<std::size_t>& seen,
                                       reflection_v1::FileDescriptorResponse& out) const {
    if (!seen.insert(file).second) {
        return;
    }
    out.add_file_descriptor_proto(files[file].bytes);
    for (const auto& dependency : files[file].dependencies) {
        // A dependency that was never registered is left out, and the rest of the answer still
        // goes to the client.
        if (auto it = files_by_name.find(dependency); it != files_by_name.end()) {
            collect(it->second, seen, out);
        }
    }
}

korb::Expected<ReflectionService, std::string> ReflectionService::build(
    const std::vector<std::string_view>& descriptor_sets, CallSettings settings) {
    // Comes before any parsing, so that libprotobuf's messages about these descriptors reach the
    // agent's log too.
    route_protobuf_log();
    auto index = std::make_shared<Index>();
    for (const auto set : descriptor_sets) {
        auto files = split_set(set);
        if (!files) {
            return korb::unexpected(std::move(files).error());
        }
        for (auto& file : *files) {
            if (auto r = index->add(std::move(file)); !r) {
                return korb::unexpected(std::move(r).error());
            }
        }
    }
    // The reflection service describes itself too, under its own file name.
    gp::FileDescriptorProto own;
    reflection_v1::ServerReflectionRequest::descriptor()->file()->CopyTo(&own);
    // The name must change before serialising: add() reads it from the encoded bytes, and those
    // bytes are what clients receive.
    own.set_name(std::string(kOwnFileName));
    if (auto r = index->add(own.SerializeAsString()); !r) {
        return korb::unexpected(std::move(r).error());
    }
    return ReflectionService(std::move(index), settings);
}

// `request` is taken by value so that it can be moved into the response. That move has to stay
// after the switch, whose cases still read names from it.
reflection_v1::ServerReflectionResponse ReflectionService::answer(
    reflection_v1::ServerReflectionRequest request) const {
    using Req = reflection_v1::ServerReflectionRequest;
    reflection_v1::ServerReflectionResponse response;
    response.set_valid_host(request.host());
    // A fresh `seen` makes each answer complete in itself, repeating files that an earlier answer
    // on the same stream already carried.
    auto send_file = [&](std::size_t file) {
        std::unordered_set<std::size_t> seen;
        index_->collect(file, seen, *response.mutable_file_descriptor_response());
    };
    // An error answer travels in the body, like the whole request in `original_request`: the
    // name not found goes into its message whole (the bound on the client text that a status
    // message repeats is for headers).
    switch (request.message_request_case()) {
        case Req::kFileByFilename: {
            const auto it = index_->files_by_name.find(request.file_by_filename());
            if (it == index_->files_by_name.end()) {
                *response.mutable_error_response() = error(
                    Code::NotFound, fmt::format("file '{}' not found", request.file_by_filename()));
            } else {
                send_file(it->second);
            }
            break;
        }
        case Req::kFileContainingSymbol: {
            const auto it = index_->files_by_symbol.find(request.file_containing_symbol());
            if (it == index_->files_by_symbol.end()) {
                *response.mutable_error_response() =
                    error(Code::NotFound,
                          fmt::format("symbol '{}' not found", request.file_containing_symbol()));
            } else {
                send_file(it->second);
            }
            break;
        }
        case Req::kFileContainingExtension:
            *response.mutable_error_response() =
                error(Code::NotFound, "extensions are not supported");
            break;
        case Req::kAllExtensionNumbersOfType:
            // Calling the mutable accessor is enough to select this kind of answer; it goes out
            // with no extension numbers in it.
            response.mutable_all_extension_numbers_response();
            break;
        case Req::kListServices: {
            auto& list = *response.mutable_list_services_response();
            for (const auto& name : index_->services) {
                list.add_service()->set_name(name);
            }
            break;
        }
        case Req::MESSAGE_REQUEST_NOT_SET:
            *response.mutable_error_response() =
                error(Code::InvalidArgument, "invalid MessageRequest");
            break;
    }
    // Echoed whole; the encoding orders fields by number, whenever they were set.
    *response.mutable_original_request() = std::move(request);
    return response;
}

net::Awaitable<void> ReflectionService::call(net::Request& request,
                                             net::ResponseWriter& writer) const {
    // The handler is meant for a whole prefix, so paths of other methods under it arrive here and
    // are turned away before the stream head is sent.
    if (request.path != kMethodPath) {
        co_await answer_early(request, writer, unmatched_method_head());
        co_return;
    }
    if (auto refused = check_request_encoding(request.headers)) {
        co_await answer_early(request, writer, error_head(*refused));
        co_return;
    }
    try {
        // Headers go out at once; each request is answered as soon as it has arrived, so a
        // client may wait for an answer before it sends its next request.
        const net::Headers no_metadata;
        // Once the head is out, a failure can no longer be told through error_head; from here on
        // finish_stream carries the status.
        if (!co_await send_stream_head(writer, no_metadata)) {
            co_return;
        }
        MessageReader reader(*request.body, settings_.max_request_message);
        for (;;) {
            auto next = co_await reader.next();
            if (!next) {
                // With the stream gone there is nobody left to receive a status, so the call just
                // ends.
                if (!next.error().stream_gone) {
                    co_await finish_stream(writer, next.error().status);
                }
                co_return;
            }
            // Neither an error nor a message means the client has finished sending, and the call
            // ends with OK.
            if (!*next) {
                const Status ok;
                co_await finish_stream(writer, ok);
                co_return;
            }
            // While the answer waits for its client, only its frame is held: the request's
            // bytes, the request and the answer's message are gone.
            std::string frame;
            // Set inside the block but acted on after it, so that the parsed query is destroyed
            // before any write can wait.
            std::optional<Status> failed;
            {
                reflection_v1::ServerReflectionRequest query;
                if (!query.ParseFromArray((*next)->data(), static_cast<int>((*next)->size()))) {
                    failed = internal(
                        "failed to decode Protobuf message: invalid ServerReflectionRequest");
                } else if (append_frame(answer(std::move(query)), frame)) {
                    // A result from append_frame means the answer could not be framed; whatever is
                    // in `frame` is then not sent.
                    failed = internal("encoding error");
                }
            }
            // Has to follow the parse, the last use of `*next`, and precede the writes, which may
            // wait long for a slow client.
            reader.release_read();
            if (failed) {
                co_await finish_stream(writer, *failed);
                co_return;
            }
            if (!co_await writer.write(std::move(frame))) {
                co_return;
            }
        }
    } catch (const std::exception& e) {
        // Only an exception caused by the client leaving is swallowed; others go on to the caller.
        if (!is_client_gone(writer, e)) {
            throw;
        }
    }
}

net::Handler ReflectionService::handler() const {
    // The lambda owns a copy of the service, which shares the index. The coroutine reaches that
    // copy through `this`, so the handler must outlive the calls it has started.
    return [service = *this](net::Request& request, net::ResponseWriter& writer) {
        return service.call(request, writer);
    };
}

}  // namespace korb_agent::grpc
