// Mutating calls under load: the built agent on the simulated host (SDK jobs complete at once),
// 64 concurrent clients, each alternating StartVe and StopVe on a VM of its own with a fresh
// task id per call. For each call it measures the time to the PENDING answer and to the task's
// final event on a StateEvents subscription, and right after the answer one GetTask of the same
// task, so both kinds of calls are measured under the same load.
//
//   task_bench [SECONDS]   (default 5)
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "protocol.grpc.pb.h"
#include "tests/support/agent_process.hpp"
#include "tests/support/grpc_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 64;

// Used both for the scenario and for the requests, so client i always addresses the VM created for
// it. The text is 36 characters and fits the buffer: i = 5 ends in 000000000005.
std::string vm_uuid(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "6b7e2a10-0000-4000-8000-%012d", i);
    return buf;
}

// The client number fills the first group and the call number the last, so no id repeats within a
// run: client 10, call 3 gives 0000000a-0000-4000-8000-000000000003.
std::string task_uuid(int client, long n) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012ld", client, n);
    return buf;
}

// A host with one stopped VM per client.
std::string write_scenario() {
    // The process id keeps two benchmarks running at once from writing to the same file.
    const std::string path = "/tmp/korb_task_bench_" + std::to_string(::getpid()) + ".json";
    std::ofstream out(path);
    out << R"({"job_delay_ms": 0, "host": {"vms": [)";
    for (int i = 0; i < kClients; ++i) {
        // The scenario wraps the uuid in braces; the requests send the same uuid without them.
        out << (i ? "," : "") << R"({"uuid": "{)" << vm_uuid(i) << R"(}", "name": "bench-)" << i
            << R"(", "state": "stopped"})";
    }
    out << "]}}\n";
    return path;
}

