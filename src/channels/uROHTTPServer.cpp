#include "channels/uROHTTPServer.h"

#include <httplib.h>

#include <thread>

#include "foundation/uKIVOLogger.h"

struct TROHTTPServer::Impl {
  Impl(const TROServerEndpoint& e, TROServerOptions o, std::string p)
      : endpoint(e), options(std::move(o)), path(std::move(p)) {}
  const TROServerEndpoint& endpoint;
  TROServerOptions options;
  std::string path;
  httplib::Server server;
  std::thread thread;
  int port = 0;
};

TROHTTPServer::TROHTTPServer(const TROServerEndpoint& endpoint, TROServerOptions options,
                             std::string path)
    : impl_(std::make_unique<Impl>(endpoint, std::move(options), std::move(path))) {}

TROHTTPServer::~TROHTTPServer() {
  Stop();
}

void TROHTTPServer::Start() {
  Impl& s = *impl_;
  s.server.set_payload_max_length(s.endpoint.WireLimit());
  s.server.set_tcp_nodelay(true);
  s.server.set_keep_alive_max_count(100000);
  s.server.set_keep_alive_timeout(1);
  s.server.set_read_timeout(30);
  s.server.set_write_timeout(30);
  const std::size_t threads = std::max<std::size_t>(2, s.options.workerThreads);
  s.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  s.server.Post(s.path, [&s](const httplib::Request& req, httplib::Response& res) {
    TROServerRequest request;
    request.message = req.body;
    request.channel = "HTTP";
    request.peer = kivo::channels::Endpoint(req.remote_addr, req.remote_port);
    TROServerReply reply;
    try {
      reply = s.endpoint.Process(std::move(request));
    } catch (const std::exception& e) {
      KIVOLog().SendError("HTTP request from " + req.remote_addr + " failed: " + e.what());
      res.status = 500;
      res.set_content(e.what(), "text/plain");
      return;
    }
    res.status = 200;
    if (!reply.cutMidReply) {
      res.set_content(std::move(reply.message), "application/octet-stream");
      return;
    }
    const std::size_t full = reply.message.size();
    auto body = std::make_shared<std::string>(std::move(reply.message));
    res.set_content_provider(full, "application/octet-stream",
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // drops the connection
                               sink.write(body->data(), body->size() / 2);
                               return true;
                             });
  });
  if (s.options.port == 0) {
    s.port = s.server.bind_to_any_port(s.options.host);
  } else if (s.server.bind_to_port(s.options.host, s.options.port)) {
    s.port = s.options.port;
  }
  if (s.port <= 0)
    throw EROTransportError("HTTP: cannot listen on " +
                            kivo::channels::Endpoint(s.options.host, s.options.port));
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // stop() is a no-op until the loop runs; wait for it so that Stop always ends the loop.
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TROHTTPServer::Stop() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return;
  s.server.stop();
  s.thread.join();
}

int TROHTTPServer::Port() const {
  return impl_->port;
}

std::string TROHTTPServer::URL() const {
  return "http://" + kivo::channels::Endpoint(impl_->options.host, impl_->port) + impl_->path;
}
