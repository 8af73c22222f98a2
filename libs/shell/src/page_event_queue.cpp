/*
 * Objects wait in one vector, with a map from each replaceable key to its index there, and leave
 * together as one JSON array.
 */
#include "page_event_queue.h"

namespace parlaneo::shell {

void PageEventQueue::push(std::string object_json, const std::string& key) {
  if (key.empty()) {
    // Nothing before this object may be replaced by anything after it.
    latest_.clear();
  } else if (auto it = latest_.find(key); it != latest_.end()) {
    std::string& replaced = objects_[it->second];
    bytes_ -= replaced.size();
    // The emptied slot stays, so the indices in latest_ remain right; the swap also gives up its
    // memory.
    std::string().swap(replaced);
    --live_;
    it->second = objects_.size();
  } else {
    latest_.emplace(key, objects_.size());
  }
  bytes_ += object_json.size();
  ++live_;
  objects_.push_back(std::move(object_json));
}

std::string PageEventQueue::take_batch() {
  std::string batch;
  // Three live objects need two commas and two brackets; this reserves one byte more.
  batch.reserve(bytes_ + live_ + 2);
  batch += '[';
  bool first = true;
  for (const std::string& object : objects_) {
    if (object.empty()) continue;
    if (!first) batch += ',';
    batch += object;
    first = false;
  }
  batch += ']';
  objects_.clear();
  latest_.clear();
  live_ = 0;
  bytes_ = 0;
  return batch;
}

}  // namespace parlaneo::shell
