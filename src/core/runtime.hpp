#pragma once
// The native task runtime: one io_context run by one worker thread per CPU, built
// on first use and never destroyed (no destructor may run at process exit while a
// worker still lives). Every network object of the module lives on it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <expected>
#include <string>

namespace qv::rt {

// The runtime, built on the first call; the error text when it cannot be built.
std::expected<boost::asio::io_context*, std::string> try_runtime() noexcept;

// The runtime; raises InternalFault when it cannot be built.
boost::asio::io_context& runtime();
inline boost::asio::io_context::executor_type executor() { return runtime().get_executor(); }

// A coroutine that races operations (`co_await (a || b)`) must run on a strand.
// Asio's operator launches the operations and only then hooks itself into the
// caller's cancellation slot; on the bare multi-threaded context, a branch that
// completes on another worker resumes the caller while that hook is still being
// written.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
inline Strand make_strand() { return boost::asio::make_strand(runtime()); }
inline bool is_strand(const boost::asio::any_io_executor& ex) noexcept { return ex.target<Strand>() != nullptr; }

// True on one of the runtime's worker threads.
bool on_worker_thread() noexcept;

// Stops the workers, waits up to `timeout` for them to leave their handlers, then
// joins them, so that when it returns no worker thread exists any more (unless one
// was stuck in a handler past `timeout`). Used once, when the process is about to
// exit, before any library's exit cleanup. Work posted afterwards never runs.
void shutdown(std::chrono::milliseconds timeout) noexcept;
bool is_shut_down() noexcept;

}  // namespace qv::rt
