#include "api/bundle_install.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "api/installed.hpp"
#include "api/server.hpp"
#include "base/build_info.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "engine/status.hpp"
#include "project/normalize.hpp"
#include "project/signins.hpp"
#include "secrets/store.hpp"
#include "store/store.hpp"

namespace tarveloquin::api {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrevSuffix = ".prev";

// The part of a member name after its last slash or backslash.
std::string_view LastNameElement(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Members that are never written as design files: the bundle's own documents (credentials, the
// site link, the manifest) and the console's marker, wherever they sit in the archive.
bool NeverWritten(std::string_view name) {
  const std::string_view last = LastNameElement(name);
  if (last == "project.json") return name != last;  // only the top-level one is the design
  return last == "secrets.json" || last == "update.json" || last == "installed.json" ||
         last == "manifest.json";
}

// Where a design write keeps its work, beside the design folder, so that the folder itself only
// ever changes by a rename: the new design while it is written, the design it replaces until the
// new one is confirmed (its presence is the journal a start replays), and a folder on its way out.
// The journal also holds the install's record: the record's design keys as they were and as the
// install writes them, so that a start can tell whether the record already names the new design.
struct DesignFolders {
  fs::path folder;
  fs::path staged;
  fs::path replaced;
  fs::path leaving;
  fs::path record;
};

DesignFolders FoldersOf(const std::string& designPath) {
  const fs::path folder = fs::path(designPath).parent_path();
  const fs::path parent = folder.parent_path();
  const std::string name = folder.filename().string();
  return {folder, parent / ("." + name + ".new"), parent / ("." + name + ".old"),
          parent / ("." + name + ".gone"), parent / ("." + name + ".record.json")};
}

void RemoveFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The keys of the record an install writes.
base::Json DesignKeys(const InstalledNote& n) {
  return base::Json{{"config", n.config},
                    {"installedAt", n.installedAt},
                    {"designId", n.designId},
                    {"flowVersion", n.flowVersion},
                    {"updateServer", n.updateServer},
                    {"projectId", n.projectId},
                    {"checkEverySec", n.checkEverySec}};
}

// `keys` (DesignKeys) into `n`; false when they are not all there with their types.
bool TakeDesignKeys(const base::Json& keys, InstalledNote& n) {
  if (!keys.is_object()) return false;
  auto text = [&](const char* key, std::string& out) {
    auto v = keys.find(key);
    if (v == keys.end() || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, std::int64_t& out) {
    auto v = keys.find(key);
    if (v == keys.end() || !v->is_number_integer()) return false;
    out = v->get<std::int64_t>();
    return true;
  };
  return text("config", n.config) && text("installedAt", n.installedAt) &&
         text("designId", n.designId) && number("flowVersion", n.flowVersion) &&
         text("updateServer", n.updateServer) && text("projectId", n.projectId) &&
         number("checkEverySec", n.checkEverySec);
}

bool SameDesignKeys(const InstalledNote& a, const InstalledNote& b) {
  return DesignKeys(a) == DesignKeys(b);
}

// Put in the replaced folder when no design folder existed before: putting back means removing.
constexpr std::string_view kNoDesignMarker = ".no-design";

bool AnyFileAt(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Removes a folder by first renaming it aside, so a kill part way never leaves a half-removed
// folder under a name that means something.
base::Status RemoveFolder(const fs::path& path, const fs::path& leaving) {
  std::error_code ec;
  if (AnyFileAt(path) && path != leaving) {
    fs::remove_all(leaving, ec);
    if (ec) return base::Failf("cannot remove {}: {}", leaving.string(), ec.message());
    fs::rename(path, leaving, ec);
    if (ec) return base::Failf("cannot move {} aside: {}", path.string(), ec.message());
  }
  fs::remove_all(leaving, ec);
  if (ec) return base::Failf("cannot remove {}: {}", leaving.string(), ec.message());
  return {};
}

// Puts the replaced design back in place when a write left one (not confirmed, or cut short),
// and removes a folder still being written. Gives whether a design was put back.
base::Result<bool> RollBack(const DesignFolders& d) {
  if (auto st = RemoveFolder(d.staged, d.leaving); !st) return base::Fail(st.error());
  if (!AnyFileAt(d.replaced)) return false;
  if (auto st = RemoveFolder(d.folder, d.leaving); !st) return base::Fail(st.error());
  std::error_code ec;
  if (AnyFileAt(d.replaced / std::string(kNoDesignMarker))) {
    if (auto st = RemoveFolder(d.replaced, d.leaving); !st) return base::Fail(st.error());
    return true;
  }
  fs::rename(d.replaced, d.folder, ec);
  if (ec) return base::Failf("cannot put back {}: {}", d.folder.string(), ec.message());
  return true;
}

// RollBack, then the journal's record goes: what it described is settled.
base::Result<bool> RollBackAll(const DesignFolders& d) {
  auto back = RollBack(d);
  if (back) RemoveFile(d.record);
  return back;
}

std::string WarningLine(const adapter::Issue& issue) {
  return fmt::format("{} {}: {}", issue.scope, issue.name, issue.message);
}

}  // namespace

base::Json ToJson(const PasswordWanted& v) {
  return base::Json{{"ownerId", v.ownerId},   {"field", v.field},   {"what", v.what},
                    {"name", v.name},         {"server", v.server}, {"user", v.user},
                    {"included", v.included}, {"stored", v.stored}};
}

base::Json ToJson(const BundleView& v) {
  base::Json j = base::Json::object();
  j["design"] = v.design;
  j["designId"] = v.designId;
  j["flowVersion"] = v.flowVersion;
  if (!v.runtimeVersion.empty()) j["runtimeVersion"] = v.runtimeVersion;
  if (!v.replaces.empty()) j["replaces"] = v.replaces;
  j["devices"] = v.devices;
  j["tags"] = v.tags;
  j["warnings"] = base::Json::array();
  for (const std::string& w : v.warnings) j["warnings"].push_back(w);
  j["passwords"] = base::Json::array();
  for (const PasswordWanted& p : v.passwords) j["passwords"].push_back(ToJson(p));
  j["report"] = validation::ToJson(v.report);
  j["installed"] = v.installed;
  return j;
}

std::vector<PasswordWanted> PasswordsWanted(const project::Project& p,
                                            const std::vector<bundle::Secret>& secrets,
                                            const secrets::Store* store) {
  std::set<std::string> stored;
  if (store != nullptr) {
    for (std::string& key : store->Keys()) stored.insert(std::move(key));
  }
  std::set<std::string> included;
  for (const bundle::Secret& s : secrets) {
    if (!s.value.empty()) included.insert(s.destination + "/" + s.field);
  }
  std::vector<PasswordWanted> out;
  for (const project::SignIn& in : project::SignIns(p)) {
    const std::string key = in.ownerId + "/" + in.field;
    out.push_back({in.ownerId, in.field, in.what, in.name, in.server, in.user,
                   included.contains(key), stored.contains(key)});
  }
  return out;
}

base::Result<std::map<std::string, std::string>> DesignMembers(const bundle::Files& files,
                                                               std::string_view designName) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) {
    if (!NeverWritten(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> targets;  // file name in the folder, the member written there
  for (const std::string& name : names) {
    const std::string_view last = LastNameElement(name);
    if (auto st = base::SafePathComponent(last); !st) {
      return base::Failf("the member {} has no usable file name: {}", base::Quote(name),
                         st.error().Message());
    }
    // Older gateways kept copies of replaced files under this suffix, and the uninstaller
    // removes such files from design folders.
    if (last.ends_with(kPrevSuffix)) {
      return base::Failf("the member {} has a name kept for copies of replaced files",
                         base::Quote(name));
    }
    // Only the top-level project.json becomes the design file, whatever the design path calls it.
    if (last == "project.json" && name != "project.json") continue;
    const std::string target = name == "project.json" ? std::string(designName) : std::string(last);
    if (target == designName && name != "project.json") continue;
    auto [it, added] = targets.emplace(target, name);
    if (!added) {
      return base::Failf("the members {} and {} would both be written as {}",
                         base::Quote(it->second), base::Quote(name), base::Quote(last));
    }
  }
  return targets;
}

base::Status WriteDesign(const std::string& designPath, const bundle::Files& files,
                         const std::function<bool()>& step, const DesignRecord& record) {
  const fs::path design(designPath);
  const DesignFolders d = FoldersOf(designPath);
  const std::string designName = design.filename().string();
  auto stopped = [&] { return step && !step(); };
  auto cutShort = [] { return base::Fail("the design write was stopped"); };

  // Every target is settled before anything changes: a member that cannot be written refuses
  // the whole write.
  auto targets = DesignMembers(files, designName);
  if (!targets) return base::Fail(targets.error());

  // What an earlier write left: a confirmed design is never taken back from here.
  std::error_code ec;
  if (auto st = RemoveFolder(d.staged, d.leaving); !st) return st;
  if (auto st = RemoveFolder(d.replaced, d.leaving); !st) return st;
  RemoveFile(d.record);
  if (auto st = base::MakeDirs(d.folder.parent_path(), base::kModeDir); !st) return st;

  // The new design is the old folder's files with the members written over them, put together
  // beside the folder.
  const bool hadFolder = AnyFileAt(d.folder);
  if (hadFolder) {
    fs::copy(d.folder, d.staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return base::Failf("cannot copy {}: {}", d.folder.string(), ec.message());
    fs::permissions(d.staged, static_cast<fs::perms>(base::kModeDir), ec);
  } else if (auto st = base::MakeDirs(d.staged, base::kModeDir); !st) {
    return st;
  }
  for (const auto& [last, name] : *targets) {
    if (stopped()) return cutShort();
    const fs::path target = d.staged / last;
    std::error_code removeEc;
    fs::remove(target, removeEc);  // a copied link is replaced, not written through
    if (auto st = base::WriteFileInPlace(target, files.at(name), base::kModeFile); !st) {
      return st;
    }
  }
  if (stopped()) return cutShort();
  if (record.has_value()) {
    base::Json journal = {{"before", DesignKeys(record->first)},
                          {"after", DesignKeys(record->second)}};
    if (auto st = base::WriteFileAtomic(d.record, base::WriteJson(journal), base::kModeFile); !st) {
      return st;
    }
    if (stopped()) return cutShort();
  }

  // The switch: the old folder steps aside (and stays as the journal until the new design is
  // confirmed), then the new one takes its name.
  if (hadFolder) {
    fs::rename(d.folder, d.replaced, ec);
    if (ec) return base::Failf("cannot move {} aside: {}", d.folder.string(), ec.message());
  } else {
    if (auto st = base::MakeDirs(d.replaced, base::kModeDir); !st) return st;
    if (auto st = base::WriteFileInPlace(d.replaced / std::string(kNoDesignMarker), ""); !st) {
      return st;
    }
  }
  if (stopped()) return cutShort();
  fs::rename(d.staged, d.folder, ec);
  if (ec) {
    const std::string why = ec.message();
    auto back = RollBackAll(d);
    return base::Failf("cannot put {} in place: {}{}", d.folder.string(), why,
                       back ? std::string() : "; " + back.error().Message());
  }
  return {};
}

base::Status ConfirmDesign(const std::string& designPath) {
  if (designPath.empty()) return {};
  const DesignFolders d = FoldersOf(designPath);
  if (auto st = RemoveFolder(d.replaced, d.leaving); !st) return st;
  RemoveFile(d.record);
  return {};
}

base::Status RevertDesign(const std::string& designPath) {
  if (designPath.empty()) return {};
  auto back = RollBackAll(FoldersOf(designPath));
  if (!back) return base::Fail(back.error());
  return {};
}

namespace {

// Settles the token part of the install journal: `putBack` brings the token from before the
// install back; either way the journal's token goes.
base::Status SettleTokenJournal(secrets::Store* store, bool putBack) {
  if (store == nullptr) return {};
  const std::string kept = store->Get(kSiteLinkJournalCredential);
  if (!kept.starts_with(kSiteLinkJournalMark)) return {};
  if (putBack) {
    if (auto st = store->Set(kSiteLinkCredential, kept.substr(kSiteLinkJournalMark.size())); !st) {
      return base::Failf("cannot put the update token back: {}", st.error().Message());
    }
  }
  return store->Set(kSiteLinkJournalCredential, "");
}

}  // namespace

base::Result<bool> RecoverDesign(const std::string& designPath, InstalledRecords* records,
                                 secrets::Store* store) {
  if (designPath.empty()) return false;
  const DesignFolders d = FoldersOf(designPath);
  // An install that wrote its record before it was cut short ran the new design: the record
  // decides. Otherwise the record is made to name the design put back, before it goes back.
  if (records != nullptr && AnyFileAt(d.replaced) && !AnyFileAt(d.staged)) {
    const base::Json journal =
        base::ParseJson(base::ReadFile(d.record).value_or("")).value_or(base::Json());
    InstalledNote before;
    InstalledNote after;
    if (journal.is_object() && TakeDesignKeys(journal.value("before", base::Json()), before) &&
        TakeDesignKeys(journal.value("after", base::Json()), after)) {
      if (SameDesignKeys(records->Read(), after)) {
        if (auto st = ConfirmDesign(designPath); !st) return base::Fail(st.error());
        if (auto st = RemoveFolder(d.leaving, d.leaving); !st) return base::Fail(st.error());
        if (auto st = SettleTokenJournal(store, false); !st) return base::Fail(st.error());
        return false;
      }
      auto rewritten = records->Update([&](InstalledNote& note) {
        if (SameDesignKeys(note, before)) return false;
        note.config = before.config;
        note.installedAt = before.installedAt;
        note.designId = before.designId;
        note.flowVersion = before.flowVersion;
        note.updateServer = before.updateServer;
        note.projectId = before.projectId;
        note.checkEverySec = before.checkEverySec;
        return true;
      });
      if (!rewritten) {
        return base::Failf("cannot record the design put back: {}", rewritten.error().Message());
      }
    }
  }
  auto back = RollBackAll(d);
  if (!back) return back;
  if (auto st = RemoveFolder(d.leaving, d.leaving); !st) return base::Fail(st.error());
  // The design put back goes with the token it had; an install that confirmed before it was cut
  // short (nothing put back) keeps its own.
  if (auto st = SettleTokenJournal(store, *back); !st) return base::Fail(st.error());
  return back;
}

base::Result<OpenedBundle> Server::OpenBundle(std::string_view data, BundleView& view) const {
  const std::string portal(base::kDesignPortalUrl);
  auto read = bundle::Read(data);
  if (!read) {
    return base::Fail(ApiError(
        400, fmt::format("{}. Choose the .zip downloaded from the design's Devices panel on {}",
                         read.error().Message(), portal)));
  }
  OpenedBundle b;
  b.manifest = std::move(read->manifest);
  b.files = std::move(read->files);
  if (bundle::NewerVersion(b.manifest.runtimeVersion, opt_.version)) {
    return base::Fail(ApiError(
        400, fmt::format("this design needs runtime {} and this gateway runs {}. Install the "
                         "current Veltrane Console from {} first",
                         b.manifest.runtimeVersion, opt_.version, portal)));
  }
  auto member = [&](std::string_view name) -> const std::string* {
    auto it = b.files.find(std::string(name));
    return it == b.files.end() ? nullptr : &it->second;
  };
  std::optional<project::Project> parsed;
  if (const std::string* text = member("project.json"); text != nullptr) {
    if (auto p = project::ParseFile("project.json", *text); p) parsed = std::move(*p);
  }
  if (!parsed) return base::Fail(ApiError(400, "the bundle carries no readable design"));
  if (parsed->version > 1) {
    return base::Fail(
        ApiError(400, fmt::format("the design was written for a newer gateway (format version {})",
                                  parsed->version)));
  }
  b.project = std::move(*parsed);
  if (const std::string* text = member("secrets.json"); text != nullptr && !text->empty()) {
    auto secrets = bundle::ParseSecrets(*text);
    if (!secrets) return base::Fail(ApiError(400, secrets.error().Message()));
    b.secrets = std::move(*secrets);
  }
  if (const std::string* text = member(bundle::kSiteLinkName); text != nullptr && !text->empty()) {
    auto link = bundle::ParseUpdate(*text);
    if (!link) return base::Fail(ApiError(400, link.error().Message()));
    b.link = std::move(*link);
  }

  // The files the install would write are settled here, so that what inspect accepts the
  // install writes.
  const std::string config = Config();
  const std::string designName =
      config.empty() ? std::string("project.json") : fs::path(config).filename().string();
  if (auto members = DesignMembers(b.files, designName); !members) {
    return base::Fail(ApiError(400, members.error().Message()));
  }

  view = BundleView{};
  view.design = b.manifest.designName.empty() ? b.project.name : b.manifest.designName;
  view.designId = b.project.id;
  view.flowVersion = b.manifest.flowVersion;
  view.runtimeVersion = b.manifest.runtimeVersion;
  view.devices = static_cast<std::int64_t>(b.project.devices.size());
  view.tags = static_cast<std::int64_t>(b.project.tags.size());
  view.passwords = PasswordsWanted(b.project, b.secrets, secrets_);
  if (engine_ != nullptr) {
    engine::Status status = engine_->Status();
    if (status.state == engine::kStateRunning) view.replaces = status.projectName;
  }
  if (view.replaces.empty() && !config.empty()) {
    if (auto running = ReadProjectFile(config); running) view.replaces = running->name;
  }
  // The check the install and every start make, with the credentials the bundle brings counted
  // as stored.
  view.report = CheckDesign(b.project, secrets_, b.secrets);
  for (const adapter::Issue& issue : view.report.issues) {
    if (issue.level == "warning") view.warnings.push_back(WarningLine(issue));
  }
  if (!view.report.ok) {
    return base::Fail(ApiError(
        422, fmt::format("the design has {} validation error(s) on this runtime; nothing was "
                         "changed. Fix them on {} and download the bundle again",
                         view.report.errors, portal)));
  }
  return b;
}

base::Status Server::InstallBundle(std::string_view user, const OpenedBundle& b, BundleView& view) {
  // The design path is only set here, and installs run one at a time under the install lock.
  std::string designPath = Config();
  const std::string configBefore = designPath;
  if (opt_.activation && designPath.empty()) {
    const std::string folder = b.manifest.slug.empty() ? b.project.id : b.manifest.slug;
    if (!base::SafePathComponent(folder)) {
      return base::Fail(ApiError(
          400,
          fmt::format("the design's folder name {} is not one plain name", base::Quote(folder))));
    }
    // Absolute, as the record and the next start need it whatever the working folder.
    fs::path path = fs::path(opt_.dataDir) / kDesignsFolder / folder / "project.json";
    std::error_code ec;
    if (fs::path whole = fs::absolute(path, ec); !ec) path = whole;
    designPath = path.lexically_normal().string();
    SetConfig(designPath);
  }
  // What a refused install wrote never stays where a start would run it.
  auto putBack = [&] {
    if (designPath.empty()) return;
    if (auto st = RevertDesign(designPath); !st) {
      diag::Logf(log_, "error", "cannot put the previous design back: {}", st.error().Message());
    }
  };
  auto installStep = [this] {
    if (opt_.installStep) opt_.installStep();
    return true;
  };
  // The record as the install will write it, settled before anything changes: the design write
  // keeps it beside the old design as part of its journal, so a start after a kill can tell which
  // of the two the record names.
  const InstalledNote before = installed_->Read();
  const std::string linkedDesign = before.projectId.empty() ? before.designId : before.projectId;
  // A design of another identity without a link of its own ends the old design's link at once:
  // the portal would otherwise be asked for the old design with its token.
  const bool endLink = !b.link && !linkedDesign.empty() && linkedDesign != b.project.id;
  const std::string installedAt =
      base::FormatRfc3339(clock_.Now().Utc().Truncate(std::chrono::seconds(1)));
  auto recordInstall = [&](InstalledNote& note) {
    note.config = designPath;
    note.designId = b.project.id;
    note.flowVersion = b.manifest.flowVersion;
    note.installedAt = installedAt;
    if (b.link) {
      note.updateServer = b.link->server;
      note.projectId = b.link->projectId;
      note.checkEverySec = b.link->checkEverySec;
    } else if (endLink) {
      note.updateServer.clear();
      note.projectId.clear();
      note.checkEverySec = 0;
    }
  };
  const bool changeToken = b.link || (endLink && secrets_ != nullptr);
  const std::string previousToken =
      changeToken && secrets_ != nullptr ? secrets_->Get(kSiteLinkCredential) : "";
  // The token the record's link goes with is part of the journal: a kill from here on brings the
  // old design back with its own token.
  const bool journalToken = changeToken && secrets_ != nullptr && !designPath.empty();
  if (journalToken) {
    if (auto st = secrets_->Set(kSiteLinkJournalCredential,
                                std::string(kSiteLinkJournalMark) + previousToken);
        !st) {
      return base::Failf("cannot store the update token: {}", st.error().Message());
    }
  }
  auto endJournal = [&] {
    if (journalToken) (void)secrets_->Set(kSiteLinkJournalCredential, "");
  };
  if (!designPath.empty()) {
    InstalledNote after = before;
    recordInstall(after);
    if (auto st = WriteDesign(designPath, b.files, installStep, std::pair{before, after}); !st) {
      putBack();
      endJournal();
      return base::Failf("cannot write the design: {}", st.error().Message());
    }
  }
  if (secrets_ == nullptr && (!b.secrets.empty() || b.link)) {
    putBack();
    return base::Fail("cannot store the passwords: this gateway has no credential store");
  }
  // The passwords the bundle replaces, as the running design has them.
  std::vector<std::pair<std::string, std::string>> passwordsBefore;
  for (const bundle::Secret& s : b.secrets) {
    if (s.value.empty()) continue;
    const std::string key = s.destination + "/" + s.field;
    passwordsBefore.emplace_back(key, secrets_->Get(key));
  }
  auto passwordsBack = [&] {
    for (auto it = passwordsBefore.rbegin(); it != passwordsBefore.rend(); ++it) {
      if (auto st = secrets_->Set(it->first, it->second); !st) {
        diag::Logf(log_, "error", "cannot put the previous password of {} back: {}",
                   base::Quote(it->first), st.error().Message());
      }
    }
  };
  // A refused write stays in the store's memory and goes to disk with its next change: the
  // passwords and the token are set back to those the running design goes with before the
  // journal ends, so no later change saves the new design's for the old design.
  auto refused = [&](std::string message) -> base::Status {
    putBack();
    passwordsBack();
    if (changeToken) (void)secrets_->Set(kSiteLinkCredential, previousToken);
    endJournal();
    return base::Fail(std::move(message));
  };
  for (const bundle::Secret& s : b.secrets) {
    if (s.value.empty()) continue;
    if (auto st = secrets_->Set(s.destination + "/" + s.field, s.value); !st) {
      return refused(fmt::format("cannot store the passwords: {}", st.error().Message()));
    }
  }
  if (changeToken) {
    if (auto st = secrets_->Set(kSiteLinkCredential, b.link ? b.link->token : ""); !st) {
      return refused(fmt::format("cannot store the update token: {}", st.error().Message()));
    }
  }
  // A design that did not start leaves the link as it was: the record keeps naming the running
  // design's link, so its token goes back too.
  auto notStarted = [&](std::string message) -> base::Status {
    passwordsBack();
    if (changeToken) {
      if (auto st = secrets_->Set(kSiteLinkCredential, previousToken); !st) {
        diag::Logf(log_, "error", "cannot put the previous update token back: {}",
                   st.error().Message());
      }
    }
    putBack();
    endJournal();
    // A first design that did not start leaves no design path behind.
    if (configBefore.empty() && !designPath.empty()) SetConfig("");
    return base::Fail(std::move(message));
  };
  if (designPath.empty()) {
    auto d = StartNewDeployment(
        user, b.project, fmt::format("activation bundle, flow version {}", b.manifest.flowVersion));
    if (!d) return notStarted(d.error().Message());
  } else if (auto st = StartHeadless(); !st) {
    return notStarted(fmt::format("the design was installed but the runtime did not start: {}",
                                  st.error().Message()));
  }

  // Recorded once the design runs, so the record never names a design that did not start.
  (void)installStep();
  auto recorded = installed_->Update([&](InstalledNote& note) {
    recordInstall(note);
    return true;
  });
  if (!recorded) {
    return base::Failf("cannot record the installed design: {}", recorded.error().Message());
  }
  // Recorded and running: the design it replaced is no longer needed to go back to.
  (void)installStep();
  if (auto st = ConfirmDesign(designPath); !st) {
    diag::Logf(log_, "warning", "cannot remove the previous design: {}", st.error().Message());
  }
  endJournal();
  diag::Logf(log_, "info", "new design installed from an activation bundle: {} (flow version {})",
             view.design, view.flowVersion);
  AuditAs(user, "bundle-install", fmt::format("{} flow version {}", view.design, view.flowVersion));
  view.installed = true;
  view.passwords = PasswordsWanted(b.project, b.secrets, secrets_);
  return {};
}

base::Result<OpenedBundle> Server::ReadBundle(const Request& r, BundleView& view) const {
  if (r.http.bodyTruncated || r.http.body.size() > kMaxBundleBytes) {
    return base::Fail(ApiError(400, std::string(kBundleTooLarge)));
  }
  return OpenBundle(r.http.body, view);
}

base::Status Server::BundleRoutes() {
  if (auto st = Handle("POST /api/bundle/inspect", kRoleAdmin,
                       [this](Request& r) -> base::Result<Reply> {
                         BundleView view;
                         auto b = ReadBundle(r, view);
                         if (!b) return base::Fail(b.error());
                         return Reply(ToJson(view));
                       });
      !st) {
    return st;
  }
  return Handle("POST /api/bundle", kRoleAdmin, [this](Request& r) -> base::Result<Reply> {
    std::lock_guard lock(installMu_);
    BundleView view;
    auto b = ReadBundle(r, view);
    if (!b) return base::Fail(b.error());
    if (auto st = InstallBundle(IdentityOf(r).name, *b, view); !st) return base::Fail(st.error());
    updater_->InstalledFromBundle(*b);
    return Reply(ToJson(view));
  });
}

}  // namespace tarveloquin::api
