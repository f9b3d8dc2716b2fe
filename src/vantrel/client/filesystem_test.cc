#include "vantrel/client/filesystem.h"

#include <gtest/gtest.h>

#include <memory>

#include "vantrel/client/file.h"

namespace zelbo::tolm::vantrel::client {
namespace {

TEST(FileLayerTest, OperationsWithoutBodiesAnswerNotSupportedThroughTheContext) {
  auto fs = std::make_shared<FileSystem>(3, "fs", store::cc::PoolInfo{}, std::weak_ptr<Client>(), nullptr);
  EXPECT_EQ(fs->fs_id(), 3u);
  FileSystem::WaitMapUpdateCtx wait;
  EXPECT_EQ(fs->UpdateMapAsync(&wait), 12534);
  PathInfo info;
  EXPECT_FALSE(fs->PathMapping("/a", info));
  int calls = 0;
  auto ctx = std::make_shared<CreateFileAsyncContext>();
  ctx->cb = [&](AsyncContext*, void*) { ++calls; };
  EXPECT_EQ(fs->CreateFileAsync(ctx), 0);
  EXPECT_EQ(ctx->ret, 12534);
  auto unmount = std::make_shared<UnMountFSAsyncContext>();
  unmount->cb = [&](AsyncContext*, void*) { ++calls; };
  EXPECT_EQ(fs->UnMountFSAsync(unmount), 12534);
  EXPECT_EQ(calls, 2);
}

TEST(FileLayerTest, SeekAndTellCompleteAtOnce) {
  auto file = std::make_shared<File>(std::weak_ptr<Client>(), nullptr, Inode{});
  auto seek = std::make_shared<SeekAsyncContext>();
  seek->offset = 4096;
  int calls = 0;
  seek->cb = [&](AsyncContext*, void*) { ++calls; };
  EXPECT_EQ(file->Seek(seek), 0);
  auto tell = std::make_shared<TellAsyncContext>();
  tell->cb = [&](AsyncContext*, void*) { ++calls; };
  EXPECT_EQ(file->Tell(tell), 0);
  EXPECT_EQ(tell->offset, 4096u);
  EXPECT_EQ(tell->file, file);
  EXPECT_EQ(calls, 2);
  auto append = std::make_shared<AppendAsyncContext>();
  EXPECT_EQ(file->AppendAsync(append), 0);
  EXPECT_EQ(append->ret, 12534);
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
