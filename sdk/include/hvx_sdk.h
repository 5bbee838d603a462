/*
 * hvx_sdk.h: the C interface of the virtualization SDK (libhvx_sdk.so), as the agent uses it.
 *
 * The agent never links against the library: it opens it at run time and resolves every entry
 * point by name. HVX_SDK_ENTRY_POINTS below is the one list of entry points; the agent's table
 * of function pointers and the simulated library are both generated from it, so the two cannot
 * drift apart.
 *
 * Conventions of the interface:
 *  - Handles are opaque pointer-sized values. Every handle that the library hands out (through an
 *    out-parameter, as the return value of a job entry point, or to a callback) is one reference
 *    owned by the receiver, released with HvxHandle_Free. A handle's value names the object: two
 *    references to the same object have the same value.
 *  - Entry points that start no job return an HvxResult: 0 for success, any other value a failure.
 *  - Job entry points return the new job's handle at once; the job's outcome is read from the job
 *    (status, return code, result) after the job callback has been called.
 *  - String getters take (object, [index,] char* buffer or NULL, uint32_t* size). With a NULL
 *    buffer the library writes the size the text needs, terminating NUL included. With a buffer,
 *    *size is the buffer's capacity: the text is copied (NUL-terminated) when it fits, otherwise
 *    HVX_ERR_BUFFER_TOO_SMALL is returned and *size holds the size needed.
 *  - Flag getters write the library's 32-bit truth value (0 false, anything else true).
 *  - Texts passed in are NUL-terminated UTF-8; the library copies what it keeps.
 *  - Texts that the library returns through `const char**` are static: never freed.
 */
#ifndef HVX_SDK_H
#define HVX_SDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
/* Default visibility keeps an entry point in the dynamic symbol table even when the library is
   built with -fvisibility=hidden. The agent looks the names up at run time, and dlsym finds no
   hidden symbol, so a lookup would fail without this. Compilers that do not define __GNUC__ get an
   empty macro and their own default. */
#define HVX_SDK_API __attribute__((visibility("default")))
#else
#define HVX_SDK_API
#endif

/* ------------------------------------------------------------------------------------------ */
/* Basic types                                                                                 */
/* ------------------------------------------------------------------------------------------ */

/* Opaque, pointer-sized handle of a library object. */
typedef struct HvxObject_* HvxHandle;

/* Result code of an entry point or of a job: 0 success, anything else a failure. */
typedef int32_t HvxResult;

/* Job and event callback, registered per server object. Called on a library thread with a new
 * reference to the job or event (the callee releases it). The return value is ignored. */
typedef HvxResult (*HvxEventHandler)(HvxHandle handle, void* user_data);

/* The null handle, typed so that it can be compared with or passed as any HvxHandle. A job entry
   point never returns it, so a failed job shows in the job's return code and not in a null handle.
   In HvxVm_Delete it is a meaningful argument: as the device handle it selects all devices. */
#define HVX_INVALID_HANDLE ((HvxHandle)0)

/* ------------------------------------------------------------------------------------------ */
/* Result codes                                                                                */
/* ------------------------------------------------------------------------------------------ */

#define HVX_OK ((HvxResult)0)
/* The literal is unsigned because 0x80000001 does not fit in int32_t; the cast wraps it to
   -2147483647 with GCC and clang. The failure codes defined here all have the top bit set and so
   are negative, but the rule is that any non-zero value is a failure: compare with HVX_OK instead
   of testing for less than zero. Convert to uint32_t before printing in hexadecimal, to get the
   form written here. */
#define HVX_ERR_UNEXPECTED ((HvxResult)(int32_t)0x80000001u)
#define HVX_ERR_INVALID_ARG ((HvxResult)(int32_t)0x80000002u)
/* A result code, not to be confused with HVX_INVALID_HANDLE, which is a handle value. The two have
   different types: this one is an integer returned by a call, the other a null pointer. */
#define HVX_ERR_INVALID_HANDLE ((HvxResult)(int32_t)0x80000003u)
/* This failure still writes a useful output, the size needed. For the text "node1" and a buffer of
   4 bytes, *size comes back as 6, five characters and the NUL, and a second call with 6 bytes
   succeeds. If the text can change between the two calls, the second may fail in the same way, so
   a caller has to be ready to repeat the step with the newer size. */
#define HVX_ERR_BUFFER_TOO_SMALL ((HvxResult)(int32_t)0x80000004u)
#define HVX_ERR_OUT_OF_MEMORY ((HvxResult)(int32_t)0x80000005u)
#define HVX_ERR_NOT_INITIALIZED ((HvxResult)(int32_t)0x80000006u)
/* HvxJob_Cancel answers this for a job, so code that starts a job cannot count on withdrawing it.
   A caller that loses interest still owns its reference to the job and has to release it. */
#define HVX_ERR_UNIMPLEMENTED ((HvxResult)(int32_t)0x80000007u)
#define HVX_ERR_NO_DATA ((HvxResult)(int32_t)0x80000008u)
/* The agent's own code for an unreadable SSH key (it never comes from the library). */
#define HVX_ERR_SSH_KEY_UNREADABLE ((HvxResult)(int32_t)0x80000009u)
/* The agent's own code 0x80000009 sits between HVX_ERR_NO_DATA and this one. The origin of a code
   therefore cannot be told from its range, and 0x80000009 must not be given a second meaning. */
#define HVX_ERR_WRONG_TYPE ((HvxResult)(int32_t)0x8000000Au)
#define HVX_ERR_NOT_REGISTERED ((HvxResult)(int32_t)0x8000000Bu)
/* A second run of codes starts here and goes without a gap to 0x8000010E. The numbers are shared
   with a library that is loaded at run time, so renumbering one on this side alone compiles
   without complaint and makes the comparisons on the two sides disagree. */
#define HVX_ERR_NOT_LOGGED_IN ((HvxResult)(int32_t)0x80000100u)
#define HVX_ERR_CONNECTION_LOST ((HvxResult)(int32_t)0x80000101u)
#define HVX_ERR_HOST_UNREACHABLE ((HvxResult)(int32_t)0x80000102u)
/* Not the only code for a VM that is not there: HVX_ERR_VM_CONFIG_UNREADABLE below also covers an
   unknown identifier. Code that treats a missing VM as a special case may have to compare with
   both. */
#define HVX_ERR_VM_NOT_FOUND ((HvxResult)(int32_t)0x80000103u)
#define HVX_ERR_VM_ALREADY_EXISTS ((HvxResult)(int32_t)0x80000104u)
/* The configuration of the named VM cannot be read (unknown identifier). */
#define HVX_ERR_VM_CONFIG_UNREADABLE ((HvxResult)(int32_t)0x80000105u)
#define HVX_ERR_INVALID_VM_STATE ((HvxResult)(int32_t)0x80000106u)
/* HvxVm_BeginEdit and HvxVm_CommitEx are both jobs, so a code about a missing edit raised by a
   commit is found in that job's return code. The call itself gives back a job handle and no
   HvxResult. */
#define HVX_ERR_NO_EDIT_OPEN ((HvxResult)(int32_t)0x80000107u)
#define HVX_ERR_VN_NOT_FOUND ((HvxResult)(int32_t)0x80000108u)
#define HVX_ERR_VN_ALREADY_EXISTS ((HvxResult)(int32_t)0x80000109u)
#define HVX_ERR_NOT_A_TEMPLATE ((HvxResult)(int32_t)0x8000010Au)
#define HVX_ERR_DEVICE_NOT_FOUND ((HvxResult)(int32_t)0x8000010Bu)
/* HvxSrv_LoginEx and HvxSrv_LoginLocal return a job handle and no HvxResult. A refused log-in is
   therefore learned after the job has ended, from HvxJob_GetRetCode, and not at the point of the
   call. */
#define HVX_ERR_AUTH_FAILED ((HvxResult)(int32_t)0x8000010Cu)
/* HvxJob_Cancel itself reports HVX_ERR_UNIMPLEMENTED, so a job that ends with this code was not
   stopped by that entry point. */
#define HVX_ERR_CANCELLED ((HvxResult)(int32_t)0x8000010Du)
/* HvxJob_Wait returns this when its time limit passes before the job ends. It then describes the
   wait and not the outcome of the job, which is read with HvxJob_GetRetCode. Both are an
   HvxResult, so keep track of which call a timeout came from. */
