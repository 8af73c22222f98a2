// Event objects waiting for the page. A fast transfer reports progress
// thousands of times a second while the page draws at most once a frame, so
// a waiting object may be superseded: one given with a key takes the place
// of the waiting object with the same key, unless an object without a key
// came between the two. The replaced object never reaches the page; what
// remains keeps the order in which it was given.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace parlaneo::shell {

class PageEventQueue {
 public:
  // One object as JSON text; an empty key supersedes nothing and is never
  // superseded.
  void push(std::string object_json, const std::string& key = {});

  bool empty() const { return live_ == 0; }

  // The waiting objects as the text of one JSON array, in order; the queue
  // is empty afterwards.
  std::string take_batch();

 private:
  std::vector<std::string> objects_;  // a superseded object is left empty
  std::unordered_map<std::string, std::size_t> latest_;
  std::size_t live_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace parlaneo::shell
