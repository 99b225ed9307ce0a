// Vocabulary of the DCH protocol: request types, field tags with their limits, status values,
// control-field values, waiter types and the transport's control texts.
//
// A DCH message is a 4-byte big-endian total length (itself included) followed by fields; a
// request's first field is DCH_requestType, encoded in exactly 8 bytes, so a handler's own fields
// start at byte 12 (see platform/agentutil/dch_codec.h for the field layout).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dch {

// ---- request types -------------------------------------------------------------------------
enum RequestType : uint16_t {
  dp_register = 0x1010,
  dp_online = 0x1015,
  dp_unregister = 0x1020,
  dp_offline = 0x1025,
  dp_data = 0x1030,
  dp_waitForAction = 0x1040,
  dp_provideActionResults = 0x1050,
  dp_actionMessage = 0x1060,  // sent by the server to parked providers
  dp_redriveReportRequest = 0x1070,
  dp_setDemandReportOption = 0x1080,
  dp_reportResult = 0x1090,  // sent by the server to the demand-report waiter
  dp_clearPriorData = 0x10A0,
  dp_getApplNameList = 0x10B0,
  dc_cancel = 0x10FF,
  dc_getApplications = 0x2040,
  dc_getApplHelp = 0x2044,
  dc_getApplNameList = 0x204C,  // consumer form of dp_getApplNameList; also the name-list message
  dc_getApplAttributes = 0x2050,
  dc_waitOnData = 0x2060,
  dc_waitForDPStatus = 0x2070,
  dc_provideAction = 0x2080,
  dc_waitForActionResults = 0x2090,
  dc_deferReportRequest = 0x20A0,
};

// ---- field tags ----------------------------------------------------------------------------
enum Tag : uint16_t {
  DCH_requestType = 0x10,
  DCH_status = 0x11,
  DCH_infoText = 0x12,
  DCH_applName = 0x20,
  DCH_applKey = 0x21,
  DCH_sourceName = 0x22,
  DCH_attrGroup = 0x23,
  DCH_tableName = 0x24,
  DCH_hostAddr = 0x28,
  DCH_hostInfo = 0x29,
  DCH_attributesType = 0x30,
  DCH_clearValues = 0x34,
  DCH_TTL = 0x40,
  DCH_attrName = 0x50,
  DCH_attrValue = 0x51,
  DCH_value = 0x52,
  DCH_attrRegister = 0x60,
  DCH_controlField = 0x70,
  DCH_handle = 0x80,
  DCH_helpText = 0x90,
  DCH_actionType = 0x100,
  DCH_actionUTF8 = 0x101,
  DCH_actionName = 0x110,
  DCH_actionID = 0x120,
  DCH_actionParms = 0x130,
  DCH_actionResult = 0x140,
  DCH_actionOwner = 0x150,
  DCH_time = 0x160,
  DCH_objectPtr = 0x170,
  DCH_dpType = 0x180,
  DCH_applNameList = 0x190,
};

// Limits the server keeps for text fields (characters, without the terminator).
constexpr size_t kApplNameMin = 3;
constexpr size_t kApplNameMax = 20;
constexpr size_t kApplKeyMax = 3;
constexpr size_t kSourceNameMax = 32;
constexpr size_t kActionNodeMax = 70;  // DCH_sourceName as the action node of dc_provideAction
constexpr size_t kAttrGroupMax = 32;
constexpr size_t kTableNameMax = 10;
constexpr size_t kHostAddrMax = 256;
constexpr size_t kHostInfoMax = 16;
constexpr size_t kAttrNameMax = 201;
constexpr size_t kHelpTextMax = 245;
constexpr size_t kActionNameMax = 256;
constexpr size_t kActionParmsMax = 1024;
constexpr size_t kActionResultMax = 256;
constexpr size_t kActionOwnerMax = 64;
constexpr size_t kDpTypeMax = 4;

// Width in bytes of a numeric tag's value (0 for tags whose value is text or raw bytes).
constexpr uint32_t numericWidth(uint16_t tag) {
  switch (tag) {
    case DCH_requestType:
    case DCH_controlField:
    case DCH_actionType:
    case DCH_actionUTF8:
      return 2;
    case DCH_status:
    case DCH_TTL:
    case DCH_handle:
    case DCH_actionID:
    case DCH_time:
    case DCH_objectPtr:
      return 4;
    default:
      return 0;
  }
}

// ---- status values -------------------------------------------------------------------------
enum Status : int32_t {
  DCH_OK = 0,
  DCH_FAILED = -1,
  DCH_ALREADY_OR_MISSING = 1,     // dp_register: registered already; dp_online: no handle;
                                  // consumer requests: a required field missing
  DCH_UNKNOWN_ATTRIBUTE = 2,      // dp_data
  DCH_SOURCE_ONLINE = 3,          // dp_unregister refused
  DCH_APPL_NOT_REGISTERED = 4,    // dp_online
  DCH_NO_SUCH_GROUP = 5,          // dp_online; also the client library's time-out
  DCH_DUPLICATE_GROUP = 6,        // dp_register
  DCH_RESEND = 7,                 // the transport did not take the last message whole
  DCH_NO_PROVIDER_WAITING = 8,    // dc_provideAction
  DCH_NOTHING_TO_SEND = 9,        // warning: rule start skipped, empty name list
};

// ---- control field values ------------------------------------------------------------------
constexpr uint16_t kControlClear = 0x10;             // dp_data without pairs: clear the values
constexpr uint16_t kControlData = 0x11;              // ordinary data (default)
constexpr uint16_t DCH_DeleteKeyRecord = 0xDD;       // key data only
constexpr uint16_t DCH_DeleteFirstKeyRecord = 0xDE;  // key data only
constexpr uint16_t kControlCleared = 0xFF;           // stored for a clearing dp_data

// ---- waiter types --------------------------------------------------------------------------
enum WaiterType : uint16_t {
  DCH_dp_waitForAction = 0x1040,
  DCH_dc_getAppl = 0x2040,
  DCH_dc_getApplHelp = 0x2044,  // nothing serves it, so help requests are not parked
  DCH_dc_waitForApplNameList = 0x2048,
  DCH_dc_getAttrInfo = 0x2050,
  DCH_dc_waitOnData = 0x2060,
  DCH_dc_waitForDPStatus = 0x2070,
  DCH_dc_waitForActionResults = 0x2090,
  DCH_dc_getDemandReportResults = 0x20B0,
};

// ---- control texts queued by the transport in place of a message (no terminating zero) ----
constexpr char kServerReadyText[] = "IPC-SERVER_READY";  // 16 bytes
constexpr char kDisconnectText[] = "DP-DISCONNECT";      // 13 bytes
constexpr char kResendText[] = "RESEND_MESSAGE";         // 14 bytes
constexpr size_t kServerReadyLength = sizeof(kServerReadyText) - 1;
constexpr size_t kDisconnectLength = sizeof(kDisconnectText) - 1;
constexpr size_t kResendLength = sizeof(kResendText) - 1;

// ---- sizes of the server's own message buffers ----------------------------------------------
constexpr size_t kStatusReplySize = 4096;
constexpr size_t kDpStatusMessageSize = 4096;
constexpr size_t kApplInfoReplySize = 8192;
constexpr size_t kInfoReplyExtra = 100;  // attribute-information and help replies: text + 100

// Offset of the first field after DCH_requestType in a request.
constexpr size_t kFirstFieldOffset = 12;
// Offset of DCH_requestType in a request.
constexpr size_t kRequestTypeOffset = 4;

}  // namespace dch
