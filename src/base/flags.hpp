// Command-line flags of both programs' commands. Each command parses with a flag set of its own:
//   - a flag has one or two leading hyphens; a value follows as the next word or after "=";
//   - a switch takes no value, or "=true" / "=false";
//   - parsing stops at the first word that is not a flag ("-" alone is a word) and after "--";
//   - "-h" or "-help" (unless defined) asks for the flag list.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarveloquin::base {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns the place that holds the flag's value; it lives as long as the set.
  std::string* String(const std::string& name, std::string def, std::string help);
  bool* Bool(const std::string& name, bool def, std::string help);
  // A flag that may be given several times; each occurrence appends one item.
  std::vector<std::string>* Strings(const std::string& name, std::string help);

  struct Outcome {
    enum class Kind { kOk, kHelp, kError } kind = Kind::kOk;
    std::string error;              // for kError, e.g. "flag provided but not defined: -x"
    std::vector<std::string> rest;  // the words after the flags
  };
  Outcome TryParse(const std::vector<std::string>& args);

  // Parses `args` and returns the words after the flags. A flag error prints the error and the
  // flag list to standard error and gives the exit status 2 instead; a help request prints the
  // flag list and gives 0. The command returns that status.
  std::expected<std::vector<std::string>, int> Parse(const std::vector<std::string>& args);

  // Whether the flag appeared among the words parsed (even with its default value).
  bool Given(const std::string& name) const;

  // "Usage of NAME:" and the flag list.
  std::string Usage() const;
  // One entry per flag in name order: "  -NAME" (a flag that takes a value adds a blank and the
  // value word), then "    \t" with the help text and, unless empty or false, the default.
  std::string FlagList() const;
  const std::string& Name() const { return name_; }
  // The word that stands for a flag's value in the list: "value" unless set.
  void SetValueWord(std::string word) { valueWord_ = std::move(word); }

 private:
  enum class Kind { kString, kBool, kStrings };
  struct Flag {
    Kind kind;
    std::string help;
    std::string defText;
    std::string text;
    bool boolean = false;
    std::vector<std::string> list;
    bool given = false;
  };
  Flag& Define(const std::string& name, Kind kind, std::string help);

  std::string name_;
  std::string valueWord_ = "value";
  std::map<std::string, Flag> flags_;  // node-based: the value places stay put
};

}  // namespace tarveloquin::base
