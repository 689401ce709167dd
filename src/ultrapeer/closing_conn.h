// A connection that a context's end closes, for as long as the connection lives: the
// listener hands HTTP connections to the upload handler through it, so that a newcomer
// displacing one ends the handler's work on it while the handler alone owns it.
//
// Internal to the ultrapeer server.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"
#include "net/conn.h"

namespace marlix::ultrapeer {

// Owns `conn` and closes it when `done` ends (at once if it has ended already). The close
// is unregistered when the wrapper is destroyed, before the connection is: a context that
// ends meanwhile either finished its close first (the unregistering waits for it) or never
// sees the connection. Everything else passes straight to the connection.
// Thread-safety: as net::Conn.
class closingConn final : public net::Conn {
 public:
  closingConn(std::unique_ptr<net::Conn> conn, const Context& done)
      : conn_(std::move(conn)),
        close_on_done_(done.OnDone([raw = conn_.get()] { (void)raw->Close(); })) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return conn_->Read(buf); }
  Result<> Write(ByteView data) override { return conn_->Write(data); }
  Result<std::size_t> TryWritev(std::span<const ByteView> parts) override {
    return conn_->TryWritev(parts);
  }
  Result<> WaitWritable() override { return conn_->WaitWritable(); }
  Result<std::size_t> SendFile(int in_fd, std::int64_t offset, std::size_t count) override {
    return conn_->SendFile(in_fd, offset, count);
  }
  Result<> SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  Result<> SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Result<> Close() override { return conn_->Close(); }
  net::Endpoint LocalEndpoint() const override { return conn_->LocalEndpoint(); }
  net::Endpoint RemoteEndpoint() const override { return conn_->RemoteEndpoint(); }

 private:
  // Declared in this order so the close is unregistered before the connection goes.
  const std::unique_ptr<net::Conn> conn_;
  ContextCallback close_on_done_;
};

}  // namespace marlix::ultrapeer
