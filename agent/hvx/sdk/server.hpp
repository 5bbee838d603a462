// `sdk::Server`: the agent's connection to a virtualization service (an SDK server object).
//
// Through it the agent logs in to the local service or to a migration target, logs off, and
// reads or creates what the service holds. Job operations start their SDK job and return its
// `JobFuture` at once; nothing fails until the future is awaited. Copies stand for the same
// SDK object (each copy holds an SDK reference of its own).
//
// The wrappers of the objects a server hands out (VmConfig, VnConfig, ServerConfig, ...) are
// only named here: the operations are templates over them, with the real wrapper as the
// default, so this header does not depend on theirs. Callers include the wrapper they await.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/binding/lifetime.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/job/job_future.hpp"
#include "agent/hvx/job/job_operation.hpp"
#include "agent/hvx/os_support.hpp"
#include "agent/hvx/sdk/login_response.hpp"
#include "agent/hvx/wrapper.hpp"
#include "agent/runtime/fatal.hpp"

namespace korb_agent::hvx::sdk {

struct Event;
class EventProcessor;
template <class P>
class ServerEventProcessorGuard;
struct ServerConfig;
struct ServerInfo;
struct VmConfig;
struct VnConfig;
struct CtTemplate;

// The SDK's answer when the SSH key for a remote log-in cannot be read.
inline constexpr HvxResult kSshKeyUnreadable = static_cast<HvxResult>(0x80000009u);

// The credential of a remote log-in: the text of "<home>/.qz/keys/id_rsa.pub" of the process's
// real user, unchanged. Every failure is logged and gives `Result` with kSshKeyUnreadable.
korb::Expected<std::string, Error> load_ssh_public_key();

// The key file of a home directory: ".qz/keys/id_rsa.pub" below it, with one separator.
std::string ssh_public_key_path(std::string_view home);

// The key of the home directory `home` (the second half of `load_ssh_public_key`): a home that
// is not UTF-8 or a key file that cannot be read as UTF-8 text is logged and gives `Result`
// with kSshKeyUnreadable.
korb::Expected<std::string, Error> read_ssh_public_key(std::string_view home);

// Tests point the key's home directory elsewhere (nullopt: the process user's own again), so
// that no test reads the key of the user who runs it.
void set_ssh_key_home_for_testing(std::optional<std::string> home);

struct Server : TypedWrapper<Server> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::string_view kTypeName = "Server";

    // Log-in to the local service ("", 0, 2). Fails, when awaited, with 0x80000252 if this
    // server object is logged in already.
    job::JobFuture<LoginResponse> login_local() const {
        return job::JobFuture<LoginResponse>(job::start_job<ep::HvxSrv_LoginLocal>(
            handle, "", std::uint32_t{0}, std::uint32_t{HVX_LOGIN_SECURITY_DEFAULT}));
    }

    // Log-in to another host's service with the agent's SSH key as credential (an unreadable
    // key is logged and replaced by the empty text). A user or host holding a NUL byte, which
    // cannot reach the SDK, fails the awaited job with `InvalidString`.
    job::JobFuture<LoginResponse> login_remote(std::string_view user, std::string_view host,
                                               std::uint32_t port) const;

    job::JobFuture<void> logoff() const {
        return job::JobFuture<void>(job::start_job<ep::HvxSrv_Logoff>(handle));
    }

    template <class T = ServerConfig>
    job::JobFuture<T> get_config() const {
        return job::JobFuture<T>(job::start_job<ep::HvxSrv_GetSrvConfig>(handle));
    }

    template <class T = ServerInfo>
    korb::Expected<T, Error> get_info() const {
        return get_object<ep::HvxSrv_GetServerInfo, T>(handle);
    }

    template <class T = VmConfig>
    job::JobFuture<std::vector<T>> get_vms_list() const {
        return job::JobFuture<std::vector<T>>(
            job::start_job<ep::HvxSrv_GetVmListEx>(handle, std::uint32_t{HVX_VM_LIST_FLAGS}));
    }

    template <class T = VnConfig>
    job::JobFuture<std::vector<T>> get_vns_list() const {
        return job::JobFuture<std::vector<T>>(
            job::start_job<ep::HvxSrv_GetVirtualNetworkList>(handle, std::uint32_t{0}));
    }

    template <class T = CtTemplate>
    job::JobFuture<std::vector<T>> get_ct_templates_list() const {
        return job::JobFuture<std::vector<T>>(
            job::start_job<ep::HvxSrv_GetCtTemplateList>(handle, std::uint32_t{0}));
    }

    // The configuration of the VM with `id`, handed to the SDK exactly as given, with its
    // length in bytes. An id holding a NUL byte fails the awaited job with `InvalidString`.
    template <class T = VmConfig>
    job::JobFuture<T> get_vm_config(std::string_view id) const {
        return job::JobFuture<T>(job::start_job<ep::HvxSrv_GetVmConfig>(
            handle, id, static_cast<std::uint32_t>(id.size())));
    }

    // A new, empty VM configuration (filled and registered by the create flow).
    template <class T = VmConfig>
    korb::Expected<T, Error> create_vm() const {
        return get_object<ep::HvxSrv_CreateVm, T>(handle);
    }