#define HVX_ERR_TIMEOUT ((HvxResult)(int32_t)0x8000010Eu)
/* The local log-in job finds the server object already logged in. */
#define HVX_ERR_ALREADY_CONNECTED ((HvxResult)(int32_t)0x80000252u)
/* HvxApi_Init: the requested interface version is not offered; retry with an older one. */
#define HVX_ERR_UNSUPPORTED_VERSION ((HvxResult)(int32_t)0x80000422u)

/* Interface versions for HvxApi_Init: the current one, and the older one to retry with. */
#define HVX_API_VERSION_CURRENT 0xA0000u
/* The two versions are ordered as plain numbers: 0xA0000 is 10 times 65536 and this one is 7 times
   65536. Retrying with the older one answers HVX_ERR_UNSUPPORTED_VERSION alone; another failure of
   HvxApi_Init says nothing about the version. */
#define HVX_API_VERSION_LEGACY 0x70000u

/* ------------------------------------------------------------------------------------------ */
/* Handle types (HvxHandle_GetType, HvxDbg_GetHandlesNum)                                      */
/* ------------------------------------------------------------------------------------------ */

#define HVX_HANDLE_TYPE_ALL 0u /* HvxDbg_GetHandlesNum: count every type */
/* The value 0 is taken by HVX_HANDLE_TYPE_ALL, so no object type may use it, or a count of that
   type would count everything. The type numbers have holes, for example between 0x1000000E and
   0x10000011, so do not walk them as a range; list the types by name. */
#define HVX_HANDLE_TYPE_SERVER 0x10000001u
/* Obtained through a job: HvxSrv_GetSrvConfig returns a job handle, and the configuration comes
   from the job's result. Host RAM, processors, disks and adapters are read from this object with
   the HvxSrvCfg_ entry points. */
#define HVX_HANDLE_TYPE_SERVER_CONFIG 0x10000002u
/* Unlike the server configuration, this object comes back directly: HvxSrv_GetServerInfo returns
   an HvxResult and fills an out-parameter, with no job to wait for. The handle is still a
   reference that the caller releases. */
#define HVX_HANDLE_TYPE_SERVER_INFO 0x10000003u
/* A disk of the host, with its own type and its own entry points, apart from
   HVX_HANDLE_TYPE_VM_HARD_DISK. The size getters differ in width: HvxSrvCfgHdd_GetDevSize writes a
   uint64_t, HvxVmDevHd_GetDiskSize a uint32_t in MiB. Giving the first one a pointer to a 32-bit
   variable, through a cast, would overwrite the four bytes after it. */
#define HVX_HANDLE_TYPE_SRV_HARD_DISK 0x10000004u
/* The handle that stands for a VM: the HvxVm_ jobs and the HvxVmCfg_ getters and setters both take
   it. The run state is not among its own getters; it is read from a separate object of type
   HVX_HANDLE_TYPE_VM_INFO, which HvxVmCfg_GetVmInfo hands out. */
#define HVX_HANDLE_TYPE_VM_CONFIG 0x10000005u
#define HVX_HANDLE_TYPE_VM_INFO 0x10000006u
#define HVX_HANDLE_TYPE_SRV_OPTICAL_DISK 0x10000007u
#define HVX_HANDLE_TYPE_SRV_NET_ADAPTER 0x10000008u
#define HVX_HANDLE_TYPE_SRV_PCI_DEVICE 0x10000009u
/* Handle types of VM devices, not to be mixed with the HVX_DEV_TYPE_ selectors further down. A
   hard disk is 0x1000000A here and 6 there, and the order differs as well, with the optical disk
   first in that list and last in this one. */
#define HVX_HANDLE_TYPE_VM_HARD_DISK 0x1000000Au
#define HVX_HANDLE_TYPE_VM_NET_ADAPTER 0x1000000Bu
#define HVX_HANDLE_TYPE_VM_SOUND 0x1000000Cu
#define HVX_HANDLE_TYPE_VM_USB 0x1000000Du
#define HVX_HANDLE_TYPE_VM_CDROM 0x1000000Eu
/* One HvxEventHandler receives both jobs and events, and its parameters do not say which it got.
   The callee asks HvxHandle_GetType and compares with this value or HVX_HANDLE_TYPE_EVENT before
   it uses an HvxJob_ or HvxEvent_ entry point. Whichever it is, and also when the type is neither,
   the reference has to be released. */
#define HVX_HANDLE_TYPE_JOB 0x10000011u
#define HVX_HANDLE_TYPE_EVENT 0x10000012u
/* A parameter is an object of its own. The handle from HvxEvent_GetParam is a separate reference,
   so releasing the event does not release the parameters already taken from it; each needs its own
   HvxHandle_Free. */
#define HVX_HANDLE_TYPE_EVENT_PARAM 0x10000013u
/* The object that HvxJob_GetResult hands out, which holds a job's output. It is not the integer
   type HvxResult, although HvxResult_GetParam and its siblings share that prefix and work on this
   object. With HvxResult_GetParamsCount giving 3, the indices for HvxResult_GetParamByIndex are 0,
   1 and 2, and each handle obtained is one more reference to release. */
#define HVX_HANDLE_TYPE_RESULT 0x10000014u
/* Lists of addresses, DNS servers and search domains travel as this object. To write one, create
   it with HvxApi_CreateStringsList, fill it with HvxStrList_AddItem and pass it to the setter.
   There is no entry point that removes or replaces an item, so changing a list means building a
   new one. */
#define HVX_HANDLE_TYPE_STRINGS_LIST 0x10000015u
/* One type covers lists of two item widths, so the type of the handle does not tell how many bytes
   HvxOpTypeList_GetItem will write. The caller must remember where the list came from: 1 byte per
   item for HvxOsesMatrix_GetSupportedOsesTypes, 2 bytes for
   HvxOsesMatrix_GetSupportedOsesVersions. A one-byte variable used with a version list would be
   overrun by one byte. */
#define HVX_HANDLE_TYPE_OP_TYPE_LIST 0x10000016u
#define HVX_HANDLE_TYPE_OSES_MATRIX 0x10000017u
#define HVX_HANDLE_TYPE_LOGIN_RESPONSE 0x1000002Bu
/* A new network is built locally and then submitted: HvxVirtNet_Create gives the object, the
   HvxVirtNet_ setters fill it, and HvxSrv_AddVirtualNetwork starts the job that adds it. The
   setters return a plain HvxResult, so a bad value may show at the setter or later in the job;
   check both. */
#define HVX_HANDLE_TYPE_VN_CONFIG 0x1000003Cu
/* The highest type listed. The jumps before it, from 0x1000002B to 0x1000003C and on to
   0x10000049, mean that a number between them has no name here. HvxDbg_HandleTypeToString takes
   the raw number when a log needs a text for it. */
#define HVX_HANDLE_TYPE_CT_TEMPLATE 0x10000049u

/* ------------------------------------------------------------------------------------------ */
/* Jobs                                                                                        */
/* ------------------------------------------------------------------------------------------ */

#define HVX_JOB_STATUS_RUNNING 0xD0000001u
/* Finished is not the same as succeeded. Once this status is seen, HvxJob_GetRetCode tells whether
   the work was done, with 0 for success, and only then is HvxJob_GetResult worth asking for the
   output. Treat a status that is neither this nor HVX_JOB_STATUS_RUNNING as a lost job instead of
   waiting on. */
#define HVX_JOB_STATUS_FINISHED 0xD0000002u
/* Any other status means the job is lost; the library reports this one for a lost job. */
#define HVX_JOB_STATUS_LOST 0xD0000003u

/* Operation codes (HvxJob_GetOpCode); informational only. */
#define HVX_JOB_OP_LOGIN_LOCAL 0x1001u
/* The numbers form two groups: 0x1001 to 0x100A, ten codes for the ten HvxSrv_ entry points that
   return a job, and 0x2001 to 0x200D, thirteen for the thirteen HvxVm_ ones. A new job entry point
   needs a code of its own in the matching group. Logs may use these codes, but no decision should
   rest on them. */
#define HVX_JOB_OP_LOGIN_REMOTE 0x1002u
/* Logging off is a job too. Its end is announced through the callback registered on the server
   object, so a caller that waits for that call has to keep the handler registered until it has
   come, and to release the job handle as for other jobs. */
