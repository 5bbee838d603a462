// The control side of the simulated library, which the agent never sees: fault rules for entry
// points, jobs and texts, the call journal, and the command language used by tests, the control
// socket and the command-line client.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/include/hvx_sdk.h"
#include "sim/objects.hpp"

namespace korb_sim {

enum class Ep : uint32_t {
#define KORB_SIM_EP_ENUM(ret, name, params, args) name,
    HVX_SDK_ENTRY_POINTS(KORB_SIM_EP_ENUM)
#undef KORB_SIM_EP_ENUM
        Count
};

const char* ep_name(Ep ep);
std::optional<Ep> ep_by_name(std::string_view name);
const char* job_op_name(uint32_t op);

// How a string getter misrepresents its text while a text rule is active.
enum class TextMode {
    Normal,
    InvalidUtf8,  // bytes that are not UTF-8
    Empty,        // ""
    Size0,        // the size query answers 0; the fetch writes nothing
    NoNul,        // sizes and bytes without the terminating NUL
    Growing,      // the fetch sees a longer text than the size query did
    Shrinking,    // the fetch sees a shorter text
    Long256,      // a text of 256 bytes (257 with its NUL)
    Fill,         // the fetch fills the whole buffer it is given, with no NUL
};

class Control {
  public:
    static Control& instance();

    // The code an entry point must answer with for this call, if a rule says so. Without
    // `index` (on entry to every call) only rules that name no index apply; the by-index entry
    // points ask again with their index argument for the rules that name one.
    std::optional<HvxResult> take_fault(Ep ep, std::optional<uint32_t> index = std::nullopt);
    TextMode text_mode(Ep ep);
    JobFaults take_job_faults(uint32_t op);

    bool journal_on() const { return journal_on_.load(std::memory_order_relaxed); }
    void journal(Ep ep, std::string args);
    std::vector<std::string> journal_lines();

    // Runs one command line and returns its reply: data lines, then "ok" or "error: <why>".
    std::string execute(std::string_view line);

  private:
    struct Count {
        uint32_t skip = 0;       // matching calls to let pass first
        int64_t remaining = -1;  // matching calls to hit after that; -1 for ever
        uint32_t one_in = 0;     // when set, each matching call is hit with chance 1/one_in
        uint64_t draws = 0;      // the generator of those chances (seeded by the rule)
        // True when this call is hit; consumes the rule's budget.
        bool take();
        bool spent() const { return remaining == 0; }
    };
    struct EpRule {
        Ep ep;
        HvxResult code;
        std::optional<uint32_t> index;
        Count count;
    };
    struct TextRule {
        Ep ep;
        TextMode mode;
        Count count;
    };
    enum class JobAction {
        Rc,
        Delay,
        Hang,
        Lost,
        Progress,
        EventsFirst,
        FinishOnStatus,
        ResultEmpty,
        WrongType,
        ReadFirst
    };
    struct JobRule {
        std::optional<uint32_t> op;  // none: every job
        JobAction action;
        uint32_t value = 0;
        Count count;
    };

    // One command being run, with a handler per command of the language (control.cpp).
    struct Command;
    std::string run(const std::vector<std::string>& words);

    std::mutex mu_;
    std::atomic<bool> any_rules_{false};
    std::vector<EpRule> ep_rules_;
    std::vector<TextRule> text_rules_;
    std::vector<JobRule> job_rules_;
    void update_any_rules();

    std::atomic<bool> journal_on_{true};
    std::mutex journal_mu_;
    std::deque<std::string> journal_;
    static constexpr size_t kJournalCapacity = 100000;
};

// The control socket, served while the library is initialised and HVX_SIM_CONTROL_SOCKET names
// a path inside a directory that only this user can enter.
class ControlSocket {
  public:
    static std::unique_ptr<ControlSocket> start_from_env();
    ~ControlSocket();

  private:
    ControlSocket(int listen_fd, int wake_fd, std::string path);
    void serve();
    int listen_fd_;
    int wake_fd_;
    std::string path_;
    std::thread thread_;
};

}  // namespace korb_sim
