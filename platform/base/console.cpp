/*
 * Keeps a process-wide list of components with their subcommands and runs text lines against it.
 * Registration yields a handle, which WOB1_Subcommand and WOB1_Unregister look up, while
 * WOB1_Dispatch finds component and subcommand by name. One mutex guards the list; a handler runs
 * after it is released, on a copy of its entry.
 */
#include "platform/base/console.h"

#include <strings.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxName = 31;

struct Subcommand {
  std::string name;
  std::string help;
  WOB1_Handler handler;
  // Kept as a bare pointer, unlike the copied texts, so it must stay valid as long as the handler
  // may run.
  const void* data;
};

struct Component {
  uint32_t handle;
  std::string name;
  std::string description;
  std::vector<Subcommand> subcommands;
};

std::mutex consoleMutex;
uint32_t nextHandle = 1;
std::vector<Component>& components() {
  static auto* list = new std::vector<Component>();  // lives until the process ends
  return *list;
}

bool usableName(const char* name) { return name && *name && std::strlen(name) <= kMaxName; }

// Call with consoleMutex held, as for the two lookups below, and use the answer before releasing
// it: a later registration or removal can move or destroy the entries.
Component* byHandle(uint32_t handle) {
  for (auto& c : components())
    if (c.handle == handle) return &c;
  return nullptr;
}

Component* byName(const std::string& name) {
  for (auto& c : components())
    if (strcasecmp(c.name.c_str(), name.c_str()) == 0) return &c;
  return nullptr;
}

const Subcommand* subcommandNamed(const Component& c, const std::string& name) {
  for (const auto& s : c.subcommands)
    if (strcasecmp(s.name.c_str(), name.c_str()) == 0) return &s;
  return nullptr;
}

}  // namespace

uint32_t WOB1_Register(const char* component, const char* description) {
  std::lock_guard<std::mutex> hold(consoleMutex);
  if (!usableName(component) || byName(component)) return 0;
  components().push_back({nextHandle, component, description ? description : "", {}});
  // Only a successful registration uses up a number, and removal does not give it back, so an old
  // handle does not find a newer component until the count wraps.
  return nextHandle++;
}

int WOB1_Subcommand(uint32_t component, const char* name, const char* help, WOB1_Handler handler,
                    const void* data) {
  std::lock_guard<std::mutex> hold(consoleMutex);
  Component* c = byHandle(component);
  if (!c) return 2;
  if (!usableName(name)) return 3;
  if (subcommandNamed(*c, name)) return 3;
  if (!handler) return 4;
  c->subcommands.push_back({name, help ? help : "", handler, data});
  return 0;
}

int WOB1_Unregister(uint32_t component) {
  std::lock_guard<std::mutex> hold(consoleMutex);
  auto& list = components();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->handle == component) {
      list.erase(it);
      return 0;
    }
  }
  return 2;
}

int WOB1_Dispatch(const char* line, FILE* output) {
  std::istringstream in(line ? line : "");
  std::vector<std::string> words;
  // Words are split at white space with no quoting, so an argument cannot contain a blank.
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return 2;
  Subcommand chosen{};
  {
    std::lock_guard<std::mutex> hold(consoleMutex);
    Component* c = byName(words[0]);
    if (!c) return 2;
    if (words.size() == 1) {
      VEN1_PrintFormat(output, "%s: %s\n", c->name.c_str(), c->description.c_str());
      for (const auto& s : c->subcommands) VEN1_PrintFormat(output, "  %-12s %s\n", s.name.c_str(), s.help.c_str());
      return 0;
    }
    const Subcommand* s = subcommandNamed(*c, words[1]);
    if (!s) return 2;
    // The copy lets the handler unregister even its own component without a deadlock or a dangling
    // entry.
    chosen = *s;
  }
  std::vector<char*> argv;
  for (size_t i = 2; i < words.size(); ++i) argv.push_back(words[i].data());
  // For "tst show a b" there are 4 words, so argc is 2 and argv holds a, b and this closing null.
  // The strings belong to `words` and end with this call, so a handler must copy what it keeps.
  argv.push_back(nullptr);
  return chosen.handler(static_cast<int>(words.size() - 2), argv.data(), output, chosen.data);
}

void VEN1_PrintFormat(FILE* output, const char* format, ...) {
  if (!output) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(output, format, args);
  va_end(args);
}