    // A new virtual network object; no server is involved.
    template <class T = VnConfig>
    korb::Expected<T, Error> create_vn() const {
        return get_object<ep::HvxVirtNet_Create, T>(kNoSubject);
    }

    // Adds / removes a network. The wrapper is taken over and released right after the call:
    // the SDK keeps its own reference for the job.
    template <class T = VnConfig>
    job::JobFuture<void> register_vn(T vn) const {
        return job::JobFuture<void>(
            job::start_job<ep::HvxSrv_AddVirtualNetwork>(handle, vn.raw(), std::uint32_t{0}));
    }
    template <class T = VnConfig>
    job::JobFuture<void> delete_vn(T vn) const {
        return job::JobFuture<void>(
            job::start_job<ep::HvxSrv_DeleteVirtualNetwork>(handle, vn.raw(), std::uint32_t{0}));
    }

    // The host's guest OS catalogue, read afresh from the SDK on every call: one record per
    // supported (OS type, version) pair, in catalogue order.
    korb::Expected<std::vector<GuestOsSupportInfo>, Error> get_supported_os_list() const;

    // The version code of the first catalogue record named exactly `distro_name`;
    // `InvalidParameter` when none is. Reads the whole catalogue each time.
    korb::Expected<std::uint32_t, Error> get_os_distro_id(std::string_view distro_name) const;

    // Registers `processor` for this server's events; the guard undoes it when dropped. The
    // server object is taken over by the guard.
    template <class P>
    korb::Expected<ServerEventProcessorGuard<P>, Error> register_event_processor(P processor) &&;

    // Undoes a registration. On success the processor is freed; on failure it is kept alive
    // for the rest of the process (the SDK may still call back with its address).
    korb::Expected<void, Error> unregister_event_processor(
        std::unique_ptr<EventProcessor> processor) const;
};

// Receives the events of a server object on an SDK thread. Must not wait.
class EventProcessor {
  public:
    virtual ~EventProcessor() = default;
    virtual void process_event(Event event) const = 0;
};

// The registration of one processor on one server object, undone when the guard is dropped.
// The processor sits in an allocation of its own whose address the SDK holds as user data, so
// it never moves while registered. A refused unregistration is a fatal error raised from the
// destructor, so hold the guard as a plain local or member (move it out of the `Expected` that
// `register_event_processor` returns): inside a container it would end the process instead.
template <class P>
class ServerEventProcessorGuard {
  public:
    ServerEventProcessorGuard(Server server, std::unique_ptr<P> processor) noexcept
        : server_(std::move(server)), processor_(std::move(processor)) {}
    ServerEventProcessorGuard(ServerEventProcessorGuard&&) noexcept = default;
    ServerEventProcessorGuard& operator=(ServerEventProcessorGuard&&) = delete;
    ServerEventProcessorGuard(const ServerEventProcessorGuard&) = delete;
    ServerEventProcessorGuard& operator=(const ServerEventProcessorGuard&) = delete;

    // Unregisters and frees the processor, then releases the server reference. When the SDK
    // refuses, the processor stays allocated for good and the fatal error "REASON: <error>"
    // is raised (reported without unwinding when another exception is already in flight).
    ~ServerEventProcessorGuard() noexcept(false) {
        if (!processor_) {
            return;
        }
        // A guard still alive when the SDK was de-initialised calls nothing: the processor
        // stays allocated (a callback may still be finishing inside it) and the fatal error is
        // handled as destructors handle one (runtime::fatal_in_destructor).
        if (binding::sdk_deinitialised()) {
            (void)processor_.release();
            runtime::fatal_in_destructor(
                "event processor still registered when the SDK was de-initialised");
            return;
        }
        auto done = server_.unregister_event_processor(
            std::unique_ptr<EventProcessor>(processor_.release()));
        if (!done) {
            std::string reason = "REASON: " + done.error().debug();
            if (std::uncaught_exceptions() == 0) {
                runtime::fatal(std::move(reason));
            }
            runtime::report_fatal(reason, std::source_location::current());
        }
    }

    const Server& server() const noexcept { return server_; }
    const P& processor() const noexcept { return *processor_; }

  private:
    Server server_;
    std::unique_ptr<P> processor_;
};

// The event callback registered by `register_event_processor`, with the processor's address
// as user data. Runs on an SDK thread, always answers 0; a fatal error aborts the process.
extern "C" HvxResult event_handler(HvxHandle handle, void* user_data);

namespace detail {
// HvxSrv_RegEventHandler with `event_handler` and `user_data`, with its DEBUG and WARN lines.
korb::Expected<void, Error> register_event_handler(const Server& server, void* user_data);
}  // namespace detail

template <class P>
korb::Expected<ServerEventProcessorGuard<P>, Error> Server::register_event_processor(
    P processor) && {
    static_assert(std::is_base_of_v<EventProcessor, P>, "P must be an EventProcessor");
    Server server = std::move(*this);
    auto owned = std::make_unique<P>(std::move(processor));
    void* const user_data = static_cast<EventProcessor*>(owned.get());
    if (auto registered = detail::register_event_handler(server, user_data); !registered) {
        return korb::unexpected(registered.error());  // the processor and `server` go here
    }
    return ServerEventProcessorGuard<P>(std::move(server), std::move(owned));
}

}  // namespace korb_agent::hvx::sdk