#define HVX_JOB_OP_LOGOFF 0x1003u
#define HVX_JOB_OP_GET_SRV_CONFIG 0x1004u
#define HVX_JOB_OP_GET_VM_LIST 0x1005u
#define HVX_JOB_OP_GET_CT_TEMPLATE_LIST 0x1006u
/* HvxSrv_GetVmConfig starts this job with the identifier and its length in bytes. For "web1" the
   length is 4, without the NUL; a smaller number makes the library look up a shortened identifier,
   as it reads no further than the length. */
#define HVX_JOB_OP_GET_VM_CONFIG 0x1007u
#define HVX_JOB_OP_GET_VN_LIST 0x1008u
#define HVX_JOB_OP_ADD_VN 0x1009u
#define HVX_JOB_OP_DELETE_VN 0x100Au
#define HVX_JOB_OP_VM_START 0x2001u
#define HVX_JOB_OP_VM_RESTART 0x2002u
/* One code for both ways of stopping: HvxVm_StopEx takes the mode and flags, and the operation
   code does not show whether the stop was forced or graceful. */
#define HVX_JOB_OP_VM_STOP 0x2003u
#define HVX_JOB_OP_VM_PAUSE 0x2004u
#define HVX_JOB_OP_VM_RESET 0x2005u
#define HVX_JOB_OP_VM_SUSPEND 0x2006u
#define HVX_JOB_OP_VM_RESUME 0x2007u
#define HVX_JOB_OP_VM_CLONE 0x2008u
#define HVX_JOB_OP_VM_MIGRATE 0x2009u
#define HVX_JOB_OP_VM_DELETE 0x200Au
#define HVX_JOB_OP_VM_REGISTER 0x200Bu
/* An edit lies between two jobs. HvxVm_BeginEdit has to end successfully before the HvxVmCfg_ and
   HvxVmDev_ setters are called, and HvxVm_CommitEx follows them. The setters start no job and
   report directly, so their results need checking before the commit. */
#define HVX_JOB_OP_VM_BEGIN_EDIT 0x200Cu
#define HVX_JOB_OP_VM_COMMIT 0x200Du

/* ------------------------------------------------------------------------------------------ */
/* Events                                                                                      */
/* ------------------------------------------------------------------------------------------ */

#define HVX_EVENT_VM_STATE_CHANGED 100001u
/* Event numbers are decimal and have holes: 100003 and 100004 have no name here. A switch over
   HvxEvent_GetType therefore needs a default branch that still releases the event.
   HvxDbg_EventTypeToString gives a static text for a number. */
#define HVX_EVENT_VM_CONFIG_CHANGED 100002u
#define HVX_EVENT_VM_ADDED 100005u
/* The issuer of an event is read as text with HvxEvent_GetIssuerId. It follows the two-step size
   protocol, so handling one event can take several calls on the library's thread. */
#define HVX_EVENT_VM_DELETED 100006u
#define HVX_EVENT_SERVER_CONFIG_CHANGED 100202u
/* An event number, seen inside the callback, and not the result code HVX_ERR_CONNECTION_LOST,
   which is 0x80000101. A lost connection can thus be met in two places that need separate
   comparisons: event handling and the outcome of calls or jobs. */
#define HVX_EVENT_CONNECTION_LOST 100403u

/* Value types of event parameters (HvxEvtPrm_GetType). */
#define HVX_PARAM_TYPE_UINT32 1u
/* HvxEvtPrm_ToInt32 is the one entry point in the list that reads a parameter's value. Check
   HvxEvtPrm_GetType before using it: the 64-bit and text types below have a number but no reader
   of their own. A run state would fit in the int32_t it writes, since HVX_VMS_RUNNING, 0x30000004,
   is 805306372. */
#define HVX_PARAM_TYPE_INT32 2u
#define HVX_PARAM_TYPE_UINT64 3u
#define HVX_PARAM_TYPE_INT64 4u
#define HVX_PARAM_TYPE_STRING 5u

/* ------------------------------------------------------------------------------------------ */
/* VM run states (HvxVmInfo_GetState)                                                          */
/* ------------------------------------------------------------------------------------------ */

#define HVX_VMS_UNKNOWN 0u
/* The named states run from 0x30000001 to 0x30000013, nineteen values, with HVX_VMS_UNKNOWN apart
   at 0. The count is hexadecimal: 0x3000000F is followed by 0x30000010, so the last one is
   nineteen and not thirteen. */
#define HVX_VMS_STOPPED 0x30000001u
#define HVX_VMS_STARTING 0x30000002u
#define HVX_VMS_RESTORING 0x30000003u
/* Reading the state takes two calls and one reference: HvxVmCfg_GetVmInfo hands out the info
   object, HvxVmInfo_GetState writes the number, and the info handle is then released, also when
   the second call fails. */
#define HVX_VMS_RUNNING 0x30000004u
#define HVX_VMS_PAUSED 0x30000005u
#define HVX_VMS_SUSPENDING 0x30000006u
#define HVX_VMS_STOPPING 0x30000007u
#define HVX_VMS_COMPACTING 0x30000008u
#define HVX_VMS_SUSPENDED 0x30000009u
#define HVX_VMS_SNAPSHOTTING 0x3000000Au
#define HVX_VMS_RESETTING 0x3000000Bu
/* The numbers do not follow the life of a VM. Pausing is 0x3000000C while paused is 0x30000005,
   yet starting, 0x30000002, comes before running, 0x30000004. Compare states for equality only; a
   test with less or greater than has no meaning. */
#define HVX_VMS_PAUSING 0x3000000Cu
#define HVX_VMS_CONTINUING 0x3000000Du
#define HVX_VMS_MIGRATING 0x3000000Eu
#define HVX_VMS_DELETING_STATE 0x3000000Fu
/* Three names lie close together: HVX_VMS_RESTORING, HVX_VMS_CONTINUING and this one. They are
   separate values, so code that asks whether a VM is on its way to running has to list each of
   them that it means to include. */
#define HVX_VMS_RESUMING 0x30000010u
/* A second suspending state beside HVX_VMS_SUSPENDING, 0x30000006. A check for a suspend in
   progress that names only the first one takes a VM in this state for something else. */
#define HVX_VMS_SUSPENDING_SYNC 0x30000011u
#define HVX_VMS_RECONNECTING 0x30000012u
#define HVX_VMS_MOUNTED 0x30000013u

/* ------------------------------------------------------------------------------------------ */
/* VM configuration values                                                                     */
/* ------------------------------------------------------------------------------------------ */

/* VM type (HvxVmCfg_GetVmType / SetVmType). */
#define HVX_VM_TYPE_VM 0u
/* The other type is 0, which is also what a zero-initialised variable holds. After
   HvxVmCfg_GetVmType look at the returned HvxResult first; otherwise a failed call on a container
   reads as a VM. */
#define HVX_VM_TYPE_CT 1u

/* Device types (HvxVmCfg_GetDevsCountByType, GetDevByType, AddDefaultDeviceEx). */
#define HVX_DEV_TYPE_OPTICAL_DISK 5u
/* The selector goes with a position: HvxVmCfg_GetDevsCountByType counts the devices of one type,
   and HvxVmCfg_GetDevByType fetches one by its position within that type. The same position under
   two selectors names two different devices, so keep both numbers together. Each handle fetched is
   a reference to release. */
#define HVX_DEV_TYPE_HARD_DISK 6u
#define HVX_DEV_TYPE_NET_ADAPTER 8u
#define HVX_DEV_TYPE_SOUND 12u
/* The selectors are not consecutive: the list goes 5, 6, 8, 12, 15. Code that visits all device
   types has to name them one by one instead of counting from the first to the last. */
#define HVX_DEV_TYPE_USB 15u

/* Network adapter emulation (HvxVmDev_GetEmulatedType / SetEmulatedType on an adapter). */
#define HVX_NET_EMUL_HOST_ONLY 0u
#define HVX_NET_EMUL_SHARED 1u
#define HVX_NET_EMUL_BRIDGED 2u
#define HVX_NET_EMUL_PHYSICAL 4u
#define HVX_NET_EMUL_ROUTED 5u
/* Not the same as HVX_NET_EMUL_BRIDGED, which is 2; the names differ by one letter and the
   compiler accepts either. The number 3 has no name here. HvxVmDev_GetEmulatedType is an entry
   point for devices in general, so read its value with these names only after making sure that the
   device is an adapter. */
#define HVX_NET_EMUL_BRIDGE 6u

/* Autostart and autostop options. */
#define HVX_AUTOSTART_OFF 0u
#define HVX_AUTOSTART_ON 1u
/* Autostart has three settings, so HvxVmCfg_GetAutoStart does not write a truth value. A test for
   non-zero puts this one together with HVX_AUTOSTART_ON, and a test for 1 leaves it out; compare
   with the named value that is meant. */
