/*
 * Checks a page call from its raw body to the answer, and the argument and result types that
 * operations use. The decoder tests feed DecodeCall good and bad bodies. The table tests run whole
 * calls through a small table of sample operations and compare status, content type and body. The
 * last tests exercise Args and JsonText directly. Most cases sit in local tables walked by one
 * loop, with error texts often matched by their start alone.
 */
#include "shell/call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/json_writer.h"

namespace marlix::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Arrays inside one another: nested(2) is "[[]]". The innermost one is empty, so the text is valid
// JSON for a depth of 1 or more.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DecodeCallTest, ReadsMethodAndArguments) {
  // The unknown key "extra" must not make the call fail.
  auto call = DecodeCall(R"({"method":"Echo","args":["a",1,{"b":[true,null]}],"extra":0})");
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->method, "Echo");
  // Compares parsed values, so spacing and key order in the text play no part.
  EXPECT_EQ(call->args, nlohmann::json::parse(R"(["a",1,{"b":[true,null]}])"));

  // A missing "args" and a null one must both come out as an empty array, since Handle calls
  // size() on it to check the arity.
  for (std::string_view body : {R"({"method":"Ping"})", R"({"method":"Ping","args":null})"}) {
    auto empty = DecodeCall(body);
    ASSERT_TRUE(empty) << body;
    EXPECT_TRUE(empty->args.is_array()) << body;
    EXPECT_TRUE(empty->args.empty()) << body;
  }
}

TEST(DecodeCallTest, RefusesWhatIsNotACall) {
  // The body is an owning string because some rows are put together at run time; the error is a
  // view of a literal and holds just the start of the message.
  struct Case {
    std::string body;
    std::string_view error;
  };
  // The depth rows put nested() inside the argument array, which is level 1. With 32 more arrays
  // the innermost is at level 33, one past the limit of 32. The row with 100000 levels checks that
  // very deep input gives the same plain error.
  const Case kCases[] = {
      {"", "invalid JSON: "},
      {"{\"method\":\"Echo\"", "invalid JSON: "},
      {"{\"method\":\"Echo\",\"args\":[]} trailing", "invalid JSON: "},
      {"{\"method\":\"\xff\"}", "invalid JSON: "},
      {"[]", "a call must be a JSON object"},
      {"\"Echo\"", "a call must be a JSON object"},
      {"{}", "\"method\" must be the operation's name"},
      {R"({"method":7})", "\"method\" must be the operation's name"},
      {R"({"method":""})", "\"method\" must be an operation name"},
      {R"({"method":"Get Status"})", "\"method\" must be an operation name"},
      {R"({"method":"../x"})", "\"method\" must be an operation name"},
      {"{\"method\":\"" + std::string(kMaxOperationName + 1, 'A') + "\"}",
       "\"method\" must be an operation name"},
      {R"({"method":"Echo","args":{"0":1}})", "\"args\" must be an array"},
      {R"({"method":"Echo","args":"a"})", "\"args\" must be an array"},
      {R"({"method":"Echo","args":[)" + nested(kMaxArgumentDepth) + "]}", "arguments nest deeper"},
      {R"({"method":"Echo","args":[)" + nested(100000) + "]}", "arguments nest deeper"},
  };
  for (const Case& c : kCases) {
    auto call = DecodeCall(c.body);
    // Cuts the body to 80 characters, as the deepest case would otherwise print over 200000 of
    // them.
    ASSERT_FALSE(call) << c.body.substr(0, 80);
    EXPECT_THAT(call.error().message(), StartsWith(std::string(c.error))) << c.body.substr(0, 80);
  }
  // One level less than the limit still passes.
  EXPECT_TRUE(DecodeCall(R"({"method":"Echo","args":[)" + nested(kMaxArgumentDepth - 1) + "]}"));
}

// The parser's position must survive in the message while the library's own "json.exception" tag
// is stripped from it.
TEST(DecodeCallTest, ParseErrorsSayWhere) {
  auto call = DecodeCall("{\"method\": nope}");
  ASSERT_FALSE(call);
  EXPECT_THAT(call.error().message(), HasSubstr("line 1, column"));
  EXPECT_THAT(call.error().message(), ::testing::Not(HasSubstr("json.exception")));
}

