// The connection half that the serial-or-TCP controller clients share: the exchange lock, the
// stream and its reader, made together on connect and dropped together on close. A client opens
// its own kind of link (Open) and runs its exchanges under the lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/linkstream/linkstream.hpp"
#include "sources/driver.hpp"
#include "sources/exchange_lock.hpp"

namespace tarveloquin::protocols::linkstream {

class LinkConn : public sources::Conn {
 public:
  base::Status Connect(const base::Context& ctx) override;
  void Close() override;
  bool Connected() override;

 protected:
  // `prefix` starts the client's texts ("melsec").
  explicit LinkConn(std::string prefix) : prefix_(std::move(prefix)) {}
  ~LinkConn() override = default;  // a client's destructor calls Close

  // Opens the link; called under the lock while none is open.
  virtual base::Result<std::unique_ptr<Stream>> Open(const base::Context& ctx) = 0;

  base::Status ConnectLocked(const base::Context& ctx);
  void CloseLocked();
  // What a lock wait that the caller's context ended gives: "<prefix>: waiting for the link".
  base::Error Stopped(const base::Context& ctx) const;

  sources::ExchangeLock mu_;
  std::unique_ptr<Stream> s_;
  std::unique_ptr<Reader> rd_;

 private:
  const std::string prefix_;
};

}  // namespace tarveloquin::protocols::linkstream