#define HVX_AUTOSTART_AUTO 2u
#define HVX_AUTOSTOP_STOP 0u
/* For autostop the value 0 means stop and not off, in contrast to HVX_AUTOSTART_OFF. The list
   offers HvxVmCfg_SetAutoStop but no matching getter, so the present setting cannot be read back
   through this interface. */
#define HVX_AUTOSTOP_SUSPEND 1u

/* VNC mode (HvxVmCfg_SetVNCMode). */
#define HVX_VNC_MODE_DISABLED 0u
#define HVX_VNC_MODE_AUTO 1u
/* The mode can be set but not read: there is an HvxVmCfg_SetVNCMode and no getter beside it. What
   can be read is the port, with HvxVmCfg_GetVNCWebSocketPort. */
#define HVX_VNC_MODE_MANUAL 2u

/* CPU limit units, IO limit kind, memory guarantee kinds (the records below). */
#define HVX_CPU_LIMIT_MHZ 2u
/* The unit decides what the number beside it means: value 200 is 200 percent with this unit and
   200 MHz with HVX_CPU_LIMIT_MHZ. A caller that reads a limit with HvxVmCfg_GetCpuLimitEx must
   look at limit_type before it compares or shows the value. */
#define HVX_CPU_LIMIT_PERCENT 3u
#define HVX_IO_LIMIT_BYTES 1u
#define HVX_MEM_GUARANTEE_AUTO 0u
#define HVX_MEM_GUARANTEE_PERCENT 1u

/* HvxVm_StopEx: (mode, flags) for a forced stop and for a graceful one. */
#define HVX_STOP_MODE_KILL 0u
/* Mode and flag go in pairs: HVX_STOP_MODE_KILL with HVX_STOP_FLAG_FORCE, this one with
   HVX_STOP_FLAG_GRACEFUL. HvxVm_StopEx takes both as plain uint32_t, so the compiler does not
   notice a crossed pair or swapped arguments. */
#define HVX_STOP_MODE_GRACEFUL 1u
#define HVX_STOP_FLAG_FORCE 0x800u
/* Together the two stop flags make 0x1800, the same number as HVX_VM_LIST_FLAGS below. That one is
   an argument of HvxSrv_GetVmListEx, a different entry point, so neither should be defined through
   the other. */
#define HVX_STOP_FLAG_GRACEFUL 0x1000u

/* HvxSrv_GetVmListEx: the flags the agent lists VMs with. */
#define HVX_VM_LIST_FLAGS 0x1800u

/* HvxSrv_LoginLocal / HvxSrv_LoginEx fixed arguments as the agent passes them. */
#define HVX_LOGIN_SECURITY_DEFAULT 2u
/* The last argument of HvxSrv_LoginEx, after HVX_LOGIN_SECURITY_DEFAULT. HvxSrv_LoginLocal ends
   with the security value and has no flags. The two differ in the session as well: the agent
   passes an empty text for a local log-in and NULL for a remote one. */
#define HVX_LOGIN_EX_FLAGS 0x4004u

/* Virtual networks. */
#define HVX_VN_TYPE_BRIDGED 0u
/* Network types and adapter emulation number the same words differently: host-only is 1 here and 0
   as HVX_NET_EMUL_HOST_ONLY, bridged is 0 here and 2 there. Moving a value from one to the other
   needs an explicit mapping; a copied number is accepted and means something else. */
#define HVX_VN_TYPE_HOST_ONLY 1u

/* Guest OS catalogue: support codes (HvxOsesMatrix_GetSupportType). */
#define HVX_OS_SUPPORTED 0u
#define HVX_OS_EXPERIMENTAL 1u
/* Support is a code and not a truth value: 0 is the supported case, so a plain non-zero test is
   true for the experimental and unsupported ones. It is reached in steps: HvxSrv_GetSupportedOses
   gives the matrix, then come the list of types, the list of versions for one type, and
   HvxOsesMatrix_GetSupportType for one type and version. */
#define HVX_OS_UNSUPPORTED 2u
/* The buffer size the agent names OS codes with (HvxApi_GuestToString). */
#define HVX_GUEST_NAME_MAX 256u

/* Container templates: CPU mode. */
#define HVX_CT_CPU_MODE_32 0u
/* The mode is a code and not the number of bits: HvxCtTemplate_GetCpuMode writes 1 for 64-bit, so
   comparing its output with 64 never matches a named mode. */
#define HVX_CT_CPU_MODE_64 1u

/* ------------------------------------------------------------------------------------------ */
/* Records, passed by address; 8 bytes each, packed                                            */
/* ------------------------------------------------------------------------------------------ */

#pragma pack(push, 1)
typedef struct HvxCpuLimit {
    /* Means nothing without the unit in limit_type. Fill both fields before
       HvxVmCfg_SetCpuLimitEx, which receives the address of the whole record; a field left unset
       in a local variable has an indeterminate value. */
    uint32_t value;
    uint32_t limit_type; /* HVX_CPU_LIMIT_* */
} HvxCpuLimit;

/* The same layout as HvxCpuLimit under a separate type, so in C++ passing one record where the
   other is expected does not compile. The unit field has its own numbering: 1 is bytes here, while
   the CPU units are 2 and 3. */
typedef struct HvxIoLimit {
    /* 32 bits wide, so a limit in bytes ends at 4294967295, one less than 4 GiB. A larger number
       has to be capped before it is narrowed: 5000000000 would wrap to 705032704 and set a far
       lower limit than asked for. */
    uint32_t value;
    uint32_t limit_type; /* HVX_IO_LIMIT_* */
} HvxIoLimit;

/* The third record that passes by address. HvxVmCfg_GetMemGuaranteeSize fills one that the caller
   provides, and the setter takes a pointer to const, so no handle is involved and there is nothing
   to release. */
typedef struct HvxMemGuarantee {
    uint32_t value;
    /* Decides how value is read: with HVX_MEM_GUARANTEE_PERCENT, 50 is half and not 50 MiB.
       Despite the word size in the entry points' names, no kind listed here gives an amount in
       bytes or MiB. */
    uint32_t kind; /* HVX_MEM_GUARANTEE_* */
} HvxMemGuarantee;
#pragma pack(pop)

#ifdef __cplusplus
/* The library reads and writes these records through pointers, so their size is part of the binary
   interface. Two uint32_t make 4 + 4 = 8 bytes. If a field were added on one side only, a getter
   could write past the end of the caller's record; this turns a changed size into a compile error. */
static_assert(sizeof(HvxCpuLimit) == 8, "packed record");
static_assert(sizeof(HvxIoLimit) == 8, "packed record");
static_assert(sizeof(HvxMemGuarantee) == 8, "packed record");
#else
/* The C11 spelling of the checks above, needed because static_assert is a keyword in C++ but in C
   before C23 only a macro from assert.h, which is not included here. */
_Static_assert(sizeof(HvxCpuLimit) == 8, "packed record");
_Static_assert(sizeof(HvxIoLimit) == 8, "packed record");
_Static_assert(sizeof(HvxMemGuarantee) == 8, "packed record");
#endif

/* ------------------------------------------------------------------------------------------ */
/* Entry points                                                                                */
/* ------------------------------------------------------------------------------------------ */

/*
 * X(return_type, name, (typed parameter list), (argument names))
 *
 * The return type is HvxResult, or HvxHandle for the job entry points (a new job, never null).
 * The argument-name list lets a caller generate a forwarding call: `return table.name args;`.
 *
 * Choices made where the interface leaves room:
 *  - HvxApi_SwitchConsoleLogging(uint32_t enabled) returns an HvxResult.
 *  - HvxSrv_LoginLocal(server, session, port, security): the agent passes "", 0, 2.
 *  - HvxSrv_LoginEx(server, host, user, key, session, port, timeout, security, flags): the agent
 *    passes a NULL session, then port, 0, 2, 0x4004.
 *  - HvxSrv_GetVmConfig(server, id, id_len): id_len is the id's length in bytes without the NUL;
 *    the library reads at most id_len bytes of id (stopping early at a NUL).
 *  - HvxVm_Delete(vm, devices): an optional handle; NULL deletes the VM with all its devices.
 *  - HvxVm_MigrateWithRename(vm, target, name, path, flags, reserved1, reserved2): the two
 *    trailing values are passed through as given (the agent passes 0 and 1).
 *  - HvxOpTypeList_GetItem(list, index, void* item) writes one item at the list's own width:
 *    1 byte in an OS-type list, 2 bytes in an OS-version list.
 *  - HvxResult_GetParam(result, out) gives the result's first parameter (index 0).
 *  - HvxVirtNet_IsNATServerEnabled is a flag getter like the other VN flags.
 *  - HvxJob_Wait(job, timeout_ms) blocks until the job ends or the timeout passes
 *    (HVX_ERR_TIMEOUT); HvxJob_Cancel(job) returns HVX_ERR_UNIMPLEMENTED. The agent uses neither.
 *  - The begin-edit, commit and clone jobs yield the VM's configuration (HVX_HANDLE_TYPE_VM_CONFIG)
 *    as their result's parameter 0.
 */
