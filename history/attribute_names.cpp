/*
 * Builds a lookup from "table.column" keys to attribute names by reading the ATR files of one
 * directory, and reports progress on the caller's stream. Build gathers and sorts the file names,
 * has ReadFile append records from each, then sorts an index over the records. Find and Entries
 * work through that index, so they give nothing until Build has succeeded.
 */
#include "history/attribute_names.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "history/line_reader.h"
#include "platform/fileaccess/case_names.h"
#include "platform/fileaccess/checked_open.h"

namespace history {

namespace fs = std::filesystem;

namespace {

// Matches the three letters anywhere in the name, in any case. Adding 3 to i, not subtracting it
// from the unsigned size, keeps names shorter than three characters from wrapping round.
bool ContainsAtr(const std::string& name) {
  for (size_t i = 0; i + 3 <= name.size(); ++i) {
    if ((name[i] == 'a' || name[i] == 'A') && (name[i + 1] == 't' || name[i + 1] == 'T') &&
        (name[i + 2] == 'r' || name[i + 2] == 'R')) {
      return true;
    }
  }
  return false;
}

// Regular files, and links whose target is missing (their open failure is reported); never
// directories, pipes or devices, which would stall or mislead the reader.
bool Listable(const fs::directory_entry& entry) {
  std::error_code ec;
  // The status follows links, so a link to a regular file passes here and a dangling one gives
  // not_found. The error_code overloads keep a failed query from throwing.
  const fs::file_status status = entry.status(ec);
  if (status.type() == fs::file_type::regular) return true;
  return status.type() == fs::file_type::not_found && entry.is_symlink(ec);
}

// The keyword and value of an ATR line; false for a line that carries nothing.
bool SplitLine(std::string_view line, std::string_view* keyword, std::string_view* value) {
  size_t start = 0;
  while (start < line.size() && (line[start] == '\t' || line[start] == '\b')) ++start;
  line.remove_prefix(start);
  if (line.size() < 4) return false;  // no keyword
  // A keyword alone on its line ("entr" between two entries) has an empty value.
  *keyword = line.substr(0, 4);
  // The character after the keyword is dropped whatever it is: "name  CPU Use " gives "name" and,
  // after trimming, "CPU Use".
  std::string_view rest = line.size() > 5 ? line.substr(5) : std::string_view();
  // An all-blank rest makes the search return npos, which min turns into the full length.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  rest = rest.substr(0, AttributeNameTable::kMaxValue);
  const size_t last = rest.find_last_not_of(" \t");
  *value = last == std::string_view::npos ? std::string_view() : rest.substr(0, last + 1);
  return true;
}

}  // namespace

void AttributeNameTable::Build(const char* attrlib, std::FILE* out) {
  if (built_) return;
  // Set before any work, so a failed build is not tried again.
  built_ = true;
  std::string directory;
  if (attrlib != nullptr) {
    std::fprintf(out, "Found %s as ATTRLIB\n", attrlib);
    directory = attrlib;
    if (directory.empty() || directory.back() != '/') directory += '/';
  } else {
    std::fprintf(out, "ATTRLIB was not defined.\n");
    std::fprintf(out, "Using working directory as default\n");
    directory = "./ATTRLIB/";
  }
  std::fprintf(out, "Using %s as ATTRLIB\n", directory.c_str());

  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (!ec) {
    // A failed increment turns the iterator into the end iterator; the names found so far are
    // still used.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!ContainsAtr(name) || !Listable(*it)) continue;
      names.push_back(std::move(name));
    }
    if (ec) std::fprintf(out, "FindNextFile error\n");
  }
  // Directory order is unspecified. Reading order matters because the attribute name carries over
  // between files and the earliest record wins among equal keys.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) std::fprintf(out, "Entry found %s\n", name.c_str());
  if (names.empty()) {
    std::fprintf(out, "No ATR  files in current directory!\n");
    return;
  }
  std::fprintf(out, "There were %d entries for various attribute files\n",
               static_cast<int>(names.size()));

  std::string attribute;  // stays from entry to entry for the whole run
  for (const std::string& name : names) {
    if (!ReadFile(directory + name, &attribute, out)) {
      std::fprintf(out, " Error building the attribute lists\n");
      std::fprintf(out, "Error building the attribute table\n");
      std::fprintf(out, "Output will have wrong headers\n");
      // One unreadable file discards the records of all files; keys_ is still empty, so every Find
      // returns null.
      records_.clear();
      return;
    }
  }
  keys_.resize(records_.size());
  for (size_t i = 0; i < keys_.size(); ++i) keys_[i] = i;
  // Sorts positions, not records. Stability keeps equal keys in reading order, so Find's lower
  // bound lands on the first one read.
  std::stable_sort(keys_.begin(), keys_.end(), [this](size_t a, size_t b) {
    return fileaccess::compareIgnoringCase(records_[a].key, records_[b].key) < 0;
  });
}

bool AttributeNameTable::ReadFile(const std::string& path, std::string* attribute,
                                  std::FILE* out) {
  fileaccess::Stream file(fileaccess::openReadableStream(path));
  if (file == nullptr) {
    std::fprintf(out, "Error opening attribute file %s\n", path.c_str());
    return false;
  }
  std::string file_table, entry_table, column;
  // Stores the entry only if it has a column and a name is known. The name is not cleared, so an
  // entry without its own "name" line reuses the last one. With "tabl T", "colu A", "entr", "colu
  // B" the keys are T.A and T.B.
  auto close_entry = [&] {
    if (!column.empty() && !attribute->empty()) {
      records_.push_back({*attribute, (entry_table.empty() ? file_table : entry_table) + "." + column});
    }
    column.clear();
    entry_table.clear();
  };
  std::string line;
  for (;;) {
    LineRead result = ReadWholeLine(file.get(), kMaxLine, &line);
    if (result == LineRead::kEnd || result == LineRead::kError) break;
    std::string_view keyword, value;
    if (!SplitLine(line, &keyword, &value)) continue;
    if (keyword == "name") {
      attribute->assign(value.substr(0, kMaxAttribute));
    } else if (keyword == "colu") {
      column.assign(value);
    } else if (keyword == "tabl") {
      entry_table.assign(value);
      file_table.assign(value);
    } else if (keyword == "entr") {
      close_entry();
    }
  }
  // No "entr" line follows the last entry, so it is stored here.
  close_entry();
  return true;
}

std::vector<std::pair<std::string, std::string>> AttributeNameTable::Entries() const {
  std::vector<std::pair<std::string, std::string>> entries;
  for (size_t index : keys_) entries.emplace_back(records_[index].key, records_[index].attribute);
  return entries;
}

// Must compare exactly as the sort in Build does, or the binary search would miss keys. The result
// points into records_, so it must not outlive the table.
const std::string* AttributeNameTable::Find(std::string_view name) const {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), name, [this](size_t index, std::string_view n) {
    return fileaccess::compareIgnoringCase(records_[index].key, n) < 0;
  });
  if (it == keys_.end() || fileaccess::compareIgnoringCase(records_[*it].key, name) != 0) return nullptr;
  return &records_[*it].attribute;
}

}  // namespace history
