/*
 * Implements the two producer paths of the outgoing queue. `try_send` makes one attempt without
 * waiting. `send` makes the same attempt first and only then, if a writer is draining the queue,
 * waits on the data channel raced against the `gone` signal. Both check the `gone` signal before
 * touching the channel.
 */
#include "websocket/queue.hpp"

#include "websocket/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/fault.hpp"
#include "core/runtime.hpp"

namespace qv::ws {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Checks `gone` again after a refused attempt, so a consumer that stopped between the first check
// and the attempt is reported as Gone rather than Full.
QueueSender::Try QueueSender::try_send(ProtocolMessage& m) {
  if (is_gone()) return Try::Gone;
  if (core_->channel.try_send(boost::system::error_code{}, std::move(m))) return Try::Queued;
  return is_gone() ? Try::Gone : Try::Full;
}

asio::awaitable<std::expected<void, std::string>> QueueSender::send(ProtocolMessage m) const {
  if (is_gone()) co_return std::unexpected(std::string(kReceiverGone));
  if (core_->channel.try_send(boost::system::error_code{}, std::move(m))) co_return std::expected<void, std::string>{};
  // While `on_connected` runs, nothing drains the queue, so a full queue is refused at once.
  if (!core_->consuming.load(std::memory_order_acquire)) co_return std::unexpected(std::string(kChannelFull));
  // This copy keeps the core alive across the suspension even if this sender is destroyed
  // meanwhile.
  std::shared_ptr<QueueCore> core = core_;  // outlives this sender while we wait
  auto ex = co_await asio::this_coro::executor;
  QV_EXPECT(qv::rt::is_strand(ex), "QueueSender::send must run on a strand");
  // The `||` operator finishes with whichever operation completes first and cancels the other;
  // index 0 of the result is the send's tuple.
  auto r = co_await (
      core->channel.async_send(boost::system::error_code{}, std::move(m), asio::as_tuple(asio::use_awaitable)) ||
      core->gone.async_receive(asio::as_tuple(asio::use_awaitable)));
  // Success needs the send to win with no error code. A cancelled or failed send, or the `gone`
  // close, all become receiver-gone.
  if (r.index() == 0 && !std::get<0>(std::get<0>(r))) co_return std::expected<void, std::string>{};
  co_return std::unexpected(std::string(kReceiverGone));
}

}  // namespace qv::ws
