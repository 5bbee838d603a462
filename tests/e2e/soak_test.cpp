// The agent under load on the simulated host: 16 stock gRPC clients run random operations (every
// mutating one waits for its task's end) while one SDK call in a hundred fails and the host now
// and then drops the connection. Afterwards every task has ended, the agent's picture of the
// host (ListVes, ListVns) matches the host once it has logged in again, the SDK handles it holds
// are back at their count before the load, and it still serves and stops cleanly. Figures
// (seed, counts, the agent's RSS and its allocator's figures at the start, every minute and at
// the end, and the store's size per task) are printed.
//
// KORB_SOAK_SECONDS sets the length of the load (60 by default), KORB_SOAK_SEED the seed (a
// random one by default; printed either way). An agent that ends during the load ends the load
// at once, and the test says when.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol.grpc.pb.h"
#include "sdk/include/hvx_sdk.h"
#include "tests/support/agent_process.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/fail_each_call.hpp"
#include "tests/support/grpc_client.hpp"
#include "tests/support/temp_path.hpp"

namespace {

using namespace std::chrono_literals;
using protocol::Task;
using Stub = protocol::Compute::Stub;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kCode = "0x80000003";

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// The resident set of a process in KiB.
long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// How often `text` occurs in `all`.
std::size_t count_in(const std::string& all, const std::string& text) {
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
        ++n;
    }
    return n;
}

// The figures of the agent's allocator (jemalloc) that it reported last: bytes allocated by
// the program, bytes in pages holding allocations, and bytes resident (those pages, the
// freed pages not yet handed back to the kernel, and the allocator's metadata).
struct HeapFigures {
    long long allocated = -1;
    long long active = -1;
    long long resident = -1;
};

// The allocator prints these figures on the agent's standard error now and then (asked for by
// MALLOC_CONF, see `kAllocatorReports`), in the line
// "Allocated: A, active: B, metadata: C (n_thp D), resident: E, mapped: F, retained: G".
HeapFigures last_heap_figures(const std::string& err) {
    HeapFigures figures;
    // The last whole line: one still being written is passed over.
    auto at = err.rfind("Allocated: ");
    if (at != std::string::npos && err.find('\n', at) == std::string::npos) {
        at = at > 0 ? err.rfind("Allocated: ", at - 1) : std::string::npos;
    }
    if (at == std::string::npos) {
        return figures;
    }
    const std::string line = err.substr(at, err.find('\n', at) - at);
    auto field = [&](const char* name) {
        const auto f = line.find(name);
        return f == std::string::npos
                   ? -1LL
                   : std::strtoll(line.c_str() + f + std::strlen(name), nullptr, 10);
    };
    figures.allocated = field("Allocated: ");
    figures.active = field("active: ");
    figures.resident = field("resident: ");
    return figures;
}

// The least bytes allocated of the allocator's reports from `from` on (-1 without any): the
// heap between answers, when no big answer was in flight.
long long least_allocated(const std::string& err, std::size_t from) {
    long long least = -1;
    for (auto at = err.find("Allocated: ", from); at != std::string::npos;
         at = err.find("Allocated: ", at + 1)) {
        if (err.find('\n', at) == std::string::npos) {
            break;  // still being written
        }
        const long long allocated = std::strtoll(err.c_str() + at + 11, nullptr, 10);
        least = least < 0 ? allocated : std::min(least, allocated);
    }
    return least;
}

// Asks the agent's allocator to print its totals (only those) after every 4 MiB allocated.
constexpr const char* kAllocatorReports = "stats_interval:4194304,stats_interval_opts:gmdablxeh";

// The bytes jemalloc hands out for a request of `n` bytes: its size classes are multiples of
// 16 up to 128 and four per doubling above.
std::size_t size_class(std::size_t n) {
    if (n <= 8) {
        return 8;
    }
    if (n <= 128) {
        return (n + 15) / 16 * 16;
    }
    std::size_t group = 128;
    while (group * 2 < n) {
        group *= 2;
    }
    const std::size_t step = group / 4;
    return (n + step - 1) / step * step;
}

bool ended(Task::State state) {
    return state == Task::COMPLETED || state == Task::FAILED;
}

