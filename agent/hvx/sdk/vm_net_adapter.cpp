/*
 * Hands lists of texts to the SDK for an adapter's addresses, name servers and search domains. The
 * setters share one template, which builds the SDK list, makes the call and turns a non-zero
 * result code into an error.
 */
#include "agent/hvx/sdk/vm_net_adapter.hpp"

namespace korb_agent::hvx::sdk {

namespace {

template <class Ep>
korb::Expected<void, Error> set_list(const UntypedHandle& adapter,
                                     const std::vector<std::string>& texts) {
    auto list = StringsList::from_vec(texts);
    if (!list) {
        return korb::unexpected(list.error());
    }
    // The code is kept in `rc` so that the list goes before the result is judged, on refusal as on
    // success.
    const HvxResult rc = hvx::detail::call<Ep>(adapter.get(), list->raw());
    { StringsList released = std::move(*list); }
    if (rc != 0) {
        return korb::unexpected(Error::result(rc));
    }
    return {};
}

}  // namespace

korb::Expected<void, Error> VmNetAdapter::set_ip_addresses(
    const std::vector<std::string>& addresses) const {
    return set_list<ep::HvxVmDevNet_SetNetAddresses>(handle, addresses);
}

korb::Expected<void, Error> VmNetAdapter::set_nameservers(
    const std::vector<std::string>& servers) const {
    return set_list<ep::HvxVmDevNet_SetDnsServers>(handle, servers);
}

korb::Expected<void, Error> VmNetAdapter::set_searchdomains(
    const std::vector<std::string>& domains) const {
    return set_list<ep::HvxVmDevNet_SetSearchDomains>(handle, domains);
}

}  // namespace korb_agent::hvx::sdk
