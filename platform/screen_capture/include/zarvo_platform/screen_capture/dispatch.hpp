#pragma once
// Stand-in for the few Dispatch facilities the screen-capture bridge uses: a
// counting semaphore, the shared concurrent pool and serial queues.
#include <functional>
#include <memory>
#include <string>

namespace zarvo_platform::screen_capture::dispatch {

// A counting semaphore. wait() takes one unit, blocking while there is none;
// signal() gives one back and wakes one waiter.
class Semaphore {
 public:
  static std::shared_ptr<Semaphore> create(long value);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  void wait();

 private:
  struct State;
  explicit Semaphore(long value);
  std::unique_ptr<State> s_;
};

// Runs `work` on a thread of the shared concurrent pool, never on the calling
// thread. The pool grows as tasks block, so a task may wait for another one.
void async_global(std::function<void()> work);

// A serial queue: tasks run one at a time, in the order they were submitted,
// on the queue's own thread (named after the label). Tasks already submitted
// still run after the last handle on the queue is released.
class Queue {
 public:
  static std::shared_ptr<Queue> create_serial(std::string label);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void async(std::function<void()> work);
  const std::string& label() const;

 private:
  struct State;
  explicit Queue(std::shared_ptr<State> s);
  static void drain(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};

}  // namespace zarvo_platform::screen_capture::dispatch