struct Counts {
    std::atomic<std::uint64_t> calls{0};       // every gRPC call
    std::atomic<std::uint64_t> tasks{0};       // accepted mutating calls
    std::atomic<std::uint64_t> completed{0};   // tasks seen ending COMPLETED
    std::atomic<std::uint64_t> failed{0};      // tasks seen ending FAILED
    std::atomic<std::uint64_t> refused{0};     // calls answered with a status
    std::atomic<std::uint64_t> unanswered{0};  // calls that ran into their deadline
    std::atomic<std::uint64_t> slow_tasks{0};  // tasks that did not end within their bound
    std::atomic<std::uint64_t> abandoned{0};   // tasks left when the agent had ended
    std::atomic<std::uint64_t> disconnects{0};
};

// One client's random operations; it stops as soon as the agent has ended.
class Client {
  public:
    Client(int id, std::uint64_t seed, const korb_test::RunningAgent& agent, Counts& counts)
        : id_(id),
          rng_(seed),
          agent_(agent),
          stub_(korb_test::compute_client(agent.grpc_target())),
          counts_(counts) {}

    void run(Clock::time_point until) {
        while (Clock::now() < until && !agent_.agent_ended()) {
            step();
        }
    }

  private:
    template <class Call>
    grpc::Status call(Call&& body, std::chrono::seconds limit = 30s) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + limit);
        ++counts_.calls;
        grpc::Status status = body(context);
        if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
            ++counts_.unanswered;
            ADD_FAILURE() << "client " << id_ << ": a call got no answer";
        }
        return status;
    }

    std::uint32_t below(std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
    }

    void refresh() {
        protocol::ListVesResponse ves;
        if (call([&](grpc::ClientContext& c) {
                return stub_->ListVes(&c, protocol::ListVesRequest(), &ves);
            }).ok()) {
            ves_.clear();
            for (const auto& ve : ves.ves()) {
                ves_.push_back(ve.uuid());
            }
        }
        protocol::ListVnsResponse vns;
        if (call([&](grpc::ClientContext& c) {
                return stub_->ListVns(&c, protocol::ListVnsRequest(), &vns);
            }).ok()) {
            vns_.clear();
            for (const auto& vn : vns.vns()) {
                vns_.push_back(vn.name());
            }
        }
    }

    std::string some_ve() {
        return ves_.empty() ? std::string("00000000-0000-4000-8000-000000000000")
                            : ves_[below(static_cast<std::uint32_t>(ves_.size()))];
    }

    template <class Req>
    Req for_ve() {
        Req request;
        request.mutable_ve()->set_uuid(some_ve());
        return request;
    }

    // Waits for the task's end, reading it every few milliseconds.
    void await_task(const std::string& task_id) {
        ++counts_.tasks;
        // A flow waits at most 30 s for the refresh it asks for; a re-login pauses 1 s.
        const auto bound = Clock::now() + 90s;
        while (Clock::now() < bound) {
            if (agent_.agent_ended()) {
                ++counts_.abandoned;
                return;
            }
            protocol::GetTaskRequest request;
            request.set_uuid(task_id);
            protocol::GetTaskResponse response;
            const grpc::Status status = call(
                [&](grpc::ClientContext& c) { return stub_->GetTask(&c, request, &response); });
            if (status.ok() && ended(response.task().state())) {
                ++(response.task().state() == Task::COMPLETED ? counts_.completed : counts_.failed);
                return;
            }
            agent_.wait_agent_end(10ms);  // pacing of the reads, not a synchronisation
        }
        ++counts_.slow_tasks;
    }

    void mutate(
        const std::function<grpc::Status(grpc::ClientContext&, protocol::TaskResponse&)>& body) {
        protocol::TaskResponse answer;
        const grpc::Status status = call([&](grpc::ClientContext& c) { return body(c, answer); });
        if (!status.ok()) {
            ++counts_.refused;
            return;
        }
        await_task(answer.task().uuid());
    }

    void step() {
        if (steps_++ % 8 == 0) {
            refresh();
        }
        const bool few = ves_.size() < 6;
        switch (below(24)) {
            case 0:
                refresh();
                break;
            case 1: {
                protocol::GetVeRequest request;
                request.set_uuid(some_ve());
                protocol::GetVeResponse response;
                (void)call(
                    [&](grpc::ClientContext& c) { return stub_->GetVe(&c, request, &response); });
                break;
            }
            case 2: {
                protocol::ListTasksResponse response;
                (void)call([&](grpc::ClientContext& c) {
                    return stub_->ListTasks(&c, protocol::ListTasksRequest(), &response);
                });
                break;
            }
            case 3:
                mutate([&](auto& c, auto& r) {
                    return stub_->StartVe(&c, for_ve<protocol::StartVeRequest>(), &r);
                });
                break;
            case 4:
                mutate([&](auto& c, auto& r) {
                    auto request = for_ve<protocol::StopVeRequest>();
                    request.set_force(below(2) == 0);
                    return stub_->StopVe(&c, request, &r);
                });
                break;
            case 5:
                mutate([&](auto& c, auto& r) {
                    return stub_->PauseVe(&c, for_ve<protocol::PauseVeRequest>(), &r);
                });
                break;
            case 6:
                mutate([&](auto& c, auto& r) {
                    return stub_->SuspendVe(&c, for_ve<protocol::SuspendVeRequest>(), &r);
                });
                break;
            case 7:
                mutate([&](auto& c, auto& r) {
                    return stub_->ResumeVe(&c, for_ve<protocol::ResumeVeRequest>(), &r);
                });
                break;
            case 8:
                mutate([&](auto& c, auto& r) {
                    return stub_->RebootVe(&c, for_ve<protocol::RebootVeRequest>(), &r);
                });
                break;
            case 9:
                mutate([&](auto& c, auto& r) {
                    return stub_->RestartVe(&c, for_ve<protocol::RestartVeRequest>(), &r);
                });
                break;
            case 10:
                if (!few) {
                    mutate([&](auto& c, auto& r) {
                        return stub_->DeleteVe(&c, for_ve<protocol::DeleteVeRequest>(), &r);
                    });
                }
                break;
            case 11:
            case 12:
            case 13: {
                char uuid[40];
                std::snprintf(uuid, sizeof uuid, "5e0a%04x-0000-4000-8000-%012u", id_, ++made_);
                protocol::CreateVeRequest request;
                auto* ve = request.mutable_ve();
                ve->set_uuid(uuid);
                ve->set_name("soak-" + std::to_string(id_) + "-" + std::to_string(made_));
                ve->set_kind(protocol::Ve::VM);
                ve->set_vcpus(1 + below(4));
                ve->set_memory((256 + 256 * below(8)) * kMiB);
                auto* disk = ve->add_disks();
                disk->set_mode(protocol::VeDisk::IMAGE);
                disk->set_size(512 * kMiB);
                ve->add_ifaces()->set_mode(protocol::VeIface::ROUTED);
                if (below(2) == 0) {
                    ve->set_template_(korb_test::kUbuntuTemplate.uuid);
                }
                request.set_start(below(2) == 0);
                mutate([&](auto& c, auto& r) { return stub_->CreateVe(&c, request, &r); });
                break;
            }
            case 14:
                mutate([&](auto& c, auto& r) {
                    auto request = for_ve<protocol::ChangeVeRequest>();
                    auto* changes = request.mutable_changes();
                    changes->set_description("soaked " + std::to_string(steps_));
                    changes->set_memory((512 + 128 * below(8)) * kMiB);
                    changes->set_vcpus(1 + below(4));
                    return stub_->ChangeVe(&c, request, &r);
                });
                break;
            case 15:
                mutate([&](auto& c, auto& r) {
                    auto request = for_ve<protocol::AddVeDiskRequest>();
                    request.mutable_disk()->set_mode(protocol::VeDisk::IMAGE);
                    request.mutable_disk()->set_size(256 * kMiB);
                    return stub_->AddVeDisk(&c, request, &r);
                });
                break;
            case 16:
                mutate([&](auto& c, auto& r) {
                    auto request = for_ve<protocol::RemoveVeDiskRequest>();
                    request.mutable_disk()->set_index(below(3));
                    return stub_->RemoveVeDisk(&c, request, &r);
                });
                break;
            case 17:
                mutate([&](auto& c, auto& r) {
                    auto request = for_ve<protocol::AddVeIfaceRequest>();
                    request.mutable_iface()->set_mode(protocol::VeIface::BRIDGED);
                    request.mutable_iface()->set_network_id("Bridged");
                    return stub_->AddVeIface(&c, request, &r);
                });
                break;
            case 18:
                mutate([&](auto& c, auto& r) {
                    auto request = for_ve<protocol::RemoveVeIfaceRequest>();
                    request.mutable_iface()->set_index(below(2));
                    return stub_->RemoveVeIface(&c, request, &r);
                });
                break;
            case 19:
                if (!few) {
                    mutate([&](auto& c, auto& r) {
                        auto request = for_ve<protocol::MigrateVeRequest>();
                        request.set_host("198.51.100.20");
                        request.set_port(64000);
                        return stub_->MigrateVe(&c, request, &r);
                    });
                }
                break;
            case 20:
            case 21:
                mutate([&](auto& c, auto& r) {
                    protocol::CreateVnRequest request;
                    request.mutable_vn()->set_name("soak-" + std::to_string(id_) + "-" +
                                                   std::to_string(below(4)));
                    request.mutable_vn()->set_kind(below(2) == 0 ? protocol::Vn::BRIDGED
                                                                 : protocol::Vn::HOST_ONLY);
                    request.mutable_vn()->set_vlan_tag(below(4096));
                    return stub_->CreateVn(&c, request, &r);
                });
                break;
            default:
                if (!vns_.empty()) {
                    const std::string name = vns_[below(static_cast<std::uint32_t>(vns_.size()))];
                    if (name.rfind("soak-", 0) == 0) {
                        mutate([&](auto& c, auto& r) {
                            protocol::DeleteVnRequest request;
                            request.mutable_vn()->set_name(name);
                            return stub_->DeleteVn(&c, request, &r);
                        });
                    }
                }
                break;
        }
    }

    int id_;
    std::mt19937_64 rng_;
    const korb_test::RunningAgent& agent_;
    std::unique_ptr<Stub> stub_;
    Counts& counts_;
    std::vector<std::string> ves_;
    std::vector<std::string> vns_;
    std::uint64_t steps_ = 0;
    unsigned made_ = 0;
};

class AgentUnderFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        // The agent's allocator reports its totals now and then (the agent inherits the
        // environment; this test's own allocator is not jemalloc and ignores it).
        const char* conf = std::getenv("MALLOC_CONF");
        saved_malloc_conf_ = conf != nullptr ? std::optional<std::string>(conf) : std::nullopt;
        const std::string reports =
            (conf != nullptr && *conf != '\0' ? std::string(conf) + "," : std::string()) +
            kAllocatorReports;
        ::setenv("MALLOC_CONF", reports.c_str(), 1);
        korb_test::AgentOptions options;
        options.control_socket = true;
        options.home = home_.path();
        // The stop and the log-ins are followed; requests and flows log their warnings only.
        options.log_filter =
            "warn,korb_agent=info,korb_agent::compute=warn,korb_agent::grpc=warn,"
            "korb_agent::net=warn,korb_agent::hvx=warn,korb_agent::hvx::notifications=info";
        agent_.emplace(options);
        if (saved_malloc_conf_) {
            ::setenv("MALLOC_CONF", saved_malloc_conf_->c_str(), 1);
        } else {
            ::unsetenv("MALLOC_CONF");
        }
        ASSERT_TRUE(agent_->wait_ready()) << agent_->out() << agent_->err();
        ASSERT_TRUE(logged_in(1)) << agent_->out();
        // ListTasks answers every task of the run: more than the 4 MB a client takes by default.
        grpc::ChannelArguments arguments;
        arguments.SetMaxReceiveMessageSize(-1);
        stub_ = protocol::Compute::NewStub(grpc::CreateCustomChannel(
            agent_->grpc_target(), grpc::InsecureChannelCredentials(), arguments));
    }
    void TearDown() override {
        if (agent_) {
            auto status = agent_->stop();
            ASSERT_TRUE(status.has_value()) << "the agent did not stop";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                << agent_->out() << agent_->err();
        }
        agent_.reset();
    }

    korb_test::SimControl& sim() { return agent_->sim(); }

    std::size_t count_in_log(const std::string& text) { return count_in(agent_->out(), text); }

    // Waits (bounded) until `pred` holds, looking every 20 ms; false when it never did. An
    // agent that has ended ends the wait at once, and the test says so.
    template <class Pred>
    bool within(std::chrono::seconds limit, Pred pred) {
        const auto until = Clock::now() + limit;
        while (!pred()) {
            if (agent_->agent_ended() || agent_->exited()) {
                ADD_FAILURE() << "stopped waiting: the agent has ended";
                return false;
            }
            if (Clock::now() > until) {
                return false;
            }
            agent_->wait_agent_end(20ms);  // pacing of the looks, not a synchronisation
        }
        return true;
    }

    // Waits until the agent's SDK handles have settled after its log-in, and gives their count:
    // the library idle and nothing held but the server objects' references. The library's
    // idle barrier alone does not show it: the log-in hands its snapshot (the VM, network and
    // template lists, the server's configuration and identity) to the store task's queue and
    // logs its success before the store has applied it, and each part holds its handles until
    // then.
    bool settled_handles(unsigned& count) {
        return within(60s, [&] {
            sim().idle();
            count = sim().live_handles();
            return count == sim().live_handles(HVX_HANDLE_TYPE_SERVER);
        });
    }

    // Waits until the agent has finished its `n`-th log-in with its snapshot.
    bool logged_in(std::size_t n) {
        return within(60s, [&] { return count_in_log("Successfully logged in to server") >= n; });
    }

    // Drops the connection and waits for the new log-in: every drop has been followed by a
    // successful log-in.
    bool log_in_again() {
        // Only a logged-in agent hears of the drop: wait until every earlier drop was followed
        // by a log-in and the processing of events.
        const auto settled = [&] {
            const std::size_t logins = count_in_log("Successfully logged in to server");
            return logins == count_in_log("Relogin required, reconnecting...") + 1 &&
                   count_in_log("Event processing started.") == logins;
        };
        if (!within(60s, settled)) {
            return false;
        }
        const std::size_t before = count_in_log("Relogin required, reconnecting...");
        sim().run("disconnect");
        return within(60s, [&] {
            const std::size_t drops = count_in_log("Relogin required, reconnecting...");
            return drops > before && count_in_log("Successfully logged in to server") == drops + 1;
        });
    }

    template <class Call>
    grpc::Status call(Call&& body) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        return body(context);
    }

    // Every task of the store (ListTasks).
    grpc::Status stored_tasks(protocol::ListTasksResponse& response) {
        return call([&](grpc::ClientContext& c) {
            return stub_->ListTasks(&c, protocol::ListTasksRequest(), &response);
        });
    }

    // The VEs of the store and of the host: uuid and name.
    std::set<std::pair<std::string, std::string>> store_ves() {
        protocol::ListVesResponse response;
        EXPECT_TRUE(call([&](grpc::ClientContext& c) {
                        return stub_->ListVes(&c, protocol::ListVesRequest(), &response);
                    }).ok());
        std::set<std::pair<std::string, std::string>> out;
        for (const auto& ve : response.ves()) {
            out.emplace(ve.uuid(), ve.name());
        }
        return out;
    }
    std::set<std::pair<std::string, std::string>> host_ves() {
        std::set<std::pair<std::string, std::string>> out;
        for (const auto& line : sim().run("vms")) {
            // "{uuid} 0xSTATE name [home PATH]"
            const auto first = line.find(' ');
            const auto second = line.find(' ', first + 1);
            const auto home = line.find(" home ", second + 1);
            out.emplace(line.substr(1, first - 2),
                        line.substr(second + 1, home == std::string::npos ? std::string::npos
                                                                          : home - second - 1));
        }
        return out;
    }
    std::set<std::string> store_vns() {
        protocol::ListVnsResponse response;
        EXPECT_TRUE(call([&](grpc::ClientContext& c) {
                        return stub_->ListVns(&c, protocol::ListVnsRequest(), &response);
                    }).ok());
        std::set<std::string> out;
        for (const auto& vn : response.vns()) {
            out.insert(vn.name());
        }
        return out;
    }
    std::set<std::string> host_vns() {
        const auto lines = sim().run("vns");
        return {lines.begin(), lines.end()};
    }

    HeapFigures heap_figures() { return last_heap_figures(agent_->err()); }

    const korb_test::KeyHome home_{"ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB soak@korb\n"};
    std::optional<std::string> saved_malloc_conf_;
    std::optional<korb_test::RunningAgent> agent_;
    std::unique_ptr<Stub> stub_;
};

