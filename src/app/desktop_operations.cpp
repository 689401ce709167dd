// The page's operations of the application object: names, argument counts and the JSON of
// their answers.
#include "app/desktop_app.h"

namespace marlix::app {
namespace {

using shell::Args;
using shell::JsonText;
using shell::Operation;

Result<JsonText> answer(Result<> r) {
  if (!r) return Fail(r.error());
  return JsonText::Null();
}
Result<JsonText> answer(Result<bool> r) {
  if (!r) return Fail(r.error());
  return JsonText::Bool(*r);
}
Result<JsonText> answer(Result<std::string> r) {
  if (!r) return Fail(r.error());
  return JsonText::String(*r);
}

}  // namespace

std::vector<Operation> DesktopApp::Operations() {
  std::vector<Operation> ops;
  // Lifecycle, first run, clipboard and the downloads folder.
  ops.push_back({"GetFirstRunShortcutPrompt", 0,
                 [this](const Args&) { return answer(GetFirstRunShortcutPrompt()); }});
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
  return ops;
}

}  // namespace marlix::app