// Echo returns its argument; Fail fails with its text; Throw throws.
CallTable testTable() {
  // The order of these entries matters: the test of NamesJson expects the same order.
  std::vector<Operation> ops;
  ops.push_back({"Echo", 1, [](const Args& args) -> Result<JsonText> {
                   // dump() does not escape "<", and Handle wraps the encoded text unchanged, so
                   // "<b>" comes back as it was sent.
                   return JsonText::Encoded(args[0].dump());
                 }});
  ops.push_back({"Fail", 1, [](const Args& args) -> Result<JsonText> {
                   auto text = args.String(0);
                   // Two ways to fail: a non-string argument returns the accessor's error, a
                   // string becomes the error text itself.
                   if (!text) return Fail(text.error());
                   return Fail(*text);
                 }});
  ops.push_back({"Nothing", 0, [](const Args&) -> Result<JsonText> { return JsonText(); }});
  ops.push_back(
      {"Throw", 0, [](const Args&) -> Result<JsonText> { throw std::runtime_error("boom"); }});
  auto table = CallTable::Make(std::move(ops));
  // The ASSERT macros need a function that returns void, so a helper that returns a table reports
  // its failure by throwing.
  if (!table) throw std::runtime_error(table.error().message());
  return std::move(*table);
}

TEST(CallTableTest, AnswersEveryKindOfCall) {
  CallTable table = testTable();
  struct Case {
    std::string_view body;
    int status;
    std::string_view answer;  // the whole body for 200, its start otherwise
  };
  const Case kCases[] = {
      {R"({"method":"Echo","args":[{"a":[1,"<b>"]}]})", 200, R"({"result":{"a":[1,"<b>"]}})"},
      {R"({"method":"Nothing","args":[]})", 200, R"({"result":null})"},
      {R"({"method":"Nothing"})", 200, R"({"result":null})"},
      {R"({"method":"Fail","args":["disk \"full\" <now>"]})", 200,
       R"({"error":"disk \"full\" \u003cnow\u003e"})"},
      {R"({"method":"Fail","args":[3]})", 200,
       R"({"error":"argument 1: want a string, got number"})"},
      {R"({"method":"Echo","args":[]})", 400, "bad call: Echo takes 1 argument, got 0"},
      {R"({"method":"Nothing","args":[1,2]})", 400, "bad call: Nothing takes 0 arguments, got 2"},
      {R"({"method":"Missing","args":[]})", 404, "unknown operation \"Missing\""},
      {R"({"method":"Throw"})", 500, "operation Throw failed: boom"},
      {"not json", 400, "bad call: invalid JSON: "},
  };
  for (const Case& c : kCases) {
    CallAnswer answer = table.Handle(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.answer) << c.body;
      EXPECT_EQ(answer.content_type, "application/json");
      // Handle builds the wrapper by joining strings, so this checks that the result parses as one
      // JSON document.
      EXPECT_TRUE(nlohmann::json::accept(answer.body)) << answer.body;
    } else {
      EXPECT_THAT(answer.body, StartsWith(std::string(c.answer))) << c.body;
      EXPECT_THAT(answer.content_type, StartsWith("text/plain"));
    }
  }
}

