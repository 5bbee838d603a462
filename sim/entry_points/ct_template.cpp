// HvxCtTemplate_: container templates.
#include "sim/entry_points/support.hpp"

namespace korb_sim::impl {

// Generates the getters of a container template, one macro line per field, with texts and uint32_t
// numbers handled by separate macros. Each line gives the entry point, the object type and the
// expression to read from o.
KORB_SIM_TEXT(HvxCtTemplate_GetName, CtTemplateObj, o.tmpl.name)
KORB_SIM_TEXT(HvxCtTemplate_GetDescription, CtTemplateObj, o.tmpl.description)
KORB_SIM_TEXT(HvxCtTemplate_GetOsTemplate, CtTemplateObj, o.tmpl.os_template)
KORB_SIM_VALUE(HvxCtTemplate_GetType, CtTemplateObj, uint32_t, o.tmpl.type)
KORB_SIM_VALUE(HvxCtTemplate_GetOsType, CtTemplateObj, uint32_t, o.tmpl.os_type)
KORB_SIM_VALUE(HvxCtTemplate_GetOsVersion, CtTemplateObj, uint32_t, o.tmpl.os_version)
KORB_SIM_VALUE(HvxCtTemplate_GetCpuMode, CtTemplateObj, uint32_t, o.tmpl.cpu_mode)
KORB_SIM_VALUE(HvxCtTemplate_IsCached, CtTemplateObj, uint32_t, o.tmpl.cached)

}  // namespace korb_sim::impl
