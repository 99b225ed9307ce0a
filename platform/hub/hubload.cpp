// hubload: creates or refreshes a hub of the hub registry and its databases, and adds users.
//
//   hubload -r <registry> -h <hub> [-f <fixture>] [-d <database dir>] [-n <node>] [-s <socket>]
//           [-l] [-a <id>=<value>]... [-u <user>]...
//
// The hub's entry is created when missing; the options given replace its values. -l marks it the
// local hub (and no other). Each -u reads that user's password as one line of standard input, in
// the order given, so that no password shows in a process list. Exit code 0, 1 for usage, 2 when
// the work failed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/hub/hub_load.h"
#include "platform/hub/hub_registry.h"

namespace {

// Returns the usage exit code 1, so that main can leave with "return usage()" in one step.
int usage() {
  std::fprintf(stderr,
               "usage: hubload -r <registry> -h <hub> [-f <fixture>] [-d <database dir>] "
               "[-n <node>] [-s <socket>] [-l] [-a <id>=<value>]... [-u <user>]...\n");
  return 1;
}

}  // namespace

// Reads all options before touching a file, then changes the registry in memory: load it, find or
// add the entry, apply the options, hash the passwords, load the fixture, and save last. A failure
// before the fixture step therefore leaves both the registry file and the databases as they were.
int main(int argc, char** argv) {
  std::string registryPath, hubName, fixture, database, node, socket;
  bool local = false;
  std::vector<std::pair<int32_t, int32_t>> attributes;
  std::vector<std::string> users;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Takes the argument after the option and moves i past it, which works because i is captured
    // by reference. False when the option is the last argument.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (option == "-r") {
      if (!value(&registryPath)) return usage();
    } else if (option == "-h") {
      if (!value(&hubName)) return usage();
    } else if (option == "-f") {
      if (!value(&fixture)) return usage();
    } else if (option == "-d") {
      if (!value(&database)) return usage();
    } else if (option == "-n") {
      if (!value(&node)) return usage();
    } else if (option == "-s") {
      if (!value(&socket)) return usage();
    } else if (option == "-l") {
      local = true;
    } else if (option == "-a") {
      if (!value(&text)) return usage();
      size_t eq = text.find('=');
      char* end1 = nullptr;
      char* end2 = nullptr;
      if (eq == std::string::npos) return usage();
      const std::string idText = text.substr(0, eq), valueText = text.substr(eq + 1);
      // Base 0 also accepts hexadecimal, so "0x70=1" sets attribute 112 to 1.
      long id = std::strtol(idText.c_str(), &end1, 0);
      long v = std::strtol(valueText.c_str(), &end2, 0);
      // strtol accepts an empty text as 0, so empty parts are tested apart: "=1" fails there,
      // while "112x=1" fails because end1 stops at the x.
      if (idText.empty() || valueText.empty() || *end1 || *end2 ||
          !hub::defaultProbeAttributes().count(static_cast<int32_t>(id)) || v < INT32_MIN ||
          v > INT32_MAX) {
        std::fprintf(stderr, "hubload: bad attribute %s\n", text.c_str());
        return usage();
      }
      attributes.emplace_back(static_cast<int32_t>(id), static_cast<int32_t>(v));
    } else if (option == "-u") {
      // A registry line separates the user name from the hash by a blank, so a name with a blank
      // in it could not be read back.
      if (!value(&text) || text.empty() || text.find_first_of(" \t") != std::string::npos)
        return usage();
      users.push_back(text);
    } else {
      return usage();
    }
  }
  if (registryPath.empty() || hubName.empty() ||
      hubName.find_first_of(" \t") != std::string::npos)
    return usage();

  std::string error;
  auto registry = hub::loadRegistry(registryPath, &error);
  if (!registry) {
    std::fprintf(stderr, "hubload: %s\n", error.c_str());
    return 2;
  }
  hub::HubEntry* entry = registry->find(hubName);
  if (entry == nullptr) {
    hub::HubEntry fresh;
    fresh.name = hubName;
    fresh.node = hubName;
    fresh.database = hubName;
    fresh.attributes = hub::defaultProbeAttributes();
    registry->hubs.push_back(fresh);
    // The pointer is taken after push_back, since growing the vector may move its entries.
    entry = &registry->hubs.back();
  }
  // An empty text means that the option was not given, so a refresh without -s keeps the socket it
  // had.
  if (!database.empty()) entry->database = database;
  if (!node.empty()) entry->node = node;
  if (!socket.empty()) entry->socket = socket;
  if (local) {
    // The mark is first taken from all entries, because loadRegistry refuses a file with two local
    // hubs.
    for (hub::HubEntry& e : registry->hubs) e.local = false;
    entry->local = true;
  }
  for (const auto& [id, v] : attributes) entry->attributes[id] = v;
  for (const std::string& user : users) {
    std::string password;
    if (!std::getline(std::cin, password)) {
      std::fprintf(stderr, "hubload: no password for user %s on standard input\n", user.c_str());
      return 2;
    }
    // Input with CR LF line ends leaves the CR on the line; it is not part of the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty() || password.size() > 16) {
      std::fprintf(stderr, "hubload: the password of %s must have 1 to 16 characters\n",
                   user.c_str());
      return 2;
    }
    const std::string hash = hub::hashPassword(password);
    std::fill(password.begin(), password.end(), '\0');
    // An empty hash is how hashPassword's failure is recognised; it must not reach the registry as
    // a user's hash.
    if (hash.empty()) {
      std::fprintf(stderr, "hubload: cannot hash the password of %s\n", user.c_str());
      return 2;
    }
    bool replaced = false;
    // A known user keeps its place in the list and gets just a new hash; adding it again would
    // give two entries of one name.
    for (hub::HubUser& u : entry->users) {
      if (u.name == user) {
        u.passwordHash = hash;
        replaced = true;
      }
    }
    if (!replaced) entry->users.push_back({user, hash});
  }
  // Loaded after the options are applied, so that a new -d value already decides the directory,
  // and before the save, so that a fixture that fails leaves the registry file unchanged.
  if (!fixture.empty() &&
      !hub::loadFixture(fixture, hub::databaseDirectory(registryPath, *entry), &error)) {
    std::fprintf(stderr, "hubload: %s\n", error.c_str());
    return 2;
  }
  if (!hub::saveRegistry(registryPath, *registry, &error)) {
    std::fprintf(stderr, "hubload: %s\n", error.c_str());
    return 2;
  }
  return 0;
}
