/*
 * Answers calls for one key that come close together from a stored answer, from the request under
 * way, or from a fetch of their own. The choice is made under the mutex, which is released before
 * anything is awaited. The call that sets `asking_key_` has to end in finish, which clears the
 * mark, stores a success and resumes the waiters.
 */
#include "transfers/shared_device_list.h"

namespace parlaneo::desktop {

bool SharedDeviceList::shares(const std::string& key, Clock::time_point not_before) const {
  return answer_ && answer_key_ == key && answer_asked_ >= not_before &&
         now_() - answer_asked_ <= window_;
}

awaitable<ApiResult<SharedDeviceList::Devices>> SharedDeviceList::get(
    std::string key, Fetch fetch, Clock::time_point not_before) {
  enum { join, ask, ask_alone } way = ask;
  {
    std::lock_guard lock(mutex_);
    if (shares(key, not_before)) co_return *answer_;
    if (!asking_key_) {
      asking_key_ = key;
    } else {
      way = *asking_key_ == key ? join : ask_alone;
    }
  }
  // The single request slot belongs to another key, so this answer is neither stored nor shared.
  if (way == ask_alone) co_return co_await fetch();
  if (way == join) {
    // Asks that came while the request was under way share its answer.
    auto shared = co_await common::await_handed<std::optional<Devices>>(
        [this, &key, not_before](common::HandOver<std::optional<Devices>> resume) {
          std::unique_lock lock(mutex_);
          // Checked again because the mutex was free since the choice; checking and queueing under
          // one lock keeps finish from missing this waiter.
          if (asking_key_ == key) {
            waiters_.push_back(std::move(resume));
            return;
          }
          // The request ended meanwhile: its answer, if it is this key's and succeeded.
          std::optional<Devices> answer;
          if (shares(key, not_before)) answer = answer_;
          lock.unlock();
          resume(std::move(answer));
        });
    if (shared) co_return std::move(*shared);
    co_return co_await fetch();
  }
  // Taken before the fetch, so that a slow answer counts as old as its request.
  const Clock::time_point asked = now_();
  // Whatever ends the request, its waiters are answered.
  struct Finish {
    SharedDeviceList* list;
    const std::string& key;
    Clock::time_point asked;
    std::optional<Devices> answer;
    ~Finish() { list->finish(key, asked, std::move(answer)); }
  } finish{this, key, asked, std::nullopt};
  auto answer = co_await fetch();
  if (answer) finish.answer = *answer;
  co_return answer;
}

std::optional<SharedDeviceList::Devices> SharedDeviceList::last_answer(
    const std::string& key, Clock::time_point not_before) {
  std::lock_guard lock(mutex_);
  if (!answer_ || answer_key_ != key) return std::nullopt;
  if (answer_asked_ < not_before || now_() - answer_asked_ > trusted_) return std::nullopt;
  return answer_;
}

void SharedDeviceList::finish(const std::string& key, Clock::time_point asked,
                              std::optional<Devices> answer) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    asking_key_.reset();
    waiters.swap(waiters_);
    if (answer) {
      answer_key_ = key;
      answer_asked_ = asked;
      answer_ = answer;
    }
  }
  // Called without the mutex, since a resumed waiter may need it at once.
  for (auto& waiter : waiters) waiter(answer);
}

}  // namespace parlaneo::desktop
