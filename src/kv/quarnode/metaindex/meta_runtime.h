// What the slot databases need from the server around them: the
// configuration snapshot, the general executor, the slot-flush executor and
// the server timer. The server installs its own at start; until then (and in
// tools) a snapshot of the defaults and detached threads stand in.
//
// Posting follows the executors' contract: true when the task was accepted
// (it will run); false when it was refused, and then the task is left with
// the caller untouched.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "config/configs.h"

namespace zelbo::tolm::common {
class Executor;
class TimedExecutor;
}  // namespace zelbo::tolm::common

namespace zelbo::tolm::kv::qn::meta_runtime {

using Task = std::function<void()>;
using Poster = std::function<bool(Task&& task)>;
using TimerPoster = std::function<bool(std::chrono::steady_clock::time_point when, Task&& task)>;
// The calling thread's snapshot, refreshed at most every `lazy_ms` ms (0:
// the current one).
using ConfSource = std::function<std::shared_ptr<const Configs>(unsigned lazy_ms)>;

// Installers; an empty function restores the stand-in.
void SetGeneralExecutor(Poster poster);
void SetSlotFlusher(Poster poster);
void SetTimer(TimerPoster poster);
void SetConfSource(ConfSource source);

// Installs the server's general executor, slot-flush executor and timer;
// each must outlive the slot databases (null leaves that one as it is).
void UseExecutors(common::Executor* general, common::Executor* slot_flusher, common::TimedExecutor* timer);

bool PostGeneral(Task&& task);
bool PostSlotFlush(Task&& task);
bool PostAt(std::chrono::steady_clock::time_point when, Task&& task);

// Never empty. The live keys are read through LiveSettings instead (conf.h).
std::shared_ptr<const Configs> GetConf();
std::shared_ptr<const Configs> LazyGetConf(unsigned ms);

}  // namespace zelbo::tolm::kv::qn::meta_runtime
