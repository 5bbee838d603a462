// The published descriptor set: the shape reflection clients see, and that it describes the very
// schema the message classes were generated from.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/proto/descriptor_set.hpp"
#include "common/proto/messages.hpp"

namespace {

namespace gp = google::protobuf;

// Parses the published bytes anew before each test and gives the tests two lookups over the
// result, one by message name and one by source path.
class Schema : public testing::Test {
  protected:
    void SetUp() override {
        gp::FileDescriptorSet set;
        const auto bytes = korb_common::proto::protocol_descriptor_set();
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on
        // file_ being filled. The cast is there because ParseFromArray takes an int.
        ASSERT_TRUE(set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
        ASSERT_EQ(set.file_size(), 1);
        // A copy, since set goes away when SetUp returns.
        file_ = set.file(0);
    }

    // Searches the top-level messages by name. The reference points into file_ and stays valid as
    // long as the fixture leaves it unchanged.
    const gp::DescriptorProto& message(const std::string& name) const {
        for (const auto& m : file_.message_type()) {
            if (m.name() == name)
                return m;
        }
        // ASSERT macros cannot be used in a function that returns a value, so a missing name is
        // recorded as a failure and an empty message stands in as a valid reference.
        ADD_FAILURE() << "no message " << name;
        return gp::DescriptorProto::default_instance();
    }

    // The comments attached to the element at `path`, as "leading|trailing".
    std::string comments(const std::vector<int>& path) const {
        for (const auto& loc : file_.source_code_info().location()) {
            // The whole path has to match, so the location of a message is not mistaken for that
            // of one of its fields, whose path starts the same way.
            if (std::vector<int>(loc.path().begin(), loc.path().end()) == path) {
                return loc.leading_comments() + "|" + loc.trailing_comments();
            }
        }
        // Differs from a bare "|", which means that the element has a location but no comment.
        return "<no location>";
    }

    // The published schema with its source information; the message classes take no part in it
    // until the last test compares the two.
    gp::FileDescriptorProto file_;
};

TEST_F(Schema, FileMessagesAndOrder) {
    EXPECT_EQ(file_.name(), "protocol.proto");
    EXPECT_EQ(file_.package(), "protocol");
    EXPECT_EQ(file_.syntax(), "proto3");
    EXPECT_EQ(file_.dependency_size(), 0);
    EXPECT_FALSE(file_.has_options());

    // Declaration order is part of the check: moving a message fails the comparison just as
    // adding, removing or renaming one does.
    const std::vector<std::string> expected = {"Host",
                                               "ServerDiskPart",
                                               "ServerDisk",
                                               "ServerCdrom",
                                               "ServerIface",
                                               "ServerPci",
                                               "GuestOsSupport",
                                               "CtTemplate",
                                               "Server",
                                               "VeList",
                                               "VeAutostart",
                                               "VeAutostop",
                                               "Ve",
                                               "Bus",
                                               "VeDisk",
                                               "VeCdrom",
                                               "VeIface",
                                               "Vn",
                                               "VnList",
                                               "CtTemplateList",
                                               "Update",
                                               "State",
                                               "VeStateUpdate",
                                               "TaskStateUpdate",
                                               "VeDelete",
                                               "VnDelete",
                                               "CreateVeDisk",
                                               "CreateVeCdrom",
                                               "CreateVeIface",
                                               "VeCpuLimit",
                                               "VeMemGuarantee",
                                               "CreateVe",
                                               "CreateVeRequest",
                                               "GetVe",
                                               "ChangeVe",
                                               "ChangeVeRequest",
                                               "GetVeResponse",
                                               "ListVesResponse",
                                               "DeleteVeRequest",
                                               "StartVeRequest",
                                               "StopVeRequest",
                                               "PauseVeRequest",
                                               "SuspendVeRequest",
                                               "ResumeVeRequest",
                                               "RebootVeRequest",
                                               "ResetVeRequest",
                                               "RestartVeRequest",
                                               "GetVeRequest",
                                               "ListVesRequest",
                                               "GetVn",
                                               "GetVnRequest",
                                               "ListVnsRequest",
                                               "CreateVn",
                                               "CreateVnRequest",
                                               "VnRequest",
                                               "GetVnResponse",
                                               "ListVnsResponse",
                                               "DeleteVn",
                                               "DeleteVnRequest",
                                               "UpdateVnConfigRequest",
                                               "Operation",
                                               "Result",
                                               "Task",
                                               "TaskResponse",
                                               "StateEventSubscription",
                                               "StateEvent",
                                               "EventSubscription",
                                               "Empty",
                                               "GetTaskRequest",
                                               "GetTaskResponse",
                                               "ListTasksRequest",
                                               "ListTasksResponse",
                                               "GetVeDisk",
                                               "GetVeIface",
                                               "AddVeDiskRequest",
                                               "ChangeVeDiskRequest",
                                               "RemoveVeDiskRequest",
                                               "AddVeIfaceRequest",
                                               "ChangeVeIfaceRequest",
                                               "RemoveVeIfaceRequest",
                                               "MigrateVeRequest"};
    std::vector<std::string> names;
    for (const auto& m : file_.message_type()) {
        names.push_back(m.name());
        // Map fields would show up here as well, because protobuf describes each of them through a
        // nested entry message.
        EXPECT_EQ(m.nested_type_size(), 0) << m.name();
    }
    EXPECT_EQ(names, expected);
    // Counts only enumerations declared at file level; one declared inside a message, such as
    // VeDisk.Mode, is listed with that message.
    ASSERT_EQ(file_.enum_type_size(), 1);
    EXPECT_EQ(file_.enum_type(0).name(), "VeState");
    EXPECT_EQ(file_.enum_type(0).value_size(), 20);

    const auto& server = message("Server");
    // The indices below are positions in the declaration, not field numbers, and this guards them.
    // The third field has number 5 and the fourth number 4, so sorting the fields by number would
    // be noticed.
    ASSERT_GE(server.field_size(), 4);
    EXPECT_EQ(server.field(2).name(), "ram_mb");
    EXPECT_EQ(server.field(2).number(), 5);
    EXPECT_EQ(server.field(3).name(), "cpu_model");
    EXPECT_EQ(server.field(3).number(), 4);
}

TEST_F(Schema, FieldKindsOptionalsAndOneofs) {
    // Each field is counted under two keys, its label and its type, so the label counts and the
    // type counts must each add up to the number of fields.
    std::map<std::string, int> counts;
    int fields = 0, optionals = 0;
    std::vector<std::string> real_oneofs;
    for (const auto& m : file_.message_type()) {
        for (const auto& f : m.field()) {
            ++fields;
            ++counts[f.label() == gp::FieldDescriptorProto::LABEL_REPEATED ? "repeated"
                                                                           : "singular"];
            // The two Type enumerations share their numbers, so the cast is enough to get the name
            // used in .proto files, such as "uint32".
            ++counts[gp::FieldDescriptor::TypeName(
                static_cast<gp::FieldDescriptor::Type>(f.type()))];
            // lowerCamelCase JSON names.
            std::string json;
            // Set by an underscore, which is dropped, and used up by the next character: ram_mb
            // becomes ramMb.
            bool upper = false;
            for (char c : f.name()) {
                if (c == '_') {
                    upper = true;
                } else {
                    json += upper ? static_cast<char>(std::toupper(c)) : c;
                    upper = false;
                }
            }
            EXPECT_EQ(f.json_name(), json) << m.name() << "." << f.name();
            if (f.has_type_name()) {
                // rfind with position 0 can match only at the start, which makes this a prefix
                // test. The leading dot marks a fully qualified name, so references to types
                // outside the package fail.
                EXPECT_EQ(f.type_name().rfind(".protocol.", 0), 0u) << f.type_name();
            }
            // In proto3 an optional field is described as the sole member of a synthetic oneof
            // named after it with an underscore in front. Reflection clients recognise presence by
            // that form.
            if (f.proto3_optional()) {
                ++optionals;
                ASSERT_TRUE(f.has_oneof_index()) << f.name();
                EXPECT_EQ(m.oneof_decl(f.oneof_index()).name(), "_" + f.name());
                int members = 0;
                for (const auto& g : m.field()) {
                    // has_oneof_index has to be asked first: an unset index reads as 0 and would
                    // count plain fields as members of the first oneof.
                    members += g.has_oneof_index() && g.oneof_index() == f.oneof_index();
                }
                EXPECT_EQ(members, 1) << m.name() << "." << f.name();
            }
        }
        for (int i = 0; i < m.oneof_decl_size(); ++i) {
            // The leading underscore marks the synthetic oneofs, so what remains are those written
            // in the schema.
            if (m.oneof_decl(i).name()[0] != '_') {
                real_oneofs.push_back(m.name() + "." + m.oneof_decl(i).name());
            }
        }
    }
    // The totals check one another: 268 singular and 29 repeated make 297, and so do 110 + 45 + 32
    // + 6 + 2 + 26 + 76. That leaves no room for a field of a type not named here.
    EXPECT_EQ(fields, 297);
    EXPECT_EQ(counts["singular"], 268);
    EXPECT_EQ(counts["repeated"], 29);
    EXPECT_EQ(counts["string"], 110);
    EXPECT_EQ(counts["bool"], 45);
    EXPECT_EQ(counts["uint32"], 32);
    EXPECT_EQ(counts["uint64"], 6);
    EXPECT_EQ(counts["int64"], 2);
    EXPECT_EQ(counts["enum"], 26);
    EXPECT_EQ(counts["message"], 76);
    EXPECT_EQ(optionals, 53);
    EXPECT_EQ(real_oneofs,
              (std::vector<std::string>{"Update.object", "Task.target", "StateEvent.event_data"}));

    const auto& disk = message("CreateVeCdrom");
    // A type nested in a message carries that message's name in its path.
    EXPECT_EQ(disk.field(0).type_name(), ".protocol.VeDisk.Mode");
}

// Pins the methods in declaration order together with the rule for their request types: the method
// name plus "Request", with StateEvents as the one exception and the one method that streams.
TEST_F(Schema, ServiceMethods) {
    ASSERT_EQ(file_.service_size(), 1);
    const auto& service = file_.service(0);
    EXPECT_EQ(service.name(), "Compute");
    const std::vector<std::string> expected = {
        "CreateVe",      "DeleteVe",  "StartVe",      "StopVe",       "PauseVe",    "SuspendVe",
        "ResumeVe",      "RebootVe",  "ResetVe",      "RestartVe",    "GetVe",      "ListVes",
        "ChangeVe",      "AddVeDisk", "RemoveVeDisk", "ChangeVeDisk", "AddVeIface", "RemoveVeIface",
        "ChangeVeIface", "MigrateVe", "CreateVn",     "GetVn",        "ListVns",    "DeleteVn",
        "GetTask",       "ListTasks", "StateEvents"};
    std::vector<std::string> names;
    for (const auto& m : service.method()) {
        names.push_back(m.name());
        EXPECT_FALSE(m.client_streaming()) << m.name();
        EXPECT_EQ(m.server_streaming(), m.name() == "StateEvents") << m.name();
        EXPECT_FALSE(m.has_options()) << m.name();
        const std::string request =
            m.name() == "StateEvents" ? "StateEventSubscription" : m.name() + "Request";
        EXPECT_EQ(m.input_type(), ".protocol." + request);
    }
    EXPECT_EQ(names, expected);
    // Positions count from zero in the list above: 26 is StateEvents and 11 is ListVes.
    EXPECT_EQ(service.method(26).output_type(), ".protocol.StateEvent");
    EXPECT_EQ(service.method(11).output_type(), ".protocol.ListVesResponse");
}

TEST_F(Schema, SourceInfoAndComments) {
    // An exact count, so a change to the schema that adds or removes described elements has to
    // update this number too.
    EXPECT_EQ(file_.source_code_info().location_size(), 1875);
    // Paths use positions, which shift when messages are added, so they are looked up by name. For
    // an unknown name the -1 matches no path and comments returns "<no location>".
    auto index_of = [&](const std::string& name) {
        for (int i = 0; i < file_.message_type_size(); ++i) {
            if (file_.message_type(i).name() == name)
                return i;
        }
        return -1;
    };
    // Paths: 4 = message_type, 2 = field, 5 = enum_type, 6 = service, 2 = method.
    EXPECT_EQ(comments({5, 0}), " Virtual Environment state enum\n|");
    // Position 4 is the fifth field of ServerIface. The text stands after the bar, so it is a
    // trailing comment.
    EXPECT_EQ(comments({4, index_of("ServerIface"), 2, 4}), "| there is no int16 in protobuf\n");
    EXPECT_EQ(comments({4, index_of("StateEventSubscription")}), " State Events Messages\n|");
    // Method 23 is DeleteVn. The commented-out declarations that follow it in the schema are
    // attached to it as one trailing comment and compared verbatim.
    EXPECT_EQ(comments({6, 0, 2, 23}),
              "|rpc UpdateVnConfig (UpdateVnRequest) returns (OperationResponse);\n"
              "rpc EnableVn (VnRequest) returns (TaskResponse);\n"
              "rpc DisableVn (VnRequest) returns (TaskReponse);\n");
    EXPECT_EQ(comments({6, 0, 2, 26}), " State Events Stream\n|");
    int with_comments = 0;
    for (const auto& loc : file_.source_code_info().location()) {
        // Counts comments rather than locations: one with both a leading and a trailing comment
        // adds two, and each detached block adds one.
        with_comments += loc.has_leading_comments() + loc.has_trailing_comments() +
                         loc.leading_detached_comments_size();
    }
    // The five are those compared above, so no other comment is published and none is detached.
    EXPECT_EQ(with_comments, 5);
}

// Guards against the published bytes and the generated classes coming from different states of the
// schema.
TEST_F(Schema, DescribesTheCompiledClasses) {
    gp::FileDescriptorProto compiled;
    const auto* file = korb_common::proto::Ve::descriptor()->file();
    file->CopyTo(&compiled);
    // CopyTo leaves the JSON names out, while the published file has them, so without this call
    // the fields would differ.
    file->CopyJsonNameTo(&compiled);
    gp::FileDescriptorProto published = file_;
    // Source locations are not part of what CopyTo produces, so they are removed from a copy of
    // the published file before comparing.
    published.clear_source_code_info();
    std::string diff;
    gp::util::MessageDifferencer differencer;
    // Has to be set before Compare, which writes the differences into diff as it finds them.
    differencer.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differencer.Compare(compiled, published)) << diff;
}

}  // namespace
