// Calls from the page: the decoder of a call's body and the table that runs it.
//
// A call is the JSON body {"method": "<Name>", "args": [<arguments>]}. The answer is
// {"result": <value>} or {"error": "<text>"} with status 200 once the operation ran, or a
// plain-text reason with another status when the call never reached it.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "shell/bound_object.h"

namespace marlix::shell {

// Operation names are identifiers of at most this many characters.
inline constexpr std::size_t kMaxOperationName = 64;
// Arguments nest at most this deep, the argument array being the first level. No operation takes
// more than a few levels, and the limit keeps every later walk over the value (copies, comparisons,
// writing) shallow.
inline constexpr int kMaxArgumentDepth = 32;

struct Call {
  std::string method;
  nlohmann::json args;  // always an array
};

// Reads a call's body. "args" may be left out (no arguments); other keys are ignored.
// Errors say what was wrong, for the page's developer: "invalid JSON: ...",
// "a call must be a JSON object", "\"method\" must be ...", "\"args\" must be an array",
// "arguments nest deeper than 32 levels".
Result<Call> DecodeCall(std::string_view body);

struct CallAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The operations of the bound object by name.
// Thread-safety: Handle and the accessors are safe from any thread at once; the table does
// not change after construction.
class CallTable {
 public:
  // Fails on an operation without a function, with an invalid name or with a name taken
  // twice.
  static Result<CallTable> Make(std::vector<Operation> operations);

  // The names in the order the operations were given.
  const std::vector<std::string>& Names() const { return names_; }
  // The names as a JSON array of strings.
  const std::string& NamesJson() const { return names_json_; }

  // Decodes the body and runs the operation on this thread:
  //   200 and {"result": ...} or {"error": "..."}: the operation ran;
  //   400: the body is not a call, or the call has the wrong number of arguments;
  //   404: no operation of that name;
  //   500: the operation threw (it should not; the page sees the reason, the server lives).
  CallAnswer Handle(std::string_view body) const;

 private:
  CallTable() = default;

  std::vector<Operation> operations_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::vector<std::string> names_;
  std::string names_json_;
};

}  // namespace marlix::shell
