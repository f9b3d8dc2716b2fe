// Adapters between the chunk client's requests and the chunk store client's
// operation contexts.
//
// The store client completes an operation by calling the plain function
// pointer `callback_complete` of the context it was given. The chunk client
// has two kinds of requests to map onto that:
//  - a request with a function object gets a FunctorContext: one heap record
//    that embeds the store context and keeps the function object; its
//    completion calls the function object and frees the record;
//  - a request with a store context that the caller built itself is
//    redefined: its completion and user pointer are swapped for ours during
//    the operation and put back before the caller's completion runs.
// Both count the operation in the chunk client's in-flight counter, a plain
// int of a client that belongs to one thread: no lock, no atomics.
//
// Completions are noexcept: a callback that throws would otherwise skip the
// decrement and leak the record, so it ends the process instead.
#pragma once

#include <type_traits>
#include <utility>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::communal::chunk {

// `aio_context` must stay the first member: the store client and the caller
// only see its address, and the record is found again through its `priv`.
template <typename Context, typename Functor>
struct FunctorContext {
  Context aio_context;
  Functor callback;
  int* inflight = nullptr;
};

// Creates a functor context counted in flight and returns its store context:
// `ret` -1, `priv` pointing at the record, `callback_complete` still empty.
// The caller fills the inputs, installs the completion and submits; when the
// store refuses, it writes the code into `ret` and runs the completion itself.
template <typename Context, typename Functor>
Context* NewFunctorContext(Functor&& callback, int* inflight) {
  static_assert(!std::is_reference_v<Functor>, "pass the function object as an rvalue: the record keeps it");
  auto* ctx = new FunctorContext<Context, Functor>();
  ctx->aio_context.priv = ctx;
  ctx->aio_context.ret = -1;
  TOLM_ASSERT(callback);
  ctx->callback = std::move(callback);
  TOLM_ASSERT(inflight);
  ++*inflight;
  ctx->inflight = inflight;
  return &ctx->aio_context;
}

// Completion of a functor context whose callback takes the status alone. The
// operation stays counted while the callback runs.
template <typename Functor, typename Context>
void CompleteFunctorStatus(Context* context) noexcept {
  TOLM_ASSERT(context);
  auto* ctx = static_cast<FunctorContext<Context, Functor>*>(context->priv);
  TOLM_ASSERT(ctx && ctx->callback);
  ctx->callback(context->ret);
  TOLM_ASSERT(ctx->inflight);
  --*ctx->inflight;
  TOLM_CHECK_EQ(&ctx->aio_context, context);
  delete ctx;
}

// What a redefinition took from the caller's context, to give it back.
template <typename Function>
struct RedefineState {
  Function callback_complete = nullptr;
  void* priv = nullptr;
  int* inflight = nullptr;
};

template <typename Function, typename Context>
void CompleteRedefined(Context* context) noexcept;
template <typename Function, typename Context>
void CompleteRedefinedPriv(Context* context) noexcept;

namespace detail {

template <typename Function, typename Context>
void PushRedefinition(Context* context, int* inflight) {
  auto* redefined = new RedefineState<Function>{context->callback_complete, context->priv, nullptr};
  context->priv = redefined;
  context->callback_complete = &CompleteRedefined<Function, Context>;
  TOLM_ASSERT(inflight);
  redefined->inflight = inflight;
  ++*inflight;
}

}  // namespace detail

// Takes over the completion and user pointer of a caller's context for one
// operation and counts it in flight; `ret` reads -1 until the store writes it.
// A redefined context may be redefined again: each record keeps the previous
// pair, and the latest is undone first.
template <typename Function, typename Context>
void RedefineContext(Context* context, int* inflight) {
  TOLM_ASSERT(context);
  TOLM_ASSERT(context->callback_complete);
  context->ret = -1;
  detail::PushRedefinition<Function>(context, inflight);
}

// As RedefineContext, leaving `ret` alone.
template <typename Function, typename Context>
void RedefineContextNoRet(Context* context, int* inflight) {
  TOLM_ASSERT(context);
  TOLM_ASSERT(context->callback_complete);
  detail::PushRedefinition<Function>(context, inflight);
}

// Installed by the redefinition; the store client calls it once. The caller's
// completion sees its own completion and `priv` back and may free or resubmit
// the context, so the context is not touched after the call.
template <typename Function, typename Context>
void CompleteRedefined(Context* context) noexcept {
  TOLM_ASSERT(context);
  auto* redefined = static_cast<RedefineState<Function>*>(context->priv);
  TOLM_ASSERT(redefined);
  context->callback_complete = redefined->callback_complete;
  context->priv = redefined->priv;
  TOLM_ASSERT(context->callback_complete);
  context->callback_complete(context);
  TOLM_ASSERT(redefined->inflight);
  --*redefined->inflight;
  delete redefined;
}

// Undoes a redefinition whose submission the store refused. Calls nothing;
// `ret` keeps -1.
template <typename Function, typename Context>
void ReleaseRedefineContext(Context* context) noexcept {
  TOLM_ASSERT(context);
  auto* redefined = static_cast<RedefineState<Function>*>(context->priv);
  TOLM_ASSERT(redefined);
  context->callback_complete = redefined->callback_complete;
  context->priv = redefined->priv;
  TOLM_ASSERT(redefined->inflight);
  --*redefined->inflight;
  delete redefined;
}

// The same three for a batch context, which names its pair `priv_` and
// `callback_complete_`. Its result code is left alone: the store writes it
// only when a member read fails, so a batch that succeeds keeps the caller's.
template <typename Function, typename Context>
void RedefineContextPrivNoRet(Context* context, int* inflight) {
  TOLM_ASSERT(context);
  TOLM_ASSERT(context->callback_complete_);
  auto* redefined = new RedefineState<Function>{context->callback_complete_, context->priv_, nullptr};
  context->priv_ = redefined;
  context->callback_complete_ = &CompleteRedefinedPriv<Function, Context>;
  TOLM_ASSERT(inflight);
  redefined->inflight = inflight;
  ++*inflight;
}

template <typename Function, typename Context>
void CompleteRedefinedPriv(Context* context) noexcept {
  TOLM_ASSERT(context);
  auto* redefined = static_cast<RedefineState<Function>*>(context->priv_);
  TOLM_ASSERT(redefined);
  context->callback_complete_ = redefined->callback_complete;
  context->priv_ = redefined->priv;
  TOLM_ASSERT(context->callback_complete_);
  context->callback_complete_(context);
  TOLM_ASSERT(redefined->inflight);
  --*redefined->inflight;
  delete redefined;
}

template <typename Function, typename Context>
void ReleaseRedefineContextPriv(Context* context) noexcept {
  TOLM_ASSERT(context);
  auto* redefined = static_cast<RedefineState<Function>*>(context->priv_);
  TOLM_ASSERT(redefined);
  context->callback_complete_ = redefined->callback_complete;
  context->priv_ = redefined->priv;
  TOLM_ASSERT(redefined->inflight);
  --*redefined->inflight;
  delete redefined;
}

}  // namespace zelbo::tolm::kv::communal::chunk
