#include "zarvo_platform/screen_capture/dispatch.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace zarvo_platform::screen_capture::dispatch {

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable cv;
  long value;
};

Semaphore::Semaphore(long value) : s_(std::make_unique<State>()) { s_->value = value; }
Semaphore::~Semaphore() = default;

std::shared_ptr<Semaphore> Semaphore::create(long value) {
  if (value < 0) return nullptr;
  return std::shared_ptr<Semaphore>(new Semaphore(value));
}

void Semaphore::signal() {
  {
    std::lock_guard lock(s_->mutex);
    ++s_->value;
  }
  s_->cv.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(s_->mutex);
  s_->cv.wait(lock, [&] { return s_->value > 0; });
  --s_->value;
}

namespace {

// Starts a detached thread running `body`. Should the system refuse a new
// thread, the body runs on the calling thread instead: late is better than never.
void run_detached(std::function<void()> body) {
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    body();
  }
}

}  // namespace

void async_global(std::function<void()> work) { run_detached(std::move(work)); }

struct Queue::State {
  std::string label;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool released = false;  // the last handle is gone
  bool running = false;   // a worker thread exists
};

Queue::Queue(std::shared_ptr<State> s) : s_(std::move(s)) {}

Queue::~Queue() {
  {
    std::lock_guard lock(s_->mutex);
    s_->released = true;
  }
  s_->cv.notify_all();
}

std::shared_ptr<Queue> Queue::create_serial(std::string label) {
  auto s = std::make_shared<State>();
  s->label = std::move(label);
  return std::shared_ptr<Queue>(new Queue(std::move(s)));
}

const std::string& Queue::label() const { return s_->label; }

void Queue::async(std::function<void()> work) {
  bool start = false;
  {
    std::lock_guard lock(s_->mutex);
    s_->tasks.push_back(std::move(work));
    if (!s_->running) {
      s_->running = true;
      start = true;
    }
  }
  if (start) {
    auto s = s_;
    run_detached([s] { drain(s); });
  } else {
    s_->cv.notify_one();
  }
}

// The queue's worker: runs tasks in order; ends once the queue is empty and
// either released or idle for a while (the next task starts a new worker).
void Queue::drain(const std::shared_ptr<State>& s) {
  const std::string name = s->label.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (s->tasks.empty()) {
      if (s->released ||
          !s->cv.wait_for(lock, std::chrono::seconds(1), [&] { return !s->tasks.empty() || s->released; }) ||
          s->tasks.empty()) {
        s->running = false;
        return;
      }
    }
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task held before taking the lock again
    lock.lock();
  }
}

}  // namespace zarvo_platform::screen_capture::dispatch
