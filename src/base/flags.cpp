#include "base/flags.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "base/text.hpp"

namespace tarveloquin::base {

namespace {

// The boolean words a switch accepts after "=".
bool ParseBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

void WriteFlagOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

FlagSet::Flag& FlagSet::Define(const std::string& name, Kind kind, std::string help) {
  auto [it, inserted] = flags_.try_emplace(name);
  if (!inserted) throw std::logic_error("flag defined twice: -" + name);
  it->second.kind = kind;
  it->second.help = std::move(help);
  return it->second;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string help) {
  Flag& f = Define(name, Kind::kString, std::move(help));
  f.defText = def;
  f.text = std::move(def);
  return &f.text;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string help) {
  Flag& f = Define(name, Kind::kBool, std::move(help));
  f.boolean = def;
  f.defText = def ? "true" : "false";
  return &f.boolean;
}

std::vector<std::string>* FlagSet::Strings(const std::string& name, std::string help) {
  Flag& f = Define(name, Kind::kStrings, std::move(help));
  return &f.list;
}

FlagSet::Outcome FlagSet::TryParse(const std::vector<std::string>& args) {
  Outcome out;
  auto error = [&](std::string message) {
    out.kind = Outcome::Kind::kError;
    out.error = std::move(message);
    return out;
  };
  std::size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& word = args[i];
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t hyphens = 1;
    if (word[1] == '-') {
      hyphens = 2;
      if (word.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string body = word.substr(hyphens);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return error("bad flag syntax: " + word);
    }
    std::string name = body;
    std::string value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        out.kind = Outcome::Kind::kHelp;
        return out;
      }
      return error("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    flag.given = true;
    if (flag.kind == Kind::kBool) {
      if (!hasValue) {
        flag.boolean = true;
      } else if (!ParseBool(value, flag.boolean)) {
        return error(
            fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return error("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (flag.kind == Kind::kString) {
      flag.text = value;
    } else {
      flag.list.push_back(value);
    }
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::expected<std::vector<std::string>, int> FlagSet::Parse(const std::vector<std::string>& args) {
  Outcome out = TryParse(args);
  switch (out.kind) {
    case Outcome::Kind::kOk:
      return std::move(out.rest);
    case Outcome::Kind::kHelp:
      WriteFlagOutput(Usage());
      return std::unexpected(0);
    case Outcome::Kind::kError:
      break;
  }
  WriteFlagOutput(out.error + "\n" + Usage());
  return std::unexpected(2);
}

bool FlagSet::Given(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

std::string FlagSet::Usage() const { return "Usage of " + name_ + ":\n" + FlagList(); }

std::string FlagSet::FlagList() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (flag.kind != Kind::kBool) out += " " + valueWord_;
    out += "\n    \t" + flag.help;
    if (flag.kind == Kind::kString && !flag.defText.empty()) {
      out += " (default " + Quote(flag.defText) + ")";
    } else if (flag.kind == Kind::kBool && flag.defText == "true") {
      out += " (default true)";
    }
    out += "\n";
  }
  return out;
}

}  // namespace tarveloquin::base
