#include "pkg/deskagent/a11y/fakebackend.h"

namespace mossgate::deskagent {

FakeAXBackend::FakeAXBackend() { nodes_[kSystemWide] = Node{}; }

FakeAXBackend::NodeId FakeAXBackend::add(Node n) {
  const NodeId id = static_cast<NodeId>(nodes_.size());
  nodes_[id] = std::move(n);
  return id;
}

FakeAXBackend::NodeId FakeAXBackend::addElement(std::string role, std::map<std::string, Attr, std::less<>> more) {
  Node n;
  n.attrs = std::move(more);
  n.attrs["AXRole"] = text(std::move(role));
  return add(std::move(n));
}

AXElement FakeAXBackend::handle(NodeId id) {
  live_->fetch_add(1);
  std::shared_ptr<std::atomic<long>> live = live_;
  return AXElement(std::shared_ptr<void>(new NodeId(id),
                                         [live](void* p) {
                                           delete static_cast<NodeId*>(p);
                                           live->fetch_sub(1);
                                         }),
                   std::chrono::milliseconds(6000));
}

AXValue FakeAXBackend::toValue(const Attr& a) {
  AXValue v;
  v.error = a.error;
  if (const auto* r = std::get_if<Ref>(&a.value)) v.value = handle(r->id);
  else if (const auto* t = std::get_if<std::string>(&a.value)) v.value = *t;
  else if (std::holds_alternative<AXOther>(a.value)) v.value = AXOther{};
  return v;
}

void FakeAXBackend::record(const AXElement& e, std::string what) {
  std::lock_guard lock(mu_);
  calls_.push_back({*static_cast<NodeId*>(e.get()), std::move(what), e.timeout()});
}

std::vector<FakeAXBackend::Call> FakeAXBackend::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::optional<std::pair<float, float>> FakeAXBackend::lastPoint() const {
  std::lock_guard lock(mu_);
  return point_;
}

AXElement FakeAXBackend::systemWide() { return handle(kSystemWide); }

AXValue FakeAXBackend::attribute(const AXElement& element, std::string_view name) {
  if (!element) return AXValue::fail(AXError::failure);
  record(element, std::string(name));
  const Node& n = nodes_.at(*static_cast<NodeId*>(element.get()));
  const auto it = n.attrs.find(name);
  if (it == n.attrs.end()) return AXValue::fail(AXError::noValue);
  return toValue(it->second);
}

std::variant<bool, AXError> FakeAXBackend::isSettable(const AXElement& element, std::string_view name) {
  if (!element) return AXError::failure;
  record(element, "settable:" + std::string(name));
  const Node& n = nodes_.at(*static_cast<NodeId*>(element.get()));
  const auto it = n.settable.find(name);
  if (it == n.settable.end()) return AXError::failure;
  return it->second;
}

std::optional<pid_t> FakeAXBackend::pid(const AXElement& element) {
  if (!element) return std::nullopt;
  record(element, "pid");
  return nodes_.at(*static_cast<NodeId*>(element.get())).pid;
}

AXValue FakeAXBackend::elementAt(const AXElement& systemWide, float x, float y) {
  record(systemWide, "at");
  {
    std::lock_guard lock(mu_);
    point_ = std::make_pair(x, y);
  }
  return toValue(elementAt_);
}

std::optional<std::string> FakeAXBackend::applicationName(const AXElement&, pid_t pid) {
  const auto it = apps_.find(pid);
  if (it == apps_.end()) return std::nullopt;
  return it->second;
}

}  // namespace mossgate::deskagent
