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
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <korb/expected.hpp>

#include "agent/hvx/async_wrapper.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/os_support.hpp"
#include "agent/hvx/sdk/accessors.hpp"
#include "agent/hvx/sdk/job_operation.hpp"
#include "agent/hvx/sdk/job_result.hpp"
#include "agent/hvx/sdk/wrapper.hpp"

namespace korb_agent::hvx::event {
class EventProcessor;
template <class P>
class ServerEventProcessorGuard;
}  // namespace korb_agent::hvx::event

namespace korb_agent::hvx::sdk {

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

struct Server : TypedWrapper<Server> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::string_view kTypeName = "Server";

    // Log-in to the local service ("", 0, 2). Fails, when awaited, with 0x80000252 if this
    // server object is logged in already.
    JobFuture<LoginResponse> login_local() const {
        return JobFuture<LoginResponse>(start_job<ep::HvxSrv_LoginLocal>(
            handle, "", std::uint32_t{0}, std::uint32_t{HVX_LOGIN_SECURITY_DEFAULT}));
    }

    // Log-in to another host's service with the agent's SSH key as credential (an unreadable
    // key is logged and replaced by the empty text). A user or host holding a NUL byte, which
    // cannot reach the SDK, fails the awaited job with `InvalidString`.
    JobFuture<LoginResponse> login_remote(std::string_view user, std::string_view host,
                                          std::uint32_t port) const;

    JobFuture<void> logoff() const { return JobFuture<void>(start_job<ep::HvxSrv_Logoff>(handle)); }

    template <class T = ServerConfig>
    JobFuture<T> get_config() const {
        return JobFuture<T>(start_job<ep::HvxSrv_GetSrvConfig>(handle));
    }

    template <class T = ServerInfo>
    korb::Expected<T, Error> get_info() const {
        return get_object<ep::HvxSrv_GetServerInfo, T>(handle);
    }

    template <class T = VmConfig>
    JobFuture<std::vector<T>> get_vms_list() const {
        return JobFuture<std::vector<T>>(
            start_job<ep::HvxSrv_GetVmListEx>(handle, std::uint32_t{HVX_VM_LIST_FLAGS}));
    }

    template <class T = VnConfig>
    JobFuture<std::vector<T>> get_vns_list() const {
        return JobFuture<std::vector<T>>(
            start_job<ep::HvxSrv_GetVirtualNetworkList>(handle, std::uint32_t{0}));
    }

    template <class T = CtTemplate>
    JobFuture<std::vector<T>> get_ct_templates_list() const {
        return JobFuture<std::vector<T>>(
            start_job<ep::HvxSrv_GetCtTemplateList>(handle, std::uint32_t{0}));
    }

    // The configuration of the VM with `id`, handed to the SDK exactly as given, with its
    // length in bytes. An id holding a NUL byte fails the awaited job with `InvalidString`.
    template <class T = VmConfig>
    JobFuture<T> get_vm_config(std::string_view id) const {
        return JobFuture<T>(
            start_job<ep::HvxSrv_GetVmConfig>(handle, id, static_cast<std::uint32_t>(id.size())));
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
    JobFuture<void> register_vn(T vn) const {
        return JobFuture<void>(
            start_job<ep::HvxSrv_AddVirtualNetwork>(handle, vn.raw(), std::uint32_t{0}));
    }
    template <class T = VnConfig>
    JobFuture<void> delete_vn(T vn) const {
        return JobFuture<void>(
            start_job<ep::HvxSrv_DeleteVirtualNetwork>(handle, vn.raw(), std::uint32_t{0}));
    }

    // The host's guest OS catalogue, read afresh from the SDK on every call: one record per
    // supported (OS type, version) pair, in catalogue order.
    korb::Expected<std::vector<GuestOsSupportInfo>, Error> get_supported_os_list() const;

    // The version code of the first catalogue record named exactly `distro_name`;
    // `InvalidParameter` when none is. Reads the whole catalogue each time.
    korb::Expected<std::uint32_t, Error> get_os_distro_id(std::string_view distro_name) const;

    // Registers `processor` for this server's events; the guard undoes it when dropped
    // (event.hpp defines it). The server object is taken over by the guard.
    template <class P>
    korb::Expected<event::ServerEventProcessorGuard<P>, Error> register_event_processor(
        P processor) &&;

    // Undoes a registration. On success the processor is freed; on failure it is kept alive
    // for the rest of the process (the SDK may still call back with its address).
    korb::Expected<void, Error> unregister_event_processor(
        std::unique_ptr<event::EventProcessor> processor) const;
};

}  // namespace korb_agent::hvx::sdk
