#include "protocols/ethercat/driver.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/json.hpp"
#include "base/text.hpp"
#include "protocols/ethercat/codec.hpp"
#include "sources/helpers.hpp"

namespace tarveloquin::protocols::ethercat {
namespace {

using namespace std::chrono_literals;

std::string InterfaceOf(const project::Device& d) {
  std::string iface(base::TrimSpace(d.interface));
  return iface.empty() ? std::string("eth1") : iface;
}

}  // namespace

base::Result<Config> ConfigOf(const project::Device& d) {
  Config c;
  c.iface = InterfaceOf(d);
  c.position = d.unitId;
  c.timeout = d.limits.timeoutMs > 0 ? base::Duration(std::chrono::milliseconds(d.limits.timeoutMs))
                                     : base::Duration(2s);
  return c;
}

std::string LinkOf(const project::Device& d) {
  return fmt::format("{} slave {}", InterfaceOf(d), d.unitId);
}

tags::AnyValue TagValueOf(const Value& v) {
  return std::visit(
      [](const auto& x) -> tags::AnyValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::uint64_t>) {
          return sources::SignedWhereItFits(x);
        } else {
          return x;
        }
      },
      v);
}

base::Status Conn::Connect(const base::Context&) {
  Close();
  auto m = MasterFor(cfg_.iface, cfg_.timeout);
  if (!m) return base::Fail(m.error());
  {
    std::scoped_lock lock(mu_);
    m_ = *m;
    lost_ = false;
  }
  // A count other than the last scan's drops that scan, so a slave back on the ring is scanned
  // again before its first transfer.
  auto count = (*m)->Count();
  if (!count) return base::Fail(count.error());
  if (*count == 0) return base::Failf("ethercat: no slave answers on {}", cfg_.iface);
  if (cfg_.position >= *count) {
    return base::Failf("ethercat: the ring on {} has {} slaves; there is no position {}",
                       cfg_.iface, *count, cfg_.position);
  }
  return {};
}

std::shared_ptr<Master> Conn::Held() {
  std::scoped_lock lock(mu_);
  return m_;
}

bool Conn::Connected() {
  std::shared_ptr<Master> m;
  {
    std::scoped_lock lock(mu_);
    if (lost_) return false;
    m = m_;
  }
  return m && m->Healthy();
}

template <typename T>
T Conn::Noted(T result) {
  if (!result && base::Is(result.error(), kSlaveLost)) {
    std::scoped_lock lock(mu_);
    lost_ = true;
  }
  return result;
}

void Conn::Close() {
  std::shared_ptr<Master> m;
  {
    std::scoped_lock lock(mu_);
    m = std::exchange(m_, nullptr);
  }
  if (m) m->Release();
}

base::Result<Value> Conn::ReadValue(const base::Context& ctx, const Ref& ref) {
  auto m = Held();
  if (!m) return base::Fail("ethercat: not connected");
  auto bytes =
      Noted(ref.isReg ? m->ReadPos(Position(), ref.reg, static_cast<std::size_t>(ref.length))
                      : m->SDOUpload(Position(), ref.index, ref.sub, ctx));
  if (!bytes) return base::Fail(bytes.error());
  return DecodeValue(ref.type, *bytes);
}

base::Status Conn::Write(const base::Context& ctx, const Ref& ref, const base::Json& value) {
  auto m = Held();
  if (!m) return base::Fail("ethercat: not connected");
  auto bytes = EncodeValue(ref.type, value);
  if (!bytes) return base::Fail(bytes.error());
  if (auto err = ctx.Err()) return base::Fail(base::Wrapf(*err, "ethercat"));
  if (!ref.isReg) return Noted(m->SDODownload(Position(), ref.index, ref.sub, *bytes, ctx));
  // A value never spills into the registers behind its range.
  if (bytes->size() > static_cast<std::size_t>(ref.length)) {
    return base::Failf("ethercat: a {} needs {} bytes; register 0x{:04X} holds {}", ref.type,
                       bytes->size(), ref.reg, ref.length);
  }
  bytes->resize(static_cast<std::size_t>(ref.length), 0);
  return m->WritePos(Position(), ref.reg, *bytes);
}

sources::PolledKind<Config, Ref> PolledEthercat() {
  return {.protocols = {std::string(kProtocol)},
          .parse = ConfigOf,
          .spec = {
              .name = "ethercat",
              .dial = [](const sources::Configured<Config>& c)
                  -> base::Result<std::unique_ptr<sources::Conn>> {
                // Only this device fails; the others of the run go on.
                if (c.config.position < 0 || c.config.position > 65535) {
                  return base::Failf("ethercat: slave position {} is not 0-65535",
                                     c.config.position);
                }
                return std::make_unique<Conn>(c.config);
              },
              .parse = [](const project::Tag& t) -> base::Result<Ref> {
                return ParseRef(t.source.path, t.dataType);
              },
              .read = [](const base::Context& ctx, sources::Conn& conn,
                         const Ref& ref) -> base::Result<sources::Reading> {
                auto v = static_cast<Conn&>(conn).ReadValue(ctx, ref);
                if (!v) return base::Fail(v.error());
                return sources::Reading(TagValueOf(*v));
              },
              .link = [](const sources::Configured<Config>& c) { return LinkOf(c.device); },
              .write = [](const base::Context& ctx, sources::Conn& conn, const Ref& ref,
                          const sources::WriteRequest& request) -> base::Status {
                return static_cast<Conn&>(conn).Write(ctx, ref, request.value);
              },
          }};
}

}  // namespace tarveloquin::protocols::ethercat
