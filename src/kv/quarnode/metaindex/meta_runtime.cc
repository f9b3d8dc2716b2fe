/*
 * Routes tasks and configuration reads to whichever functions are currently installed, or to
 * fallbacks when a slot is empty. The setters and readers share one process-wide, mutex-guarded
 * set of functions, and each reader copies the one it needs under the lock and calls the copy
 * after releasing it. A slow callee therefore does not block the others, and replacing a function
 * affects later calls but not one that already has its copy.
 */
#include "kv/quarnode/metaindex/meta_runtime.h"

#include <mutex>
#include <thread>
#include <utility>

#include "common/executor/executor.h"
#include "common/executor/timed_executor.h"
#include "common/mutex.h"

namespace zelbo::tolm::kv::qn::meta_runtime {
namespace {

struct Hooks {
  common::Mutex mu;
  Poster general GUARDED_BY(mu);
  Poster slot_flush GUARDED_BY(mu);
  TimerPoster timer GUARDED_BY(mu);
  ConfSource conf GUARDED_BY(mu);
};

Hooks& GetHooks() {
  static Hooks* hooks = new Hooks();  // outlives threads still posting at exit
  return *hooks;
}

template <typename F>
F Copy(F Hooks::*member) {
  Hooks& h = GetHooks();
  common::MutexLock g(h.mu);
  return h.*member;
}

template <typename F>
void Install(F Hooks::*member, F value) {
  Hooks& h = GetHooks();
  common::MutexLock g(h.mu);
  h.*member = std::move(value);
}

bool RunDetached(Task&& task) {
  std::thread(std::move(task)).detach();
  return true;
}

bool Post(Poster Hooks::*member, Task&& task) {
  Poster p = Copy(member);
  if (!p) return RunDetached(std::move(task));
  // std::move is only a cast here: the task travels by reference, so a poster that refuses without
  // moving from it leaves the caller's function intact.
  return p(std::move(task));
}

const std::shared_ptr<const Configs>& Defaults() {
  static const std::shared_ptr<const Configs> conf = std::make_shared<const Configs>("quarnode");
  return conf;
}

}  // namespace

void SetGeneralExecutor(Poster poster) { Install(&Hooks::general, std::move(poster)); }
void SetSlotFlusher(Poster poster) { Install(&Hooks::slot_flush, std::move(poster)); }
void SetTimer(TimerPoster poster) { Install(&Hooks::timer, std::move(poster)); }
void SetConfSource(ConfSource source) { Install(&Hooks::conf, std::move(source)); }

void UseExecutors(common::Executor* general, common::Executor* slot_flusher, common::TimedExecutor* timer) {
  if (general != nullptr) {
    SetGeneralExecutor([general](Task&& t) { return general->DoExecute(__FILE__, __LINE__, std::move(t)); });
  }
  if (slot_flusher != nullptr) {
    SetSlotFlusher([slot_flusher](Task&& t) { return slot_flusher->DoExecute(__FILE__, __LINE__, std::move(t)); });
  }
  if (timer != nullptr) {
    SetTimer([timer](std::chrono::steady_clock::time_point when, Task&& t) {
      // The timer answers with a number, so zero becomes a refusal and anything else an
      // acceptance.
      return timer->DoExecuteAt(__FILE__, __LINE__, when, std::move(t)) != 0;
    });
  }
}

bool PostGeneral(Task&& task) { return Post(&Hooks::general, std::move(task)); }
bool PostSlotFlush(Task&& task) { return Post(&Hooks::slot_flush, std::move(task)); }

bool PostAt(std::chrono::steady_clock::time_point when, Task&& task) {
  TimerPoster p = Copy(&Hooks::timer);
  if (p) return p(when, std::move(task));
  // If the deadline has already passed, sleep_until returns at once and the task runs straight
  // away on its own thread.
  return RunDetached([when, t = std::move(task)]() mutable {
    std::this_thread::sleep_until(when);
    t();
  });
}

std::shared_ptr<const Configs> LazyGetConf(unsigned ms) {
  ConfSource src = Copy(&Hooks::conf);
  if (src) {
    // A source may return null; falling through to the defaults keeps the result non-empty.
    if (auto conf = src(ms)) return conf;
  }
  return Defaults();
}

std::shared_ptr<const Configs> GetConf() { return LazyGetConf(0); }

}  // namespace zelbo::tolm::kv::qn::meta_runtime
