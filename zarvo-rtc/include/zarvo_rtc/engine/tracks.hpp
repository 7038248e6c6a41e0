#pragma once
// The viewers' track lists that the writers read: a shared slot holding one
// immutable list of shared handles. The session is the only publisher and
// always replaces the whole list; every writer holds its own subscription and
// takes a snapshot for each frame. Publishing wakes nobody: a writer sees the
// new list at its next frame.
//
//   WatchedList<VideoOut> list;                 // the session's side
//   auto sub = list.subscribe();                // a writer's side, given to its task
//   list.publish({a, b});
//   for (const auto& out : *sub.snapshot()) ... // a, b
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace zarvo_rtc::engine::tracks {

template <class T>
class WatchedList {
  struct Slot;

 public:
  using List = std::vector<std::shared_ptr<T>>;
  using Snapshot = std::shared_ptr<const List>;

  class Subscription {
   public:
    // The list as it is now. The read lock is held only to take the list's
    // handle; the list itself never changes after it was published.
    Snapshot snapshot() const {
      std::shared_lock lock(slot_->mutex);
      return slot_->list;
    }

   private:
    friend class WatchedList;
    explicit Subscription(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<Slot> slot_;
  };

  WatchedList() : slot_(std::make_shared<Slot>()) {}

  // Replaces the list. The old one is released after the lock is let go
  // (and only once no snapshot of it is left).
  void publish(List list) {
    Snapshot next = std::make_shared<const List>(std::move(list));
    {
      std::unique_lock lock(slot_->mutex);
      slot_->list.swap(next);
    }
  }

  Subscription subscribe() const { return Subscription(slot_); }

 private:
  struct Slot {
    std::shared_mutex mutex;
    Snapshot list = std::make_shared<const List>();
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace zarvo_rtc::engine::tracks
