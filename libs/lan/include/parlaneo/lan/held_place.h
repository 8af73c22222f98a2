// One place among the few that a key may hold at once (a device's turns of sends, its
// connections on the receiving side), given back when the object goes.
#pragma once

#include <utility>

namespace parlaneo::lan {

// `Owner` counts the places of each key and takes one back with give_back(key); what it
// does when a key holds all its places (wait, or refuse) is its own.
template <typename Owner, typename Key>
class HeldPlace {
 public:
  HeldPlace(Owner& owner, Key key) : owner_(&owner), key_(std::move(key)) {}
  HeldPlace(HeldPlace&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
  HeldPlace& operator=(HeldPlace&&) = delete;
  ~HeldPlace() {
    if (owner_ != nullptr) owner_->give_back(key_);
  }

  // Whose place it is, and of which key; not after the place has moved on.
  Owner& owner() const { return *owner_; }
  const Key& key() const { return key_; }

 private:
  Owner* owner_;
  Key key_;
};

}  // namespace parlaneo::lan
