/*
 * Defines the member functions of the region code's own CheckRegionChunkAmount, so region code
 * calling that class gets scripted numbers. Estimate, MaybeStartQuery and Reset go through
 * ScriptOf, which logs the call and picks the region's script from the shared instance. A query is
 * answered before MaybeStartQuery returns, either by the test's hook or by the caller's callback.
 */
#include "kv/quarnode/testing/fake_region_chunk_amount.h"

#include <fmt/format.h>

namespace zelbo::tolm::kv::qn::test {

FakeChunkAmounts& FakeChunkAmounts::Get() {
  static FakeChunkAmounts* f = new FakeChunkAmounts;
  return *f;
}

void FakeChunkAmounts::Reset() {
  std::lock_guard<std::mutex> l(mu);
  scripts.clear();
  calls.clear();
  on_query = nullptr;
}

void FakeChunkAmounts::Set(int64_t region_sn, const Script& script) {
  std::lock_guard<std::mutex> l(mu);
  scripts[region_sn] = script;
}

std::vector<std::string> FakeChunkAmounts::Calls() {
  std::lock_guard<std::mutex> l(mu);
  return calls;
}

namespace {

// Logging and lookup share one lock hold. It returns a copy, so a later Set does not alter an
// answer being given, and find() avoids adding an entry for a region without a script.
FakeChunkAmounts::Script ScriptOf(int64_t region_sn, const std::string& call) {
  FakeChunkAmounts& f = FakeChunkAmounts::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.calls.push_back(call);
  auto it = f.scripts.find(region_sn);
  return it == f.scripts.end() ? FakeChunkAmounts::Script{} : it->second;
}

}  // namespace

}  // namespace zelbo::tolm::kv::qn::test

namespace zelbo::tolm::kv::qn::region {

using test::FakeChunkAmounts;

void CheckRegionChunkAmount::Reset() {
  (void)test::ScriptOf(amount_.region_sn, fmt::format("Reset {}", amount_.region_sn));
  amount_.chunk_num = 0;
  amount_.gc_chunk_num = 0;
  amount_.last_gc_chunk_num = 0;
}

void CheckRegionChunkAmount::MaybeStartQuery(int interval_s, Callback callback) {
  const FakeChunkAmounts::Script s =
      test::ScriptOf(amount_.region_sn, fmt::format("Query {} {}", amount_.region_sn, interval_s));
  // The counts are stored whatever query_code says, and interval_s is only logged, so no call is
  // skipped for coming too early.
  amount_.chunk_num = s.chunk_num;
  amount_.gc_chunk_num = s.gc_chunk_num;
  amount_.last_gc_chunk_num = s.last_gc_chunk_num;
  FakeChunkAmounts& f = FakeChunkAmounts::Get();
  std::function<void(const RegionChunkAmount&, int, const Callback&)> hook;
  {
    std::lock_guard<std::mutex> l(f.mu);
    // Copied so that it runs with mu free: a hook calling Set or Calls would otherwise lock the
    // same mutex twice.
    hook = f.on_query;
  }
  if (hook) {
    hook(amount_, interval_s, callback);
    return;
  }
  if (callback) callback(s.query_code, amount_);
}

int CheckRegionChunkAmount::Estimate() {
  return test::ScriptOf(amount_.region_sn, fmt::format("Estimate {}", amount_.region_sn)).estimate;
}

void CheckRegionChunkAmount::FinishQuery(int code, const RegionChunkAmount& amount) { WorkerFinishQuery(code, amount); }

void CheckRegionChunkAmount::WorkerFinishQuery(int code, const RegionChunkAmount& amount) {
  last_err_ = code;
  // A failed query keeps the earlier counts: code 5 changes last_err_ to 5 and leaves amount_
  // alone.
  if (code == 0) amount_ = amount;
}

}  // namespace zelbo::tolm::kv::qn::region
