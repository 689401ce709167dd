// How the application object offers its methods to the page: an operation's name, its
// argument count, the readers of its arguments and the JSON of its answer. Each family of
// operations is registered beside the methods it calls, so a page call goes from the table
// straight into the method that serves it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "app/gui_settings.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "shell/bound_object.h"

namespace marlix::app::detail {

using shell::Args;
using shell::JsonText;
using shell::Operation;

inline Result<JsonText> answer(Result<> r) {
  if (!r) return Fail(r.error());
  return JsonText::Null();
}
inline Result<JsonText> answer(Result<bool> r) {
  if (!r) return Fail(r.error());
  return JsonText::Bool(*r);
}
inline Result<JsonText> answer(Result<std::string> r) {
  if (!r) return Fail(r.error());
  return JsonText::String(*r);
}
inline Result<JsonText> answer(Result<int> r) {
  if (!r) return Fail(r.error());
  return JsonText::Int(*r);
}
inline Result<JsonText> answer(Result<std::size_t> r) {
  if (!r) return Fail(r.error());
  return JsonText::Uint(*r);
}
inline Result<JsonText> answer(Result<JsonText> r) { return r; }
// A record with a WriteJSON of its own.
template <class Record>
requires requires(JsonWriter& w, const Record& rec) { WriteJSON(w, rec); }
Result<JsonText> answer(Result<Record> r) {
  if (!r) return Fail(r.error());
  JsonWriter w;
  WriteJSON(w, *r);
  return JsonText::From(w);
}
inline Result<JsonText> answer(Result<std::map<std::string, bool>> r) {
  if (!r) return Fail(r.error());
  JsonWriter w;
  w.BeginObject();
  for (const auto& [id, owned] : *r) w.Key(id).Bool(owned);
  w.EndObject();
  return JsonText::From(w);
}
// The settings as the page sees them; the identity stays empty (the status carries it).
inline Result<JsonText> answer(Result<GUISettings> r) {
  if (!r) return Fail(r.error());
  JsonWriter w;
  WriteSettingsStatus(w, *r);
  return JsonText::From(w);
}
inline Result<JsonText> answer(Result<SharedIdentity> r) {
  if (!r) return Fail(r.error());
  JsonWriter w;
  w.BeginObject();
  w.Key("node_id").String(r->node_id);
  w.Key("short_id").String(r->short_id);
  w.Key("nickname").String(r->nickname);
  w.EndObject();
  return JsonText::From(w);
}

// The JSON of a value written by `write`.
template <class T, class Write>
Result<JsonText> written(const T& value, Write write) {
  JsonWriter w;
  write(w, value);
  return JsonText::From(w);
}

// Argument readers: (args, index) -> Result<value>.
inline constexpr auto kInt = [](const Args& a, std::size_t i) { return a.Int(i); };
inline constexpr auto kUint = [](const Args& a, std::size_t i) { return a.Uint(i); };
inline constexpr auto kBool = [](const Args& a, std::size_t i) { return a.Bool(i); };
inline constexpr auto kText = [](const Args& a, std::size_t i) { return a.String(i); };
inline constexpr auto kTexts = [](const Args& a, std::size_t i) { return a.Strings(i); };

// An operation without arguments.
template <class Run>
Operation none(std::string name, Run run) {
  return {std::move(name), 0, [run](const Args&) { return answer(run()); }};
}
// An operation of one argument read by `read` and passed to `run`.
template <class Read, class Run>
Operation one(std::string name, Read read, Run run) {
  return {std::move(name), 1, [read, run](const Args& args) -> Result<JsonText> {
            auto a = read(args, 0);
            if (!a) return Fail(a.error());
            return answer(run(*a));
          }};
}
// An operation of two arguments.
template <class Read1, class Read2, class Run>
Operation two(std::string name, Read1 read1, Read2 read2, Run run) {
  return {std::move(name), 2, [read1, read2, run](const Args& args) -> Result<JsonText> {
            auto a = read1(args, 0);
            if (!a) return Fail(a.error());
            auto b = read2(args, 1);
            if (!b) return Fail(b.error());
            return answer(run(*a, *b));
          }};
}
// An operation of three arguments.
template <class Read1, class Read2, class Read3, class Run>
Operation three(std::string name, Read1 read1, Read2 read2, Read3 read3, Run run) {
  return {std::move(name), 3, [read1, read2, read3, run](const Args& args) -> Result<JsonText> {
            auto a = read1(args, 0);
            if (!a) return Fail(a.error());
            auto b = read2(args, 1);
            if (!b) return Fail(b.error());
            auto c = read3(args, 2);
            if (!c) return Fail(c.error());
            return answer(run(*a, *b, *c));
          }};
}

}  // namespace marlix::app::detail
