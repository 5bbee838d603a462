// Build-time tool: writes the decoder's field tables for every message of protocol.proto, read
// from the compiled-in descriptors, so that the tables can never drift from the schema.
//
//   korb_proto_tablegen <output.cpp>

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol.pb.h"

namespace {

namespace gp = google::protobuf;

// protoc's C++ generator appends '_' to accessor names that are C++ keywords.
bool is_cpp_keyword(const std::string& s) {
    static const std::string_view kKeywords[] = {
        "NULL",          "alignas",      "alignof",   "and",        "and_eq",
        "asm",           "auto",         "bitand",    "bitor",      "bool",
        "break",         "case",         "catch",     "char",       "class",
        "compl",         "const",        "constexpr", "const_cast", "continue",
        "decltype",      "default",      "delete",    "do",         "double",
        "dynamic_cast",  "else",         "enum",      "explicit",   "export",
        "extern",        "false",        "float",     "for",        "friend",
        "goto",          "if",           "inline",    "int",        "long",
        "mutable",       "namespace",    "new",       "noexcept",   "not",
        "not_eq",        "nullptr",      "operator",  "or",         "or_eq",
        "private",       "protected",    "public",    "register",   "reinterpret_cast",
        "return",        "short",        "signed",    "sizeof",     "static",
        "static_assert", "static_cast",  "struct",    "switch",     "template",
        "this",          "thread_local", "throw",     "true",       "try",
        "typedef",       "typeid",       "typename",  "union",      "unsigned",
        "using",         "virtual",      "void",      "volatile",   "wchar_t",
        "while",         "xor",          "xor_eq",    "char8_t",    "char16_t",
        "char32_t",      "concept",      "consteval", "constinit",  "co_await",
        "co_return",     "co_yield",     "requires",  "final",      "override",
        "import",        "module",
    };
    return std::find(std::begin(kKeywords), std::end(kKeywords), s) != std::end(kKeywords);
}

std::string accessor(const gp::FieldDescriptor* f) {
    std::string name = f->name();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (is_cpp_keyword(name))
        name += '_';
    return name;
}

// Nested types are flattened with '_' by protoc: protocol.Ve.Kind -> ::protocol::Ve_Kind.
template <class D>
std::string cpp_type(const D* d) {
    const std::string& package = d->file()->package();
    std::string rest = d->full_name().substr(package.size() + 1);
    std::replace(rest.begin(), rest.end(), '.', '_');
    std::string ns = package;
    for (std::size_t pos = 0; (pos = ns.find('.', pos)) != std::string::npos; pos += 2) {
        ns.replace(pos, 1, "::");
    }
    return "::" + ns + "::" + rest;
}

std::string table_name(const gp::Descriptor* d) {
    std::string n = d->full_name();
    std::replace(n.begin(), n.end(), '.', '_');
    return "t_" + n;
}

void collect(const gp::Descriptor* d, std::vector<const gp::Descriptor*>& out) {
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i)
        collect(d->nested_type(i), out);
}

