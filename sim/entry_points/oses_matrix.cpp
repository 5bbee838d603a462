// HvxOsesMatrix_: the guest OS catalogue.
#include "sim/entry_points/support.hpp"

namespace korb_sim::impl {

// Answers queries on the guest OS catalogue, which nests versions inside types. The usual path is
// to list the types, then the versions of one type, then ask how one pair is supported. Both list
// calls copy the codes into a new list object, whose width tells the reader how large an item is.
HvxResult HvxOsesMatrix_GetSupportedOsesTypes(HvxHandle matrix, HvxHandle* list) {
    std::vector<uint16_t> codes;
    auto rc = with<OsesMatrixObj>(matrix, [&](OsesMatrixObj& m) {
        for (const auto& t : m.oses) {
            codes.push_back(t.code);
        }
        return HVX_OK;
    });
    return rc ? rc : hand_out(std::make_shared<OpTypeListObj>(1, std::move(codes)), list);
}

HvxResult HvxOsesMatrix_GetSupportedOsesVersions(HvxHandle matrix, uint8_t os_type,
                                                 HvxHandle* list) {
    std::vector<uint16_t> codes;
    auto rc = with<OsesMatrixObj>(matrix, [&](OsesMatrixObj& m) {
        for (const auto& t : m.oses) {
            if (t.code == os_type) {
                for (const auto& v : t.versions) {
                    codes.push_back(v.code);
                }
                // Stops at the first entry with this code. A known type without versions gives an
                // empty list, while an unknown type is an error.
                return HVX_OK;
            }
        }
        return HVX_ERR_INVALID_ARG;
    });
    return rc ? rc : hand_out(std::make_shared<OpTypeListObj>(2, std::move(codes)), list);
}

HvxResult HvxOsesMatrix_GetSupportType(HvxHandle matrix, uint8_t os_type, uint16_t os_version,
                                       uint32_t* support) {
    return with<OsesMatrixObj>(matrix, [&](OsesMatrixObj& m) {
        for (const auto& t : m.oses) {
            // The scan goes on past a matching type that lacks the version, so the error below
            // covers an unknown type and an unknown version alike.
            if (t.code != os_type) {
                continue;
            }
            for (const auto& v : t.versions) {
                if (v.code == os_version) {
                    return put(support, v.support);
                }
            }
        }
        return HVX_ERR_INVALID_ARG;
    });
}

}  // namespace korb_sim::impl
