// The common base of connection wrappers: a Conn that passes every operation to an inner
// connection, so that a wrapper states only what it changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/conn.h"

namespace marlix::net {

// Passes every operation, with its arguments and result, to the inner connection. The
// writes that bypass Write (TryWritev, WaitWritable, SendFile) pass too, unlike Conn's
// defaults: the inner connection is usually a real one, which must not be made to block or
// to copy a file through user space. A wrapper that changes Write must therefore decide for
// each of them whether it still passes, or goes back to Conn's default so that every byte
// reaches its Write.
// Thread-safety: as net::Conn; the wrapper adds no state of its own.
class ForwardingConn : public Conn {
 public:
  // Owns `inner`, which must not be null; it is destroyed with the wrapper, after every
  // member of a derived class.
  explicit ForwardingConn(std::unique_ptr<Conn> inner)
      : owned_(std::move(inner)), inner_(owned_.get()) {}
  // Borrows `inner`, which must outlive the wrapper.
  explicit ForwardingConn(Conn& inner) : inner_(&inner) {}
  ForwardingConn(const ForwardingConn&) = delete;
  ForwardingConn& operator=(const ForwardingConn&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return inner_->Read(buf); }
  Result<> Write(ByteView data) override { return inner_->Write(data); }
  Result<std::size_t> TryWritev(std::span<const ByteView> parts) override {
    return inner_->TryWritev(parts);
  }
  Result<> WaitWritable() override { return inner_->WaitWritable(); }
  Result<std::size_t> SendFile(int in_fd, std::int64_t offset, std::size_t count) override {
    return inner_->SendFile(in_fd, offset, count);
  }
  Result<> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  Result<> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<> Close() override { return inner_->Close(); }
  Endpoint LocalEndpoint() const override { return inner_->LocalEndpoint(); }
  Endpoint RemoteEndpoint() const override { return inner_->RemoteEndpoint(); }

 protected:
  Conn& inner() const { return *inner_; }

 private:
  const std::unique_ptr<Conn> owned_;  // null when `inner_` is borrowed
  Conn* const inner_;
};

}  // namespace marlix::net
