// A headless Chromium for tests: loads one page and answers its DOM after load. Chromium is kept
// to loopback: every other host resolves to nothing, every other request goes to a closed
// loopback proxy port, and it starts with a new empty profile in `profile`. Tests only.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace browser_testing {

inline constexpr char kChromium[] = "/usr/bin/chromium";

inline bool chromiumInstalled() { return ::access(kChromium, X_OK) == 0; }

// The DOM after load, as Chromium prints it; empty when Chromium failed. `extraFlags` are added
// to the command line as written (already quoted for the shell); `virtualMilliseconds` is the
// page's virtual time budget (timers further off, such as a refresh, never fire).
inline std::string dumpDom(const std::string& url, const std::filesystem::path& profile,
                           const std::string& extraFlags = "", int virtualMilliseconds = 3000) {
  std::string command = std::string("timeout 90 ") + kChromium +
                        " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                        " --disable-background-networking --disable-component-update"
                        " --disable-sync --disable-extensions --disable-default-apps"
                        " --host-resolver-rules='MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'"
                        " --proxy-server=http://127.0.0.1:9 --proxy-bypass-list='127.0.0.1'"
                        " --virtual-time-budget=" + std::to_string(virtualMilliseconds) +
                        " --user-data-dir='" + profile.string() + "' " + extraFlags +
                        " --dump-dom '" + url + "' 2>/dev/null";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

}  // namespace browser_testing