TEST_F(AgentUnderFaults, SoakOfSixteenClientsWithFailingCallsAndDisconnects) {
    const std::uint64_t seconds = env_number("KORB_SOAK_SECONDS", 60);
    const std::uint64_t seed = env_number("KORB_SOAK_SEED", std::random_device{}());
    std::printf("soak: seed %llu (KORB_SOAK_SEED), %llu s, %d clients\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seconds),
                kClients);
    std::fflush(stdout);

    unsigned baseline = 0;
    ASSERT_TRUE(settled_handles(baseline))
        << baseline << " handles held, " << sim().live_handles(HVX_HANDLE_TYPE_SERVER)
        << " of them server objects";

    // The entry points the agent calls, learnt from a short run of every kind of operation
    // without faults; every one that the agent may see fail gets a rule failing one call in a
    // hundred.
    sim().run("journal clear");
    Counts warmup;
    {
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i) {
            clients.emplace_back([&, i] {
                Client(100 + i, seed + 100 + static_cast<std::uint64_t>(i), *agent_, warmup)
                    .run(Clock::now() + 3s);
            });
        }
        for (auto& t : clients) {
            t.join();
        }
    }
    ASSERT_FALSE(agent_->agent_ended()) << "the agent ended during the warm-up";
    std::set<std::string> entry_points;
    for (const auto& line : sim().journal()) {
        entry_points.insert(korb_test::journal_entry_point(line));
    }
    sim().run("journal off");
    std::uint64_t rule_seed = seed;
    unsigned rules = 0;
    for (const auto& ep : entry_points) {
        if (!korb_test::may_fail(ep)) {
            continue;
        }
        sim().run("fail " + ep + " " + kCode + " random 100 " + std::to_string(++rule_seed));
        ++rules;
    }
    ASSERT_GT(rules, 30u) << "too few entry points seen";

    const pid_t pid = agent_->agent_pid();
    protocol::ListTasksResponse response;
    ASSERT_TRUE(stored_tasks(response).ok());
    const auto tasks_start = static_cast<std::size_t>(response.tasks_size());
    const long rss_start = rss_kib(pid);
    const HeapFigures heap_start = heap_figures();

    Counts counts;
    const auto started = Clock::now();
    const auto until = started + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            Client(i, seed + static_cast<std::uint64_t>(i), *agent_, counts).run(until);
        });
    }
    // Now and then the host drops the connection; the agent's RSS and its allocator's last
    // figures are read every minute. The wait between two ends early when the agent ends.
    std::vector<long> rss_minutes;
    std::vector<HeapFigures> heap_minutes;
    std::optional<Clock::duration> agent_gone;
    {
        std::mt19937_64 rng(seed ^ 0x5eedu);
        auto pause = [&] {
            return std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 8000)(rng));
        };
        auto next_disconnect = Clock::now() + pause();
        auto next_minute = started + 60s;
        for (;;) {
            const auto next = std::min(next_disconnect, next_minute);
            if (next >= until) {
                break;
            }
            // Pacing of the disconnects, not a synchronisation.
            if (agent_->wait_agent_end(std::chrono::ceil<std::chrono::milliseconds>(
                    std::max(next - Clock::now(), Clock::duration::zero())))) {
                agent_gone = Clock::now() - started;
                break;
            }
            if (next == next_minute) {
                rss_minutes.push_back(rss_kib(pid));
                heap_minutes.push_back(heap_figures());
                next_minute += 60s;
            } else {
                sim().run("disconnect");
                ++counts.disconnects;
                next_disconnect = Clock::now() + pause();
            }
        }
    }
    for (auto& t : clients) {
        t.join();
    }
    if (!agent_gone && agent_->agent_ended()) {
        agent_gone = Clock::now() - started;
    }
    if (agent_gone) {
        char when[32];
        std::snprintf(when, sizeof when, "%.1f",
                      std::chrono::duration<double>(*agent_gone).count());
        FAIL() << "the agent ended " << when << " s into the load of " << seconds
               << " s; the clients stopped with it, leaving " << counts.abandoned.load()
               << " tasks unfollowed (its status, standard error and log follow)";
    }
    const long rss_load_end = rss_kib(pid);
    const std::size_t err_load_end = agent_->err().size();
    sim().run("clear");

    // Every task has ended.
    std::map<int, std::size_t> states;
    const auto bound = Clock::now() + 120s;
    for (;;) {
        response.Clear();
        const grpc::Status listed = stored_tasks(response);
        ASSERT_TRUE(listed.ok()) << listed.error_code() << " " << listed.error_message();
        states.clear();
        bool all_ended = true;
        for (const auto& task : response.tasks()) {
            ++states[task.state()];
            all_ended = all_ended && ended(task.state());
        }
        if (all_ended) {
            break;
        }
        ASSERT_LT(Clock::now(), bound) << "tasks still open";
        std::this_thread::sleep_for(50ms);
    }

    // After a new log-in the store shows the host as it is (a drop still queued in the agent
    // may make it log in once more).
    ASSERT_TRUE(log_in_again()) << agent_->out();
    EXPECT_TRUE(within(30s, [&] { return store_ves() == host_ves() && store_vns() == host_vns(); }))
        << ::testing::PrintToString(store_ves()) << "\n"
        << ::testing::PrintToString(host_ves()) << "\n"
        << ::testing::PrintToString(store_vns()) << "\n"
        << ::testing::PrintToString(host_vns());

    // Back to the host of the start: the agent holds as many handles as before the load.
    sim().run("restore");
    ASSERT_TRUE(log_in_again()) << agent_->out();
    EXPECT_TRUE(within(30s,
                       [&] {
                           sim().idle();
                           return store_ves() == host_ves() && sim().live_handles() == baseline;
                       }))
        << sim().live_handles() << " handles, " << baseline << " before the load";
    const long rss_end = rss_kib(pid);
    const HeapFigures heap_end = heap_figures();
    const unsigned handles_end = sim().live_handles();

    std::printf(
        "soak: %llu calls, %llu tasks (%llu completed, %llu failed), %llu refused, %llu "
        "disconnects, %u fault rules; store tasks: %zu completed, %zu failed\n",
        static_cast<unsigned long long>(counts.calls.load()),
        static_cast<unsigned long long>(counts.tasks.load()),
        static_cast<unsigned long long>(counts.completed.load()),
        static_cast<unsigned long long>(counts.failed.load()),
        static_cast<unsigned long long>(counts.refused.load()),
        static_cast<unsigned long long>(counts.disconnects.load()), rules, states[Task::COMPLETED],
        states[Task::FAILED]);
    std::printf(
        "soak: RSS %ld KiB at the start, %ld KiB at the end of the load, %ld KiB at the end; "
        "%u SDK handles held, %u before the load\n",
        rss_start, rss_load_end, rss_end, handles_end, baseline);
    constexpr double kKiB = 1024;
    // Without reports (an agent built with another allocator) the allocator's figures are -1.
    const auto kib = [&](long long bytes) { return bytes < 0 ? -1.0 : double(bytes) / kKiB; };
    const std::string err = agent_->err();
    const std::size_t reports = count_in(err, "Allocated: ");
    std::printf("soak: by minute, RSS / allocated / active / allocator-resident (KiB):");
    for (std::size_t i = 0; i < rss_minutes.size(); ++i) {
        std::printf(" %ld/%.0f/%.0f/%.0f", rss_minutes[i], kib(heap_minutes[i].allocated),
                    kib(heap_minutes[i].active), kib(heap_minutes[i].resident));
    }
    std::printf("\n");
    std::printf(
        "soak: allocator (its last report, of %zu) at the start: %.0f KiB allocated, %.0f KiB "
        "active, %.0f KiB resident; at the end: %.0f, %.0f, %.0f KiB\n",
        reports, kib(heap_start.allocated), kib(heap_start.active), kib(heap_start.resident),
        kib(heap_end.allocated), kib(heap_end.active), kib(heap_end.resident));
    const long long rest_end = least_allocated(err, err_load_end);
    std::printf(
        "soak: allocated between answers after the load (the least of %zu reports): %.0f KiB, "
        "%.0f bytes per added task more than at the start\n",
        count_in(err.substr(err_load_end), "Allocated: "), kib(rest_end),
        rest_end < 0 || heap_start.allocated < 0
            ? -1.0
            : double(rest_end - heap_start.allocated) /
                  double(std::max<std::size_t>(
                      1, static_cast<std::size_t>(response.tasks_size()) - tasks_start)));
    // What the store holds per task: the map node (the key and the value strings, the next
    // pointer and the cached hash: 80 bytes), the key's block for an id of 36 characters, the
    // block with the task's encoding, and a bucket pointer.
    const std::size_t added = static_cast<std::size_t>(response.tasks_size()) - tasks_start;
    std::size_t store_bytes = 0;
    for (const auto& task : response.tasks()) {
        store_bytes += 80 + size_class(task.uuid().size() + 1) +
                       size_class(std::max<std::size_t>(task.ByteSizeLong(), 30) + 1) + 8;
    }
    const double per_task =
        response.tasks_size() > 0 ? double(store_bytes) / response.tasks_size() : 0.0;
    const auto per_added = [&](double bytes) { return added > 0 ? bytes / double(added) : 0.0; };
    std::printf(
        "soak: %d tasks stored (%zu added by the load), about %.0f bytes each in the store "
        "(%.0f KiB for the added ones); per added task: RSS growth %.0f bytes (%ld KiB), "
        "allocated growth %.0f bytes, active %.0f bytes, allocator-resident %.0f bytes\n",
        response.tasks_size(), added, per_task, per_task * double(added) / kKiB,
        per_added(double(rss_end - rss_start) * kKiB), rss_end - rss_start,
        per_added(double(heap_end.allocated - heap_start.allocated)),
        per_added(double(heap_end.active - heap_start.active)),
        per_added(double(heap_end.resident - heap_start.resident)));
    EXPECT_EQ(counts.unanswered.load(), 0u);
    EXPECT_EQ(counts.slow_tasks.load(), 0u);
    EXPECT_GT(counts.completed.load(), 0u);
    EXPECT_GT(counts.failed.load(), 0u);
}

