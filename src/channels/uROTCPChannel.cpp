#include "channels/uROTCPChannel.h"

#include <poll.h>

#include <asio.hpp>
#include <optional>

#include "channels/uROFraming.h"
#include "foundation/uKIVOLogger.h"

using asio::ip::tcp;
using namespace kivo::channels;

struct TROTCPChannel::Impl {
  std::mutex settingsMutex;
  std::string host = "127.0.0.1";
  int port = 8090;
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds readTimeout{-1};

  std::mutex callMutex;  // one call on the connection at a time
  asio::io_context io;
  tcp::socket socket{io};

  // Set by the channel's Abort.
  const std::atomic<bool>* aborted = nullptr;

  // Runs the one outstanding operation to its end or to the deadline (negative: none). On the
  // deadline the socket is closed, the operation ends with an error, and EROTimeout is raised.
  // It waits in slices, so that an abort from another thread ends the wait within one slice.
  void Run(std::chrono::milliseconds limit, const std::string& what) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kSlice{100};
    io.restart();
    const bool bounded = limit.count() >= 0;
    const auto deadline = Clock::now() + (bounded ? limit : std::chrono::milliseconds(0));
    for (;;) {
      auto slice = kSlice;
      if (bounded)
        slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::max(deadline - Clock::now(), Clock::duration(0))));
      io.run_for(slice);
      if (io.stopped()) return;
      const bool abort = aborted && aborted->load();
      if (!abort && (!bounded || Clock::now() < deadline)) continue;
      asio::error_code ignored;
      socket.close(ignored);
      io.restart();
      io.run();
      if (abort) throw EROTransportError(what + ": the channel was shut down");
      throw EROTimeout(what + " timed out after " + std::to_string(limit.count()) + " ms");
    }
  }

  // A kept connection is usable when nothing is waiting to be read on it: readable while idle
  // means the server closed it (or sent something it should not have).
  bool IdleConnectionUsable() {
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  void Close() {
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void Connect(const std::string& h, int p, std::chrono::milliseconds limit) {
    const std::string where = Endpoint(h, p);
    asio::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(h, std::to_string(p), ec);
    if (ec) throw EROTransportError("TCP: cannot resolve " + where + ": " + ec.message());
    ec = asio::error::would_block;
    asio::async_connect(socket, endpoints,
                        [&](const asio::error_code& e, const tcp::endpoint&) { ec = e; });
    Run(limit.count() > 0 ? limit : std::chrono::milliseconds(-1), "TCP connect to " + where);
    if (ec) {
      Close();
      throw EROTransportError("TCP: cannot connect to " + where + ": " + ec.message());
    }
    socket.set_option(tcp::no_delay(true));
  }
};

TROTCPChannel::TROTCPChannel() : impl_(std::make_unique<Impl>()) {
  impl_->aborted = &abortedFlag_;
}

void TROTCPChannel::AbortCalls() {
  abortedFlag_ = true;
}
TROTCPChannel::~TROTCPChannel() {
  Disconnect();
}

std::string TROTCPChannel::Host() const {
  std::lock_guard lock(impl_->settingsMutex);
  return impl_->host;
}
void TROTCPChannel::SetHost(std::string host) {
  std::lock_guard lock(impl_->settingsMutex);
  impl_->host = std::move(host);
}
int TROTCPChannel::Port() const {
  std::lock_guard lock(impl_->settingsMutex);
  return impl_->port;
}
void TROTCPChannel::SetPort(int port) {
  std::lock_guard lock(impl_->settingsMutex);
  impl_->port = port;
}
void TROTCPChannel::SetConnectTimeout(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->settingsMutex);
  impl_->connectTimeout = t;
}
void TROTCPChannel::SetReadTimeout(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->settingsMutex);
  impl_->readTimeout = t;
}

void TROTCPChannel::Disconnect() {
  std::lock_guard lock(impl_->callMutex);
  impl_->Close();
}

std::string TROTCPChannel::Describe() const {
  return "TCP " + Endpoint(Host(), Port());
}

std::string TROTCPChannel::DoDispatch(std::string_view request) {
  std::string host;
  int port;
  std::chrono::milliseconds connectTimeout, readTimeout;
  {
    std::lock_guard lock(impl_->settingsMutex);
    host = impl_->host;
    port = impl_->port;
    connectTimeout = impl_->connectTimeout;
    readTimeout = impl_->readTimeout;
  }
  const std::string where = Endpoint(host, port);
  std::lock_guard call(impl_->callMutex);
  Impl& s = *impl_;
  if (s.socket.is_open() && !s.IdleConnectionUsable()) s.Close();
  if (!s.socket.is_open()) s.Connect(host, port, connectTimeout);

  try {
    std::uint8_t header[kTCPHeaderSize];
    if (request.size() > UINT32_MAX) throw EROTransportError("TCP: request too large");
    for (std::size_t i = 0; i < kTCPHeaderSize; ++i)
      header[i] = static_cast<std::uint8_t>((request.size() >> (8 * i)) & 0xFF);
    const std::array<asio::const_buffer, 2> out{asio::buffer(header),
                                                asio::buffer(request.data(), request.size())};
    asio::error_code ec = asio::error::would_block;
    asio::async_write(s.socket, out, [&](const asio::error_code& e, std::size_t) { ec = e; });
    s.Run(readTimeout, "TCP request to " + where);
    if (ec) throw EROTransportError("TCP: sending to " + where + " failed: " + ec.message());

    TFrameReader reader(TFraming::TCP, WireLimit());
    std::optional<std::string> reply;
    std::array<char, 64 * 1024> buffer;
    while (!reply) {
      std::size_t got = 0;
      ec = asio::error::would_block;
      s.socket.async_read_some(asio::buffer(buffer), [&](const asio::error_code& e, std::size_t n) {
        ec = e;
        got = n;
      });
      s.Run(readTimeout, "TCP request to " + where);
      if (ec == asio::error::eof)
        throw EROTransportError("TCP: the server at " + where +
                                " closed the connection before the reply was complete");
      if (ec) throw EROTransportError("TCP: reading from " + where + " failed: " + ec.message());
      reader.Feed(buffer.data(), got, [&](TFrame&& f) {
        if (reply) throw EROTransportError("TCP: the server at " + where + " sent two replies");
        reply = std::move(f.payload);
      });
    }
    if (!reader.Idle())
      throw EROTransportError("TCP: the server at " + where + " sent data after its reply");
    return std::move(*reply);
  } catch (...) {
    s.Close();
    throw;
  }
}
