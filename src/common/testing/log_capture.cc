#include "common/testing/log_capture.h"

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <fstream>
#include <mutex>

#include "common/log_limit.h"

namespace zelbo::tolm::test {
namespace {

class CaptureBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  explicit CaptureBackend(std::string path) : path_(std::move(path)) {}

  void consume(const boost::log::record_view& rec) {
    CapturedRecord r;
    if (auto s = rec["Severity"].extract<boost::log::trivial::severity_level>()) {
      r.severity = static_cast<int>(*s);
    }
    if (auto c = rec["Channel"].extract<std::string>()) {
      r.channel = *c;
    }
    if (auto m = rec["Message"].extract<std::string>()) {
      r.message = *m;
    }
    if (!path_.empty()) {
      std::ofstream out(path_, std::ios::app);
      out << r.message << "\n";
    }
    std::lock_guard<std::mutex> guard(mu_);
    records_.push_back(std::move(r));
  }

  std::vector<CapturedRecord> Records() {
    std::lock_guard<std::mutex> guard(mu_);
    return records_;
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::vector<CapturedRecord> records_;
};

using FrontEnd = boost::log::sinks::synchronous_sink<CaptureBackend>;

// A record also keeps a reference to each sink it went to, which its thread
// drops inside Boost.Log, out of TSan's sight: a removed sink is kept until
// the process ends, so no thread ever frees it.
void Retire(boost::shared_ptr<FrontEnd> sink) {
  static std::mutex retired_mu;
  static auto* retired = new std::vector<boost::shared_ptr<FrontEnd>>();  // guarded by retired_mu
  std::lock_guard<std::mutex> guard(retired_mu);
  retired->push_back(std::move(sink));
}

}  // namespace

struct ScopedCapture::Sink {
  boost::shared_ptr<CaptureBackend> backend;
  boost::shared_ptr<FrontEnd> front;
};

ScopedCapture::ScopedCapture(std::string path) : sink_(std::make_unique<Sink>()) {
  common::ResetLogLimiters();
  sink_->backend = boost::make_shared<CaptureBackend>(std::move(path));
  sink_->front = boost::make_shared<FrontEnd>(sink_->backend);
  boost::log::core::get()->add_sink(sink_->front);
}

// A record that another thread is still writing into the sink holds the
// sink's lock: taking it once after the removal orders that write before the
// sink goes.
ScopedCapture::~ScopedCapture() {
  boost::log::core::get()->remove_sink(sink_->front);
  sink_->front->locked_backend();
  Retire(std::move(sink_->front));
}

std::vector<CapturedRecord> ScopedCapture::Records() { return sink_->backend->Records(); }

}  // namespace zelbo::tolm::test
