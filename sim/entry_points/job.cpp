// HvxJob_, HvxResult_: jobs and their results.
#include "sim/entry_points/support.hpp"

namespace korb_sim::impl {

// Reports the state of jobs, waits for them and gives access to the parameters of their results.
// Status is read through the simulator, while the return code, the result and the finished flag
// are read from the job under its own mutex. A caller typically waits, fetches the result handle
// and then walks its parameters by index.
HvxResult HvxJob_GetStatus(HvxHandle job, uint32_t* status) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<JobObj> j;
    if (auto rc = s->registry.find_as(job, j)) {
        return rc;
    }
    return put(status, s->read_status(j));
}

HvxResult HvxJob_GetRetCode(HvxHandle job, HvxResult* code) {
    return with<JobObj>(job, [&](JobObj& j) {
        std::lock_guard lock(j.mu);
        return put(code, j.rc);
    });
}

HvxResult HvxJob_GetResult(HvxHandle job, HvxHandle* result) {
    std::shared_ptr<ResultObj> r;
    auto rc = with<JobObj>(job, [&](JobObj& j) {
        std::lock_guard lock(j.mu);
        r = j.result;
        // A job without a result object yields HVX_ERR_NO_DATA rather than an empty handle. The
        // local copy made under the lock lets hand_out run after it is released.
        return r ? HVX_OK : HVX_ERR_NO_DATA;
    });
    return rc ? rc : hand_out(r, result);
}

HvxResult HvxJob_GetOpCode(HvxHandle job, uint32_t* op) {
    return with<JobObj>(job, [&](JobObj& j) { return put(op, j.op); });
}

HvxResult HvxJob_Wait(HvxHandle job, uint32_t timeout_ms) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    if (s->on_worker_thread()) {
        return HVX_ERR_INVALID_ARG;  // the job could only end on this very thread
    }
    return with<JobObj>(job, [&](JobObj& j) {
        std::unique_lock lock(j.mu);
        // The wait releases j.mu while it sleeps, so another thread can set finalized. The
        // predicate is tested first and after each wake-up: a finished job returns at once, a
        // spurious wake-up does not end the wait, and a timeout of 0 is simply a poll.
        bool done = j.done.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return j.finalized; });
        return done ? HVX_OK : HVX_ERR_TIMEOUT;
    });
}

HvxResult HvxJob_Cancel(HvxHandle job) {
    // The handle is still resolved first, so HVX_ERR_UNIMPLEMENTED is the answer only for an
    // actual job.
    return with<JobObj>(job, [](JobObj&) { return HVX_ERR_UNIMPLEMENTED; });
}

HvxResult HvxResult_GetParamsCount(HvxHandle result, uint32_t* count) {
    return with<ResultObj>(
        result, [&](ResultObj& r) { return put(count, static_cast<uint32_t>(r.params.size())); });
}

HvxResult HvxResult_GetParamByIndex(HvxHandle result, uint32_t index, HvxHandle* out) {
    // The fault is matched with the index as well, so one parameter can fail while its neighbours
    // are still readable.
    if (auto code = Control::instance().take_fault(Ep::HvxResult_GetParamByIndex, index)) {
        return *code;
    }
    std::shared_ptr<Object> p;
    auto rc = with<ResultObj>(result, [&](ResultObj& r) {
        if (index >= r.params.size()) {
            return HVX_ERR_INVALID_ARG;
        }
        p = r.params[index];
        return HVX_OK;
    });
    return rc ? rc : hand_out(p, out);
}

HvxResult HvxResult_GetParam(HvxHandle result, HvxHandle* out) {
    std::shared_ptr<Object> p;
    auto rc = with<ResultObj>(result, [&](ResultObj& r) {
        // An empty result gives HVX_ERR_NO_DATA here, whereas HvxResult_GetParamByIndex with index
        // 0 answers HVX_ERR_INVALID_ARG for the same object.
        if (r.params.empty()) {
            return HVX_ERR_NO_DATA;
        }
        p = r.params.front();
        return HVX_OK;
    });
    return rc ? rc : hand_out(p, out);
}

}  // namespace korb_sim::impl
