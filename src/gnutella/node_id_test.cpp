#include "gnutella/node_id.h"

#include <gtest/gtest.h>

#include <string>

namespace marlix::gnutella {
namespace {

TEST(NodeID, Normalize) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string own = "0123456789ABCDEF0123456789ABCDEF";
  const std::string not_hex_40 = "node-id-of-a-peer-that-is-not-hex-at-all";
  const Case cases[] = {
      {"0123456789abcdef-0123456789ABCDEF", own},
      {own, own},
      {"\t 0123456789abcdef0123456789abcdef \r\n", own},
      {"01234567-89ab-cdef-0123-456789abcdef", own},
      // Dashes anywhere, even many, go when the rest is 32 hex digits.
      {"----0123456789abcdef0123456789abcdef", own},
      // 40 characters that are not hexadecimal stay as they are, dashes and case kept.
      {not_hex_40, not_hex_40},
      {"  " + not_hex_40 + "  ", not_hex_40},
      // 32 characters that are not all hex digits: kept.
      {"0123456789ABCDEF0123456789ABCDEG", "0123456789ABCDEF0123456789ABCDEG"},
      // 34 hex digits without dashes: kept (not a 16-byte ID), case kept.
      {"0123456789abcdef0123456789abcdef01", "0123456789abcdef0123456789abcdef01"},
      // Length limits count bytes of the trimmed text.
      {std::string(15, 'a'), ""},
      {std::string(16, 'a'), std::string(16, 'a')},
      {std::string(128, 'x'), std::string(128, 'x')},
      {std::string(129, 'x'), ""},
      {"   " + std::string(15, 'a') + "   ", ""},
      // Forbidden bytes.
      {"0123456789abcdef 0123456789ABCDEF", ""},
      {"0123456789abcdef,0123456789ABCDEF", ""},
      {"0123456789abcdef\x7f"
       "0123456789ABCDEF",
       ""},
      {"0123456789abcdef\x01"
       "0123456789ABCDEF",
       ""},
      {"0123456789abcdef\xc3\xa9"
       "0123456789ABCDEF",
       ""},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeMarlixNodeID(c.in), c.want) << c.in;
}

TEST(NodeID, VendorCodeForUserAgent) {
  struct Case {
    std::string agent;
    std::string want;
  };
  const Case cases[] = {
      {"Marlix/1.0.2", "MRLX"},
      {"  MARLIX/1.0.2  ", "MRLX"},
      {"marlix-go/0.9", "MRLX"},
      {"Marlix-Go", "MRLX"},
      {"Marlix", ""},
      {"Marlix 1.0.2", ""},
      {"Marlix-Go 1.0", ""},
      {"Marlixx/1.0", ""},
      {"gtk-gnutella/1.2.2 (GTK2)", "GTKG"},
      {"GTK-Gnutella 1.2", "GTKG"},
      {"gtk-gnutella", "GTKG"},
      {"Shareaza 2.7.10.2", "RAZA"},
      {"Shareaza/2.7", "RAZA"},
      {"shareaza", "RAZA"},
      {"Phex/3.4.2.116", "PHEX"},
      {"Phex", "PHEX"},
      {"LimeWire/5.5.16", "LIME"},
      {"LimeWire 4.18", "LIME"},
      {"LimeWireX/1.0", ""},
      {"LimeWirePro", ""},
      {"OtherServent/5.2", ""},
      {"", ""},
      {"  ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(VendorCodeForUserAgent(c.agent), c.want) << c.agent;
}

}  // namespace
}  // namespace marlix::gnutella
