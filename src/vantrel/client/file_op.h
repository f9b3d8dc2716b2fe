// The frame of every operation coroutine on an open file: one attempt
// checks the file's state, marks the operation's start, runs the operation
// and marks its end whatever it returned; Done hands the result to the
// context. The frame holds the context, the client and the file, and the
// file system only weakly (it may be unmounted meanwhile: every use goes
// through GetFsRef).
#pragma once

#include <memory>
#include <utility>

#include "vantrel/client/client/async_context.h"
#include "vantrel/client/client/types.h"
#include "vantrel/client/coroutines/co_client_op.h"
#include "vantrel/client/file.h"

namespace zelbo::tolm::vantrel::client {

// What does not depend on the context type.
class CoFileOpBase : public CoClientOP {
 public:
  CoFileOpBase(std::shared_ptr<Client> client, std::shared_ptr<File> file);
  ~CoFileOpBase() override;

  // The file system, or (empty, 12504) with a warning once it is gone.
  std::pair<std::shared_ptr<FileSystem>, int> GetFsRef();
  // The route of the inode's shard: 0, or 12532 with a warning.
  int GetInodeShardInfo(const std::shared_ptr<FileSystem>& fs, uint64_t i_no, InodesShardInfo& info);

  const std::shared_ptr<File>& file() const { return file_; }

 protected:
  std::shared_ptr<File> file_;
};

template <typename Context>
class CoFileOp : public CoFileOpBase {
 public:
  // The context carries the client and the file (the file's entry point
  // set it).
  explicit CoFileOp(std::shared_ptr<Context> ctx) : CoFileOpBase(ctx->client, ctx->file), ctx_(std::move(ctx)) {}

  int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override {
    const FileState state = file_->state();
    if (!StateCheck(state)) return File::StateToError(state);
    SetStateStart();
    const int r = OpEntry(std::move(self));
    SetStateFinish();
    return r;
  }
  int Done(int r) override {
    ctx_->Complete(r);
    return r;
  }

  virtual int OpEntry(std::weak_ptr<common::coroutine::CoroutineBase> self) = 0;
  // Only an idle file takes an operation.
  virtual bool StateCheck(FileState state) { return state == FILE_STATE_IDLE; }
  virtual void SetStateStart() = 0;
  virtual void SetStateFinish() { file_->set_state(FILE_STATE_IDLE); }

  const std::shared_ptr<Context>& ctx() const { return ctx_; }

 protected:
  std::shared_ptr<Context> ctx_;
};

// The frame of a positional read: it runs in every state and shares the
// READING mark with the other positional reads (File::BeginPositionalRead),
// so its end never makes idle a file that another operation holds.
template <typename Context>
class CoPositionalReadOp : public CoFileOp<Context> {
 public:
  using CoFileOp<Context>::CoFileOp;

  bool StateCheck(FileState) override { return true; }
  void SetStateStart() override { joined_ = this->file_->BeginPositionalRead(); }
  void SetStateFinish() override {
    this->file_->EndPositionalRead(joined_);
    joined_ = false;
  }

 private:
  bool joined_ = false;
};

}  // namespace zelbo::tolm::vantrel::client
