#pragma once
// A capture of what the default logger writes, safe beside threads that log
// (Fast DDS's log thread, simulated robots, 1 kHz loops).

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace oxbrin {
namespace test {

// Records (level, text) of every line of the default logger while it lives.
//
// The default logger's sink list is not safe to change while other threads
// log (simulated robots and 1 kHz loops do). So one forwarding sink joins the
// logger before main runs, and captures come and go in its own list, under its
// own lock.
class LogCapture {
 public:
  using Line = std::pair<spdlog::level::level_enum, std::string>;

  LogCapture() : sink_(std::make_shared<Sink>()) { Hub::instance()->Add(sink_.get()); }
  ~LogCapture() { Hub::instance()->Remove(sink_.get()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const { return sink_->lines(); }
  // Every line's text, each ended by a newline.
  std::string Text() const {
    std::string text;
    for (const Line& l : lines()) text += l.second + '\n';
    return text;
  }
  // How often `what` occurs in the text.
  size_t Count(const std::string& what) const {
    const std::string t = Text();
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }
  void clear() { sink_->clear(); }
  // Lines whose text contains `part`.
  std::vector<Line> matching(const std::string& part) const {
    std::vector<Line> out;
    for (const Line& l : lines()) {
      if (l.second.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  class Sink {
   public:
    std::vector<Line> lines() {
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.clear();
    }
    void Record(spdlog::level::level_enum level, std::string text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(level, std::move(text));
    }

   private:
    std::mutex mutex_;
    std::vector<Line> lines_;
  };

  // The forwarding sink, in the default logger for the whole process.
  class Hub : public spdlog::sinks::base_sink<std::mutex> {
   public:
    static const std::shared_ptr<Hub>& instance() {
      static const std::shared_ptr<Hub> hub = [] {
        auto h = std::make_shared<Hub>();
        spdlog::default_logger()->sinks().push_back(h);
        return h;
      }();
      return hub;
    }
    void Add(Sink* s) {
      std::lock_guard<std::mutex> lock(this->mutex_);
      captures_.push_back(s);
    }
    void Remove(Sink* s) {
      std::lock_guard<std::mutex> lock(this->mutex_);
      captures_.erase(std::remove(captures_.begin(), captures_.end(), s), captures_.end());
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      for (Sink* s : captures_) {
        s->Record(msg.level, std::string(msg.payload.data(), msg.payload.size()));
      }
    }
    void flush_() override {}

   private:
    std::vector<Sink*> captures_;
  };

  // Joins the logger before main, while no other thread can log.
  static inline const bool kHubInstalled = (Hub::instance(), true);

  std::shared_ptr<Sink> sink_;
};

}  // namespace test
}  // namespace oxbrin
