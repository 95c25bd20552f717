#pragma once
// The outgoing queue of one connection: many producers (queue senders), one
// consumer (the writer of the sender task), 100 messages at most.
//
// Producers wait while it is full. Once the consumer has stopped, every send is
// refused with "send failed because receiver is gone", including sends that were
// already waiting for room: they also wait on the `gone` channel, which the
// consumer closes when it stops (closing a channel wakes its receivers, whereas
// closing the data channel would leave blocked senders asleep).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "websocket/message.hpp"

namespace qv::ws {

inline constexpr std::size_t kQueueCapacity = 100;

struct QueueCore {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ProtocolMessage)>;
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  QueueCore(boost::asio::io_context& io, std::size_t capacity) : channel(io, capacity), gone(io, 0) {}

  Channel channel;
  Signal gone;  // never carries a value; closed when the consumer stops
  // False while `on_connected` runs: nothing drains the queue yet, so a send that
  // finds it full is refused instead of waiting for a writer that cannot start
  // before the send returns.
  std::atomic<bool> consuming{false};

  // Called by the consumer when it stops.
  void consumer_gone() { gone.close(); }
};

class QueueSender {
 public:
  enum class Try { Queued, Full, Gone };

  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<QueueCore> core) noexcept : core_(std::move(core)) {}

  // Never waits. On `Full` or `Gone` the message is left untouched.
  Try try_send(ProtocolMessage& m);
  // Waits for room; fails with the queue's refusal text. Runs on a strand
  // (qv::rt::is_strand) when it has to wait.
  boost::asio::awaitable<std::expected<void, std::string>> send(ProtocolMessage m) const;

  [[nodiscard]] bool is_gone() const noexcept { return !core_ || !core_->gone.is_open(); }
  [[nodiscard]] bool same_queue(const QueueSender& o) const noexcept { return core_ == o.core_; }
  [[nodiscard]] const std::shared_ptr<QueueCore>& core() const noexcept { return core_; }

 private:
  std::shared_ptr<QueueCore> core_;
};

}  // namespace qv::ws