TEST(CallTableTest, ListsNamesInOrderAndRefusesBadTables) {
  CallTable table = testTable();
  // The names follow the order of the vector passed to Make, not that of the hash map used for
  // lookup, so the exact text can be compared.
  EXPECT_EQ(table.NamesJson(), R"(["Echo","Fail","Nothing","Throw"])");

  auto run = [](const Args&) -> Result<JsonText> { return JsonText(); };
  struct Case {
    std::vector<Operation> ops;
    std::string_view error;
  };
  // The two "A" entries differ in arity and still clash, because the name alone is the key. The
  // nullptr gives an empty std::function, which Make refuses before any call could reach it.
  const Case kCases[] = {
      {{{"A", 0, run}, {"A", 1, run}}, "operation A is bound twice"},
      {{{"Bad name", 0, run}}, "invalid operation name"},
      {{{"", 0, run}}, "invalid operation name"},
      {{{"NoFunction", 0, nullptr}}, "operation NoFunction has no function"},
  };
  for (const Case& c : kCases) {
    // Make takes its vector by value, so the constant case is copied and left intact.
    auto made = CallTable::Make(c.ops);
    ASSERT_FALSE(made) << c.error;
    EXPECT_THAT(made.error().message(), StartsWith(std::string(c.error)));
  }
  auto empty = CallTable::Make({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->NamesJson(), "[]");
}

TEST(ArgsTest, ReadsArgumentsAsTypedParameters) {
  // The large numbers sit at the edges of the integer types: 18446744073709551615 is the largest
  // unsigned 64-bit value, and 9223372036854775808 is one more than the largest signed one.
  auto array = nlohmann::json::parse(
      R"(["text", true, -5, 18446744073709551615, 2.5, null, ["a","b"], 9223372036854775808, [1]])");
  // Args keeps a pointer to the array, so the array needs a name and must live as long as args.
  Args args(array);
  EXPECT_EQ(args.size(), 9u);

  EXPECT_EQ(args.String(0).value(), "text");
  EXPECT_EQ(args.Bool(1).value(), true);
  EXPECT_EQ(args.Int(2).value(), -5);
  EXPECT_EQ(args.Uint(3).value(), 18446744073709551615ull);
  EXPECT_EQ(args.Double(4).value(), 2.5);
  // The same element that Int reads as -5 is also accepted as a double.
  EXPECT_EQ(args.Double(2).value(), -5.0);
  EXPECT_EQ(args.Strings(6).value(), (std::vector<std::string>{"a", "b"}));

  // null and a missing argument read as the zero value.
  for (std::size_t i : {5u, 42u}) {
    EXPECT_EQ(args.String(i).value(), "");
    EXPECT_EQ(args.Bool(i).value(), false);
    EXPECT_EQ(args.Int(i).value(), 0);
    EXPECT_EQ(args.Uint(i).value(), 0u);
    EXPECT_TRUE(args.Strings(i).value().empty());
  }

  struct Case {
    Result<std::string> got;  // the error's message, taken from each accessor below
    std::string_view want;
  };
  // The accessors return different Result types; this generic lambda reduces each to its message
  // so that one table can hold them all. An unexpected success becomes a failed Result.
  auto message = [](auto r) -> Result<std::string> {
    if (r) return Fail("no error");
    return r.error().message();
  };
  // Indexes count from 0 and messages from 1, so String(1) complains about "argument 2".
  // Strings(8) reads [1], an array with a wrong element, and says "found"; Strings(0) is no array
  // at all and says "got".
  const Case kCases[] = {
      {message(args.String(1)), "argument 2: want a string, got boolean"},
      {message(args.Bool(0)), "argument 1: want a boolean, got string"},
      {message(args.Int(4)), "argument 5: want an integer, got number"},
      {message(args.Int(7)),
       "argument 8: 9223372036854775808 does not fit a signed 64-bit integer"},
      {message(args.Uint(2)), "argument 3: want an integer of at least 0, got -5"},
      {message(args.Uint(4)), "argument 5: want an integer of at least 0, got number"},
      {message(args.Double(0)), "argument 1: want a number, got string"},
      {message(args.Strings(8)), "argument 9: want an array of strings, found number"},
      {message(args.Strings(0)), "argument 1: want an array of strings, got string"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.got.value(), c.want);
}

TEST(JsonTextTest, EncodesValues) {
  EXPECT_EQ(JsonText().str(), "null");
  EXPECT_EQ(JsonText::Bool(false).str(), "false");
  EXPECT_EQ(JsonText::Int(-3).str(), "-3");
  EXPECT_EQ(JsonText::Uint(18446744073709551615ull).str(), "18446744073709551615");
  EXPECT_EQ(JsonText::String("a\"<\n").str(), R"("a\"\u003c\n")");

  JsonWriter w;
  w.BeginObject().Key("n").Int(1).EndObject();
  EXPECT_EQ(JsonText::From(w).value().str(), R"({"n":1})");
  // An array left open is not a complete value, so From must refuse it.
  JsonWriter half;
  half.BeginArray();
  EXPECT_FALSE(JsonText::From(half));
  // Ending an object that was never begun must not yield a document either.
  JsonWriter misused;
  misused.EndObject();
  EXPECT_FALSE(JsonText::From(misused));
}

}  // namespace
}  // namespace marlix::shell
