// brokal's frame reader and message decoders on arbitrary bytes. The first byte chooses: even,
// the rest is a byte stream on the input pipe, read frame by frame until the reader fails; odd,
// the rest is one payload offered to every decoder (and re-encoded when it decodes).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "adapter/messages.h"
#include "adapter/transport.h"

namespace {

template <typename Message>
void decode(const uint8_t* data, size_t size) {
  Message message;
  if (!message.deserialize(data, size)) return;
  auto [bytes, count] = message.serialize();
  if (count != message.encodedSize()) std::abort();
  Message again;
  // A decoded message encodes to something that decodes again (texts may only shrink).
  if (!again.deserialize(bytes, count)) std::abort();
}

void readFrames(const uint8_t* data, size_t size) {
  if (size > 60000) size = 60000;  // stays within one pipe buffer, so the write never blocks
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  ssize_t written = size > 0 ? write(pipeFds[1], data, size) : 0;
  (void)written;
  close(pipeFds[1]);
  int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  brokal::PipeEndpoint endpoint(pipeFds[0], sink);
  endpoint.open();
  try {
    for (;;) {
      std::unique_ptr<brokal::RawMessage> frame = endpoint.receive();
      if (frame->length < 0 || frame->length > brokal::kMaxPayload ||
          frame->payload.size() != static_cast<size_t>(frame->length)) {
        std::abort();
      }
    }
  } catch (const genipc::EndpointException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    readFrames(data + 1, size - 1);
    return 0;
  }
  decode<brokal::AgentInfoMessage>(data + 1, size - 1);
  decode<brokal::ColumnDefMessage>(data + 1, size - 1);
  decode<brokal::TableDefMessage>(data + 1, size - 1);
  decode<brokal::SampleMessage>(data + 1, size - 1);
  decode<brokal::AgentControlMessage>(data + 1, size - 1);
  decode<brokal::CreateMessageRequest>(data + 1, size - 1);
  return 0;
}
