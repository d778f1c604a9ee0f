#include "base/context.hpp"

#include <functional>

namespace tarveloquin::base {

namespace {
const std::string kNoRequestId;

// Carries a parent's stop to a child's source. It holds the parent's own link, so a chain of
// derived contexts keeps stopping with its root after the sources in the middle are gone.
struct Link {
  Link(std::stop_token parent, std::stop_source child, std::shared_ptr<void> parentLink)
      : parentLink(std::move(parentLink)),
        callback(std::move(parent), [child]() mutable { child.request_stop(); }) {}
  std::shared_ptr<void> parentLink;
  std::stop_callback<std::function<void()>> callback;
};
}  // namespace

Context Context::FromToken(std::stop_token token) {
  Context c;
  c.token_ = std::move(token);
  return c;
}

bool Context::Done() const {
  if (token_.stop_requested()) return true;
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

std::optional<Error> Context::Err() const {
  if (token_.stop_requested()) return Error(std::string(kCanceled.name), &kCanceled);
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
    return Error(std::string(kDeadlineExceeded.name), &kDeadlineExceeded);
  }
  return std::nullopt;
}

const std::string& Context::RequestId() const { return requestId_ ? *requestId_ : kNoRequestId; }

Context Context::WithDeadline(SteadyTime deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithRequestId(std::string id) const {
  Context c = *this;
  c.requestId_ = std::make_shared<const std::string>(std::move(id));
  return c;
}

SteadyTime DeadlineOf(const Context& ctx, Duration timeout) {
  SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  if (auto own = ctx.Deadline(); own && *own < deadline) deadline = *own;
  return deadline;
}

CancelSource::CancelSource(const Context& parent) {
  ctx_ = parent;
  ctx_.token_ = source_.get_token();
  if (parent.token_.stop_possible()) {
    ctx_.link_ = std::make_shared<Link>(parent.token_, source_, parent.link_);
  }
}

CancelSource::~CancelSource() = default;

void Signal::Notify() {
  {
    std::lock_guard lock(mu_);
    notified_ = true;
  }
  cv_.notify_all();
}

bool Signal::Take() {
  std::lock_guard lock(mu_);
  bool was = notified_;
  notified_ = false;
  return was;
}

}  // namespace tarveloquin::base
