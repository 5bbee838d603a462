// One initialised instance of the simulated library: the hosts, the server objects, the handle
// registry and the worker thread on which jobs complete and callbacks run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/control.hpp"
#include "sim/model.hpp"
#include "sim/objects.hpp"
#include "sim/registry.hpp"

namespace korb_sim {

class Sim {
  public:
    explicit Sim(Scenario scenario);
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // Stops the worker: queued work is dropped, a callback under way finishes first.
    void shutdown();
    // True on any of the library's callback threads.
    bool on_worker_thread() const;

    // Waits until no work is queued (delayed job steps included) and no callback is running.
    // Jobs held back by a "hang" or "finish-on-status" rule are not queued work. False when
    // `limit` passed first.
    bool wait_idle(std::chrono::milliseconds limit);

    Registry registry;

    // The hosts. host(-1) is the local host, host(i) remote i. Guarded by host_mu.
    std::mutex host_mu;
    Host& host(int index) { return index < 0 ? scenario_.local : scenario_.remotes[index].host; }
    std::vector<RemoteHost>& remotes() { return scenario_.remotes; }

    // Every server object made, for event fan-out.
    void track(const std::shared_ptr<ServerObj>& srv);

    // Starts a job reported to `origin` and returns the client's handle of it (never null while
    // the library is initialised). `injected`: an entry-point fault that the job answers with.
    HvxHandle start_job(std::shared_ptr<ServerObj> origin, uint32_t op, JobStep start,
                        JobStep finish, std::optional<HvxResult> injected);
    // A job refused before it could start; it is finished at once with `rc`.
    HvxHandle refused_job(std::shared_ptr<ServerObj> origin, uint32_t op, HvxResult rc);
    // The status read; may finish a job whose rule says so.
    uint32_t read_status(const std::shared_ptr<JobObj>& job);

    // Queues an event for every server object logged in to the host (index as above).
    void emit(int host_index, EventSpec event);
    // Queues an event for every server object on the local host, logged in or not.
    void inject(EventSpec event);
    // Marks every server object logged in to the local host as disconnected and tells them.
    void disconnect();

    HvxResult unregister(const std::shared_ptr<ServerObj>& srv, HvxEventHandler fn, void* ud);

    uint32_t next_vnc_port(int host_index);

    // Puts every host's data (VMs, VNs, templates, catalogue, hardware) back as the scenario
    // gave it. Server objects, sessions and handles stay.
    void restore_hosts();

  private:
    using Clock = std::chrono::steady_clock;
    void post(Clock::time_point when, std::function<void()> task);
    void run_worker();
    void run_start(const std::shared_ptr<JobObj>& job);
    void run_finish(const std::shared_ptr<JobObj>& job);
    // Applies the finish step and fixes status, code and result; false if already done.
    bool finalize(const std::shared_ptr<JobObj>& job, std::vector<JobOutcome::Emit>& events);
    void notify(const std::shared_ptr<JobObj>& job);
    // The job's callback and its final events, in the order its faults ask for.
    void report(const std::shared_ptr<JobObj>& job, const std::vector<JobOutcome::Emit>& events);
    void deliver(const std::shared_ptr<ServerObj>& srv, const std::shared_ptr<Object>& obj);
    void deliver_events(const std::vector<JobOutcome::Emit>& events);
    std::vector<std::shared_ptr<ServerObj>> servers_on(int host_index, bool logged_in_only);

    Scenario scenario_;
    const Scenario initial_;

    std::mutex servers_mu_;
    std::vector<std::weak_ptr<ServerObj>> servers_;

    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::multimap<Clock::time_point, std::function<void()>> queue_;
    bool stopping_ = false;
    int running_tasks_ = 0;            // workers running a task (a callback, maybe)
    std::condition_variable idle_cv_;  // signalled when a worker finds nothing to do
    std::vector<std::thread> workers_;
};

// The initialised instance, or null.
std::shared_ptr<Sim> current_sim();

}  // namespace korb_sim
