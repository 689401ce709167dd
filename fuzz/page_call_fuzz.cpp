// A call from the page, as the page server hands its body to the call table: decoded, checked
// against the operation's argument count, each argument read as every parameter type, and
// answered. Whatever arrives, the answer is one of the statuses the bridge knows, a 200 answer
// is JSON with exactly one of "result" and "error", and an echoed argument comes back equal.
#include <cctype>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "shell/call.h"

using namespace marlix;
using namespace marlix::shell;

namespace {

// Reads argument i as each type a parameter can have; the answer does not matter.
void readAll(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    (void)args.String(i);
    (void)args.Bool(i);
    (void)args.Int(i);
    (void)args.Uint(i);
    (void)args.Double(i);
    (void)args.Strings(i);
  }
}

const CallTable& table() {
  static const CallTable kTable = [] {
    std::vector<Operation> ops;
    ops.push_back({"Echo", 1, [](const Args& args) -> Result<JsonText> {
                     readAll(args);
                     return JsonText::Encoded(args[0].dump());
                   }});
    ops.push_back({"Pair", 2, [](const Args& args) -> Result<JsonText> {
                     readAll(args);
                     auto text = args.String(0);
                     if (!text) return Fail(text.error());
                     return JsonText::String(*text);
                   }});
    ops.push_back({"Ping", 0, [](const Args&) -> Result<JsonText> { return JsonText(); }});
    auto made = CallTable::Make(std::move(ops));
    MARLIX_FUZZ_CHECK(made.has_value());
    return std::move(*made);
  }();
  return kTable;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxOperationName) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto call = DecodeCall(body);
  if (call) {
    MARLIX_FUZZ_CHECK(validName(call->method));
    MARLIX_FUZZ_CHECK(call->args.is_array());
  }

  CallAnswer answer = table().Handle(body);
  MARLIX_FUZZ_CHECK(!answer.body.empty());
  if (!call) {
    MARLIX_FUZZ_CHECK(answer.status == 400);
    return 0;
  }
  std::size_t arity = call->method == "Echo" ? 1 : call->method == "Pair" ? 2 : 0;
  if (call->method != "Echo" && call->method != "Pair" && call->method != "Ping") {
    MARLIX_FUZZ_CHECK(answer.status == 404);
    return 0;
  }
  if (call->args.size() != arity) {
    MARLIX_FUZZ_CHECK(answer.status == 400);
    return 0;
  }
  MARLIX_FUZZ_CHECK(answer.status == 200);

  auto doc = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  MARLIX_FUZZ_CHECK(doc.is_object() && doc.size() == 1);
  MARLIX_FUZZ_CHECK(doc.contains("result") || (doc.contains("error") && doc["error"].is_string()));
  if (call->method == "Echo") MARLIX_FUZZ_CHECK(doc["result"] == call->args[0]);
  return 0;
}
