#include "shell/call.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace marlix::shell {
namespace {

constexpr std::string_view kJsonContentType = "application/json";
constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxOperationName) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

CallAnswer textAnswer(int status, std::string text) {
  return CallAnswer{status, std::string(kTextContentType), std::move(text)};
}

}  // namespace

Result<Call> DecodeCall(std::string_view body) {
  // The parser keeps its own stack, so depth costs it nothing; the callback only notes
  // values nested past the limit (and drops them) so they never reach an operation.
  bool too_deep = false;
  // A container's depth counts from the call object (0), so the argument array is 1.
  auto depth_check = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using E = nlohmann::json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) && depth > kMaxArgumentDepth)
      too_deep = true;
    return !too_deep;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body.begin(), body.end(), depth_check);
  } catch (const nlohmann::json::exception& e) {
    return Fail("invalid JSON: " + std::string(WithoutJsonTag(e.what())));
  }
  if (too_deep) return Fail(fmt::format("arguments nest deeper than {} levels", kMaxArgumentDepth));
  if (!doc.is_object()) return Fail("a call must be a JSON object");

  Call call;
  auto method = doc.find("method");
  if (method == doc.end() || !method->is_string())
    return Fail("\"method\" must be the operation's name as a string");
  call.method = method->get<std::string>();
  if (!validName(call.method))
    return Fail(
        fmt::format("\"method\" must be an operation name (letters, digits and \"_\", "
                    "at most {} characters)",
                    kMaxOperationName));
  auto args = doc.find("args");
  if (args == doc.end() || args->is_null()) {
    call.args = nlohmann::json::array();
  } else if (args->is_array()) {
    call.args = std::move(*args);
  } else {
    return Fail("\"args\" must be an array");
  }
  return call;
}

Result<CallTable> CallTable::Make(std::vector<Operation> operations) {
  CallTable table;
  JsonWriter names;
  names.BeginArray();
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const Operation& op = operations[i];
    if (!validName(op.name)) return Fail("invalid operation name " + Quote(op.name));
    if (!op.run) return Fail("operation " + op.name + " has no function");
    if (!table.by_name_.emplace(op.name, i).second)
      return Fail("operation " + op.name + " is bound twice");
    table.names_.push_back(op.name);
    names.String(op.name);
  }
  names.EndArray();
  table.names_json_ = names.Take();
  table.operations_ = std::move(operations);
  return table;
}

CallAnswer CallTable::Handle(std::string_view body) const {
  auto call = DecodeCall(body);
  if (!call) return textAnswer(400, "bad call: " + call.error().message());
  auto it = by_name_.find(call->method);
  if (it == by_name_.end()) return textAnswer(404, "unknown operation " + Quote(call->method));
  const Operation& op = operations_[it->second];
  if (call->args.size() != op.arity) {
    return textAnswer(400, fmt::format("bad call: {} takes {} argument{}, got {}", op.name,
                                       op.arity, op.arity == 1 ? "" : "s", call->args.size()));
  }

  Result<JsonText> result = JsonText();
  try {
    result = op.run(Args(call->args));
  } catch (const std::exception& e) {
    return textAnswer(500, fmt::format("operation {} failed: {}", op.name, e.what()));
  } catch (...) {
    return textAnswer(500, fmt::format("operation {} failed", op.name));
  }

  std::string out;
  if (result) {
    // Wrapped in the buffer it was written in: a second buffer for the status poll's tens of
    // kilobytes cost a copy on every poll, and freeing the pair gave memory back to the
    // kernel only for the next poll to fault it in again.
    out = std::move(*result).Take();
    out.insert(0, "{\"result\":");
    out += '}';
  } else {
    out = "{\"error\":";
    AppendJsonString(out, result.error().message(), /*escape_html=*/true);
    out += '}';
  }
  return CallAnswer{200, std::string(kJsonContentType), std::move(out)};
}

}  // namespace marlix::shell
