// The engine's completing thread (pipeline_impl.hpp): it runs the completions of the finished entries at the
// front of the window, in submit order, with the lock let go, and then frees what they held.
#include <vector>

#include "pipeline_impl.hpp"

namespace dispatch {

bool Pipeline::Impl::complete_locked(std::vector<Entry*>& due) {
  due.clear();
  for (auto at = entries.begin(); at != entries.end() && at->finished; ++at) {
    due.push_back(&*at);
  }
  if (due.empty()) {
    return false;
  }
  completing = true;
  mutex.unlock();
  // Finished entries are the completing thread's alone.
  for (Entry* entry : due) {
    if (entry->answered) {
      entry->answered();
    } else if (entry->done) {
      entry->done(
          Completion{.outcome = entry->result ? std::move(*entry->result) : std::unexpected(Unfinished::NotSent),
                     .unrecorded = std::move(entry->unrecorded)});
    }
  }
  if (options.after_completions) {
    // After every run, so that what the completions wrote goes on (and a failure to write it is seen)
    // while the pipeline stays busy.
    options.after_completions();
  }
  mutex.lock();
  for (Entry* entry : due) {
    bytes -= entry->bytes;
    entries.erase(entry->self);
  }
  completing = false;
  room_cv.notify_all();
  if (!ready.empty()) {
    work_cv.notify_all();  // bytes were freed
  }
  return true;
}

void Pipeline::Impl::complete_loop() {
  std::vector<Entry*> due;
  Lock lock(mutex);
  for (;;) {
    if (complete_locked(due)) {
      continue;
    }
    if (store_done && entries.empty()) {
      return;
    }
    lock.wait(complete_cv);
  }
}

}  // namespace dispatch
