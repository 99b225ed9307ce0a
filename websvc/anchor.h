// The start record that the host hands to zafstart and zafstop, the host's description of the
// local hub that it points to, and the process-wide "current start record" that the server start
// keeps for the other parts to read.
//
// Both records are typed: every field the server reads has a name here, nothing is read at a
// byte offset. The host owns both records; they must outlive the server run (from zafstart until
// zafstop has returned).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The host's description of the local hub.
struct WSQL_LocalHubDescription {
  // Flag word bits that together mark the local hub as version compatible.
  static constexpr uint32_t kCompatibleBits = 0x100 | 0x10;

  int32_t version = 0;         // the first version value
  uint32_t flags = 0;          // flag word
  std::string alias;           // the local hub's alias (its length is the text's)
  std::string name;            // the local hub's name
  int32_t secondVersion = 0;   // the second version value
  std::vector<std::string> nodeNames;  // the managed node names handed to the history export
};

// The start record.
struct WSQL_Anchor {
  static constexpr uint32_t kHosted = 0x10000000;    // the description was found; sync exists
  static constexpr uint32_t kValidate = 0x08000000;  // host parameter VALIDATE is "YES"
  static constexpr uint32_t kSoapHub = 0x02000000;   // the hub list file has the alias "soap"

  // Written by zafstart and the hub list reader before any listener runs; read afterwards.
  uint32_t flags = 0;
  // False: the host gave no parameters and the library runs as the service.
  bool hasParameters = false;
  std::string parm0;  // the host's first parameter text ("test", "START", ...)
  // Filled by the host's description lookup; null until then.
  const WSQL_LocalHubDescription* localHub = nullptr;

  // Completion of the server run, guarded by `mutex` and signalled through `condition`.
  std::mutex mutex;
  std::condition_variable condition;
  int32_t completionValue = 0;
  int32_t completionFlag = 0;

  bool hosted() const { return (flags & kHosted) != 0; }
  bool validates() const { return (flags & kValidate) != 0; }
};

// The current start record: set by the server start (null in service mode or before any start),
// read by request threads. Setting and reading may race safely; the record itself must not be
// changed while request threads read it.
void WSQL_SetCurrentAnchor(WSQL_Anchor* anchor);
WSQL_Anchor* WSQL_GetCurrentAnchor();
