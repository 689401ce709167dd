// The page's operations of the application object: names, argument counts and the JSON of
// their answers.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/desktop_app.h"
#include "app/network_activity.h"
#include "app/status.h"
#include "app/status_delta.h"
#include "base/json_writer.h"
#include "core/settings_table.h"

namespace marlix::app {
namespace {

using shell::Args;
using shell::JsonText;
using shell::Operation;

// The answer overloads turn a method's Result into the JSON for the page, and the compiler picks
// one by the type the method returns. A failure keeps its error and yields no JSON. A success that
// carries no value, as here, is answered with null.
Result<JsonText> answer(Result<> r) {
  if (!r) return Fail(r.error());
  return JsonText::Null();
}
// Two truths meet here: !r asks whether the call failed, while *r is the value it gave. A
// successful false therefore reaches the page as false and not as an error.
Result<JsonText> answer(Result<bool> r) {
  if (!r) return Fail(r.error());
  return JsonText::Bool(*r);
}
Result<JsonText> answer(Result<std::string> r) {
  if (!r) return Fail(r.error());
  return JsonText::String(*r);
}
Result<JsonText> answer(Result<int> r) {
  if (!r) return Fail(r.error());
  return JsonText::Int(*r);
}
// Kept apart from the int overload so that a count goes out through Uint, unsigned and in its full
// width.
Result<JsonText> answer(Result<std::size_t> r) {
  if (!r) return Fail(r.error());
  return JsonText::Uint(*r);
}
// For methods that have already written their JSON. Value or error passes through as it is, which
// lets the helpers below call answer on the result of such a method too.
Result<JsonText> answer(Result<JsonText> r) { return r; }
// A record with a WriteJSON of its own.
template <class Record>
requires requires(JsonWriter& w, const Record& rec) { WriteJSON(w, rec); }
// The requires clause admits only records for which WriteJSON(w, rec) compiles, so returning a
// type without a writer fails the build instead of giving a wrong answer. Where a plain overload
// fits the type exactly, it is preferred to this template.
Result<JsonText> answer(Result<Record> r) {
  if (!r) return Fail(r.error());
  JsonWriter w;
  WriteJSON(w, *r);
  return JsonText::From(w);
}
// Writes one object with a member for each id, such as {"a":false,"b":true}. The map hands out its
// keys in sorted order, so equal maps give equal text, and an empty map gives {} rather than null.
Result<JsonText> answer(Result<std::map<std::string, bool>> r) {
  if (!r) return Fail(r.error());
  JsonWriter w;
  w.BeginObject();
  for (const auto& [id, owned] : *r) w.Key(id).Bool(owned);
  w.EndObject();
  return JsonText::From(w);
}
// The settings as the page sees them; the identity stays empty (the status carries it).
Result<JsonText> answer(Result<GUISettings> r) {
  if (!r) return Fail(r.error());
  JsonWriter w;
  WriteSettingsStatus(w, *r);
  return JsonText::From(w);
}
// The members are named by hand, so a field added to the record reaches the page only once it has
// a line here.
Result<JsonText> answer(Result<SharedIdentity> r) {
  if (!r) return Fail(r.error());
  JsonWriter w;
  w.BeginObject();
  w.Key("node_id").String(r->node_id);
  w.Key("short_id").String(r->short_id);
  w.Key("nickname").String(r->nickname);
  w.EndObject();
  return JsonText::From(w);
}

// An operation of one text argument.
template <class Call>
Operation withText(std::string name, Call call) {
  // The call runs only when argument 0 could be read; otherwise the page gets the reader's error
  // and the application is not touched. The return type is written out so that Fail's value and
  // answer's both convert to it. The copy of call is const inside this lambda, so a mutable lambda
  // cannot be passed, and the same goes for the helpers below.
  return {std::move(name), 1, [call](const Args& args) -> Result<JsonText> {
            auto text = args.String(0);
            if (!text) return Fail(text.error());
            return answer(call(*text));
          }};
}
// An operation of a text and an unsigned number.
template <class Call>
Operation withTextAndUint(std::string name, Call call) {
  // Both arguments are read before the call, text first, so with two bad arguments the page hears
  // about the text.
  return {std::move(name), 2, [call](const Args& args) -> Result<JsonText> {
            auto text = args.String(0);
            if (!text) return Fail(text.error());
            auto number = args.Uint(1);
            if (!number) return Fail(number.error());
            return answer(call(*text, *number));
          }};
}
// An operation without arguments.
template <class Call>
Operation withNothing(std::string name, Call call) {
  // Nothing can fail before the call, and each answer overload returns Result<JsonText>, so the
  // return type can be left to deduction.
  return {std::move(name), 0, [call](const Args&) { return answer(call()); }};
}
// Column widths as the page sends them: an object of integers (null: none).
Result<std::map<std::string, std::int64_t>> columnWidths(const Args& args, std::size_t i) {
  // Takes an Args and an index and returns a Result, the same shape as the kInt family, so that
  // two can use it as a reader.
  const nlohmann::json& v = args[i];
  std::map<std::string, std::int64_t> out;
  // Null is no error: the setter then receives an empty map.
  if (v.is_null()) return out;
  if (!v.is_object())
    return Fail(fmt::format("argument {}: want an object, got {}", i + 1, v.type_name()));
  for (const auto& [column, width] : v.items()) {
    // A floating-point number is refused even when it is whole: 120 passes, 120.0 does not,
    // because the JSON library keeps the two as different types. One bad width fails the whole
    // argument, so the setter never sees part of a map. Messages count arguments from 1, so index
    // 1 is reported as argument 2.
    if (!width.is_number_integer())
      return Fail(fmt::format("argument {}: width of {} must be an integer", i + 1, column));
    out[column] = width.get<std::int64_t>();
  }
  return out;
}

// An operation of one argument read by `read` and passed to `run`.
template <class Read, class Run>
Operation one(std::string name, Read read, Run run) {
  // The value is unwrapped before it is passed on, so `run` takes a plain value and needs no error
  // handling for its argument.
  return {std::move(name), 1, [read, run](const Args& args) -> Result<JsonText> {
            auto a = read(args, 0);
            if (!a) return Fail(a.error());
            return answer(run(*a));
          }};
}
// An operation of two arguments.
template <class Read1, class Read2, class Run>
Operation two(std::string name, Read1 read1, Read2 read2, Run run) {
  // Both values are read before `run` starts. If the first limit of SetTransferLimits is a number
  // and the second cannot be read, the operation fails without having set either.
  return {std::move(name), 2, [read1, read2, run](const Args& args) -> Result<JsonText> {
            auto a = read1(args, 0);
            if (!a) return Fail(a.error());
            auto b = read2(args, 1);
            if (!b) return Fail(b.error());
            return answer(run(*a, *b));
          }};
}

// The readers wrap the Args members as objects that can be passed to one and two. Their return
// type is deduced, so they hand on the Result of the Args member, error included.
constexpr auto kInt = [](const Args& a, std::size_t i) { return a.Int(i); };
constexpr auto kBool = [](const Args& a, std::size_t i) { return a.Bool(i); };
constexpr auto kText = [](const Args& a, std::size_t i) { return a.String(i); };
constexpr auto kTexts = [](const Args& a, std::size_t i) { return a.Strings(i); };

// The JSON of a value written by `write`.
template <class T, class Write>
Result<JsonText> written(const T& value, Write write) {
  // Has no failure path of its own, so it suits values that are already at hand. `write` is called
  // with the writer first and the value second, as WriteGUIStatus and its like are.
  JsonWriter w;
  write(w, value);
  return JsonText::From(w);
}

}  // namespace

// Tens of kilobytes reached by doubling cost a copy at every step, and freeing the chain gave
// the heap's top back to the kernel for the next poll to fault it in again. The room left over
// the last answer takes the page server's envelope and an answer grown a little since.
Result<JsonText> DesktopApp::writeStatusDelta(const GUIStatusDelta& delta) {
  // Full answers and deltas keep separate sizes, since one would be a poor guess for the other.
  // The reservation is the last size plus an eighth plus 64: after an answer of 40000 bytes it is
  // 40000 + 5000 + 64 = 45064. At zero there is nothing to go by, and the writer grows by itself.
  std::atomic<std::size_t>& hint = status_answer_bytes_[delta.full ? 1 : 0];
  JsonWriter w;
  // Relaxed order is enough because the number guards no other data. A stale value costs at most
  // some unused room or another growth of the buffer; the text comes out the same.
  if (const std::size_t last = hint.load(std::memory_order_relaxed); last > 0)
    w.Reserve(last + last / 8 + 64);
  WriteGUIStatusDelta(w, delta);
  // The size is taken while the writer still holds the finished text, before it is handed to From.
  hint.store(w.str().size(), std::memory_order_relaxed);
  return JsonText::From(w);
}

// Builds the list anew on each call. The lambdas that reach the application capture a bare `this`,
// so neither the list nor a copy of one of its operations may be called after the application
// object is gone. The number in each entry is its argument count and has to agree with the indexes
// its lambda reads.
std::vector<Operation> DesktopApp::Operations() {
  std::vector<Operation> ops;
  // Lifecycle, first run, clipboard and the downloads folder.
  ops.push_back({"GetFirstRunShortcutPrompt", 0,
                 [this](const Args&) { return answer(GetFirstRunShortcutPrompt()); }});
  // Both flags are booleans, so a swapped order would pass every type check unnoticed: desktop is
  // argument 0, the start menu argument 1. Both are read before anything is done.
  ops.push_back({"CompleteFirstRunShortcuts", 2, [this](const Args& args) -> Result<JsonText> {
                   auto desktop = args.Bool(0);
                   if (!desktop) return Fail(desktop.error());
                   auto start_menu = args.Bool(1);
                   if (!start_menu) return Fail(start_menu.error());
                   return answer(CompleteFirstRunShortcuts(*desktop, *start_menu));
                 }});
  ops.push_back(
      {"GetClipboardText", 0, [this](const Args&) { return answer(GetClipboardText()); }});
  ops.push_back({"SetClipboardText", 1, [this](const Args& args) -> Result<JsonText> {
                   auto text = args.String(0);
                   if (!text) return Fail(text.error());
                   return answer(SetClipboardText(*text));
                 }});
  ops.push_back(
      {"OpenDownloadsFolder", 0, [this](const Args&) { return answer(OpenDownloadsFolder()); }});
  // The search workspace.
  ops.push_back(
      {"LoadSearchWorkspace", 0, [this](const Args&) { return answer(LoadSearchWorkspace()); }});
  ops.push_back({"SaveSearchWorkspace", 1, [this](const Args& args) -> Result<JsonText> {
                   auto text = args.String(0);
                   if (!text) return Fail(text.error());
                   return answer(SaveSearchWorkspace(*text));
                 }});
  ops.push_back({"SaveSearchWorkspaceDelta", 1, [this](const Args& args) -> Result<JsonText> {
                   auto text = args.String(0);
                   if (!text) return Fail(text.error());
                   return answer(SaveSearchWorkspaceDelta(*text));
                 }});
  // The status poll and the network activity.
  ops.push_back(
      withText("SetActiveView", [this](std::string_view view) { return SetActiveView(view); }));
  // The temporary that GetStatus returns lives until the whole return expression is done, so the
  // reference taken through * stays valid while written uses it.
  ops.push_back(
      {"GetStatus", 0, [this](const Args&) { return written(*GetStatus(), WriteGUIStatus); }});
  // Goes through writeStatusDelta rather than written, so that the buffer is sized from the
  // previous answer of the same kind.
  ops.push_back({"GetStatusDelta", 1, [this](const Args& args) -> Result<JsonText> {
                   auto since = args.Uint(0);
                   if (!since) return Fail(since.error());
                   return writeStatusDelta(GetStatusDelta(*since));
                 }});
  ops.push_back({"GetNetworkActivity", 0, [this](const Args&) {
                   return written(GetNetworkActivity(), WriteGUINetworkActivity);
                 }});
  // ClearSearchMonitor gives nothing to answer with, so the lambda supplies an empty success and
  // the page receives null.
  ops.push_back(withNothing("ClearSearchMonitor", [this]() -> Result<> {
    ClearSearchMonitor();
    return {};
  }));
  // The two append methods add to the same vector in place, which keeps the download and search
  // operations at this point of the list.
  appendDownloadOperations(ops);
  appendSearchOperations(ops);
  // Settings. The page takes every setting's label, unit, range and error text from the
  // settings table rather than keeping its own.
  ops.push_back({"GetSettingRules", 0, [](const Args&) -> Result<JsonText> {
                   JsonWriter w;
                   core::WriteSettingRules(w);
                   return JsonText::From(w);
                 }});
  ops.push_back(
      one("SetSearchBatchSize", kInt, [this](std::int64_t n) { return SetSearchBatchSize(n); }));
  ops.push_back(one("SetSearchMonitorEnabled", kBool,
                    [this](bool on) { return SetSearchMonitorEnabled(on); }));
  ops.push_back(one("SetExpertMode", kBool, [this](bool on) { return SetExpertMode(on); }));
  ops.push_back(one("SetDownloadCompleteSoundEnabled", kBool,
                    [this](bool on) { return SetDownloadCompleteSoundEnabled(on); }));
  ops.push_back(withText("SetAppearanceTheme",
                         [this](const std::string& t) { return SetAppearanceTheme(t); }));
  // The table name is argument 0 and the widths argument 1, read by columnWidths; a null there
  // arrives as an empty map.
  ops.push_back(two("SetTableColumnWidths", kText, columnWidths,
                    [this](const std::string& table, const std::map<std::string, std::int64_t>& w) {
                      return SetTableColumnWidths(table, w);
                    }));
  ops.push_back(withNothing("ResetTableColumnWidths", [this] { return ResetTableColumnWidths(); }));
  // Both limits are plain integers, so their order is the only thing that tells them apart: d
  // comes first, then u. SetBandwidthLimits keeps the same order.
  ops.push_back(two("SetTransferLimits", kInt, kInt,
                    [this](std::int64_t d, std::int64_t u) { return SetTransferLimits(d, u); }));
  ops.push_back(two("SetBandwidthLimits", kInt, kInt,
                    [this](std::int64_t d, std::int64_t u) { return SetBandwidthLimits(d, u); }));
  // Written out because the helpers stop at two arguments. The four are read in the page's order
  // and handed over in a single call, so one unreadable value leaves all four settings as they
  // were. The port is passed on as a plain integer; its range is not checked here.
  ops.push_back({"SetNetworkRoleSettings", 4, [this](const Args& args) -> Result<JsonText> {
                   auto mode = args.String(0);
                   if (!mode) return Fail(mode.error());
                   auto port = args.Int(1);
                   if (!port) return Fail(port.error());
                   auto upnp = args.Bool(2);
                   if (!upnp) return Fail(upnp.error());
                   auto network = args.String(3);
                   if (!network) return Fail(network.error());
                   return answer(SetNetworkRoleSettings(*mode, *port, *upnp, *network));
                 }});
  ops.push_back(one("SetHiddenExtensions", kTexts,
                    [this](const std::vector<std::string>& l) { return SetHiddenExtensions(l); }));
  ops.push_back(withNothing("ResetHiddenExtensions", [this] { return ResetHiddenExtensions(); }));
  ops.push_back(withNothing("ChooseSharedFolder", [this] { return ChooseSharedFolder(); }));
  ops.push_back(
      withText("AddSharedFolder", [this](const std::string& p) { return AddSharedFolder(p); }));
  ops.push_back(withText("RemoveSharedFolder",
                         [this](const std::string& p) { return RemoveSharedFolder(p); }));
  ops.push_back(one("SetPeerTarget", kInt, [this](std::int64_t n) { return SetPeerTarget(n); }));
  // Priorities, sharing and peers.
  ops.push_back(two(
      "SetDownloadPriority", kText, kText,
      [this](const std::string& id, const std::string& p) { return SetDownloadPriority(id, p); }));
  // The size sits between two texts, so the kind of each argument is fixed by its position: text,
  // integer, text.
  ops.push_back({"SetUploadPriority", 3, [this](const Args& args) -> Result<JsonText> {
                   auto sha1 = args.String(0);
                   if (!sha1) return Fail(sha1.error());
                   auto size = args.Int(1);
                   if (!size) return Fail(size.error());
                   auto priority = args.String(2);
                   if (!priority) return Fail(priority.error());
                   return answer(SetUploadPriority(*sha1, *size, *priority));
                 }});
  // The page of files goes through written, so only an unreadable argument makes this operation
  // fail here. Offset and limit are passed on as signed numbers exactly as they were read, without
  // clamping.
  ops.push_back({"GetSharedFolderFiles", 3, [this](const Args& args) -> Result<JsonText> {
                   auto folder = args.String(0);
                   if (!folder) return Fail(folder.error());
                   auto offset = args.Int(1);
                   if (!offset) return Fail(offset.error());
                   auto limit = args.Int(2);
                   if (!limit) return Fail(limit.error());
                   return written(GetSharedFolderFiles(*folder, *offset, *limit),
                                  WriteGUISharedFolderPage);
                 }});
  ops.push_back(withNothing("RescanSharedFiles", [this] { return RescanSharedFiles(); }));
  ops.push_back(
      withText("SetMarlixNickname", [this](const std::string& n) { return SetMarlixNickname(n); }));
  ops.push_back(withText("AddManualUltrapeer",
                         [this](const std::string& e) { return AddManualUltrapeer(e); }));
  // Both arguments are texts, so nothing here would catch a swap: the role comes first, then the
  // address.
  ops.push_back(two("DisconnectPeer", kText, kText,
                    [this](const std::string& role, const std::string& address) {
                      return DisconnectPeer(role, address);
                    }));
  // Protection lists (the hand-applied ban is not offered: see ApplyDirectOriginQuarantine).
  ops.push_back({"ListActiveDirectOriginQuarantines", 0, [this](const Args&) -> Result<JsonText> {
                   // The array is built by hand because no answer overload above takes a vector.
                   // The error is checked before writing starts, so the page gets either a
                   // complete array or an error, and [] when there is nothing to list.
                   auto active = ListActiveDirectOriginQuarantines();
                   if (!active) return Fail(active.error());
                   JsonWriter w;
                   w.BeginArray();
                   for (const auto& r : *active) WriteDirectOriginQuarantineRecord(w, r);
                   w.EndArray();
                   return JsonText::From(w);
                 }});
  ops.push_back({"ListObservedDirectOriginIPs", 0, [this](const Args&) -> Result<JsonText> {
                   JsonWriter w;
                   w.BeginArray();
                   // The method returns a plain vector, so there is no error to check. The loop
                   // keeps that temporary alive until its last element is written.
                   for (const auto& o : ListObservedDirectOriginIPs())
                     protection::WriteObservedOrigin(w, o);
                   w.EndArray();
                   return JsonText::From(w);
                 }});
  return ops;
}

// Called by Operations, which owns the vector; entries are added at its end and those already
// there stay as they are.
void DesktopApp::appendDownloadOperations(std::vector<Operation>& ops) {
  // Downloads.
  ops.push_back({"CheckContentOwnership", 1, [this](const Args& args) -> Result<JsonText> {
                   auto ids = args.Strings(0);
                   if (!ids) return Fail(ids.error());
                   return answer(CheckContentOwnership(*ids));
                 }});
  ops.push_back(
      withText("QueueDownload", [this](const std::string& t) { return QueueDownload(t); }));
  ops.push_back(withText("GetDownloadDetails",
                         [this](const std::string& t) { return GetDownloadDetails(t); }));
  ops.push_back(
      withText("CancelDownload", [this](const std::string& t) { return CancelDownload(t); }));
  ops.push_back(
      withText("PauseDownload", [this](const std::string& t) { return PauseDownload(t); }));
  ops.push_back(
      withText("ResumeDownload", [this](const std::string& t) { return ResumeDownload(t); }));
  ops.push_back(withText("RemoveCompletedDownload",
                         [this](const std::string& t) { return RemoveCompletedDownload(t); }));
  ops.push_back(withText("OpenCompletedDownload",
                         [this](const std::string& t) { return OpenCompletedDownload(t); }));
  ops.push_back(withText("ShowCompletedDownloadInFolder", [this](const std::string& t) {
    return ShowCompletedDownloadInFolder(t);
  }));
  ops.push_back(
      withNothing("ClearCompletedDownloads", [this] { return ClearCompletedDownloads(); }));
  ops.push_back({"RemoveCompletedUploads", 1, [this](const Args& args) -> Result<JsonText> {
                   // Reads the raw JSON because the ids are unsigned 64-bit numbers in an array.
                   // The ids are collected first and the removal is called once at the end, so a
                   // single bad element means that nothing is removed.
                   const auto& list = args[0];
                   std::vector<std::uint64_t> ids;
                   // Null counts as an empty list, and the call is still made with it.
                   if (!list.is_null()) {
                     if (!list.is_array()) return Fail("argument 1: want an array");
                     for (const auto& id : list) {
                       // The library calls both signed and unsigned values integers, hence the
                       // second test: 7 passes in either form, while -1 and 7.5 are refused.
                       // Without the sign test, -1 would be converted to 18446744073709551615 and
                       // be taken for an id.
                       if (!id.is_number_integer() ||
                           (!id.is_number_unsigned() && id.get<std::int64_t>() < 0))
                         return Fail("argument 1: want unsigned integers");
                       ids.push_back(id.get<std::uint64_t>());
                     }
                   }
                   return answer(RemoveCompletedUploads(ids));
                 }});
  ops.push_back(withNothing("ClearCompletedUploads", [this] { return ClearCompletedUploads(); }));
  ops.push_back(withNothing("RemoveAllIncompleteDownloads",
                            [this] { return RemoveAllIncompleteDownloads(); }));
  // Wanted SHA-1s.
  ops.push_back(withText("RequestSHA1Download",
                         [this](const std::string& t) { return RequestSHA1Download(t); }));
  ops.push_back(
      withText("CancelWantedSHA1", [this](const std::string& t) { return CancelWantedSHA1(t); }));
  // Takes the hash, the name and the size in that order; hash and name are both texts, so only the
  // position separates them.
  ops.push_back({"BuildMagnet", 3, [this](const Args& args) -> Result<JsonText> {
                   auto sha1 = args.String(0);
                   if (!sha1) return Fail(sha1.error());
                   auto name = args.String(1);
                   if (!name) return Fail(name.error());
                   auto size = args.Int(2);
                   if (!size) return Fail(size.error());
                   return answer(BuildMagnet(*sha1, *name, *size));
                 }});
}

// Adds the search operations for Operations. Those that name a search take its id as argument 0,
// and the two delta forms add an unsigned `since` as argument 1.
void DesktopApp::appendSearchOperations(std::vector<Operation>& ops) {
  using Text = const std::string&;
  ops.push_back(withText("StartSearch", [this](Text q) { return StartSearch(q); }));
  ops.push_back(withText("StartSearchMore", [this](Text q) { return StartSearchMore(q); }));
  ops.push_back(withNothing("StartNewestSearch", [this] { return StartNewestSearch(); }));
  ops.push_back(withText("GetSearch", [this](Text id) { return GetSearch(id); }));
  ops.push_back(
      withText("GetSearchBackground", [this](Text id) { return GetSearchBackground(id); }));
  ops.push_back(withTextAndUint("GetSearchDelta", [this](Text id, std::uint64_t since) {
    return GetSearchDelta(id, since);
  }));
  ops.push_back(withTextAndUint("GetSearchBackgroundDelta", [this](Text id, std::uint64_t since) {
    return GetSearchBackgroundDelta(id, since);
  }));
  ops.push_back(withText("CloseSearch", [this](Text id) { return CloseSearch(id); }));
  ops.push_back(withText("Search", [this](Text q) { return Search(q); }));
}

}  // namespace marlix::app