bool write_field(std::ostream& os, const std::string& msg, const gp::FieldDescriptor* f) {
    const std::string acc = accessor(f);
    const bool repeated = f->is_repeated();
    auto cast = "static_cast<" + msg + "&>(m)";
    os << "    {" << f->number() << ", ";
    switch (f->type()) {
        case gp::FieldDescriptor::TYPE_BOOL:
        case gp::FieldDescriptor::TYPE_UINT32:
        case gp::FieldDescriptor::TYPE_UINT64:
        case gp::FieldDescriptor::TYPE_INT64:
        case gp::FieldDescriptor::TYPE_ENUM: {
            if (repeated)
                return false;  // the schema has no repeated numbers (no packed form)
            // How the varint becomes the field's value (uint32 and enums keep the low 32 bits).
            const auto [kind, value] = [&]() -> std::pair<std::string_view, std::string> {
                switch (f->type()) {
                    case gp::FieldDescriptor::TYPE_BOOL:
                        return {"Bool", std::string("v != 0")};
                    case gp::FieldDescriptor::TYPE_UINT32:
                        return {"UInt32", std::string("static_cast<std::uint32_t>(v)")};
                    case gp::FieldDescriptor::TYPE_UINT64:
                        return {"UInt64", std::string("v")};
                    case gp::FieldDescriptor::TYPE_INT64:
                        return {"Int64", std::string("static_cast<std::int64_t>(v)")};
                    default:
                        // Open enums: every 32-bit number is kept, named or not.
                        return {"Enum",
                                "static_cast<" + cpp_type(f->enum_type()) +
                                    ">(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)))"};
                }
            }();
            os << "FieldKind::" << kind << ", \"" << f->name()
               << "\", [](Message& m, std::uint64_t v) { " << cast << ".set_" << acc << "(" << value
               << "); }, nullptr, nullptr, nullptr},\n";
            return true;
        }
        case gp::FieldDescriptor::TYPE_STRING:
            os << "FieldKind::" << (repeated ? "RepeatedString" : "String") << ", \"" << f->name()
               << "\", nullptr, [](Message& m) { return " << cast << "."
               << (repeated ? "add_" : "mutable_") << acc << "(); }, nullptr, nullptr},\n";
            return true;
        case gp::FieldDescriptor::TYPE_MESSAGE:
            os << "FieldKind::" << (repeated ? "RepeatedMessage" : "Message") << ", \"" << f->name()
               << "\", nullptr, nullptr, [](Message& m) -> Message* { return " << cast << "."
               << (repeated ? "add_" : "mutable_") << acc << "(); }, &"
               << table_name(f->message_type()) << "},\n";
            return true;
        default:
            return false;  // no such field types in the schema; refuse rather than mis-decode
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korb_proto_tablegen <output.cpp>\n";
        return 2;
    }
    const gp::FileDescriptor* file = ::protocol::Host::descriptor()->file();
    std::vector<const gp::Descriptor*> messages;
    for (int i = 0; i < file->message_type_count(); ++i)
        collect(file->message_type(i), messages);

    std::ostringstream os;
    os << "// Generated by korb_proto_tablegen from " << file->name() << "; do not edit.\n"
       << "#include \"common/proto/decode_table.hpp\"\n\n"
       << "#include <algorithm>\n#include <cstdint>\n#include <iterator>\n\n"
       << "#include \"protocol.pb.h\"\n\n"
       << "namespace korb_common::proto::detail {\n\n";
    for (const auto* d : messages)
        os << "extern const MessageTable " << table_name(d) << ";\n";
    os << "\nnamespace {\n";
    for (const auto* d : messages) {
        std::vector<const gp::FieldDescriptor*> fields;
        for (int i = 0; i < d->field_count(); ++i)
            fields.push_back(d->field(i));
        std::sort(fields.begin(), fields.end(),
                  [](auto* a, auto* b) { return a->number() < b->number(); });
        const std::string msg = cpp_type(d);
        const std::string base = table_name(d);
        if (!fields.empty()) {
            os << "\nconst FieldEntry " << base << "_fields[] = {\n";
            for (const auto* f : fields) {
                if (!write_field(os, msg, f)) {
                    std::cerr << "korb_proto_tablegen: unsupported field " << f->full_name()
                              << "\n";
                    return 1;
                }
            }
            os << "};\n";
        }
        const int max_number = fields.empty() ? 0 : fields.back()->number();
        const int dense_size = std::min(max_number, 63) + 1;
        os << "const std::int8_t " << base << "_dense[] = {";
        for (int n = 0; n < dense_size; ++n) {
            int index = -1;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i]->number() == n)
                    index = static_cast<int>(i);
            }
            os << (n ? ", " : "") << index;
        }
        os << "};\n";
    }
    os << "\n}  // namespace\n\n";
    for (const auto* d : messages) {
        const std::string base = table_name(d);
        const bool empty = d->field_count() == 0;
        os << "const MessageTable " << base << " = {\"" << d->name() << "\", \"" << d->full_name()
           << "\", " << (empty ? "nullptr" : base + "_fields") << ", " << d->field_count() << ", "
           << base << "_dense, std::size(" << base << "_dense)};\n";
    }
    std::vector<const gp::Descriptor*> by_name = messages;
    std::sort(by_name.begin(), by_name.end(),
              [](auto* a, auto* b) { return a->full_name() < b->full_name(); });
    os << "\nnamespace {\nconst MessageTable* const kByName[] = {\n";
    for (const auto* d : by_name)
        os << "    &" << table_name(d) << ",\n";
    os << "};\n}  // namespace\n\n"
       << "const MessageTable* find_table(std::string_view full_name) noexcept {\n"
       << "    auto it = std::lower_bound(std::begin(kByName), std::end(kByName), full_name,\n"
       << "        [](const MessageTable* t, std::string_view n) { return t->full_name < n; });\n"
       << "    return it != std::end(kByName) && (*it)->full_name == full_name ? *it : nullptr;\n"
       << "}\n\n}  // namespace korb_common::proto::detail\n";

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << os.str();
    out.close();
    if (!out) {
        std::cerr << "korb_proto_tablegen: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
