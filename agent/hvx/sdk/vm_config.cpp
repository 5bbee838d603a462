/*
 * Holds the VmConfig methods that combine steps or start jobs. The two name getters read a numeric
 * code and translate it through the OS matrix. The others pass the handle and arguments to
 * start_job and wrap its result in a JobFuture whose type parameter says what the job yields: a
 * VmConfig or nothing.
 */
#include "agent/hvx/sdk/vm_config.hpp"

#include "agent/hvx/sdk/oses_matrix.hpp"

namespace korb_agent::hvx::sdk {

korb::Expected<std::string, Error> VmConfig::get_os_type_name() const {
    auto code = get_os_type();
    if (!code) {
        return korb::unexpected(code.error());
    }
    return get_os_distro_name(*code);
}

korb::Expected<std::string, Error> VmConfig::get_os_version_name() const {
    auto code = get_os_version();
    if (!code) {
        return korb::unexpected(code.error());
    }
    // Version codes go through the same lookup as type codes.
    return get_os_distro_name(*code);
}

job::JobFuture<void> VmConfig::start() const {
    return job::JobFuture<void>(job::start_job<ep::HvxVm_Start>(handle));
}

job::JobFuture<VmConfig> VmConfig::begin_edit() const {
    return job::JobFuture<VmConfig>(job::start_job<ep::HvxVm_BeginEdit>(handle));
}

job::JobFuture<VmConfig> VmConfig::commit() const {
    return job::JobFuture<VmConfig>(job::start_job<ep::HvxVm_CommitEx>(handle, std::uint32_t{0}));
}

job::JobFuture<void> VmConfig::register_vm(std::optional<std::string_view> path,
                                           std::uint32_t flags) const {
    // An empty but present path still takes this branch and is passed as an empty text; only
    // nullopt becomes a null pointer.
    if (path) {
        return job::JobFuture<void>(job::start_job<ep::HvxVm_RegEx>(handle, *path, flags));
    }
    // The cast gives the null argument a character pointer type, which a bare nullptr lacks.
    return job::JobFuture<void>(
        job::start_job<ep::HvxVm_RegEx>(handle, static_cast<const char*>(nullptr), flags));
}

job::JobFuture<VmConfig> VmConfig::clone_with_uuid(std::string_view name, std::string_view uuid,
                                                   std::string_view path,
                                                   std::uint32_t flags) const {
    return job::JobFuture<VmConfig>(
        job::start_job<ep::HvxVm_CloneWithUuid>(handle, name, uuid, path, flags));
}

job::JobFuture<void> VmConfig::migrate_with_rename(const Server& target, std::string_view name,
                                                   std::string_view path,
                                                   std::uint32_t flags) const {
    // With flags 4, the trailing arguments are 4, 0, 1.
    return job::JobFuture<void>(job::start_job<ep::HvxVm_MigrateWithRename>(
        handle, target.raw(), name, path, flags, std::uint32_t{0}, std::uint32_t{1}));
}

}  // namespace korb_agent::hvx::sdk
