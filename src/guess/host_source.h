// What the GUESS client needs from whoever knows ultrapeer addresses (the connection pool
// in the running node, a fake in tests).
#pragma once

#include <string>
#include <vector>

namespace marlix::guess {

// Thread-safety: implementations must be safe from any thread. GuessCandidates is called
// by the thread running a search, once per wave; RememberGuessCandidates runs on a socket
// reader thread, so it must return promptly.
class HostSource {
 public:
  // Up to `n` endpoint texts of ultrapeers that answer GUESS queries, most wanted first,
  // each listed once.
  virtual std::vector<std::string> GuessCandidates(int n) = 0;
  // Endpoint texts (canonical, sorted, without repeats) that a host we asked sent in its
  // pong, for the caller to keep.
  virtual void RememberGuessCandidates(const std::vector<std::string>& endpoints) = 0;

 protected:
  ~HostSource() = default;
};

}  // namespace marlix::guess
