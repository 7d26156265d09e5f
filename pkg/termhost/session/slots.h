// The per-feature slots of a session or client record: one place per registered
// feature, empty until that feature puts its part there.
//
// A slot is reached only through FeatureOf (feature.h), which fixes the part's type for
// its feature, so a feature never sees another's part under a wrong type. Slots are
// guarded by the manager's lock like the record that holds them; a part lives as long as
// its record unless the feature drops it. Not copyable.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace mossgate::termhost {

template <class SessionPart, class ClientPart>
class FeatureOf;

class FeatureSlots {
 public:
  FeatureSlots() = default;
  FeatureSlots(const FeatureSlots&) = delete;
  FeatureSlots& operator=(const FeatureSlots&) = delete;

 private:
  template <class SessionPart, class ClientPart>
  friend class FeatureOf;

  template <class T>
  T* find(std::size_t slot) const {
    return slot < parts_.size() ? static_cast<T*>(parts_[slot].get()) : nullptr;
  }
  template <class T, class... Args>
  T& make(std::size_t slot, Args&&... args) {
    if (slot >= parts_.size()) parts_.resize(slot + 1);
    auto part = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *part;
    parts_[slot] = std::move(part);  // shared_ptr<void> keeps T's deleter
    return ref;
  }
  void drop(std::size_t slot) {
    if (slot < parts_.size()) parts_[slot].reset();
  }

  std::vector<std::shared_ptr<void>> parts_;
};

}  // namespace mossgate::termhost
