// What the parts of the master agent (master_agent.cpp: creation and the library's set-up;
// agent_config.cpp: settings and directive files; agent_loop.cpp: the loop and its requests;
// agent_log.cpp: the log) share. Not for callers of the agent.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace veltro::detail {

// net-snmp's name for this agent: its handlers and the persistent store "quimbo.conf".
extern char kAppType[];

// A dotted number of 2 to 128 parts, each a decimal of at most 10 digits.
bool isDottedNumber(const std::string& text);
bool hasControl(const std::string& text);

// The community of the default access: VELTRO_COMMUNITY, 1 to 64 printable characters without
// blanks, else "public"; never logged.
std::string defaultCommunity();

// The directive lines of a file of net-snmp directives (at most 1 MiB), without blank lines and
// comments; lines above 1000 bytes or with control characters other than tabs are skipped with a
// log line. Read without waiting: a FIFO or device is refused. 0, or the errno of the failed read
// (EFBIG for a file too large, EINVAL for one that is no regular file, ENOENT when missing),
// logged unless ENOENT.
int readDirectiveLines(const std::string& path, std::vector<std::string>* lines);

// Routes net-snmp's own messages into QBLog (true) or stops doing so (false).
void routeLibraryLog(bool on);

}  // namespace veltro::detail
