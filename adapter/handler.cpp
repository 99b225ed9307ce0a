/*
 * Sits between the pipe transport and the agent facade. The service calls in with a request, which
 * is answered first and then decoded and dispatched by its type word; sendAndWait goes the other
 * way, turning one message into a request and decoding the reply. The facade pointer is atomic, so
 * it can be attached while requests are already arriving.
 */
#include "adapter/handler.h"

#include "adapter/log.h"

namespace brokal {

AgentIPCHandler::AgentIPCHandler(IAgentFascade* facade) : facade_(facade) {
  service_ = std::make_unique<PipeService>(this);
}

AgentIPCHandler::AgentIPCHandler(int inputFd, int outputFd, uint32_t firstId) {
  service_ = std::make_unique<IPCService>(this, std::make_unique<PipeEndpoint>(inputFd, outputFd),
                                          firstId);
}

// The service was given `this`, so it ends here, while facade_ still exists for a late callback.
AgentIPCHandler::~AgentIPCHandler() { service_.reset(); }

void AgentIPCHandler::onRequest(std::unique_ptr<RawMessage> request, IPCService* service) {
  // Whether a facade takes the request is settled as it arrives, before the acknowledgement: a
  // facade attached after the parent saw the acknowledgement never receives an earlier request.
  IAgentFascade* facade = facade_.load();
  try {
    service->sendReply(*request, *request);  // the parent gets its own payload back
  } catch (const genipc::EndpointException&) {
    return;  // the link is lost; the request is not handled
  }
  const uint8_t* bytes = request->data();
  size_t count = request->payload.size();
  int32_t type = payloadType(bytes, count);
  if (facade == nullptr) return;
  switch (type) {
    case kTableDefType: {
      TableDefMessage table;
      // An acknowledgement means received, not decoded: a table that fails here is dropped after
      // the parent has had its reply.
      if (table.deserialize(bytes, count)) facade->addTable(table);
      break;
    }
    case kStartType:
    case kStopType: {
      AgentControlMessage control;
      if (!control.deserialize(bytes, count)) break;
      if (type == kStartType) {
        facade->start(control.info);
      } else {
        facade->shutdown(&control.info);
      }
      break;
    }
    case kCreateMessageType: {
      CreateMessageRequest message;
      if (message.deserialize(bytes, count)) {
        facade->createMessage(message);
      } else {
        logMessage(kLogDetail, "deserialize failed");
      }
      break;
    }
    // Types 0, 1 and 3 end here too, as does the 7 that payloadType gives for fewer than 4 bytes.
    default:
      logFormatted(kLogDetail, "Unknown message type %d", type);
      break;
  }
}

void AgentIPCHandler::onLinkLost() {
  logMessage(kLogError, "Lost IPC link - terminating");
  IAgentFascade* facade = facade_.load();
  if (facade != nullptr) facade->onIPCDown();
}

bool AgentIPCHandler::sendAndWait(IpcMessage* message,
                                  std::optional<std::chrono::milliseconds> limit) {
  if (message == nullptr) return false;
  auto [bytes, count] = message->serialize();
  RawMessage request;
  request.setPayload(bytes, static_cast<int32_t>(count));
  std::unique_ptr<RawMessage> reply;
  try {
    reply = service_->sendAndWait(request, limit);
  } catch (const genipc::EndpointException&) {
    return false;
  }
  if (!reply) return false;
  // The reply must carry the message's own type word: a SampleMessage decodes only a reply that
  // starts with 3.
  return message->deserialize(reply->data(), reply->payload.size());
}

}  // namespace brokal
