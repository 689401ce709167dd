/*
 * Checks the tag and duration readers for WAV, FLAC, Ogg and MP3, along with the helpers that
 * format, trim and limit the fields. Images are put together in memory by the builders in
 * metadata_testing.h, then either written to a temporary file and read with extractMetadata, or
 * passed through fromMemory to extractMetadataFrom. Most format tests compare the complete field
 * list, so an extra field or a changed order fails as surely as a wrong value. Damaged images come
 * from builders that announce a size other than the real one, or from cutting and patching the
 * finished bytes.
 */
#include "sharing/metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/temp_dir_testing.h"
#include "sharing/detail/metadata_parsers.h"
#include "sharing/metadata_testing.h"

namespace marlix::sharing {
namespace {

namespace fs = std::filesystem;
using namespace sharing::testing;
using Fields = std::vector<MetadataField>;

// Joins raw pieces. Chunks added after a finished Wav image lie outside its RIFF size, which the
// builder has already written.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes `data` and, when `size` is larger, extends the file with a hole to that size.
fs::path writeFile(const fs::path& path, const Bytes& data, std::uintmax_t size = 0) {
  marlix::testing::WriteWholeFile(path, AsText(data));
  // The default size of 0, or one smaller than the data, leaves the file as written, so this grows
  // a file but never cuts it. The added range reads as zeros.
  if (size > data.size()) fs::resize_file(path, size);
  return path;
}

// Counts what a parser reads, to show which parts of a file it passes over.
class CountingSource final : public MetadataSource {
 public:
  explicit CountingSource(ByteView data) : inner_(data) {}
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    auto n = inner_.ReadAt(buf, offset);
    // Adds the bytes actually delivered, not the length asked for; a failed read adds nothing.
    if (n) bytes_read += *n;
    return n;
  }
  std::optional<std::int64_t> Size() override { return inner_.Size(); }
  std::size_t bytes_read = 0;

