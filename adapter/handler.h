// The IPC handler of brokal: acknowledges every request of the parent with its own payload,
// then hands it by type to the agent facade; reports the loss of the link; carries the child's
// own exchanges (samples) to the parent.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "adapter/messages.h"
#include "adapter/transport.h"

namespace brokal {

// The operations that the parent's requests reach. A message passed stays the caller's.
class IAgentFascade {
 public:
  virtual ~IAgentFascade() = default;
  virtual void start(const AgentInfoMessage& info) = 0;
  virtual void shutdown(const AgentInfoMessage* info) = 0;
  virtual void addTable(const TableDefMessage& table) = 0;
  virtual int createMessage(const CreateMessageRequest& request) = 0;
  virtual void onIPCDown() = 0;
};

class AgentIPCHandler : public IPCHandler {
 public:
  // The program's handler: the transport over the standard pipes (PipeService), with the facade
  // attached before the first request can arrive.
  explicit AgentIPCHandler(IAgentFascade* facade);
  // A handler over two given descriptors, which it takes over (tests, benchmarks).
  AgentIPCHandler(int inputFd, int outputFd, uint32_t firstId = 1);
  ~AgentIPCHandler() override;  // stops the transport first

  // Requests that arrive before a facade is attached are acknowledged and dropped.
  void setFacade(IAgentFascade* facade) { facade_ = facade; }
  void onRequest(std::unique_ptr<RawMessage> request, IPCService* service) override;
  void onLinkLost() override;
  // One exchange: the reply is decoded into `message` itself. Without a reply (link lost,
  // exchanges ended, not sent) or with a reply that does not decode, `message` is unchanged.
  // Returns whether a reply was decoded into it. With a `limit`, no reply within it counts as
  // none.
  bool sendAndWait(IpcMessage* message,
                   std::optional<std::chrono::milliseconds> limit = std::nullopt);

  IPCService& service() { return *service_; }

 private:
  std::atomic<IAgentFascade*> facade_{nullptr};
  std::unique_ptr<IPCService> service_;
};

}  // namespace brokal
