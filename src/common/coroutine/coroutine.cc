#include "common/coroutine/coroutine.h"

#include <boost/context/stack_context.hpp>
#include <boost/coroutine2/coroutine.hpp>
#include <exception>

#include "common/coroutine/stack_pool.h"
#include "tolm_log/tolm_log.h"

#if defined(BOOST_USE_UCONTEXT)
// Sanitized builds switch fibers through ucontext. The distribution's
// Boost.Context library is built for its assembler switch and lacks the one
// out-of-line function of the ucontext switch: the running fiber of each
// thread, which starts as the thread's own context.
namespace boost::context::detail {
fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local fiber_activation_record thread_context;
  thread_local fiber_activation_record* running = &thread_context;
  return running;
}
}  // namespace boost::context::detail
#endif

namespace zelbo::tolm::common::coroutine {

namespace {

using PushType = boost::coroutines2::coroutine<void>::push_type;
using PullType = boost::coroutines2::coroutine<void>::pull_type;

std::atomic<uint32_t> g_sign{0};

// Boost's stack allocator over the guarded pool (or plain heap blocks).
class PooledStack {
 public:
  explicit PooledStack(StackKind kind) : kind_(kind) {}

  boost::context::stack_context allocate() {
    const detail::StackBlock block = detail::AcquireStack(kind_);
    boost::context::stack_context sctx;
    sctx.sp = block.top;
    sctx.size = block.size;
    return sctx;
  }
  void deallocate(boost::context::stack_context& sctx) noexcept {
    detail::ReleaseStack(kind_, detail::StackBlock{sctx.sp, sctx.size});
  }

 private:
  StackKind kind_;
};

}  // namespace

// The fiber and the object through which its body yields (which lives on
// the fiber's own stack).
struct CoroutineHandle {
  std::shared_ptr<PushType> push;
  PullType* pull = nullptr;
  bool inside = false;  // the fiber is running and has someone to return to
};

uint32_t GetSign() { return g_sign.fetch_add(1, std::memory_order_relaxed) + 1; }

CoroutineBase::CoroutineBase() = default;

CoroutineBase::~CoroutineBase() {
  if (state_ != kCreated && state_ != kFinished) {
    TLOG_LIMIT(common_logger, fatal, 10, 5,
               "Coroutine destruct with abnormal state which may cause a potential memleak.");
  }
  // A fiber that is not complete is unwound here: the locals on its stack are
  // destroyed and the stack goes back to the pool.
  handle_.reset();
  callback_ = nullptr;
}

void CoroutineBase::Prepare() {
  // Throws std::bad_weak_ptr for a coroutine no std::shared_ptr owns.
  (void)shared_from_this();
  auto handle = std::make_unique<CoroutineHandle>();
  CoroutineHandle* h = handle.get();
  auto push = std::make_shared<PushType>(PooledStack(GetStackKind()), [this, h](PullType& pull) {
    h->pull = &pull;
    state_ = kPrepared;
    pull();
    // Held for the whole body: the coroutine outlives it.
    std::shared_ptr<CoroutineBase> self = shared_from_this();
    const int r = CoEntry(std::weak_ptr<CoroutineBase>(self));
    result_ = r;
    state_ = kFinished;
    if (callback_) callback_(this, r);
  });
  h->push = push;
  handle_ = std::move(handle);
  h->inside = true;
  (*push)();
  h->inside = false;
}

void CoroutineBase::Enter() {
  if (!handle_ || !handle_->push || !*handle_->push) return;
  // Whoever resumes may hold only a plain pointer: the coroutine must not be
  // destroyed on its own stack when its body drops the last reference.
  std::shared_ptr<CoroutineBase> keep = weak_from_this().lock();
  CoroutineHandle* h = handle_.get();
  std::shared_ptr<PushType> push = h->push;
  const bool was_inside = h->inside;
  h->inside = true;
  try {
    (*push)();
  } catch (...) {
    h->inside = was_inside;
    throw;
  }
  h->inside = was_inside;
}

void CoroutineBase::Run() {
  state_ = kRunning;
  Enter();
}

void CoroutineBase::Resume(uint32_t sign) {
  if (state_ != kSuspended || sign_ != sign) return;
  state_ = kRunning;
  Enter();
}

void CoroutineBase::Suspend(uint32_t sign) {
  state_ = kSuspended;
  sign_ = sign;
  if (handle_ && handle_->pull != nullptr && handle_->inside) {
    CoroutineHandle* h = handle_.get();
    h->inside = false;
    (*h->pull)();
    h->inside = true;
  }
}

void CoroutineBase::SetCallback(Callback&& cb) {
  if (!callback_) callback_ = cb;
}

std::function<void()> CoroutineBase::GenResumeCallback(uint32_t* sign) {
  if (sign == nullptr) return {};
  const uint32_t s = GetSign();
  *sign = s;
  std::shared_ptr<CoroutineBase> self = shared_from_this();
  return [self, s]() {
    std::shared_ptr<CoroutineBase> keep = self;
    keep->Resume(s);
  };
}

CoroutineBase::Callback CoroutineBase::GenResumeCallback(uint32_t* sign, int* result) {
  if (sign == nullptr) return {};
  const uint32_t s = GetSign();
  *sign = s;
  std::shared_ptr<CoroutineBase> self = shared_from_this();
  return [self, s, result](CoroutineBase*, int r) {
    std::shared_ptr<CoroutineBase> keep = self;
    if (result != nullptr) *result = r;
    keep->Resume(s);
  };
}

void CoroutineBase::SleepMs(uint32_t ms) {
  if (ms == 0) return;
  uint32_t sign = 0;
  std::function<void()> wake = GenResumeCallback(&sign);
  (void)env_->AddTimer(std::move(wake), ms);
  Suspend(sign);
}

int CoroutineBase::Call(std::shared_ptr<CoroutineBase>&& child) {
  int result = 0;
  uint32_t sign = 0;
  Callback done = GenResumeCallback(&sign, &result);
  const int r = env_->Spawn(std::move(child), std::move(done));
  if (r != 0) return r;
  Suspend(sign);
  return result;
}

CoroutineEnv::~CoroutineEnv() = default;

int CoroutineEnv::Spawn(std::shared_ptr<CoroutineBase>&& co, CoroutineBase::Callback&& cb) {
  co->BindEnv(this);
  if (cb) co->SetCallback(std::move(cb));
  co->Prepare();
  return Run([co = std::move(co)]() { co->Run(); });
}

int CoroutineEnv::AsyncResume(std::shared_ptr<CoroutineBase>&& co, uint32_t sign) {
  RunResume([co = std::move(co), sign]() { co->Resume(sign); });
  return 0;
}

int AnonymousCoroutine::CoEntry(std::weak_ptr<CoroutineBase>) {
  std::shared_ptr<CoroutineBase> self = shared_from_this();
  return fn_(std::weak_ptr<CoroutineBase>(self));
}

}  // namespace zelbo::tolm::common::coroutine
