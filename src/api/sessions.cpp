// Sign-in, in-memory sessions and the account routes.
#include <algorithm>

#include "api/password.hpp"
#include "api/server.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "platform/host.hpp"
#include "store/store.hpp"

namespace tarveloquin::api {

namespace {

// 32 random bytes in unpadded URL-safe Base64: 43 characters.
std::string NewToken() {
  std::string text = crypto::Base64Encode(crypto::RandomBytes(32));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// The value of the first cookie named `name` in the request's Cookie headers.
std::optional<std::string> CookieValue(const platform::HeaderList& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (!base::EqualFold(field, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view v = pair.substr(eq + 1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string ClientAddress(const platform::HttpServerRequest& http) {
  return platform::JoinHostPort(http.peerAddress, http.peerPort);
}

// Checked against for names without an account, so that a missing account costs the same time
// as a wrong password.
const std::string& DummyHash() {
  static const std::string kHash = HashPassword(crypto::RandomBytes(16));
  return kHash;
}

base::Json Ok() { return base::Json{{"ok", true}}; }

// The most of a failed sign-in's user name that the audit trail keeps, in bytes.
constexpr std::size_t kMaxAuditedLoginName = 128;
// Added to the one record of a run of refused attempts; the attempts after it leave none.
constexpr std::string_view kLockedOutNote =
    "; too many failed sign-ins: further attempts from this address are refused and not recorded";

}  // namespace

Server::AuthResult Server::Authenticate(const Request& r) {
  std::optional<std::string> token = CookieValue(r.http.headers, kSessionCookie);
  if (!token) return {};
  base::Instant now = clock_.Steady();
  std::lock_guard lock(sessMu_);
  auto it = sessions_.find(*token);
  if (it == sessions_.end()) return {};
  if (now - it->second.lastSeen <= kSessionIdle) {
    it->second.lastSeen = now;
    return {it->second.user, it->second.role, true};
  }
  sessions_.erase(it);
  return {};
}

std::size_t Server::SessionCount() const {
  std::lock_guard lock(sessMu_);
  return sessions_.size();
}

std::string Server::NewSession(std::string user, std::string role) {
  std::string token = NewToken();
  std::lock_guard lock(sessMu_);
  sessions_[token] = Session{std::move(user), std::move(role), clock_.Steady()};
  return token;
}

void Server::EndSessionsOf(std::string_view user) {
  std::lock_guard lock(sessMu_);
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.user == user; });
}

void Server::SweepSessions() {
  base::Instant now = clock_.Steady();
  std::lock_guard lock(sessMu_);
  std::erase_if(sessions_,
                [&](const auto& entry) { return now - entry.second.lastSeen > kSessionIdle; });
}

std::string Server::SessionCookie(const std::string& token) const {
  // Local-network mode serves plain http, where a browser would drop a Secure cookie.
  return fmt::format("{}={}; Path=/; {}HttpOnly; SameSite=Strict", kSessionCookie, token,
                     opt_.lan ? "" : "Secure; ");
}

platform::HttpServerResponse Server::Login(Request& r) {
  std::string user;
  std::string password;
  if (auto st = ReadJsonBody(r,
                             [&](base::ObjectReader& rd) {
                               rd.Get("user", user);
                               rd.Get("password", password);
                             });
      !st) {
    return ErrorReply(st.error());
  }
  SweepSessions();
  const std::string& address = r.http.peerAddress;
  std::optional<store::User> account;
  bool ok = false;
  const LoginAdmission admission = throttle_.Begin(address);
  if (admission == LoginAdmission::kCheck) {
    base::Result<store::User> found =
        store_ != nullptr ? store_->User(user) : base::Fail("no account store");
    if (found) {
      account = std::move(*found);
      ok = CheckPassword(account->passwordHash, password);
    } else {
      CheckPassword(DummyHash(), password);
    }
    throttle_.End(address, ok);
  }
  if (!ok) {
    clock_.Sleep(r.http.ctx, kLoginFailureDelay);
    if (store_ != nullptr && admission != LoginAdmission::kRefuse) {
      // The name comes from anybody: only its start is kept, so failed attempts cannot grow the
      // database or push the real records out of the trail.
      std::string detail = "from " + ClientAddress(r.http);
      if (admission == LoginAdmission::kRecord) detail += kLockedOutNote;
      if (auto st = store_->Audit(std::string(base::CutUtf8(user, kMaxAuditedLoginName)),
                                  "login-failed", detail);
          !st) {
        diag::Logf(log_, "warning", "audit login-failed: {}", st.error().Message());
      }
    }
    return ErrorReply(ApiError(401, "wrong user name or password"));
  }
  std::string token = NewSession(account->name, account->role);
  r.identity = Identity{account->name, account->role};
  Audit(r, "login", "from " + ClientAddress(r.http));
  platform::HttpServerResponse resp =
      JsonReply(200, base::Json{{"role", account->role}, {"user", account->name}});
  resp.headers.emplace_back("Set-Cookie", SessionCookie(token));
  return resp;
}

platform::HttpServerResponse Server::SessionState(Request& r) {
  base::Json j = base::Json::object();
  if (opt_.remote || opt_.lan) {
    AuthResult a = Authenticate(r);
    j["authenticated"] = a.live;
    j["required"] = opt_.remote;
    if (opt_.remote || a.live) {
      j["role"] = a.role;
      j["user"] = a.user;
    } else {
      Identity who = IdentityOf(r);
      j["role"] = who.role;
      j["user"] = who.name;
    }
    return JsonReply(200, j);
  }
  j["required"] = false;
  j["role"] = kRoleAdmin;
  j["user"] = kLocalUser;
  return JsonReply(200, j);
}

base::Result<Reply> Server::Logout(Request& r) {
  if (std::optional<std::string> token = CookieValue(r.http.headers, kSessionCookie)) {
    std::lock_guard lock(sessMu_);
    sessions_.erase(*token);
  }
  return Ok();
}

base::Result<Reply> Server::ListUsers(Request&) {
  auto users = store_->Users();
  if (!users) return base::Fail(users.error());
  base::Json list = base::Json::array();
  for (const store::User& u : *users) list.push_back(store::ToJson(u));
  return list;
}

base::Result<Reply> Server::SaveUser(Request& r) {
  store::User u;
  std::string password;
  if (auto st = ReadJsonBody(r,
                             [&](base::ObjectReader& rd) {
                               rd.Get("name", u.name);
                               rd.Get("role", u.role);
                               rd.Get("password", password);
                             });
      !st) {
    return base::Fail(st.error());
  }
  if (u.name.empty() || !IsRole(u.role) || password.size() < 10) {
    return base::Fail(ApiError(400,
                               "a user needs a name, a role (admin, operator, viewer) and a "
                               "password of at least 10 characters"));
  }
  Audit(r, "user-save", fmt::format("{} ({})", u.name, u.role));
  u.passwordHash = HashPassword(password);
  if (auto st = store_->SaveUser(u); !st) return base::Fail(st.error());
  EndSessionsOf(u.name);
  return Ok();
}

base::Result<Reply> Server::DeleteUser(Request& r) {
  std::string name = r.Param("name");
  Audit(r, "user-delete", name);
  if (auto st = store_->DeleteUser(name); !st) return base::Fail(st.error());
  EndSessionsOf(name);
  return Ok();
}

}  // namespace tarveloquin::api
