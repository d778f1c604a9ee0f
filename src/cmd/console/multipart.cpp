#include "cmd/console/multipart.hpp"

#include <fmt/format.h>

#include <cctype>
#include <optional>

#include "base/text.hpp"

namespace tarveloquin::cmd::console {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters after the first ';' of a header value: name (lower case) to value, quoted
// strings unescaped. None when the value is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> Parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = value.find(';');
  if (at == std::string_view::npos) return out;
  value.remove_prefix(at + 1);
  while (true) {
    value = TrimBlanks(value);
    if (value.empty()) return out;
    const std::size_t eq = value.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = base::AsciiLower(TrimBlanks(value.substr(0, eq)));
    if (name.empty()) return std::nullopt;
    value.remove_prefix(eq + 1);
    value = TrimBlanks(value);
    std::string v;
    if (!value.empty() && value.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
          v.push_back(value[++i]);
        } else if (value[i] == '"') {
          closed = true;
          break;
        } else {
          v.push_back(value[i]);
        }
      }
      if (!closed) return std::nullopt;
      value.remove_prefix(i + 1);
      value = TrimBlanks(value);
      if (!value.empty() && value.front() != ';') return std::nullopt;
    } else {
      const std::size_t end = value.find(';');
      v = std::string(TrimBlanks(value.substr(0, end)));
      value.remove_prefix(end == std::string_view::npos ? value.size() : end);
    }
    if (!value.empty()) value.remove_prefix(1);  // the ';'
    out.emplace_back(std::move(name), std::move(v));
  }
}

const std::string* Find(const std::vector<std::pair<std::string, std::string>>& params,
                        std::string_view name) {
  for (const auto& [n, v] : params) {
    if (n == name) return &v;
  }
  return nullptr;
}

bool BoundaryChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// One part's header block (lines ending in CRLF, without the blank line after them) into `part`.
base::Status ReadPartHeaders(std::string_view block, FormPart& part) {
  bool disposition = false;
  while (!block.empty()) {
    std::size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return base::Fail("multipart: malformed part header");
    if (base::AsciiLower(TrimBlanks(line.substr(0, colon))) != "content-disposition") continue;
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (base::AsciiLower(TrimBlanks(value.substr(0, value.find(';')))) != "form-data") {
      return base::Fail("multipart: a part is not form-data");
    }
    auto params = Parameters(value);
    if (!params) return base::Fail("multipart: malformed Content-Disposition");
    const std::string* name = Find(*params, "name");
    if (name == nullptr) return base::Fail("multipart: a part has no name");
    part.name = *name;
    if (const std::string* file = Find(*params, "filename")) {
      part.fileName = *file;
      part.isFile = true;
    }
    disposition = true;
  }
  if (!disposition) return base::Fail("multipart: a part has no Content-Disposition");
  return {};
}

}  // namespace

base::Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto params = Parameters(contentType);
  const std::string* b = params ? Find(*params, "boundary") : nullptr;
  if (b == nullptr || b->empty() || b->size() > 70 || b->back() == ' ') {
    return base::Fail("multipart: no valid boundary in the Content-Type");
  }
  for (char c : *b) {
    if (!BoundaryChar(c)) return base::Fail("multipart: no valid boundary in the Content-Type");
  }
  return *b;
}

base::Result<std::vector<FormPart>> ReadMultipart(std::string_view contentType,
                                                  std::string_view body,
                                                  const MultipartLimits& limits) {
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) return base::Fail(boundary.error());
  // Every delimiter but a first one at the very start begins with CRLF.
  const std::string delimiter = "\r\n--" + *boundary;
  std::size_t at =
      body.starts_with(std::string_view(delimiter).substr(2)) ? 0 : body.find(delimiter);
  if (at == std::string_view::npos) return base::Fail("multipart: no parts in the body");
  at += at == 0 && !body.starts_with("\r\n") ? delimiter.size() - 2 : delimiter.size();

  std::vector<FormPart> parts;
  while (true) {
    // After a delimiter: "--" closes the body; otherwise optional blanks and CRLF open a part.
    std::string_view rest = body.substr(at);
    if (rest.starts_with("--")) return parts;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with("\r\n")) return base::Fail("multipart: malformed delimiter");
    rest.remove_prefix(2);
    if (parts.size() == limits.maxParts) {
      return base::Fail(fmt::format("multipart: more than {} parts", limits.maxParts));
    }
    FormPart part;
    std::size_t headerEnd;
    if (rest.starts_with("\r\n")) {
      headerEnd = 0;  // no headers at all
    } else {
      headerEnd = rest.substr(0, limits.maxHeaderBytes + 4).find("\r\n\r\n");
      if (headerEnd == std::string_view::npos) {
        return base::Fail(rest.size() > limits.maxHeaderBytes
                              ? "multipart: a part's header is too long"
                              : "multipart: a part's header does not end");
      }
      headerEnd += 2;
    }
    if (auto st = ReadPartHeaders(rest.substr(0, headerEnd), part); !st) {
      return base::Fail(st.error());
    }
    rest.remove_prefix(headerEnd + 2);
    const std::size_t end = rest.find(delimiter);
    if (end == std::string_view::npos) return base::Fail("multipart: the body ends inside a part");
    part.body = rest.substr(0, end);
    parts.push_back(std::move(part));
    at = static_cast<std::size_t>(rest.data() - body.data()) + end + delimiter.size();
  }
}

}  // namespace tarveloquin::cmd::console
