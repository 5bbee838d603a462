/*
 * Control entry points of the simulated SDK library (test-only; the agent never resolves them).
 *
 * HvxSim_Control runs one command of the control language (the same as on the control socket;
 * "help" lists the commands) and returns its reply as a new text: data lines, then "ok" or
 * "error: <why>". Release the reply with HvxSim_FreeText.
 */
#ifndef HVX_SIM_CONTROL_H
#define HVX_SIM_CONTROL_H

#include "sdk/include/hvx_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

HVX_SDK_API char* HvxSim_Control(const char* command);
HVX_SDK_API void HvxSim_FreeText(char* text);

#ifdef __cplusplus
}
#endif

#endif
