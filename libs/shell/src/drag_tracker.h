// The course of one drag of files over the view, from the toolkit's signals
// to the four drag events. The toolkit reports "leave" right before "drop",
// and the dragged paths arrive only after they were asked for; this keeps
// track of both so that a drop never looks like a leave.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "parlaneo/shell/shell.h"

namespace parlaneo::shell {

class DragTracker {
 public:
  explicit DragTracker(std::function<void(const DragEvent&)> emit) : emit_(std::move(emit)) {}

  // The pointer moved over the view; true when the paths must be asked for.
  bool motion(DragPosition position) {
    position_ = position;
    if (!inside_) {
      inside_ = true;
      enter_sent_ = false;
      data_requested_ = true;
      return true;
    }
    if (enter_sent_) emit_({DragKind::over, {}, position_});
    return false;
  }

  // The pointer left (or is about to drop); settle with leave_settled() once
  // the toolkit had its chance to report a drop.
  void leave() { leave_pending_ = inside_; }

  // After a leave: a drop that followed cancels it.
  void leave_settled() {
    if (!leave_pending_) return;
    leave_pending_ = false;
    if (drop_pending_) return;
    inside_ = false;
    if (enter_sent_) emit_({DragKind::leave, {}, {}});
    enter_sent_ = false;
  }

  // The files were dropped; the paths must be asked for.
  void drop(DragPosition position) {
    position_ = position;
    drop_pending_ = true;
    data_requested_ = true;
  }

  // The asked-for paths arrived; false when they were not asked for here.
  bool data(std::vector<std::string> paths) {
    if (!data_requested_) return false;
    data_requested_ = false;
    if (drop_pending_) {
      drop_pending_ = false;
      inside_ = false;
      leave_pending_ = false;
      enter_sent_ = false;
      emit_({DragKind::drop, std::move(paths), position_});
    } else if (inside_ && !enter_sent_) {
      enter_sent_ = true;
      emit_({DragKind::enter, std::move(paths), position_});
    }
    return true;
  }

  bool inside() const { return inside_; }
  bool drop_pending() const { return drop_pending_; }

 private:
  std::function<void(const DragEvent&)> emit_;
  DragPosition position_;
  bool inside_ = false;
  bool enter_sent_ = false;
  bool data_requested_ = false;
  bool drop_pending_ = false;
  bool leave_pending_ = false;
};

}  // namespace parlaneo::shell