 private:
  MemoryMetadataSource inner_;
};

// The size argument is what the parser is told, apart from what the image holds. A few bytes can
// thus stand for a file of many seconds. Any negative value means the real image size.
Fields fromMemory(std::string_view name, const Bytes& data, std::int64_t size = -1) {
  MemoryMetadataSource source(data);
  return extractMetadataFrom(source, name,
                             size < 0 ? static_cast<std::int64_t>(data.size()) : size);
}

TEST(MetadataTextTest, DurationAndSampleRateTexts) {
  // Seconds are rounded before they are split: 59.5 becomes 60 and so 1:00, and 3599.6 becomes
  // 3600 and so 1:00:00. The test for a positive value comes before rounding, which is why 0.4
  // gives 0:00 but 0 gives nothing. 1e19 is finite but above the signed 64-bit range.
  const std::pair<double, std::string> durations[] = {
      {0.4, "0:00"},
      {0.5, "0:01"},
      {59.5, "1:00"},
      {250.0, "4:10"},
      {3599.6, "1:00:00"},
      {3600, "1:00:00"},
      {36000 + 61, "10:01:01"},
      {0, ""},
      {-3, ""},
      {std::nan(""), ""},
      {std::numeric_limits<double>::infinity(), ""},
      {1e19, ""},
  };
  for (const auto& [seconds, want] : durations) EXPECT_EQ(durationText(seconds), want) << seconds;

  // One decimal is kept unless it is zero: 22.05 rounds up to 22.1, while 11.025 rounds to 11.0
  // and loses its decimal. A rate of 1 Hz still gives a text; a rate of 0 gives none.
  const std::pair<std::uint32_t, std::string> rates[] = {
      {48000, "48 kHz"}, {44100, "44.1 kHz"}, {22050, "22.1 kHz"}, {11025, "11 kHz"},
      {8000, "8 kHz"},   {96000, "96 kHz"},   {1, "0 kHz"},        {0, ""},
  };
  for (const auto& [hz, want] : rates) EXPECT_EQ(sampleRateText(hz), want) << hz;
}

TEST(MetadataTextTest, ExtensionsThatAreExamined) {
  // The extension is taken from the last path component, with both slash and backslash as
  // separators, and case does not matter. A file named just .mp3 counts, though std::filesystem
  // would report no extension for it.
  const std::pair<std::string_view, bool> cases[] = {
      {"/m/song.MP3", true},     {"/m/a.wav", true},
      {"/m/a.Wave", true},       {"/m/a.flac", true},
      {"/m/a.ogg", true},        {"/m/a.oga", true},
      {"/m/a.opus", true},       {"/m/archive.mp3.bak", false},
      {"/m/noextension", false}, {"/m/folder.mp3/inside", false},
      {"C:\\m\\a.flac", true},   {"/m/x.mp3\\y", false},
      {"/m/.mp3", true},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(supportsMetadataExtraction(path), want) << path;
}

TEST(MetadataTextTest, NormalizeFieldsTrimsDropsAndCaps) {
  // The first Artist wins over the later ARTIST, even though its name needs trimming first. A
  // value of 513 bytes is dropped whole rather than shortened, and 512 is the longest one kept.
  Fields in = {{" Artist ", "  Someone  "},
               {"", "x"},
               {"Empty", "   "},
               {"ARTIST", "second"},
               {"Long", std::string(513, 'x')},
               {"Edge", std::string(512, 'y')}};
  for (int i = 0; i < 40; ++i) in.push_back({"F" + std::to_string(i), "v"});
  const Fields out = normalizeFields(in);
  // Artist and Edge take two places, so F0 to F29 fill the remaining 30 of 32. The assertion stops
  // the test before the indexing below could go out of range.
  ASSERT_EQ(out.size(), kMaxMetadataFields);
  EXPECT_EQ(out[0], (MetadataField{"Artist", "Someone"}));
  EXPECT_EQ(out[1], (MetadataField{"Edge", std::string(512, 'y')}));
  EXPECT_EQ(out[2].Name, "F0");
  EXPECT_EQ(out.back().Name, "F29");
}

// The scan keeps cached fields without a copy when this says they are normal: it must say
// so exactly when normalizeFields would leave them as they are.
TEST(MetadataTextTest, InNormalFormWhenNormalizingChangesNothing) {
  Fields many;
  // One more than the limit, so that the cases can hold a list of exactly 32 fields and one of 33.
  for (int i = 0; i < 33; ++i) many.push_back({"F" + std::to_string(i), "v"});
  const Fields cases[] = {
      {},
      {{"Artist", "Someone"}, {"Edge", std::string(512, 'y')}},
      {{" Artist", "Someone"}},
      {{"Artist", "Someone "}},
      {{"", "x"}},
      {{"Empty", ""}},
      {{"Long", std::string(513, 'x')}},
      {{"Artist", "one"}, {"ARTIST", "two"}},
      Fields(many.begin(), many.begin() + 32),
      many,
  };
  for (const Fields& in : cases) {
    SCOPED_TRACE(in.size());
    // The expected answer is computed, not listed, so a new case needs only its fields. If the two
    // functions drift apart on any rule, the case for that rule fails.
    EXPECT_EQ(inNormalForm(in), normalizeFields(in) == in);
  }
}

TEST(WavMetadataTest, RatesDurationAndInfoTagsFromAFile) {
  marlix::testing::TempDir dir;
  const Bytes image =
      Wav({RiffChunk("fmt ", WavFmt(44100, 176400)),
           RiffChunk("LIST",
                     WavInfo({{"IART", "The Band"}, {"IPRD", "First Album"}, {"INAM", "Song"}})),
           RiffChunk("data", {}, 1764000)});
  // The data chunk announces 1764000 bytes but has no body; the hole supplies them. At 176400
  // bytes a second that is 10 seconds, and 176400 * 8 / 1000 = 1411.2 is shown as 1411 kbps.
  const fs::path path = writeFile(dir / "song.wav", image, image.size() + 1764000);
  const Fields want = {{"Artist", "The Band"},   {"Album", "First Album"},    {"Title", "Song"},
                       {"Bitrate", "1411 kbps"}, {"Sample rate", "44.1 kHz"}, {"Duration", "0:10"}};
  EXPECT_EQ(extractMetadata(path, static_cast<std::int64_t>(fs::file_size(path))), want);
  // A file that cannot be opened gives an empty list, not an error.
  EXPECT_EQ(extractMetadata(dir / "missing.wav", 100), Fields{});
}

TEST(WavMetadataTest, DamagedAndUnusualFiles) {
  // 192000 bytes a second is 1536 kbps, the figure the cases below expect.
  const Bytes fmt = RiffChunk("fmt ", WavFmt(48000, 192000));
  Bytes big_list_body = WavInfo({{"INAM", "Early"}});
  // The INAM entry sits at the front and zeros fill the rest, so the title lies within the part
  // that is read while the chunk's end lies far beyond it.
  big_list_body.resize(3 << 20, 0);
  struct Case {
    std::string name;
    Bytes image;
    std::int64_t size;  // as scanned; -1 for the image's size
    Fields want;
  };
  // The 96000-byte data chunk lasts 0.5 seconds and rounds to 0:01. For the chunk above 64 MiB,
  // its own size would give about 5:50, so 6:40 shows that the file size was used. The padded
  // image is 48 bytes long; less 44 that leaves 4 bytes, a duration above zero that rounds to
  // 0:00.
  const Case cases[] = {
      {"a LIST body cut short drops every field, the fmt read before it too",
       cat({Wav({fmt}), RiffChunk("LIST", WavInfo({{"INAM", "T"}}), 4000)}),
       -1,
       {}},
      {"a fmt body cut short drops every field",
       Wav({RiffChunk("LIST", WavInfo({{"INAM", "T"}})), RiffChunk("fmt ", Bytes(10, 1), 16)}),
       -1,
       {}},
      {"a 3 MiB LIST is read for its first MiB and the chunks after it still count",
       Wav({RiffChunk("LIST", big_list_body), fmt, RiffChunk("data", Bytes(96000, 0))}),
       -1,
       {{"Title", "Early"},
        {"Bitrate", "1536 kbps"},
        {"Sample rate", "48 kHz"},
        {"Duration", "0:01"}}},
      {"no data chunk: the duration comes from the file size less 44",
       Wav({fmt}),
       44 + 192000 * 65,
       {{"Bitrate", "1536 kbps"}, {"Sample rate", "48 kHz"}, {"Duration", "1:05"}}},
      {"a data chunk above 64 MiB ends the walk before its size counts",
       Wav({fmt, RiffChunk("data", {}, (64 << 20) + 2),
            RiffChunk("LIST", WavInfo({{"INAM", "Late"}}))}),
       44 + 192000 * 400,
       {{"Bitrate", "1536 kbps"}, {"Sample rate", "48 kHz"}, {"Duration", "6:40"}}},
      {"a later LIST INFO replaces all three tags",
       Wav({RiffChunk("LIST", WavInfo({{"IART", "A"}, {"INAM", "T"}})),
            RiffChunk("LIST", WavInfo({{"IPRD", "B"}}))}),
       -1,
       {{"Album", "B"}}},
      {"an odd chunk is followed by its pad byte",
       Wav({RiffChunk("junk", Bytes(3, 9)), fmt}),
       -1,
       {{"Bitrate", "1536 kbps"}, {"Sample rate", "48 kHz"}, {"Duration", "0:00"}}},
      {"a short fmt chunk leaves the rates unset", Wav({RiffChunk("fmt ", Bytes(8, 1))}), -1, {}},
      {"not RIFF/WAVE", cat({Bytes{'R', 'I', 'F', 'X'}, Bytes(8, 0)}), -1, {}},
      {"empty file", {}, -1, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(fromMemory("x.wav", c.image, c.size), c.want) << c.name;
}

TEST(WavMetadataTest, RiffInfoValues) {
  // The three-letter value has an odd length, so the chunks after it are found only if its pad
  // byte is skipped. The IPRD bytes are not valid UTF-8, and ICMT announces 200 bytes that are not
  // there; neither gives an entry.
  Bytes data = cat({RiffChunk("IART", Id3Text("  Padded\0\0")), RiffChunk("INAM", Id3Text("odd")),
                    RiffChunk("IPRD", Bytes{0xFF, 0xFE}), RiffChunk("INAM", Id3Text("again")),
                    RiffChunk("ICMT", Id3Text("cut short"), 200)});
  auto info = parseRIFFInfo(data);
  // Check the size before using operator[], which would insert a missing key. Of the two INAM
  // chunks the later one wins.
  EXPECT_EQ(info.size(), 2u);
  EXPECT_EQ(info["IART"], "Padded");
  EXPECT_EQ(info["INAM"], "again");
}

TEST(FlacMetadataTest, StreamInfoCommentsAndBitrateFromAFile) {
  marlix::testing::TempDir dir;
  // 480000 samples at 48000 Hz make 10 seconds. Comment names ignore case and the last one wins,
  // so Second replaces First. The entry without an equals sign and the ALBUM that is not UTF-8
  // give no field.
  const Bytes image = Flac(
      {FlacBlock(0, FlacStreamInfo(48000, 480000), false),
       FlacBlock(4,
                 VorbisComments("enc", {"ARTIST=First", "artist=Second", "TITLE= Tune ",
                                        "DATE=2001-05-12", "GENRE=Jazz", "NOEQUALS", "ALBUM=\xFF"}),
                 true)});
  const std::uintmax_t size = 1200000;  // the audio frames, a hole here
  const fs::path path = writeFile(dir / "tune.flac", image, size);
  const Fields want = {{"Artist", "Second"},   {"Title", "Tune"},         {"Year", "2001-05-12"},
                       {"Genre", "Jazz"},      {"Sample rate", "48 kHz"}, {"Duration", "0:10"},
                       {"Bitrate", "960 kbps"}};  // 1 200 000 bytes over 10 s
  EXPECT_EQ(extractMetadata(path, static_cast<std::int64_t>(size)), want);
}

TEST(FlacMetadataTest, PicturesArePassedOverNotRead) {
  const Bytes picture(4 << 20, 0x55);
  const Bytes image =
      Flac({FlacBlock(0, FlacStreamInfo(44100, 441000), false), FlacBlock(6, picture, false),
            FlacBlock(4, VorbisComments("", {"TITLE=After the picture"}), true)});
  // The 4 MiB picture stands between the stream info and the comments. Finding the title with
  // under 4096 bytes read shows that the block was skipped by its length.
  CountingSource source(image);
  const Fields got = extractMetadataFrom(source, "a.flac", static_cast<std::int64_t>(image.size()));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], (MetadataField{"Title", "After the picture"}));
  EXPECT_LT(source.bytes_read, 4096u);
}

TEST(FlacMetadataTest, BlockWalkLimits) {
  const Bytes info = FlacBlock(0, FlacStreamInfo(44100, 44100), false);
  // The comment block comes after the stream info and 70 padding blocks, which makes it the 72nd
  // and puts it past the limit. The stream info is first, so the sample rate is still found.
  Bytes many = Flac({info});
  for (int i = 0; i < 70; ++i) {
    Bytes pad = FlacBlock(1, Bytes(4, 0), false);
    many.insert(many.end(), pad.begin(), pad.end());
  }
  Bytes late = FlacBlock(4, VorbisComments("", {"TITLE=Too late"}), true);
  many.insert(many.end(), late.begin(), late.end());

  struct Case {
    std::string name;
    Bytes image;
    bool has_title;
    bool has_rate;
  };
  // The sample rate and sample count lie in bytes 10 to 17 of STREAMINFO, so 17 bytes are one too
  // few. They are filled with 0xFF so that reading them anyway would give a nonzero rate and fail
  // the case.
  const Case cases[] = {
      {"blocks after the 64th are not read", many, false, true},
      {"a block cut short ends the walk",
       Flac({info, FlacBlock(6, Bytes(10, 0), false, 1000),
             FlacBlock(4, VorbisComments("", {"TITLE=x"}), true)}),
       false, true},
      {"nothing after the block marked last",
       Flac({FlacBlock(0, FlacStreamInfo(44100, 44100), true),
             FlacBlock(4, VorbisComments("", {"TITLE=x"}), true)}),
       false, true},
      {"a STREAMINFO shorter than 18 bytes is ignored", Flac({FlacBlock(0, Bytes(17, 0xFF), true)}),
       false, false},
      {"not fLaC", cat({Id3Text("fLaX"), info}), false, false},
  };
  for (const Case& c : cases) {
    // Only the presence of the two fields is compared: the title shows whether the walk reached
    // the comments, the rate whether the stream info was accepted.
    const Fields got = fromMemory("a.flac", c.image);
    bool title = false, rate = false;
    for (const auto& f : got) {
      title = title || f.Name == "Title";
      rate = rate || f.Name == "Sample rate";
    }
    EXPECT_EQ(title, c.has_title) << c.name;
    EXPECT_EQ(rate, c.has_rate) << c.name;
  }
}

TEST(VorbisCommentsTest, BoundsOfTheStructure) {
  Bytes truncated = VorbisComments("vendor", {"ARTIST=A", "TITLE=T"});
  truncated.resize(truncated.size() - 3);  // the second comment runs past the end
  auto got = parseVorbisComments(truncated);
  // The first comment survives although the second is cut. The size is checked first because
  // operator[] would add a missing key.
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got["ARTIST"], "A");

  Bytes vendor_too_long = VorbisComments("vendor", {"ARTIST=A"});
  // Byte 0 is the low byte of the little-endian vendor length, which now points past the end of
  // the buffer.
  vendor_too_long[0] = 200;
  EXPECT_TRUE(parseVorbisComments(vendor_too_long).empty());
  // Seven bytes are one short of the two 4-byte numbers, vendor length and comment count, that
  // even an empty structure has.
  EXPECT_TRUE(parseVorbisComments(Bytes(7, 0)).empty());

  // A count far above the comments present reads what is there.
  Bytes huge_count = VorbisComments("", {" genre = Rock "});
  // With an empty vendor string the count sits in bytes 4 to 7, and this makes it 0xFFFFFFFF. The
  // lookup also shows that names are trimmed and put in upper case.
  huge_count[4] = huge_count[5] = huge_count[6] = huge_count[7] = 0xFF;
  EXPECT_EQ(parseVorbisComments(huge_count)["GENRE"], "Rock");
}

TEST(OggMetadataTest, VorbisAndOpusComments) {
  const Bytes comments = VorbisComments("lib", {"ARTIST=Singer", "ALBUM=Disc", "TITLE=Track",
                                                "DATE=1999", "GENRE=Folk", "TRACKNUMBER=3"});
  // There is no sample rate, bitrate or duration here, although the identification packets carry a
  // rate: Ogg files give tags only. TRACKNUMBER is not among the fields taken.
  const Fields want = {{"Artist", "Singer"},
                       {"Album", "Disc"},
                       {"Title", "Track"},
                       {"Year", "1999"},
                       {"Genre", "Folk"}};
  marlix::testing::TempDir dir;
  for (const auto& [name, image] : {std::pair{"a.ogg", OggVorbis(comments)},
                                    {"a.opus", OggOpus(comments)},
                                    {"a.oga", OggVorbis(comments)}}) {
    const fs::path path = writeFile(dir / name, image);
    EXPECT_EQ(extractMetadata(path, static_cast<std::int64_t>(image.size())), want) << name;
  }
  // A stream with a first page but no comment packet gives no fields.
  EXPECT_EQ(fromMemory("a.ogg", OggPage(Id3Text("no comment header"), 0, 2)), Fields{});
}

TEST(Mp3MetadataTest, TagsFrameHeaderAndDurationFromAFile) {
  marlix::testing::TempDir dir;
  // TYER comes before TDRC, so 1987 is kept and 2001 is dropped as a second Year. The 16 bytes of
  // padding end the frame walk before the tag's end.
  const Bytes tag =
      Id3v2Tag(3,
               {Id3Frame("TIT2", 0, Id3Text("Plain Title")),
                Id3Frame("TPE1", 1, Id3Utf16("Wide Artist")), Id3Frame("TYER", 0, Id3Text("1987")),
                Id3Frame("TDRC", 3, Id3Text("2001")), Id3Frame("TCON", 3, Id3Text("Rock"))},
               16);
  // An MPEG-2 and a Layer II header come first and are passed over.
  const Bytes audio =
      cat({Mp3FrameHeader(9, 0, 2, 1), Mp3FrameHeader(9, 0, 3, 2), Mp3FrameHeader(9, 0)});
  const Bytes head = cat({tag, Bytes(5, 0), audio});
  // Leaves exactly 4000000 bytes after the tag, which at 128 kbps is 250 seconds, or 4:10.
  const std::uint64_t size = 4000000 + tag.size();
  const fs::path path = writeFile(dir / "song.MP3", head, size);
  {
    const Bytes v1 = Id3v1("Old Title", "Tail Artist", "Tail Album");
    // Opening with both in and out keeps the existing contents. The tag overwrites the last 128
    // bytes of the hole, so the size stays the same, and the end of the block closes the stream
    // before the file is read back.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - v1.size()));
    f.write(reinterpret_cast<const char*>(v1.data()), static_cast<std::streamsize>(v1.size()));
  }
  // The UTF-16 artist gives nothing, so the ID3v1 artist fills in; its title does not.
  const Fields want = {{"Title", "Plain Title"},    {"Year", "1987"},
                       {"Genre", "Rock"},           {"Artist", "Tail Artist"},
                       {"Album", "Tail Album"},     {"Bitrate", "128 kbps"},
                       {"Sample rate", "44.1 kHz"}, {"Duration", "4:10"}};
  EXPECT_EQ(extractMetadata(path, static_cast<std::int64_t>(size)), want);
}

TEST(Mp3MetadataTest, TagAndFrameVariants) {
  const Bytes frame = Mp3FrameHeader(14, 1);                          // 320 kbps, 48 kHz
  Bytes huge_tag = {'I', 'D', '3', 3, 0, 0, 0x04, 0x00, 0x00, 0x01};  // 8 MiB + 1
  Bytes cut_tag = Id3v2Tag(3, {Id3Frame("TIT2", 0, Id3Text("Lost"))});
  // The header still announces the full tag, so reading its body comes up two bytes short.
  cut_tag.resize(cut_tag.size() - 2);
  struct Case {
    std::string name;
    Bytes image;
    std::int64_t size;
    Fields want;
  };
  // The 200-letter title makes a frame of 201 bytes, above 127, where synchsafe and plain sizes
  // stop being equal. At 320 kbps, 40000 bytes last one second; the first case loses its 236-byte
  // tag and still rounds to 0:01. In the free-bitrate case, 8000 bytes at 64 kbps are one second
  // too.
  const Case cases[] = {
      {"ID3v2.4 frame sizes are synchsafe",
       cat({Id3v2Tag(4, {Id3Frame("TIT2", 3, Bytes(200, 'a'), 4),
                         Id3Frame("TALB", 3, Id3Text("Disc"), 4)}),
            frame}),
       40000,
       {{"Title", std::string(200, 'a')},
        {"Album", "Disc"},
        {"Bitrate", "320 kbps"},
        {"Sample rate", "48 kHz"},
        {"Duration", "0:01"}}},
      {"a tag above 8 MiB is not read and the frame search starts at 0",
       cat({huge_tag, frame}),
       40000,
       {{"Bitrate", "320 kbps"}, {"Sample rate", "48 kHz"}, {"Duration", "0:01"}}},
      {"a tag cut short gives no tag fields", cut_tag, -1, {}},
      {"a frame running past the tag ends the frame walk",
       Id3v2Tag(3, {Id3Frame("TIT2", 0, Id3Text("Kept")),
                    Bytes{'T', 'A', 'L', 'B', 0, 0, 1, 0, 0, 0, 0, 'x'}}),
       -1,
       {{"Title", "Kept"}}},
      {"padding ends the frame walk",
       Id3v2Tag(3, {Id3Frame("TIT2", 0, Id3Text("Kept"))}, 64),
       -1,
       {{"Title", "Kept"}}},
      {"an MPEG-1 Layer III header with a free bitrate is passed over",
       cat({Mp3FrameHeader(0, 0), Mp3FrameHeader(15, 0), Mp3FrameHeader(5, 2)}),
       8000,
       {{"Bitrate", "64 kbps"}, {"Sample rate", "32 kHz"}, {"Duration", "0:01"}}},
      {"no frame header, no technical fields", Bytes(300, 0x11), -1, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(fromMemory("a.mp3", c.image, c.size), c.want) << c.name;
}

TEST(Mp3MetadataTest, ID3TextDecoding) {
  // The first byte of each row is the encoding. Encoding 2 is refused on that byte alone, though
  // its text here is plain ASCII. One bad byte drops the whole text, not just the part after it,
  // and an encoding byte with nothing behind it gives an empty string.
  const std::pair<Bytes, std::string> cases[] = {
      {cat({Bytes{0}, Id3Text("Latin  \0\0")}), "Latin"},
      {cat({Bytes{3}, Id3Text("caf\xC3\xA9")}), "caf\xC3\xA9"},
      {cat({Bytes{0}, Bytes{'c', 'a', 'f', 0xE9}}), ""},  // Latin-1 that is not UTF-8
      {cat({Bytes{1}, Id3Utf16("wide")}), ""},
      {cat({Bytes{2}, Id3Text("be")}), ""},
      {Bytes{3}, ""},
  };
  for (const auto& [frame, want] : cases) EXPECT_EQ(decodeID3Text(frame), want);
}

}  // namespace
}  // namespace marlix::sharing
