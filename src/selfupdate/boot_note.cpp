#include "selfupdate/boot_note.hpp"

#include <sys/stat.h>

#include "base/files.hpp"
#include "base/json.hpp"

namespace tarveloquin::selfupdate {

namespace {

// Readable by everyone: the applier may run as another account than the runtime.
constexpr mode_t kBootNoteMode = 0644;

}  // namespace

void WriteBootNote(const std::filesystem::path& dataDir, std::string_view version,
                   const base::Clock& clock) {
  base::Json note = base::Json::object();
  note["version"] = std::string(version);
  note["startedAt"] = base::FormatRfc3339(clock.Now().Utc());
  (void)base::WriteFileAtomic(dataDir / kBootNoteFile, base::WriteJson(note), kBootNoteMode);
}

BootNote ReadBootNote(const std::filesystem::path& dataDir) {
  auto text = base::ReadFile(dataDir / kBootNoteFile);
  if (!text) return {};
  base::Json doc = base::Json::parse(*text, nullptr, false);
  if (!doc.is_object()) return {};
  BootNote note;
  if (auto v = doc.find("version"); v != doc.end() && v->is_string()) note.version = *v;
  if (auto t = doc.find("startedAt"); t != doc.end() && t->is_string()) note.startedAt = *t;
  return note;
}

}  // namespace tarveloquin::selfupdate
