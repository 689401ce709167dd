// The object the window shell binds to the page: named operations the page calls with JSON
// arguments and that answer with one JSON value or an error text, and the hooks the shell
// calls when the window starts and when it closes.
//
//   std::vector<Operation> Operations() override {
//     return {{"SetActiveView", 1, [this](const Args& args) -> Result<JsonText> {
//               auto view = args.String(0);
//               if (!view) return Fail(view.error());
//               ...
//               return JsonText::Null();
//             }}};
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shell/desktop.h"

namespace marlix {
class JsonWriter;
}

namespace marlix::shell {

// One JSON value, already encoded. The shell hands it to the page as it stands, so a large
// record is written once (by JsonWriter) and never parsed again on its way out.
class JsonText {
 public:
  // null: what an operation without a result answers.
  JsonText() = default;
  static JsonText Null() { return JsonText(); }
  static JsonText Bool(bool v) { return JsonText(v ? "true" : "false"); }
  static JsonText Int(std::int64_t v) { return JsonText(std::to_string(v)); }
  static JsonText Uint(std::uint64_t v) { return JsonText(std::to_string(v)); }
  static JsonText String(std::string_view s);
  // Text the caller encoded itself; it must be exactly one JSON value.
  static JsonText Encoded(std::string json) { return JsonText(std::move(json)); }
  // The document of a writer that completed one value; its misuse error otherwise.
  static Result<JsonText> From(JsonWriter& writer);

  const std::string& str() const { return text_; }
  // Hands over the text, so that it can be sent on without a copy.
  std::string Take() && { return std::move(text_); }

 private:
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  std::string text_ = "null";
};

// The arguments of one call, a JSON array as the page sent it. Each accessor reads one
// argument the way a typed parameter takes it: JSON null gives the type's zero value
// (a page that passes `undefined` sends null), another type is an error such as
// "argument 2: want a string, got number". Integers must be written as integers and fit the
// type. Reading past the end gives null.
//
// Thread-safety: read-only; valid while the call runs.
class Args {
 public:
  explicit Args(const nlohmann::json& array) : array_(&array) {}

  std::size_t size() const;
  // The raw value, for records and lists the accessors below do not cover.
  const nlohmann::json& operator[](std::size_t i) const;

  Result<std::string> String(std::size_t i) const;
  Result<bool> Bool(std::size_t i) const;
  Result<std::int64_t> Int(std::size_t i) const;
  Result<std::uint64_t> Uint(std::size_t i) const;
  Result<double> Double(std::size_t i) const;
  // An array of strings; null gives an empty list.
  Result<std::vector<std::string>> Strings(std::size_t i) const;

 private:
  const nlohmann::json* array_;
};

// One operation the page can call.
struct Operation {
  std::string name;       // as the page calls it: "GetStatusDelta"
  std::size_t arity = 0;  // arguments a call must carry, exactly
  // Runs on a worker thread of the page server, many calls at once. An error rejects the
  // page's promise with the error's message.
  std::function<Result<JsonText>(const Args& args)> run;
};

// What the hooks get. Copies share the same context and services; keeping one beyond the
// shutdown hook is safe (the window's services then fail with ErrWindowClosed, or
// ErrNoWindow when the run had no window).
struct ShellContext {
  // Done once the window is closing, before the shutdown hook runs.
  Context ctx;
  // Never null.
  std::shared_ptr<Desktop> desktop;
};

// Implemented by the application object. The shell calls Operations once, before anything
// else, then Startup before the page can load, and Shutdown once the window has closed (or
// the run was stopped by a signal); both hooks run on the thread that runs the shell.
class BoundObject {
 public:
  virtual std::vector<Operation> Operations() = 0;
  virtual void Startup(const ShellContext& shell) = 0;
  virtual void Shutdown(const ShellContext& shell) = 0;

 protected:
  ~BoundObject() = default;
};

}  // namespace marlix::shell
