// Builders of query-hit payloads for the tests and the benchmark: result records, a
// trailer with vendor code, open data, GGEP block and XML block, and the message around
// them. Everything is written byte by byte, independently of the parser.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "gnutella/ggep.h"
#include "gnutella/message.h"

namespace marlix::search::testutil {

struct TestRecord {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::string name;  // raw bytes, written as they are
  std::string ext;   // the extension block's raw bytes
};

struct TestHit {
  std::array<std::uint8_t, 4> ip{192, 168, 1, 5};
  std::uint16_t port = 6346;
  std::uint32_t speed = 1000;
  std::vector<TestRecord> records;
  // Written as the count byte when set; otherwise the number of records.
  int count_override = -1;
  Bytes trailer;
  std::array<std::uint8_t, 16> servent_id{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                          0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
};

inline void appendLE16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void appendLE32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void appendText(Bytes& out, std::string_view s) {
  // resize and copy rather than insert: GCC 12 misreads an insert into an empty vector
  // as an overflow (-Wstringop-overflow).
  std::size_t at = out.size();
  out.resize(at + s.size());
  if (!s.empty()) std::memcpy(out.data() + at, s.data(), s.size());
}

inline Bytes BuildPayload(const TestHit& hit) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(
      hit.count_override >= 0 ? hit.count_override : static_cast<int>(hit.records.size())));
  appendLE16(out, hit.port);
  out.insert(out.end(), hit.ip.begin(), hit.ip.end());
  appendLE32(out, hit.speed);
  for (const TestRecord& r : hit.records) {
    appendLE32(out, r.index);
    appendLE32(out, r.size);
    appendText(out, r.name);
    out.push_back(0);
    appendText(out, r.ext);
    out.push_back(0);
  }
  out.insert(out.end(), hit.trailer.begin(), hit.trailer.end());
  out.insert(out.end(), hit.servent_id.begin(), hit.servent_id.end());
  return out;
}

inline gnutella::Message HitMessage(Bytes payload, std::uint8_t type = gnutella::kTypeQueryHit) {
  return gnutella::MakeMessage(gnutella::MessageID{}, type, 1, 0, std::move(payload));
}

inline gnutella::Message HitMessage(const TestHit& hit) { return HitMessage(BuildPayload(hit)); }

struct TestTrailer {
  std::string vendor = "LIME";
  std::uint8_t open_size = 4;  // as written; the open data holds max(open_size, 4) bytes
  std::uint8_t flags1 = 0x1C;
  std::uint8_t flags2 = 0x11;
  Bytes ggep;                  // the private area, written as it is
  Bytes xml;                   // the XML block without its final zero byte; empty: no XML block
  int xml_size_override = -1;  // written as the XML size when set
  bool xml_terminated = true;
};

// vendor (4), open-data size (1), open data [flags1, flags2, XML size (2)], GGEP, XML, 0x00.
inline Bytes BuildTrailer(const TestTrailer& t) {
  Bytes out;
  appendText(out, t.vendor);
  out.push_back(t.open_size);
  out.push_back(t.flags1);
  out.push_back(t.flags2);
  std::size_t xml_size = t.xml.empty() ? 0 : t.xml.size() + 1;
  appendLE16(out, static_cast<std::uint16_t>(
                      t.xml_size_override >= 0 ? t.xml_size_override : static_cast<int>(xml_size)));
  for (int i = 4; i < t.open_size; ++i) out.push_back(0);
  out.insert(out.end(), t.ggep.begin(), t.ggep.end());
  if (!t.xml.empty()) {
    out.insert(out.end(), t.xml.begin(), t.xml.end());
    out.push_back(t.xml_terminated ? 0 : '>');
  }
  return out;
}

// A GGEP block written by the tree's one GGEP writer (REQUIRES: valid extensions).
inline Bytes GGEPBlock(const std::vector<gnutella::GGEPExtension>& extensions) {
  return gnutella::EncodeGGEP(extensions).value();
}

// The data of a nickname extension: version 1, servent ID, length, nickname bytes.
inline Bytes NicknameData(const std::array<std::uint8_t, 16>& servent_id, std::string_view nick,
                          int length_override = -1, std::uint8_t version = 1) {
  Bytes out{version};
  out.insert(out.end(), servent_id.begin(), servent_id.end());
  out.push_back(static_cast<std::uint8_t>(length_override >= 0 ? length_override
                                                               : static_cast<int>(nick.size())));
  appendText(out, nick);
  return out;
}

}  // namespace marlix::search::testutil
