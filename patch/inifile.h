// Ini-style files of the installer: "patch.ini" and the component version files.
//
// Lines are trimmed of carriage returns, line feeds, tabs and blanks; empty lines and lines that
// begin with "#" are skipped. "[name]" opens a section (the first and the last character are
// dropped whatever they are, then the name is trimmed again; a section named again replaces the
// earlier one). Other lines are properties "name = value" split at the first "=" (a line without
// "=" is a name with an empty value; a later line of the same name replaces the value). A
// property line before any section is ignored with code 4 in the error record; the parse still
// succeeds. Files above Util::kMaxReadFileSize are refused like unreadable ones.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "patch/errorinfo.h"

class IniSection {
 public:
  explicit IniSection(const std::string& name) : name_(name) {}

  const std::string& getName() const { return name_; }
  // Property names in byte-wise order, each once.
  std::vector<std::string> getPropertyNames() const;
  // True and the value in *value when the name exists; else false and *value untouched.
  bool getProperty(const std::string& name, std::string* value) const;
  void setProperty(const std::string& name, const std::string& value);

  // Every property line of the section as written (trimmed), in file order, repeats kept.
  const std::vector<std::string>& getLines() const { return lines_; }
  void addLine(const std::string& line) { lines_.push_back(line); }

 private:
  std::string name_;
  std::map<std::string, std::string> properties_;
  std::vector<std::string> lines_;
};

class IniFile {
 public:
  // Reads and interprets `path`; nullptr when it cannot be read (an ERROR line
  // "Unable to parse ini file: <path>" is logged and the record holds code 5).
  static std::unique_ptr<IniFile> parse(const std::string& path, ErrorInfo* error);

  explicit IniFile(const std::string& path) : path_(path) {}

  // Reads the file; false (code 5) only when it cannot be read.
  bool parse(ErrorInfo* error);

  const std::string& getPath() const { return path_; }
  // The section, owned by this file, or nullptr.
  const IniSection* getSection(const std::string& name) const;
  // Section names in byte-wise order.
  std::vector<std::string> getSectionNames() const;

 private:
  std::string path_;
  std::map<std::string, IniSection> sections_;
};