// A task flow's job and a refresh job of the notification task that never finish: the task stays
// open (SDK jobs have no time limit), the agent serves on, and the stop ends both at once.
TEST_F(AgentUnderFaults, JobsThatNeverFinishLeaveTheirTasksOpenUntilTheStopEndsThem) {
    sim().run("job start hang");
    protocol::StartVeRequest start;
    start.mutable_ve()->set_uuid(korb_test::kDb01.uuid);
    protocol::TaskResponse started;
    ASSERT_TRUE(
        call([&](grpc::ClientContext& c) { return stub_->StartVe(&c, start, &started); }).ok());
    ASSERT_TRUE(within(30s, [&] { return !sim().journal("HvxVm_Start").empty(); }));
    // The stop's job finishes; the refresh that the flow then asks for never does.
    sim().run("journal clear");
    sim().run("job get-vm-config hang nth 2");
    protocol::StopVeRequest stop;
    stop.mutable_ve()->set_uuid(korb_test::kWeb01.uuid);
    protocol::TaskResponse stopped;
    ASSERT_TRUE(
        call([&](grpc::ClientContext& c) { return stub_->StopVe(&c, stop, &stopped); }).ok());
    ASSERT_TRUE(within(30s, [&] { return sim().journal("HvxSrv_GetVmConfig").size() >= 2; }))
        << agent_->out();
    sim().idle();
    for (const auto* answer : {&started, &stopped}) {
        protocol::GetTaskRequest request;
        request.set_uuid(answer->task().uuid());
        protocol::GetTaskResponse task;
        ASSERT_TRUE(
            call([&](grpc::ClientContext& c) { return stub_->GetTask(&c, request, &task); }).ok());
        EXPECT_FALSE(ended(task.task().state())) << task.task().message();
    }
    // Serving on.
    EXPECT_FALSE(store_ves().empty());

    const auto status = agent_->stop();
    ASSERT_TRUE(status.has_value()) << "the agent did not stop\n" << agent_->out();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent_->out() << agent_->err();
    EXPECT_EQ(agent_->out().find("Failed to join service"), std::string::npos) << agent_->out();
}

}  // namespace
