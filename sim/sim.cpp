/*
 * Runs jobs, events and client callbacks for one simulated library on a pool of worker threads fed
 * by a time-ordered queue. start_job gives out a handle and posts run_start, which runs the start
 * step and leads, at once or after a delay, to run_finish. There finalize fixes the outcome one
 * time, and report passes the callback and events to deliver, which calls the registered handlers.
 * Queue state is guarded by queue_mu_, the server list by servers_mu_, and each job and server by
 * its own mu. Handlers run with none of these held, because they may call back in.
 */
#include "sim/sim.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace korb_sim {

// Each event object builds parameter objects of its own, so two servers told of the same spec
// share no parameter handles.
EventObj::EventObj(const EventSpec& spec, std::shared_ptr<ServerObj> srv)
    : Object(HVX_HANDLE_TYPE_EVENT),
      event_type(spec.type),
      issuer(spec.issuer),
      server(std::move(srv)) {
    for (const auto& p : spec.params) {
        params.push_back(
            std::make_shared<EventParamObj>(p.name, p.value_type, p.int_value, p.text_value));
    }
}

namespace {
// Each worker sets this before its first task. Comparing it with `this` keeps a worker of one Sim
// from passing as a worker of another.
thread_local const Sim* t_worker_of = nullptr;
}  // namespace

// The copy into scenario_ must come before the move into initial_. Members are initialised in
// declaration order, so swapping the two in the class would copy from an emptied scenario.
Sim::Sim(Scenario scenario) : scenario_(scenario), initial_(std::move(scenario)) {
    unsigned threads = scenario_.callback_threads;
    // A non-empty variable overrides the scenario. Text without digits parses as 0 and is clamped
    // to 1 worker; 40 becomes 16.
    if (const char* env = std::getenv("HVX_SIM_CALLBACK_THREADS"); env != nullptr && *env != '\0') {
        threads = static_cast<unsigned>(std::strtoul(env, nullptr, 10));
    }
    threads = std::clamp(threads, 1u, 16u);
    for (unsigned i = 0; i < threads; ++i) {
        // workers_ is the last member declared, so the mutexes, queue and condition variables
        // exist before a thread first uses them.
        workers_.emplace_back([this, i] {
            const std::string name =
                "hvx-sim-worker" + (i == 0 ? std::string() : std::to_string(i));
            pthread_setname_np(pthread_self(), name.c_str());
            t_worker_of = this;
            run_worker();
        });
    }
}

Sim::~Sim() {
    shutdown();
}

bool Sim::on_worker_thread() const {
    return t_worker_of == this;
}