// Final task events by task id, as the subscriber saw them.
class Finished {
  public:
    // Called on the subscriber's thread, which takes the time here, so a client that comes to wait
    // late still gets the time of the event. All waiters are woken because each waits for a
    // different id on the one condition variable; waking a single one could pick the wrong client.
    void record(const std::string& task_id) {
        std::lock_guard lock(mutex_);
        done_[task_id] = Clock::now();
        changed_.notify_all();
    }
    Clock::time_point wait(const std::string& task_id) {
        std::unique_lock lock(mutex_);
        // An event that came before the call is already in the map, so either order works. There
        // is no timeout: the caller blocks until the id is recorded. Erasing the entry keeps the
        // map small and means an id can be waited for only once.
        changed_.wait(lock, [&] { return done_.contains(task_id); });
        auto at = done_[task_id];
        done_.erase(task_id);
        return at;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<std::string, Clock::time_point> done_;
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the samples by value, because it sorts them.
void print_line(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%-34s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        // With 200 samples, 0.99 picks index 198. The clamp keeps q = 1 inside the vector.
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
    };
    std::printf("%-34s p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms   (%zu)\n", what, at(0.50),
                at(0.99), v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string scenario = write_scenario();
    korb_test::AgentOptions options;
    options.scenario = scenario;
    options.control_socket = true;
    korb_test::RunningAgent agent(options);
    if (!agent.wait_ready() || !agent.wait_for_log("ComputeService: Processing ServerInfoUpdate")) {
        std::fprintf(stderr, "the agent did not start:\n%s%s\n", agent.out().c_str(),
                     agent.err().c_str());
        return 1;
    }
    agent.sim().run("journal off");
    auto channel = korb_test::grpc_channel(agent.grpc_target());

    // The subscriber, once the agent holds the host's picture.
    Finished finished;
    // Lives in main and not in the thread, because main cancels it to end the subscriber's
    // blocking Read.
    grpc::ClientContext events_context;
    std::atomic<bool> subscribed{false};
    std::thread events([&] {
        auto stub = protocol::Compute::NewStub(channel);
        for (int attempt = 0; attempt < 1000 && !subscribed; ++attempt) {
            grpc::ClientContext probe;
            protocol::StateEventSubscription subscription;
            auto reader = stub->StateEvents(&probe, subscription);
            protocol::StateEvent event;
            if (reader->Read(&event)) {
                // A subscription that has delivered an event stays open, so it is cancelled before
                // Finish, which would otherwise wait for the server to end the stream. A stream
                // whose first Read failed has ended already and needs only Finish.
                probe.TryCancel();
                reader->Finish();
                break;
            }
            reader->Finish();
        }
        protocol::StateEventSubscription subscription;
        subscription.set_subscriber_id("task-bench");
        auto reader = stub->StateEvents(&events_context, subscription);
        protocol::StateEvent event;
        if (reader->Read(&event)) {  // "full_state_update": the subscription stands
            subscribed = true;
        }
        // Runs until main cancels events_context, which makes Read return false. Only COMPLETED
        // and FAILED are recorded, so a task's earlier states do not wake its client.
        while (reader->Read(&event)) {
            if (event.event_type() == "task_state_changed") {
                const auto& update = event.task_state_update();
                if (update.state() == protocol::Task::COMPLETED ||
                    update.state() == protocol::Task::FAILED) {
                    finished.record(update.uuid());
                }
            }
        }
        reader->Finish();
    });
    // No client starts before the subscription stands; the final event of an early task could
    // otherwise go unseen, and its client would wait for ever.
    while (!subscribed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::mutex results_mutex;
    std::vector<double> to_pending, to_end, get_task;
    std::atomic<long> answered{0}, failed{0};
    const auto start = Clock::now();
    // One deadline for all clients, tested only between calls. A call begun in time is still
    // carried to its final event, so the measured duration comes out somewhat longer than the one
    // asked for.
    const auto stop_at = start + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            auto stub = protocol::Compute::NewStub(korb_test::grpc_channel(agent.grpc_target()));
            // Samples are gathered per thread and merged once at the end, so the clients do not
            // contend for results_mutex while they measure.
            std::vector<double> mine_pending, mine_end, mine_get;
            // The client's own picture of its VM, which the scenario creates stopped, so the first
            // call is StartVe. It flips only after the task's final event, so the next request
            // does not overtake the task before it.
            bool running = false;
            for (long n = 0; Clock::now() < stop_at; ++n) {
                const std::string id = task_uuid(c, n);
                grpc::ClientContext context;
                // The subscriber's events are matched to this call by this id, so it must be the
                // same string that is passed to finished.wait below.
                context.AddMetadata("x-task-id", id);
                protocol::TaskResponse answer;
                const auto t0 = Clock::now();
                grpc::Status status;
                if (running) {
                    protocol::StopVeRequest request;
                    request.mutable_ve()->set_uuid(vm_uuid(c));
                    status = stub->StopVe(&context, request, &answer);
                } else {
                    protocol::StartVeRequest request;
                    request.mutable_ve()->set_uuid(vm_uuid(c));
                    status = stub->StartVe(&context, request, &answer);
                }
                const auto t1 = Clock::now();
                if (!status.ok()) {
                    ++failed;
                    // No final event is awaited for a refused call. running stays as it was, so
                    // the same operation is tried again, under a fresh id since continue still
                    // advances n.
                    continue;
                }
                ++answered;
                mine_pending.push_back(ms(t1 - t0));

                grpc::ClientContext get_context;
                protocol::GetTaskRequest get;
                get.set_uuid(id);
                protocol::GetTaskResponse got;
                // Timed from a start of its own. It does not lengthen the time to the final event
                // either, since that end is stamped on the subscriber's thread while this call may
                // still be under way.
                const auto g0 = Clock::now();
                if (stub->GetTask(&get_context, get, &got).ok()) {
                    mine_get.push_back(ms(Clock::now() - g0));
                }

                const auto t2 = finished.wait(id);
                // Measured from t0, so this figure includes the time to the PENDING answer and is
                // not added on top of it.
                mine_end.push_back(ms(t2 - t0));
                running = !running;
            }
            std::lock_guard lock(results_mutex);
            to_pending.insert(to_pending.end(), mine_pending.begin(), mine_pending.end());
            to_end.insert(to_end.end(), mine_end.begin(), mine_end.end());
            get_task.insert(get_task.end(), mine_get.begin(), mine_get.end());
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The order matters: the clients depend on the subscriber for their last tasks, so it is
    // cancelled only after they have been joined, and it is joined before the agent is stopped.
    events_context.TryCancel();
    events.join();
    agent.stop();
    std::remove(scenario.c_str());

    std::printf("StartVe/StopVe, %d clients, fresh task ids, %.1f s\n", kClients, elapsed);
    // Refused calls are left out of the rate: 30,000 answers in 5.0 s print 6000 /s, however many
    // were refused.
    std::printf("%-34s %10.0f /s   (%ld answered, %ld refused)\n", "PENDING answers",
                answered / elapsed, answered.load(), failed.load());
    print_line("time to the PENDING answer", to_pending);
    print_line("time to the task's final event", to_end);
    print_line("GetTask of the same task", get_task);
    return 0;
}