/* clang-format off */
#define HVX_SDK_ENTRY_POINTS(X)                                                                    \
    /* HvxApi_ */                                                                                  \
    X(HvxResult, HvxApi_Init, (uint32_t version), (version))                                       \
    X(HvxResult, HvxApi_Deinit, (void), ())                                                        \
    X(HvxResult, HvxApi_SwitchConsoleLogging, (uint32_t enabled), (enabled))                       \
    X(HvxResult, HvxApi_CreateStringsList, (HvxHandle* list), (list))                              \
    X(HvxResult, HvxApi_GuestToString, (uint32_t code, char* buf, uint32_t* size),                 \
      (code, buf, size))                                                                           \
    /* HvxHandle_ */                                                                               \
    X(HvxResult, HvxHandle_AddRef, (HvxHandle h), (h))                                             \
    X(HvxResult, HvxHandle_Free, (HvxHandle h), (h))                                               \
    X(HvxResult, HvxHandle_GetType, (HvxHandle h, uint32_t* type), (h, type))                      \
    /* HvxStrList_, HvxOpTypeList_ */                                                              \
    X(HvxResult, HvxStrList_GetItemsCount, (HvxHandle list, uint32_t* count), (list, count))       \
    X(HvxResult, HvxStrList_AddItem, (HvxHandle list, const char* text), (list, text))             \
    X(HvxResult, HvxStrList_GetItem, (HvxHandle list, uint32_t index, char* buf, uint32_t* size),  \
      (list, index, buf, size))                                                                    \
    X(HvxResult, HvxOpTypeList_GetItemsCount, (HvxHandle list, uint32_t* count), (list, count))    \
    X(HvxResult, HvxOpTypeList_GetItem, (HvxHandle list, uint32_t index, void* item),              \
      (list, index, item))                                                                         \
    /* HvxJob_, HvxResult_ */                                                                      \
    X(HvxResult, HvxJob_GetStatus, (HvxHandle job, uint32_t* status), (job, status))               \
    X(HvxResult, HvxJob_GetRetCode, (HvxHandle job, HvxResult* code), (job, code))                 \
    X(HvxResult, HvxJob_GetResult, (HvxHandle job, HvxHandle* result), (job, result))              \
    X(HvxResult, HvxJob_GetOpCode, (HvxHandle job, uint32_t* op), (job, op))                       \
    X(HvxResult, HvxJob_Wait, (HvxHandle job, uint32_t timeout_ms), (job, timeout_ms))             \
    X(HvxResult, HvxJob_Cancel, (HvxHandle job), (job))                                            \
    X(HvxResult, HvxResult_GetParamsCount, (HvxHandle result, uint32_t* count), (result, count))   \
    X(HvxResult, HvxResult_GetParamByIndex, (HvxHandle result, uint32_t index, HvxHandle* out),    \
      (result, index, out))                                                                        \
    X(HvxResult, HvxResult_GetParam, (HvxHandle result, HvxHandle* out), (result, out))            \
    /* HvxEvent_, HvxEvtPrm_ */                                                                    \
    X(HvxResult, HvxEvent_GetType, (HvxHandle event, uint32_t* type), (event, type))               \
    X(HvxResult, HvxEvent_GetServer, (HvxHandle event, HvxHandle* server), (event, server))        \
    X(HvxResult, HvxEvent_GetParamsCount, (HvxHandle event, uint32_t* count), (event, count))      \
    X(HvxResult, HvxEvent_GetParam, (HvxHandle event, uint32_t index, HvxHandle* param),           \
      (event, index, param))                                                                       \
    X(HvxResult, HvxEvent_GetIssuerId, (HvxHandle event, char* buf, uint32_t* size),               \
      (event, buf, size))                                                                          \
    X(HvxResult, HvxEvtPrm_GetName, (HvxHandle param, char* buf, uint32_t* size),                  \
      (param, buf, size))                                                                          \
    X(HvxResult, HvxEvtPrm_GetType, (HvxHandle param, uint32_t* type), (param, type))              \
    X(HvxResult, HvxEvtPrm_ToInt32, (HvxHandle param, int32_t* value), (param, value))             \
    /* HvxDbg_ */                                                                                  \
    X(HvxResult, HvxDbg_GetHandlesNum, (uint32_t* count, uint32_t type), (count, type))            \
    X(HvxResult, HvxDbg_HvxResultToString, (HvxResult code, const char** text), (code, text))      \
    X(HvxResult, HvxDbg_HandleTypeToString, (uint32_t type, const char** text), (type, text))      \
    X(HvxResult, HvxDbg_EventTypeToString, (uint32_t type, const char** text), (type, text))       \
    /* HvxSrv_ */                                                                                  \
    X(HvxResult, HvxSrv_Create, (HvxHandle* server), (server))                                     \
    X(HvxResult, HvxSrv_RegEventHandler,                                                           \
      (HvxHandle server, HvxEventHandler handler, void* user_data), (server, handler, user_data))  \
    X(HvxResult, HvxSrv_UnregEventHandler,                                                         \
      (HvxHandle server, HvxEventHandler handler, void* user_data), (server, handler, user_data))  \
    X(HvxHandle, HvxSrv_LoginEx,                                                                   \
      (HvxHandle server, const char* host, const char* user, const char* key, const char* session, \
       uint32_t port, uint32_t timeout, uint32_t security, uint32_t flags),                        \
      (server, host, user, key, session, port, timeout, security, flags))                          \
    X(HvxHandle, HvxSrv_LoginLocal,                                                                \
      (HvxHandle server, const char* session, uint32_t port, uint32_t security),                   \
      (server, session, port, security))                                                           \
    X(HvxHandle, HvxSrv_Logoff, (HvxHandle server), (server))                                      \
    X(HvxHandle, HvxSrv_GetSrvConfig, (HvxHandle server), (server))                                \
    X(HvxResult, HvxSrv_GetServerInfo, (HvxHandle server, HvxHandle* info), (server, info))        \
    X(HvxResult, HvxSrv_CreateVm, (HvxHandle server, HvxHandle* vm), (server, vm))                 \
    X(HvxHandle, HvxSrv_GetVmListEx, (HvxHandle server, uint32_t flags), (server, flags))          \
    X(HvxHandle, HvxSrv_GetCtTemplateList, (HvxHandle server, uint32_t flags), (server, flags))    \
    X(HvxHandle, HvxSrv_GetVmConfig, (HvxHandle server, const char* id, uint32_t id_len),          \
      (server, id, id_len))                                                                        \
    X(HvxHandle, HvxSrv_GetVirtualNetworkList, (HvxHandle server, uint32_t flags),                 \
      (server, flags))                                                                             \
    X(HvxHandle, HvxSrv_AddVirtualNetwork, (HvxHandle server, HvxHandle vn, uint32_t flags),       \
      (server, vn, flags))                                                                         \
    X(HvxHandle, HvxSrv_DeleteVirtualNetwork, (HvxHandle server, HvxHandle vn, uint32_t flags),    \
      (server, vn, flags))                                                                         \
    X(HvxResult, HvxSrv_GetSupportedOses, (HvxHandle server, HvxHandle* matrix),                   \
      (server, matrix))                                                                            \
    /* HvxSrvCfg_, HvxSrvInfo_ */                                                                  \
    X(HvxResult, HvxSrvCfg_GetHostRamSize, (HvxHandle cfg, uint32_t* mib), (cfg, mib))             \
    X(HvxResult, HvxSrvCfg_GetCpuModel, (HvxHandle cfg, char* buf, uint32_t* size),                \
      (cfg, buf, size))                                                                            \
    X(HvxResult, HvxSrvCfg_GetCpuCount, (HvxHandle cfg, uint32_t* count), (cfg, count))            \
    X(HvxResult, HvxSrvCfg_GetCpuSpeed, (HvxHandle cfg, uint32_t* mhz), (cfg, mhz))                \
    X(HvxResult, HvxSrvCfg_GetHostOsStrPresentation, (HvxHandle cfg, char* buf, uint32_t* size),   \
      (cfg, buf, size))                                                                            \
    X(HvxResult, HvxSrvCfg_GetHostname, (HvxHandle cfg, char* buf, uint32_t* size),                \
      (cfg, buf, size))                                                                            \
    X(HvxResult, HvxSrvCfg_GetOpticalDisksCount, (HvxHandle cfg, uint32_t* count), (cfg, count))   \
    X(HvxResult, HvxSrvCfg_GetOpticalDisk, (HvxHandle cfg, uint32_t index, HvxHandle* dev),        \
      (cfg, index, dev))                                                                           \
    X(HvxResult, HvxSrvCfg_GetHardDisksCount, (HvxHandle cfg, uint32_t* count), (cfg, count))      \
    X(HvxResult, HvxSrvCfg_GetHardDisk, (HvxHandle cfg, uint32_t index, HvxHandle* dev),           \
      (cfg, index, dev))                                                                           \
    X(HvxResult, HvxSrvCfg_GetNetAdaptersCount, (HvxHandle cfg, uint32_t* count), (cfg, count))    \
    X(HvxResult, HvxSrvCfg_GetNetAdapter, (HvxHandle cfg, uint32_t index, HvxHandle* dev),         \
      (cfg, index, dev))                                                                           \
    X(HvxResult, HvxSrvCfg_GetGenericPciDevicesCount, (HvxHandle cfg, uint32_t* count),            \
      (cfg, count))                                                                                \
    X(HvxResult, HvxSrvCfg_GetGenericPciDevice, (HvxHandle cfg, uint32_t index, HvxHandle* dev),   \
      (cfg, index, dev))                                                                           \
    X(HvxResult, HvxSrvInfo_GetHostName, (HvxHandle info, char* buf, uint32_t* size),              \
      (info, buf, size))                                                                           \
    X(HvxResult, HvxSrvInfo_GetServerUuid, (HvxHandle info, char* buf, uint32_t* size),            \
      (info, buf, size))                                                                           \
    /* HvxSrvCfgDev_, HvxSrvCfgHdd_, HvxSrvCfgNet_ */                                              \
    X(HvxResult, HvxSrvCfgDev_GetName, (HvxHandle dev, char* buf, uint32_t* size),                 \
      (dev, buf, size))                                                                            \
    X(HvxResult, HvxSrvCfgDev_GetId, (HvxHandle dev, char* buf, uint32_t* size), (dev, buf, size)) \
    X(HvxResult, HvxSrvCfgDev_GetType, (HvxHandle dev, uint32_t* type), (dev, type))               \
    X(HvxResult, HvxSrvCfgDev_IsConnectedToVm, (HvxHandle dev, uint32_t* connected),               \
      (dev, connected))                                                                            \
    X(HvxResult, HvxSrvCfgDev_GetDeviceState, (HvxHandle dev, uint32_t* state), (dev, state))      \
    X(HvxResult, HvxSrvCfgHdd_GetDevName, (HvxHandle dev, char* buf, uint32_t* size),              \
      (dev, buf, size))                                                                            \
    X(HvxResult, HvxSrvCfgHdd_GetDevId, (HvxHandle dev, char* buf, uint32_t* size),                \
      (dev, buf, size))                                                                            \
    X(HvxResult, HvxSrvCfgHdd_GetDevSize, (HvxHandle dev, uint64_t* size), (dev, size))            \
    X(HvxResult, HvxSrvCfgNet_GetMacAddress, (HvxHandle dev, char* buf, uint32_t* size),           \
      (dev, buf, size))                                                                            \
    X(HvxResult, HvxSrvCfgNet_GetNetAddresses, (HvxHandle dev, HvxHandle* list), (dev, list))      \
    X(HvxResult, HvxSrvCfgNet_GetVlanTag, (HvxHandle dev, uint16_t* tag), (dev, tag))              \
    /* HvxOsesMatrix_ */                                                                           \
    X(HvxResult, HvxOsesMatrix_GetSupportedOsesTypes, (HvxHandle matrix, HvxHandle* list),         \
      (matrix, list))                                                                              \
    X(HvxResult, HvxOsesMatrix_GetSupportedOsesVersions,                                           \
      (HvxHandle matrix, uint8_t os_type, HvxHandle* list), (matrix, os_type, list))               \
    X(HvxResult, HvxOsesMatrix_GetSupportType,                                                     \
      (HvxHandle matrix, uint8_t os_type, uint16_t os_version, uint32_t* support),                 \
      (matrix, os_type, os_version, support))                                                      \
    /* HvxVm_ (jobs on a VM configuration) */                                                      \
    X(HvxHandle, HvxVm_Start, (HvxHandle vm), (vm))                                                \
    X(HvxHandle, HvxVm_Restart, (HvxHandle vm), (vm))                                              \
    X(HvxHandle, HvxVm_StopEx, (HvxHandle vm, uint32_t mode, uint32_t flags), (vm, mode, flags))   \
    X(HvxHandle, HvxVm_Pause, (HvxHandle vm, uint32_t acpi), (vm, acpi))                           \
    X(HvxHandle, HvxVm_Reset, (HvxHandle vm), (vm))                                                \
    X(HvxHandle, HvxVm_Suspend, (HvxHandle vm), (vm))                                              \
    X(HvxHandle, HvxVm_Resume, (HvxHandle vm), (vm))                                               \
    X(HvxHandle, HvxVm_CloneWithUuid,                                                              \
      (HvxHandle vm, const char* name, const char* uuid, const char* path, uint32_t flags),        \
      (vm, name, uuid, path, flags))                                                               \
    X(HvxHandle, HvxVm_MigrateWithRename,                                                          \
      (HvxHandle vm, HvxHandle target, const char* name, const char* path, uint32_t flags,         \
       uint32_t reserved1, uint32_t reserved2),                                                    \
      (vm, target, name, path, flags, reserved1, reserved2))                                       \
    X(HvxHandle, HvxVm_Delete, (HvxHandle vm, HvxHandle devices), (vm, devices))                   \
    X(HvxHandle, HvxVm_RegEx, (HvxHandle vm, const char* path, uint32_t flags), (vm, path, flags)) \
    X(HvxHandle, HvxVm_BeginEdit, (HvxHandle vm), (vm))                                            \
    X(HvxHandle, HvxVm_CommitEx, (HvxHandle vm, uint32_t flags), (vm, flags))                      \
    /* HvxVmCfg_ */                                                                                \
    X(HvxResult, HvxVmCfg_AddDefaultDeviceEx,                                                      \
      (HvxHandle vm, HvxHandle srv_cfg, uint32_t dev_type, HvxHandle* dev),                        \
      (vm, srv_cfg, dev_type, dev))                                                                \
    X(HvxResult, HvxVmCfg_GetDevsCountByType, (HvxHandle vm, uint32_t dev_type, uint32_t* count),  \
      (vm, dev_type, count))                                                                       \
    X(HvxResult, HvxVmCfg_GetDevByType,                                                            \
      (HvxHandle vm, uint32_t dev_type, uint32_t position, HvxHandle* dev),                        \
      (vm, dev_type, position, dev))                                                               \
    X(HvxResult, HvxVmCfg_SetAllowSelectBootDevice, (HvxHandle vm, uint32_t on), (vm, on))         \
    X(HvxResult, HvxVmCfg_IsEfiEnabled, (HvxHandle vm, uint32_t* on), (vm, on))                    \
    X(HvxResult, HvxVmCfg_SetEfiEnabled, (HvxHandle vm, uint32_t on), (vm, on))                    \
    X(HvxResult, HvxVmCfg_GetName, (HvxHandle vm, char* buf, uint32_t* size), (vm, buf, size))     \
    X(HvxResult, HvxVmCfg_SetName, (HvxHandle vm, const char* text), (vm, text))                   \
    X(HvxResult, HvxVmCfg_GetHostname, (HvxHandle vm, char* buf, uint32_t* size), (vm, buf, size)) \
    X(HvxResult, HvxVmCfg_SetHostname, (HvxHandle vm, const char* text), (vm, text))               \
    X(HvxResult, HvxVmCfg_GetUuid, (HvxHandle vm, char* buf, uint32_t* size), (vm, buf, size))     \
    X(HvxResult, HvxVmCfg_SetUuid, (HvxHandle vm, const char* text), (vm, text))                   \
    X(HvxResult, HvxVmCfg_GetOsType, (HvxHandle vm, uint32_t* value), (vm, value))                 \
    X(HvxResult, HvxVmCfg_GetOsVersion, (HvxHandle vm, uint32_t* value), (vm, value))              \
    X(HvxResult, HvxVmCfg_SetOsVersion, (HvxHandle vm, uint32_t value), (vm, value))               \
    X(HvxResult, HvxVmCfg_GetRamSize, (HvxHandle vm, uint32_t* mib), (vm, mib))                    \
    X(HvxResult, HvxVmCfg_SetRamSize, (HvxHandle vm, uint32_t mib), (vm, mib))                     \
    X(HvxResult, HvxVmCfg_IsRamHotplugEnabled, (HvxHandle vm, uint32_t* on), (vm, on))             \
    X(HvxResult, HvxVmCfg_SetRamHotplugEnabled, (HvxHandle vm, uint32_t on), (vm, on))             \
    X(HvxResult, HvxVmCfg_SetVideoRamSize, (HvxHandle vm, uint32_t mib), (vm, mib))                \
    X(HvxResult, HvxVmCfg_GetMemGuaranteeSize, (HvxHandle vm, HvxMemGuarantee* rec), (vm, rec))    \
    X(HvxResult, HvxVmCfg_SetMemGuaranteeSize, (HvxHandle vm, const HvxMemGuarantee* rec),         \
      (vm, rec))                                                                                   \
    X(HvxResult, HvxVmCfg_GetCpuCount, (HvxHandle vm, uint32_t* count), (vm, count))               \
    X(HvxResult, HvxVmCfg_SetCpuCount, (HvxHandle vm, uint32_t count), (vm, count))                \
    X(HvxResult, HvxVmCfg_IsCpuHotplugEnabled, (HvxHandle vm, uint32_t* on), (vm, on))             \
    X(HvxResult, HvxVmCfg_SetCpuHotplugEnabled, (HvxHandle vm, uint32_t on), (vm, on))             \
    X(HvxResult, HvxVmCfg_SetNestedVirtualizationEnabled, (HvxHandle vm, uint32_t on), (vm, on))   \
    X(HvxResult, HvxVmCfg_SetCpuLimitEx, (HvxHandle vm, const HvxCpuLimit* rec), (vm, rec))        \
    X(HvxResult, HvxVmCfg_GetCpuLimitEx, (HvxHandle vm, HvxCpuLimit* rec), (vm, rec))              \
    X(HvxResult, HvxVmCfg_SetIoPriority, (HvxHandle vm, uint32_t value), (vm, value))              \
    X(HvxResult, HvxVmCfg_SetIoLimit, (HvxHandle vm, const HvxIoLimit* rec), (vm, rec))            \
    X(HvxResult, HvxVmCfg_GetIoLimit, (HvxHandle vm, HvxIoLimit* rec), (vm, rec))                  \
    X(HvxResult, HvxVmCfg_SetIopsLimit, (HvxHandle vm, uint32_t value), (vm, value))               \
    X(HvxResult, HvxVmCfg_GetIopsLimit, (HvxHandle vm, uint32_t* value), (vm, value))              \
    X(HvxResult, HvxVmCfg_GetDescription, (HvxHandle vm, char* buf, uint32_t* size),               \
      (vm, buf, size))                                                                             \
    X(HvxResult, HvxVmCfg_SetDescription, (HvxHandle vm, const char* text), (vm, text))            \
    X(HvxResult, HvxVmCfg_IsTemplate, (HvxHandle vm, uint32_t* on), (vm, on))                      \
    X(HvxResult, HvxVmCfg_SetTemplateSign, (HvxHandle vm, uint32_t on), (vm, on))                  \
    X(HvxResult, HvxVmCfg_GetAutoStart, (HvxHandle vm, uint32_t* value), (vm, value))              \
    X(HvxResult, HvxVmCfg_SetAutoStart, (HvxHandle vm, uint32_t value), (vm, value))               \
    X(HvxResult, HvxVmCfg_SetAutoStop, (HvxHandle vm, uint32_t value), (vm, value))                \
    X(HvxResult, HvxVmCfg_SetVNCMode, (HvxHandle vm, uint32_t mode), (vm, mode))                   \
    X(HvxResult, HvxVmCfg_GetVNCWebSocketPort, (HvxHandle vm, uint32_t* port), (vm, port))         \
    X(HvxResult, HvxVmCfg_GetVmInfo, (HvxHandle vm, HvxHandle* info), (vm, info))                  \
    X(HvxResult, HvxVmCfg_SetVmType, (HvxHandle vm, uint32_t type), (vm, type))                    \
    X(HvxResult, HvxVmCfg_GetVmType, (HvxHandle vm, uint32_t* type), (vm, type))                   \
    X(HvxResult, HvxVmCfg_SetOsTemplate, (HvxHandle vm, const char* text), (vm, text))             \
    /* HvxVmInfo_ */                                                                               \
    X(HvxResult, HvxVmInfo_GetState, (HvxHandle info, uint32_t* state), (info, state))             \
    /* HvxVmDev_, HvxVmDevHd_, HvxVmDevNet_ */                                                     \
    X(HvxResult, HvxVmDev_GetIndex, (HvxHandle dev, uint32_t* value), (dev, value))                \
    X(HvxResult, HvxVmDev_SetIndex, (HvxHandle dev, uint32_t value), (dev, value))                 \
    X(HvxResult, HvxVmDev_Remove, (HvxHandle dev), (dev))                                          \
    X(HvxResult, HvxVmDev_IsConnected, (HvxHandle dev, uint32_t* on), (dev, on))                   \
    X(HvxResult, HvxVmDev_IsEnabled, (HvxHandle dev, uint32_t* on), (dev, on))                     \
    X(HvxResult, HvxVmDev_GetEmulatedType, (HvxHandle dev, uint32_t* value), (dev, value))         \
    X(HvxResult, HvxVmDev_SetEmulatedType, (HvxHandle dev, uint32_t value), (dev, value))          \
    X(HvxResult, HvxVmDev_GetImagePath, (HvxHandle dev, char* buf, uint32_t* size),                \
      (dev, buf, size))                                                                            \
    X(HvxResult, HvxVmDev_SetImagePath, (HvxHandle dev, const char* text), (dev, text))            \
    X(HvxResult, HvxVmDev_SetSysName, (HvxHandle dev, const char* text), (dev, text))              \
    X(HvxResult, HvxVmDev_SetFriendlyName, (HvxHandle dev, const char* text), (dev, text))         \
    X(HvxResult, HvxVmDev_GetIfaceType, (HvxHandle dev, uint32_t* value), (dev, value))            \
    X(HvxResult, HvxVmDev_SetIfaceType, (HvxHandle dev, uint32_t value), (dev, value))             \
    X(HvxResult, HvxVmDev_GetStackIndex, (HvxHandle dev, uint32_t* value), (dev, value))           \
    X(HvxResult, HvxVmDev_IsPassthrough, (HvxHandle dev, uint32_t* on), (dev, on))                 \
    X(HvxResult, HvxVmDevHd_GetDiskSize, (HvxHandle dev, uint32_t* mib), (dev, mib))               \
    X(HvxResult, HvxVmDevHd_SetDiskSize, (HvxHandle dev, uint32_t mib), (dev, mib))                \
    X(HvxResult, HvxVmDevHd_GetSerialNumber, (HvxHandle dev, char* buf, uint32_t* size),           \
      (dev, buf, size))                                                                            \
    X(HvxResult, HvxVmDevNet_GetBoundAdapterName, (HvxHandle dev, char* buf, uint32_t* size),      \
      (dev, buf, size))                                                                            \
    X(HvxResult, HvxVmDevNet_GetMacAddress, (HvxHandle dev, char* buf, uint32_t* size),            \
      (dev, buf, size))                                                                            \
    X(HvxResult, HvxVmDevNet_SetMacAddress, (HvxHandle dev, const char* text), (dev, text))        \
    X(HvxResult, HvxVmDevNet_GetNetAddresses, (HvxHandle dev, HvxHandle* list), (dev, list))       \
    X(HvxResult, HvxVmDevNet_SetNetAddresses, (HvxHandle dev, HvxHandle list), (dev, list))        \
    X(HvxResult, HvxVmDevNet_GetDnsServers, (HvxHandle dev, HvxHandle* list), (dev, list))         \
    X(HvxResult, HvxVmDevNet_SetDnsServers, (HvxHandle dev, HvxHandle list), (dev, list))          \
    X(HvxResult, HvxVmDevNet_GetSearchDomains, (HvxHandle dev, HvxHandle* list), (dev, list))      \
    X(HvxResult, HvxVmDevNet_SetSearchDomains, (HvxHandle dev, HvxHandle list), (dev, list))       \
    X(HvxResult, HvxVmDevNet_IsConfigureWithDhcp, (HvxHandle dev, uint32_t* on), (dev, on))        \
    X(HvxResult, HvxVmDevNet_SetConfigureWithDhcp, (HvxHandle dev, uint32_t on), (dev, on))        \
    X(HvxResult, HvxVmDevNet_IsConfigureWithDhcpIPv6, (HvxHandle dev, uint32_t* on), (dev, on))    \
    X(HvxResult, HvxVmDevNet_SetConfigureWithDhcpIPv6, (HvxHandle dev, uint32_t on), (dev, on))    \
    X(HvxResult, HvxVmDevNet_GetDefaultGateway, (HvxHandle dev, char* buf, uint32_t* size),        \
      (dev, buf, size))                                                                            \
    X(HvxResult, HvxVmDevNet_SetDefaultGateway, (HvxHandle dev, const char* text), (dev, text))    \
    X(HvxResult, HvxVmDevNet_GetVirtualNetworkId, (HvxHandle dev, char* buf, uint32_t* size),      \
      (dev, buf, size))                                                                            \
    X(HvxResult, HvxVmDevNet_SetVirtualNetworkId, (HvxHandle dev, const char* text), (dev, text))  \
    X(HvxResult, HvxVmDevNet_IsPktFilterPreventMacSpoof, (HvxHandle dev, uint32_t* on),            \
      (dev, on))                                                                                   \
    X(HvxResult, HvxVmDevNet_SetPktFilterPreventMacSpoof, (HvxHandle dev, uint32_t on), (dev, on)) \
    X(HvxResult, HvxVmDevNet_IsPktFilterPreventPromisc, (HvxHandle dev, uint32_t* on), (dev, on))  \
    X(HvxResult, HvxVmDevNet_SetPktFilterPreventPromisc, (HvxHandle dev, uint32_t on), (dev, on))  \
    X(HvxResult, HvxVmDevNet_IsPktFilterPreventIpSpoof, (HvxHandle dev, uint32_t* on), (dev, on))  \
    X(HvxResult, HvxVmDevNet_SetPktFilterPreventIpSpoof, (HvxHandle dev, uint32_t on), (dev, on))  \
    /* HvxCtTemplate_ */                                                                           \
    X(HvxResult, HvxCtTemplate_GetName, (HvxHandle ct, char* buf, uint32_t* size),                 \
      (ct, buf, size))                                                                             \
    X(HvxResult, HvxCtTemplate_GetDescription, (HvxHandle ct, char* buf, uint32_t* size),          \
      (ct, buf, size))                                                                             \
    X(HvxResult, HvxCtTemplate_GetOsTemplate, (HvxHandle ct, char* buf, uint32_t* size),           \
      (ct, buf, size))                                                                             \
    X(HvxResult, HvxCtTemplate_GetType, (HvxHandle ct, uint32_t* value), (ct, value))              \
    X(HvxResult, HvxCtTemplate_GetOsType, (HvxHandle ct, uint32_t* value), (ct, value))            \
    X(HvxResult, HvxCtTemplate_GetOsVersion, (HvxHandle ct, uint32_t* value), (ct, value))         \
    X(HvxResult, HvxCtTemplate_GetCpuMode, (HvxHandle ct, uint32_t* value), (ct, value))           \
    X(HvxResult, HvxCtTemplate_IsCached, (HvxHandle ct, uint32_t* on), (ct, on))                   \
    /* HvxVirtNet_ */                                                                              \
    X(HvxResult, HvxVirtNet_Create, (HvxHandle* vn), (vn))                                         \
    X(HvxResult, HvxVirtNet_GetNetworkId, (HvxHandle vn, char* buf, uint32_t* size),               \
      (vn, buf, size))                                                                             \
    X(HvxResult, HvxVirtNet_SetNetworkId, (HvxHandle vn, const char* text), (vn, text))            \
    X(HvxResult, HvxVirtNet_GetDescription, (HvxHandle vn, char* buf, uint32_t* size),             \
      (vn, buf, size))                                                                             \
    X(HvxResult, HvxVirtNet_SetDescription, (HvxHandle vn, const char* text), (vn, text))          \
    X(HvxResult, HvxVirtNet_GetNetworkType, (HvxHandle vn, uint32_t* type), (vn, type))            \
    X(HvxResult, HvxVirtNet_SetNetworkType, (HvxHandle vn, uint32_t type), (vn, type))             \
    X(HvxResult, HvxVirtNet_GetBoundCardMac, (HvxHandle vn, char* buf, uint32_t* size),            \
      (vn, buf, size))                                                                             \
    X(HvxResult, HvxVirtNet_SetBoundCardMac, (HvxHandle vn, const char* text), (vn, text))         \
    X(HvxResult, HvxVirtNet_GetAdapterName, (HvxHandle vn, char* buf, uint32_t* size),             \
      (vn, buf, size))                                                                             \
    X(HvxResult, HvxVirtNet_GetVlanTag, (HvxHandle vn, uint16_t* tag), (vn, tag))                  \
    X(HvxResult, HvxVirtNet_SetVlanTag, (HvxHandle vn, uint16_t tag), (vn, tag))                   \
    X(HvxResult, HvxVirtNet_GetHostIPAddress, (HvxHandle vn, char* buf, uint32_t* size),           \
      (vn, buf, size))                                                                             \
    X(HvxResult, HvxVirtNet_GetHostIP6Address, (HvxHandle vn, char* buf, uint32_t* size),          \
      (vn, buf, size))                                                                             \
    X(HvxResult, HvxVirtNet_GetDhcpIPAddress, (HvxHandle vn, char* buf, uint32_t* size),           \
      (vn, buf, size))                                                                             \
    X(HvxResult, HvxVirtNet_GetDhcpIP6Address, (HvxHandle vn, char* buf, uint32_t* size),          \
      (vn, buf, size))                                                                             \
    X(HvxResult, HvxVirtNet_GetIPNetMask, (HvxHandle vn, char* buf, uint32_t* size),               \
      (vn, buf, size))                                                                             \
    X(HvxResult, HvxVirtNet_GetIP6NetMask, (HvxHandle vn, char* buf, uint32_t* size),              \
      (vn, buf, size))                                                                             \
    X(HvxResult, HvxVirtNet_IsEnabled, (HvxHandle vn, uint32_t* on), (vn, on))                     \
    X(HvxResult, HvxVirtNet_IsDHCPServerEnabled, (HvxHandle vn, uint32_t* on), (vn, on))           \
    X(HvxResult, HvxVirtNet_IsDHCP6ServerEnabled, (HvxHandle vn, uint32_t* on), (vn, on))          \
    X(HvxResult, HvxVirtNet_IsNATServerEnabled, (HvxHandle vn, uint32_t* on), (vn, on))
/* clang-format on */

/* Prototypes, for code that links the library directly (the simulator and its tests). The agent
 * resolves the entry points with dlsym and defines HVX_SDK_NO_PROTOTYPES. */
#ifndef HVX_SDK_NO_PROTOTYPES
#define HVX_SDK_DECLARE_(ret, name, params, args) HVX_SDK_API ret name params;
/* Expands to one prototype per entry. X(HvxResult, HvxApi_Deinit, (void), ()) becomes HvxResult
   HvxApi_Deinit (void); with the visibility attribute in front. The parameter list brings its own
   parentheses, and the argument names go unused here. The prototypes fall inside the extern "C"
   block, so C++ code refers to the plain, unmangled names that dlsym looks for.
   HVX_SDK_NO_PROTOTYPES has to be defined before the first inclusion, since the include guard
   skips later ones. */
HVX_SDK_ENTRY_POINTS(HVX_SDK_DECLARE_)
#undef HVX_SDK_DECLARE_
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HVX_SDK_H */
