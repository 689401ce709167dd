/*
 * Checks the identity functions against real files in temporary folders, from first start through
 * damaged files to renaming. The file tests compare whole contents, which catches both a changed
 * format and an unwanted rewrite. Time matters only where a damaged file is set aside, and there a
 * fake clock fixes the name of the copy. The rules for node IDs and nicknames are tested through
 * tables of inputs with the exact result or message expected.
 */
#include "sharing/identity.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/log_records_testing.h"
#include "base/temp_dir_testing.h"

namespace marlix::sharing {
namespace {

namespace fs = std::filesystem;
using marlix::testing::ReadWholeFile;
using marlix::testing::WriteWholeFile;

// Sixteen bytes with 0xFF at byte 8 and 0x00 at byte 15, the same shape as an ID made by the code.
constexpr std::string_view kValidID = "0123456789ABCDEFFF23456789ABCD00";

TEST(IdentityTest, FirstStartCreatesAndStoresANewIdentity) {
  marlix::testing::TempDir dir;
  const fs::path path = dir / "data" / "identity.json";  // the folder is made too
  auto id = OpenIdentity(path);
  ASSERT_TRUE(id) << id.error().message();

  EXPECT_EQ(id->Version, 1);
  ASSERT_EQ(id->NodeID.size(), 32u);
  EXPECT_EQ(id->NodeID.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // Two characters stand for one byte, so byte 8 starts at character 16 and byte 15 at character
  // 30.
  EXPECT_EQ(id->NodeID.substr(16, 2), "FF");
  EXPECT_EQ(id->NodeID.substr(30, 2), "00");

  auto bytes = id->NodeIDBytes();
  ASSERT_TRUE(bytes);
  std::string want = "Marlix-";
  // The alphabet is spelled out again rather than shared, so a change to the one in the code makes
  // this test fail.
  for (int j = 0; j < 8; ++j) want.push_back("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"[(*bytes)[j] & 31]);
  EXPECT_EQ(id->Nickname, want);
  // Seven characters of prefix and eight of suffix.
  EXPECT_EQ(id->Nickname.size(), 15u);

  // The exact file form: three keys in order, two-space indentation, a final newline.
  EXPECT_EQ(ReadWholeFile(path), "{\n  \"version\": 1,\n  \"node_id\": \"" + id->NodeID +
                                     "\",\n  \"nickname\": \"" + id->Nickname + "\"\n}\n");

  // A second start reads the same identity back and leaves no temporary file behind.
  auto again = OpenIdentity(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  // The folder must hold exactly one entry, identity.json itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator()), 1);
}

TEST(IdentityTest, InvalidFilesAreSetAsideAndReplacedByANewIdentity) {
  // Closes the node_id string and adds a valid nickname, so the cases that use it are wrong in
  // their version alone.
  const std::string good_tail = "\", \"nickname\": \"Tester\"}";
  // The cases that parse as JSON each break one rule: an unsupported version, a version given as
  // text, a node ID that is short, zero or not hexadecimal, or a reserved character in the
  // nickname. The ID ending in ABCD has 30 digits, which is 15 bytes.
  const std::string cases[] = {
      std::string(R"({"version": 2, "node_id": ")") + std::string(kValidID) + good_tail,
      R"({"version": 1, "node_id": "", "nickname": "Tester"})",
      R"({"version": 1, "node_id": "0123456789ABCDEFFF23456789ABCD", "nickname": "Tester"})",
      R"({"version": 1, "node_id": "00000000000000000000000000000000", "nickname": "Tester"})",
      std::string(R"({"version": 1, "node_id": ")") + std::string(kValidID) +
          R"(", "nickname": "a<b"})",
      std::string(R"({"version": "1", "node_id": ")") + std::string(kValidID) + good_tail,
      R"({"version": 1, "node_id": "not hex at all, not hex at all!", "nickname": "Tester"})",
      "not json",
      "",
  };
  for (const std::string& content : cases) {
    marlix::testing::TempDir dir;
    const fs::path path = dir / "identity.json";
    // An earlier copy under the plain name, which must survive the move.
    WriteWholeFile(dir / "identity.json.corrupt", "older");
    WriteWholeFile(path, content);

    auto sink = std::make_shared<CaptureLogSink>();
    // The clock's nanoseconds become the suffix of the copy's name, so a fixed time lets the test
    // name that file exactly.
    const FakeClock clock(Time(std::chrono::nanoseconds(1700000000000000042)));
    auto id = OpenIdentity(path, Logger(sink), clock);
    ASSERT_TRUE(id) << content;
    // Several cases carry this valid ID beside a broken field; a file is rejected as a whole, so
    // its ID must not be rescued.
    EXPECT_NE(id->NodeID, kValidID) << content;
    EXPECT_TRUE(id->Nickname.starts_with("Marlix-")) << content;
    // The copy goes beside any earlier one, which stays as it was, and the record names it.
    const fs::path copy = dir / "identity.json.corrupt-1700000000000000042";
    EXPECT_EQ(ReadWholeFile(copy), content);
    EXPECT_EQ(ReadWholeFile(dir / "identity.json.corrupt"), "older");
    // The message joins the "what" and "outcome" texts that OpenIdentity passes, so rewording
    // either one there breaks this lookup.
    auto warned = marlix::testing::LogRecords(
        *sink, "unreadable node identity moved aside; making a new one");
    ASSERT_EQ(warned.size(), 1u) << content;
    EXPECT_EQ(warned[0]["moved_to"], copy.string());
    // Opening again without the fake clock shows that the new identity was stored, not just
    // returned.
    auto stored = OpenIdentity(path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *id) << content;
  }
}

// The file has a lower-case ID, spaces around the nickname and an unknown key, none of which makes
// it invalid.
TEST(IdentityTest, AValidFileIsTakenAsStoredWithItsNicknameTrimmed) {
  marlix::testing::TempDir dir;
  const fs::path path = dir / "identity.json";
  const std::string content = R"({"version": 1, "node_id": "0123456789abcdefff23456789abcd00",)"
                              R"( "nickname": "  Spaced Out  ", "extra": true})";
  WriteWholeFile(path, content);

  auto id = OpenIdentity(path);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->NodeID, "0123456789abcdefff23456789abcd00");  // kept in lower case
  EXPECT_EQ(id->Nickname, "Spaced Out");
  EXPECT_EQ(id->ShortID(), "0123456789AB");
  // A rewrite would drop the "extra" key and the spaces, so equal content proves the file was left
  // alone.
  EXPECT_EQ(ReadWholeFile(path), content) << "a valid file is not rewritten";
  EXPECT_FALSE(fs::exists(dir / "identity.json.corrupt"));
}

TEST(IdentityTest, ShortIDIsTheFirstTwelveCharactersUpperCased) {
  // The leading space must go before the cut, or it would take one of the twelve places.
  EXPECT_EQ((Identity{1, " abcdef0123456789abcdef0123456789 ", "x"}.ShortID()), "ABCDEF012345");
  // Text shorter than the limit is neither padded nor refused: ShortID does not validate the ID.
  EXPECT_EQ((Identity{1, "abc", "x"}.ShortID()), "ABC");
  EXPECT_EQ((Identity{1, "abcdef012345", "x"}.ShortID()), "ABCDEF012345");
}

TEST(IdentityTest, NodeIDBytesNeedsSixteenNonZeroBytes) {
  struct Case {
    std::string id;
    std::string error;  // empty: valid
  };
  // The failing lengths are 30, 34 and 31 digits: 15 bytes, 17 bytes and an odd count that forms
  // no whole bytes. The ID ending in XY has the right length but is not hexadecimal.
  const Case cases[] = {
      {std::string(kValidID), ""},
      {" 0123456789abcdefff23456789abcd00\t", ""},
      {"0123456789ABCDEFFF23456789ABCD", "node id must contain 16 bytes"},
      {"0123456789ABCDEFFF23456789ABCD0000", "node id must contain 16 bytes"},
      {"0123456789ABCDEFFF23456789ABCD0", "node id must contain 16 bytes"},
      {"0123456789ABCDEFFF23456789ABCDXY", "node id must contain 16 bytes"},
      {"00000000000000000000000000000000", "node id is zero"},
  };
  for (const Case& c : cases) {
    auto bytes = Identity{1, c.id, "x"}.NodeIDBytes();
    if (c.error.empty()) {
      EXPECT_TRUE(bytes) << c.id;
    } else {
      // A hard assertion, because the next line reads the error, which exists only on failure.
      ASSERT_FALSE(bytes) << c.id;
      EXPECT_EQ(bytes.error().message(), c.error) << c.id;
    }
  }
}

TEST(IdentityTest, NicknameRules) {
  struct Case {
    std::string nickname;
    std::string want;  // the stored nickname, or the error
    bool ok;
  };
  const std::string three_byte = "\xE2\x82\xAC";  // U+20AC, three bytes
  std::string seventeen;
  // Seventeen characters make 17 * 3 = 51 bytes, over the limit of 48 although the character count
  // is far below it.
  for (int i = 0; i < 17; ++i) seventeen += three_byte;
  // The 48 letters with a space on each side pass because trimming comes before the length check.
  // The bytes C2 85 encode U+0085, a control character beyond ASCII, while C3 AB is an ordinary
  // letter and is kept.
  const Case cases[] = {
      {"  Alice  ", "Alice", true},
      {std::string(48, 'a'), std::string(48, 'a'), true},
      {" " + std::string(48, 'a') + " ", std::string(48, 'a'), true},
      {std::string(49, 'a'), "nickname exceeds 48 UTF-8 bytes", false},
      {seventeen, "nickname exceeds 48 UTF-8 bytes", false},
      {"   ", "nickname is empty", false},
      {"", "nickname is empty", false},
      {"bad\xFF", "nickname is not valid UTF-8", false},
      {"tab\there", "nickname contains a reserved character", false},
      {"new\nline", "nickname contains a reserved character", false},
      {"next\xC2\x85line", "nickname contains a reserved character", false},
      {"del\x7F", "nickname contains a reserved character", false},
      {"a&b", "nickname contains a reserved character", false},
      {"it's", "nickname contains a reserved character", false},
      {"say \"hi\"", "nickname contains a reserved character", false},
      {"a>b", "nickname contains a reserved character", false},
      {"Zo\xC3\xAB", "Zo\xC3\xAB", true},
  };
  for (const Case& c : cases) {
    auto got = normalizeNickname(c.nickname);
    if (c.ok) {
      ASSERT_TRUE(got) << c.nickname;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.nickname;
      EXPECT_EQ(got.error().message(), c.want) << c.nickname;
    }
  }
}

// Renames once with success, then tries two refusals against the file that the rename left.
TEST(IdentityTest, SetNicknameStoresTheTrimmedNameAndKeepsTheFileOnRefusal) {
  marlix::testing::TempDir dir;
  const fs::path path = dir / "identity.json";
  auto id = OpenIdentity(path);
  ASSERT_TRUE(id);

  auto renamed = SetNickname(path, *id, "  Night Owl ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Nickname, "Night Owl");
  EXPECT_EQ(renamed->NodeID, id->NodeID);
  const std::string stored = ReadWholeFile(path);
  EXPECT_NE(stored.find("\"nickname\": \"Night Owl\""), std::string::npos);

  // The node ID is valid here, so the nickname alone causes the refusal.
  auto refused = SetNickname(path, *renamed, "a<b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "nickname contains a reserved character");
  // The reverse case: the nickname is fine and the ID is not, which shows that the ID is checked
  // before anything is saved.
  auto bad_id = SetNickname(path, Identity{1, "zz", "x"}, "Fine");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message(), "node id must contain 16 bytes");
  // Compared after both refusals, so a write by either one would show.
  EXPECT_EQ(ReadWholeFile(path), stored);
}

TEST(IdentityTest, OpenIdentityErrors) {
  // A path of spaces alone counts as empty, and the call fails before it touches the disk.
  auto empty = OpenIdentity("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "identity path is empty");

  // A folder in the file's place cannot be read: an error, not a new identity.
  marlix::testing::TempDir dir;
  fs::create_directory(dir / "identity.json");
  auto unreadable = OpenIdentity(dir / "identity.json");
  ASSERT_FALSE(unreadable);
  // Only the prefix is compared, since the cause after it comes from the failed read and can
  // differ between systems.
  EXPECT_TRUE(unreadable.error().message().starts_with("read identity: "))
      << unreadable.error().message();

  // A parent that is a file cannot hold the identity folder.
  WriteWholeFile(dir / "plain", "x");
  auto no_dir = OpenIdentity(dir / "plain" / "identity.json");
  // Just the failure is checked, not which step reports it.
  ASSERT_FALSE(no_dir);
}

}  // namespace
}  // namespace marlix::sharing
