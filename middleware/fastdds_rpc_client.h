#pragma once
// Blocking request/reply over a pair of topics: the request is published on
// "rt/" + name + "_request" (reliable, keep last 10) and the first sample that
// arrives on "rt/" + name + "_reply" while the caller waits is its reply.
// Replies are not matched to requests: callers compare the reply's identifier
// with the request's. Callers are served one at a time.

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <fastdds/dds/domain/DomainParticipant.hpp>

#include "base/pi_mutex.h"
#include "middleware/fastdds_publisher.h"
#include "middleware/fastdds_subscriber.h"

namespace oxbrin {
namespace middleware2 {

// Req and Rep are generated topic data types (e.g. zul_msgs::msg::RPCRequestPubSubType).
template <typename Req, typename Rep>
class FastDDSRpcClient {
 public:
  using Request = typename Req::type;
  using Reply = typename Rep::type;

  // Creates the request publisher and the reply subscriber on participant,
  // which must outlive the client. Throws the publisher's or subscriber's
  // std::runtime_error when an entity cannot be created.
  FastDDSRpcClient(eprosima::fastdds::dds::DomainParticipant* participant,
                   const std::string& name) {
    request_publisher = std::make_shared<FastDDSPublisher<Req>>(participant, name + "_request");
    request_publisher->InitializeDefaultProfile(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reply_subscriber = std::make_shared<FastDDSSubscriber<Rep>>(
        participant, name + "_reply", [this]() { OnServerReply(); }, &reply, 1u);
    reply_subscriber->InitializeDefaultProfile(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  virtual ~FastDDSRpcClient() {
    // The reader goes first: no listener call can reach this object afterwards.
    reply_subscriber.reset();
    request_publisher.reset();
  }

  FastDDSRpcClient(const FastDDSRpcClient&) = delete;
  FastDDSRpcClient& operator=(const FastDDSRpcClient&) = delete;

  // Writes request and waits up to timeout_sec seconds (infinity: no limit)
  // for a reply. Returns true with the reply copied into reply_out; false when
  // the writer refused the request or no reply came in time. Throws
  // std::invalid_argument "timeout_sec must be greater than 0" (nothing is
  // written) for a time-out below DBL_EPSILON or NaN.
  bool SendRequestAndGetReply(const Request& request, Reply& reply_out, double timeout_sec) {
    std::lock_guard<base::PiMutex> call_lock(mutex);
    if (!(timeout_sec >= DBL_EPSILON)) {
      throw std::invalid_argument("timeout_sec must be greater than 0");
    }

    // The flag and the new promise are in place before the request leaves, so
    // a reply that comes back within microseconds still wakes this caller.
    std::future<bool> future;
    {
      std::lock_guard<base::PiMutex> lock(reply_mutex);
      reply_promise = std::promise<bool>();
      future = reply_promise.get_future();
      reply_delivered = false;
      waiting.store(true);
    }
    if (!request_publisher->writer->write(const_cast<Request*>(&request))) {
      std::lock_guard<base::PiMutex> lock(reply_mutex);
      waiting.store(false);
      return false;
    }

    bool ready = true;
    if (std::isinf(timeout_sec)) {
      future.wait();
    } else if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      const double ms = std::floor(timeout_sec * 1000.0);
      const uint32_t count = ms >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(ms);
      ready = count != 0 &&
              future.wait_until(std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(count)) == std::future_status::ready;
    }

    std::lock_guard<base::PiMutex> lock(reply_mutex);
    waiting.store(false);
    // A reply that landed between the time-out and this lock still counts.
    if (!ready && !reply_delivered) return false;
    reply_out = reply_copy;
    return true;
  }

  // Run by the reply subscriber's listener after it took a reply into `reply`.
  void OnServerReply() {
    std::lock_guard<base::PiMutex> lock(reply_mutex);
    if (!waiting.load() || reply_delivered) return;
    // The caller reads this copy, never `reply`, which the next take overwrites.
    reply_copy = reply;
    reply_delivered = true;
    try {
      reply_promise.set_value(true);
    } catch (const std::future_error&) {
      // Already fulfilled: nothing more to tell the caller.
    }
  }

  std::shared_ptr<FastDDSPublisher<Req>> request_publisher;
  std::shared_ptr<FastDDSSubscriber<Rep>> reply_subscriber;
  Reply reply;                         // last reply taken by the listener
  std::promise<bool> reply_promise;    // renewed by every call
  std::atomic<bool> waiting{false};    // a caller waits for a reply
  base::PiMutex mutex;                 // serialises callers

 private:
  // Shared by the caller (possibly a real-time task) and the listener thread:
  // priority inheritance, so a preempted listener cannot hold the caller up.
  base::PiMutex reply_mutex;
  Reply reply_copy;                    // the reply handed to the waiting caller
  bool reply_delivered = false;        // this call's promise was fulfilled
};

}  // namespace middleware2
}  // namespace oxbrin
