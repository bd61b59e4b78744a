// finish_on_exit.h - finishes a queue when a scope is left, however it is
// left, so that its consumer is always released.
#ifndef MULVEX_PIPELINE_FINISH_ON_EXIT_H
#define MULVEX_PIPELINE_FINISH_ON_EXIT_H

namespace mulvex {

// Works with any queue that has finish(): WorkQueue, BufferWorkQueue. The
// queue must outlive the guard.
template <class Queue>
class FinishOnExit {
 public:
  explicit FinishOnExit(Queue& queue) : queue(queue) {}
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;
  ~FinishOnExit() { queue.finish(); }

 private:
  Queue& queue;
};

}  // namespace mulvex

#endif
