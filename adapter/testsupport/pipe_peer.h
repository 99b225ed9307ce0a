// The parent's side of the pipe protocol, for tests and benchmarks: writes raw frames (valid or
// not) and reads whole frames with a time-out.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "adapter/messages.h"

namespace brokal::testing {

// A frame of length -1 is the length word alone, so its ids and payload keep these defaults.
struct Frame {
  int32_t length = 0;
  uint32_t messageId = 0;
  uint32_t inReplyTo = 0;
  std::vector<uint8_t> payload;
};

// Low byte first, whatever the machine's own order: 0x01020304 is appended as 04 03 02 01.
inline void appendWord(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Copies the bytes out, so the result stays valid when the message is changed or destroyed.
inline std::vector<uint8_t> encode(IpcMessage& message) {
  auto [bytes, count] = message.serialize();
  return std::vector<uint8_t>(bytes, bytes + count);
}

// Owns the two descriptors of the parent's side.
class PipePeer {
 public:
  PipePeer() = default;
  // Takes over both descriptors; the destructor closes them. Copying is forbidden below because
  // two owners would close the same numbers twice.
  PipePeer(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}
  ~PipePeer() { closeBoth(); }
  PipePeer(const PipePeer&) = delete;
  PipePeer& operator=(const PipePeer&) = delete;

  // Makes two pipes; `childInput`/`childOutput` are the child's ends (the caller's to close).
  static bool makePipes(PipePeer* peer, int* childInput, int* childOutput) {
    int toChild[2], fromChild[2];
    // With O_CLOEXEC no program started meanwhile inherits an end. An inherited write end would
    // keep the reader from ever seeing the end of input.
    if (pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) return false;
    peer->writeFd_ = toChild[1];
    peer->readFd_ = fromChild[0];
    *childInput = toChild[0];
    *childOutput = fromChild[1];
    return true;
  }

  bool writeBytes(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    // A pipe may take only part of the bytes, so the rest is written in further rounds. There is
    // no time-out here: on a blocking pipe that is full, the call waits until the child reads.
    while (done < bytes.size()) {
      ssize_t written = ::write(writeFd_, bytes.data() + done, bytes.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      done += static_cast<size_t>(written);
    }
    return true;
  }

  // length is sent as given and not compared with the payload, which lets a test claim more or
  // fewer bytes than follow.
  bool writeFrame(int32_t length, uint32_t messageId, uint32_t inReplyTo,
                  const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes;
    appendWord(bytes, static_cast<uint32_t>(length));
    appendWord(bytes, messageId);
    appendWord(bytes, inReplyTo);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return writeBytes(bytes);
  }
  bool writeRequest(uint32_t id, const std::vector<uint8_t>& payload) {
    return writeFrame(static_cast<int32_t>(payload.size()), id, 0, payload);
  }
  bool writeReply(uint32_t inReplyTo, const std::vector<uint8_t>& payload) {
    return writeFrame(static_cast<int32_t>(payload.size()), 0, inReplyTo, payload);
  }

  // A whole frame, or none after the time-out or at the end of the input.
  std::optional<Frame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // One deadline covers the whole frame, so a child that sends byte by byte cannot stretch the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t header[12];
    // The length is read alone first because a frame of length -1 has no ids after it; asking for
    // all 12 bytes would wait for nothing.
    if (!readExact(header, 4, deadline)) return std::nullopt;
    Frame frame;
    frame.length = static_cast<int32_t>(word(header));
    if (frame.length == -1) return frame;
    // Checked before the resize, so a wild length cannot cause a huge allocation.
    if (frame.length < 0 || frame.length > 131072) return std::nullopt;
    if (!readExact(header + 4, 8, deadline)) return std::nullopt;
    frame.messageId = word(header + 4);
    frame.inReplyTo = word(header + 8);
    frame.payload.resize(static_cast<size_t>(frame.length));
    if (!readExact(frame.payload.data(), frame.payload.size(), deadline)) return std::nullopt;
    return frame;
  }

  // True when the child's output reaches its end (nothing but the end) within the time-out.
  bool endOfInput(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    uint8_t byte;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A byte that does arrive is consumed and gives false. A time-out gives false as well, because
    // atEnd_ is set only when read returns 0.
    return !readExact(&byte, 1, deadline) && atEnd_;
  }

  void closeWrite() {
    // Setting the descriptor to -1 makes a second call, or the destructor after it, do nothing.
    if (writeFd_ >= 0) ::close(writeFd_);
    writeFd_ = -1;
  }
  void closeBoth() {
    closeWrite();
    if (readFd_ >= 0) ::close(readFd_);
    readFd_ = -1;
  }
  int readFd() const { return readFd_; }
  int writeFd() const { return writeFd_; }

 private:
  static uint32_t word(const uint8_t* in) {
    // The casts come before the shifts: a byte of 0x80 or more shifted by 24 as a plain int would
    // not fit.
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
  }
  bool readExact(uint8_t* out, size_t count, std::chrono::steady_clock::time_point deadline) {
    atEnd_ = false;
    while (count > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The time left is cut to whole milliseconds, so less than one counts as expired. A count of
      // 0 never gets here and succeeds at once.
      if (left.count() <= 0) return false;
      pollfd fd{readFd_, POLLIN, 0};
      int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      // The poll events are not examined, since a hang-up also ends the poll and read then returns
      // 0.
      ssize_t got = ::read(readFd_, out, count);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        atEnd_ = got == 0;
        return false;
      }
      out += got;
      count -= static_cast<size_t>(got);
    }
    return true;
  }
  int readFd_ = -1;
  int writeFd_ = -1;
  bool atEnd_ = false;
};

}  // namespace brokal::testing
