// The steps of the query-hit builder, for its tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "net/endpoint.h"
#include "sharing/library.h"
#include "sharing/metadata.h"
#include "sharing/query_hit.h"

namespace marlix::sharing::detail {

// The public endpoint used for a route: for "ipv4" and "ipv6" the provider's endpoint of
// that family when it has one, else (and for "dns") its IPv4 endpoint, whatever that is.
std::optional<net::Endpoint> endpointForRoute(const EndpointProvider* provider,
                                              std::string_view family);

// The data of the "MXID" extension: 0x01, the 16 node-ID bytes, the nickname's length in
// bytes (cut to 48) and those bytes.
Bytes mxidPayload(const std::array<std::uint8_t, 16>& node_id, std::string_view nickname);

// The descriptor from the vendor code to the end of the XML block: "MRLX", open-data size
// 4, two zero flag bytes, the XML size, 0x00, the GGEP block ("MXID", and "6" with the 16
// address bytes when `route_ip` is IPv6 and not IPv4-mapped) and, when XML is wanted and
// shorter than 32767 bytes, the XML text and 0x00.
Result<Bytes> buildQHD(std::span<const File> files, const std::array<std::uint8_t, 16>& node_id,
                       std::string_view nickname, bool xml_wanted, const net::IpAddr& route_ip);

// The XML block: "{}", the XML declaration, "<audios>", one "<audio index=..."/> element
// per file with attributes (its position among all files of the hit), "</audios>".
std::string limeXML(std::span<const File> files);

// The XML attributes of a file's metadata, in the metadata's order (artist, album, title,
// genre, year, bitrate in kbps, seconds, samplerate); other names and empty values are
// skipped.
std::vector<std::pair<std::string, std::string>> metadataAttributes(
    const std::vector<MetadataField>& metadata);

// "m:ss" or "h:mm:ss" (each part a non-negative decimal) as a number of seconds; "" for
// anything else, a bare number included, and for a total past 64 bits.
std::string durationSeconds(std::string_view text);

// "44.1 kHz" as "44100", "48000 Hz" or "48000" as "48000"; "" when no positive number is
// read.
std::string sampleRateNumber(std::string_view text);

}  // namespace marlix::sharing::detail