// May be called again, as the destructor does: workers already joined or detached are not joinable
// and are skipped.
void Sim::shutdown() {
    // Declared outside the locked scopes so that the dropped tasks, and the jobs or servers they
    // captured, are destroyed with queue_mu_ free.
    std::multimap<Clock::time_point, std::function<void()>> dropped;
    {
        std::lock_guard lock(queue_mu_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    // stopping_ was set under queue_mu_, so no worker can test it and then sleep through this
    // wake-up. Callers of wait_idle are woken too and get true.
    queue_cv_.notify_all();
    idle_cv_.notify_all();
    const bool inside = on_worker_thread();
    for (auto& worker : workers_) {
        if (!worker.joinable()) {
            continue;
        }
        if (inside && worker.get_id() == std::this_thread::get_id()) {
            worker.detach();  // the last reference went away inside a callback
        } else {
            worker.join();
        }
    }
    std::lock_guard lock(queue_mu_);
    dropped.merge(queue_);
}

// Calling this from a callback waits out the whole limit, because the caller's own task counts in
// running_tasks_. A worker signals once it sees an empty queue, while others may still be busy, so
// the predicate checks both.
bool Sim::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(queue_mu_);
    return idle_cv_.wait_for(lock, limit,
                             [&] { return stopping_ || (queue_.empty() && running_tasks_ == 0); });
}

// Tasks with the same time run in the order they were posted, since a multimap inserts equal keys
// at the end of their range. Once shutdown has begun the task is silently discarded.
void Sim::post(Clock::time_point when, std::function<void()> task) {
    {
        std::lock_guard lock(queue_mu_);
        if (stopping_) {
            return;
        }
        queue_.emplace(when, std::move(task));
    }
    queue_cv_.notify_one();
}

void Sim::run_worker() {
    std::unique_lock lock(queue_mu_);
    while (!stopping_) {
        if (queue_.empty()) {
            idle_cv_.notify_all();
            queue_cv_.wait(lock);
            continue;
        }
        // The map is sorted by time, so the first entry is the next one due. After each wait the
        // loop looks again, as an earlier task may have been posted.
        auto it = queue_.begin();
        if (it->first > Clock::now()) {
            // The wait lets go of the lock, and another worker may take and erase the entry
            // meanwhile: wait for a copy of its time.
            const Clock::time_point due = it->first;
            queue_cv_.wait_until(lock, due);
            continue;
        }
        auto task = std::move(it->second);
        queue_.erase(it);
        // Counted under the same lock that removed the entry. Otherwise wait_idle could see an
        // empty queue and no running task just before the task starts.
        ++running_tasks_;
        lock.unlock();
        task();
        task = nullptr;  // release what the task held before taking the lock again
        lock.lock();
        --running_tasks_;
    }
    idle_cv_.notify_all();
}

// Only weak references are kept, so the list does not prolong a server's life; dead entries are
// swept out on each addition.
void Sim::track(const std::shared_ptr<ServerObj>& srv) {
    std::lock_guard lock(servers_mu_);
    std::erase_if(servers_, [](const auto& w) { return w.expired(); });
    servers_.push_back(srv);
}

// Returns owning references, so callers can deliver after the locks are gone. It takes servers_mu_
// and then each server's mu, so it must not be called with a server's mu held.
std::vector<std::shared_ptr<ServerObj>> Sim::servers_on(int host_index, bool logged_in_only) {
    std::vector<std::shared_ptr<ServerObj>> out;
    std::lock_guard lock(servers_mu_);
    for (const auto& w : servers_) {
        auto srv = w.lock();
        if (!srv) {
            continue;
        }
        std::lock_guard srv_lock(srv->mu);
        if (srv->host_index != host_index) {
            continue;
        }
        if (logged_in_only && (!srv->logged_in || srv->disconnected)) {
            continue;
        }
        out.push_back(std::move(srv));
    }
    return out;
}

HvxHandle Sim::start_job(std::shared_ptr<ServerObj> origin, uint32_t op, JobStep start,
                         JobStep finish, std::optional<HvxResult> injected) {
    auto job = std::make_shared<JobObj>(op, std::move(origin));
    job->faults = Control::instance().take_job_faults(op);
    // A fault injected at the entry point wins over the code from the job rules; the other faults,
    // such as a delay, still apply.
    if (injected) {
        job->faults.rc = injected;
    }
    job->start = std::move(start);
    job->finish = std::move(finish);
    // This fixes the object's handle value. The callback later gets the same value with a further
    // reference, which must be released separately.
    HvxHandle handle = registry.hand_out(job);
    if (!job->origin) {
        // Nobody could be told of its end: finish it before the caller can look at it.
        std::vector<JobOutcome::Emit> events;
        // started is still false, so finalize runs both steps here, on the caller's thread.
        finalize(job, events);
        return handle;
    }
    // A finish-on-status job is ended by read_status instead, and its start step then runs inside
    // finalize.
    if (job->faults.hang || job->faults.finish_on_status != 0) {
        return handle;  // never finished by the worker
    }
    post(Clock::now(), [this, job] { run_start(job); });
    return handle;
}

// Takes the usual route: with an origin, a worker still finishes the job after the job delay and
// calls back. The steps are null and finalize answers with `rc`.
HvxHandle Sim::refused_job(std::shared_ptr<ServerObj> origin, uint32_t op, HvxResult rc) {
    return start_job(std::move(origin), op, nullptr, nullptr, rc);
}

// The steps run with job->mu held, so finalize cannot cut in between them; a step must not lock
// that mutex itself.
void Sim::run_start(const std::shared_ptr<JobObj>& job) {
    std::vector<JobOutcome::Emit> events;
    bool failed = false;
    {
        std::lock_guard lock(job->mu);
        if (job->finalized || job->started) {
            return;
        }
        job->started = true;
        if (job->start && !job->faults.rc) {
            JobOutcome out = job->start(*this);
            if (out.rc != HVX_OK) {
                failed = true;
                job->faults.rc = out.rc;  // the finish step is skipped
            }
            events = std::move(out.events);
        }
        if (job->faults.read_first && !job->faults.rc && job->finish) {
            // The job's work, done now; what it found is handed over when the job finishes.
            job->read_outcome = job->finish(*this);
        }
    }
    // A failed start finishes without delay or progress callback, and the events it returned are
    // not sent.
    if (failed) {
        run_finish(job);
        return;
    }
    deliver_events(events);
    if (job->faults.progress) {
        notify(job);  // a callback while the job still runs
    }
    // The job's own delay wins even when it is 0. With 0 this worker finishes the job right away;
    // otherwise the finish is queued and the worker is free meanwhile.
    auto delay = std::chrono::milliseconds(job->faults.delay_ms.value_or(scenario_.job_delay_ms));
    if (delay.count() == 0) {
        run_finish(job);
    } else {
        post(Clock::now() + delay, [this, job] { run_finish(job); });
    }
}

void Sim::run_finish(const std::shared_ptr<JobObj>& job) {
    std::vector<JobOutcome::Emit> events;
    // False means the job was already finished elsewhere, so reporting here would send a second
    // final callback.
    if (finalize(job, events)) {
        report(job, events);
    }
}

void Sim::report(const std::shared_ptr<JobObj>& job, const std::vector<JobOutcome::Emit>& events) {
    if (job->faults.events_first) {
        deliver_events(events);
        notify(job);
    } else {
        notify(job);
        deliver_events(events);
    }
}

// Whoever gets true owns the events and must report them. A fault code skips both steps and leaves
// the result empty, unless a wrong-type fault adds objects.
bool Sim::finalize(const std::shared_ptr<JobObj>& job, std::vector<JobOutcome::Emit>& events) {
    std::lock_guard lock(job->mu);
    if (job->finalized) {
        return false;
    }
    JobOutcome out;
    if (!job->faults.rc && !job->started && job->start) {
        job->started = true;
        out = job->start(*this);
    }
    if (job->faults.rc) {
        out.rc = *job->faults.rc;
    } else if (out.rc == HVX_OK && job->finish) {
        // The finish outcome replaces `out`, so the start events are set aside and put in front.
        // They are empty if run_start has already sent them.
        auto started_events = std::move(out.events);
        out = job->read_outcome ? std::move(*job->read_outcome) : job->finish(*this);
        started_events.insert(started_events.end(), std::make_move_iterator(out.events.begin()),
                              std::make_move_iterator(out.events.end()));
        out.events = std::move(started_events);
    }
    std::vector<std::shared_ptr<Object>> params = std::move(out.params);
    if (job->faults.result_empty) {
        params.clear();
    }
    if (job->faults.wrong_type_index) {
        // An object of a type that no job yields.
        auto stranger = std::make_shared<VmInfoObj>(HVX_VMS_UNKNOWN);
        // With one parameter, index 0 replaces it, while index 2 grows the list to three, with the
        // stranger at both 1 and 2.
        size_t i = *job->faults.wrong_type_index;
        if (i < params.size()) {
            params[i] = stranger;
        } else {
            params.resize(i + 1, stranger);
        }
    }
    job->rc = out.rc;
    job->result = std::make_shared<ResultObj>(std::move(params));
    job->finalized = true;
    // Stored after rc and result. The release store pairs with the acquire load in read_status, so
    // a reader that sees the final status also sees those fields.
    job->status.store(job->faults.lost ? HVX_JOB_STATUS_LOST : HVX_JOB_STATUS_FINISHED,
                      std::memory_order_release);
    job->done.notify_all();
    events = std::move(out.events);
    return true;
}

// With finish_on_status 3, reads one and two leave the job alone; the third finalizes it and
// already returns the final status. The report is posted so that handlers run on a worker and not
// in the caller.
uint32_t Sim::read_status(const std::shared_ptr<JobObj>& job) {
    uint32_t reads = job->status_reads.fetch_add(1, std::memory_order_relaxed) + 1;
    uint32_t n = job->faults.finish_on_status;
    if (n != 0 && reads >= n) {
        std::vector<JobOutcome::Emit> events;
        if (finalize(job, events)) {
            post(Clock::now(), [this, job, events = std::move(events)] { report(job, events); });
        }
    }
    return job->status.load(std::memory_order_acquire);
}

void Sim::notify(const std::shared_ptr<JobObj>& job) {
    if (job->origin) {
        deliver(job->origin, job);
    }
}

// Works on a snapshot, so handlers may register or unregister meanwhile. inflight is raised for
// the whole snapshot first, which makes unregister wait for calls still to come.
void Sim::deliver(const std::shared_ptr<ServerObj>& srv, const std::shared_ptr<Object>& obj) {
    std::vector<std::shared_ptr<Registration>> regs;
    {
        std::lock_guard lock(srv->mu);
        for (const auto& r : srv->regs) {
            if (r->active) {
                ++r->inflight;
                regs.push_back(r);
            }
        }
    }
    for (const auto& r : regs) {
        bool active;
        {
            // Checked again before each call, since an earlier handler may have unregistered this
            // one. The lock is dropped before the call because unregister takes it.
            std::lock_guard lock(srv->mu);
            active = r->active;
        }
        if (active) {
            // Each handler receives a reference of its own to release; a skipped registration gets
            // none.
            HvxHandle h = registry.hand_out(obj);
            try {
                r->handler(h, r->user_data);
            } catch (...) {
                // A C callback must not throw; keep the worker alive if one does.
            }
        }
        {
            std::lock_guard lock(srv->mu);
            --r->inflight;
        }
        srv->idle.notify_all();
    }
}

void Sim::deliver_events(const std::vector<JobOutcome::Emit>& events) {
    for (const auto& e : events) {
        // Servers are looked up at delivery, so one that logged off after the event was queued is
        // left out.
        for (const auto& srv : servers_on(e.host_index, true)) {
            deliver(srv, std::make_shared<EventObj>(e.event, srv));
        }
    }
}

void Sim::emit(int host_index, EventSpec event) {
    post(Clock::now(), [this, host_index, event = std::move(event)] {
        deliver_events({JobOutcome::Emit{host_index, event}});
    });
}

void Sim::inject(EventSpec event) {
    post(Clock::now(), [this, event = std::move(event)] {
        for (const auto& srv : servers_on(-1, false)) {
            deliver(srv, std::make_shared<EventObj>(event, srv));
        }
    });
}

void Sim::disconnect() {
    auto servers = servers_on(-1, true);
    // Only a server still logged in loses its connection: one that logged off since it was
    // listed would otherwise refuse every new log-in.
    std::erase_if(servers, [](const std::shared_ptr<ServerObj>& srv) {
        std::lock_guard lock(srv->mu);
        if (!srv->logged_in || srv->disconnected) {
            return true;
        }
        srv->disconnected = true;
        return false;
    });
    EventSpec lost;
    lost.type = HVX_EVENT_CONNECTION_LOST;
    {
        std::lock_guard lock(host_mu);
        lost.issuer = host(-1).config.uuid;
    }
    // The list is captured now: these servers are marked disconnected, so a lookup for logged-in
    // servers at delivery would pass them over.
    post(Clock::now(), [this, servers, lost] {
        for (const auto& srv : servers) {
            deliver(srv, std::make_shared<EventObj>(lost, srv));
        }
    });
}

// Removes the first registration matching both handler and user data; a duplicate stays. Off the
// worker threads, no call through it is running or pending on return, so the user data may then be
// freed.
HvxResult Sim::unregister(const std::shared_ptr<ServerObj>& srv, HvxEventHandler fn, void* ud) {
    std::unique_lock lock(srv->mu);
    auto it = std::find_if(srv->regs.begin(), srv->regs.end(),
                           [&](const auto& r) { return r->handler == fn && r->user_data == ud; });
    if (it == srv->regs.end()) {
        return HVX_ERR_NOT_REGISTERED;
    }
    auto reg = *it;
    reg->active = false;
    srv->regs.erase(it);
    // A callback that unregisters its own registration cannot wait for itself.
    if (!on_worker_thread()) {
        srv->idle.wait(lock, [&] { return reg->inflight == 0; });
    }
    return HVX_OK;
}

// Assigns into the existing Host objects, matching remotes by index. The VNC port counters are
// part of Host and go back too.
void Sim::restore_hosts() {
    std::lock_guard lock(host_mu);
    scenario_.local = initial_.local;
    for (std::size_t i = 0; i < scenario_.remotes.size() && i < initial_.remotes.size(); ++i) {
        scenario_.remotes[i].host = initial_.remotes[i].host;
    }
}

// Hands out the current value and then steps it: at 5900 it returns 5900 and leaves 5901. It takes
// no lock, so the caller must hold host_mu.
uint32_t Sim::next_vnc_port(int host_index) {
    return host(host_index).next_vnc_port++;
}

}  // namespace korb_sim
