// Decoding query hits: a 10-result hit whose trailer carries a deflated XML block with one
// audio element per result (the common shape of hits from large clients), and the same
// records without a trailer to show what the metadata costs. Items are hits.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>

#include "base/compress.h"
#include "search/query_hit.h"
#include "search/query_hit_testing.h"

namespace {

using marlix::Bytes;
using marlix::search::testutil::TestHit;
using marlix::search::testutil::TestTrailer;

constexpr int kResults = 10;

TestHit tenResults() {
  TestHit hit;
  hit.ip = {203, 0, 113, 9};
  for (int i = 0; i < kResults; ++i) {
    hit.records.push_back(
        {.index = static_cast<std::uint32_t>(100 + i),
         .size = static_cast<std::uint32_t>(3'000'000 + i * 1000),
         .name = fmt::format("Sky Band - Track {:02} - Blue Sky Variations.mp3", i),
         .ext = "urn:sha1:QLFYWY2RI5WZCTEP6MJKR5CAFGP7FQ5X"});
  }
  return hit;
}

Bytes deflatedXMLTrailer() {
  std::string xml = R"(<?xml version="1.0"?><audios xsi:noNamespaceSchemaLocation=)"
                    R"("http://www.limewire.com/schemas/audio.xsd">)";
  for (int i = 0; i < kResults; ++i) {
    xml += fmt::format(R"(<audio title="Blue Sky Variations {}" artist="Sky Band" album="Weather" )"
                       R"(genre="Ambient" year="2004" track="{}" seconds="{}" bitrate="192" )"
                       R"(sampleRate="44100" index="{}"/>)",
                       i, i + 1, 200 + i * 7, i);
  }
  xml += "</audios>";
  TestTrailer t;
  marlix::search::testutil::appendText(t.xml, "{deflate}");
  Bytes body = marlix::Deflate(marlix::AsBytes(xml)).value();
  t.xml.insert(t.xml.end(), body.begin(), body.end());
  return marlix::search::testutil::BuildTrailer(t);
}

void parseLoop(benchmark::State& state, const marlix::gnutella::Message& message) {
  for (auto _ : state) {
    auto hits = marlix::search::ParseQueryHit("peer", message);
    if (!hits || hits->size() != kResults) std::abort();
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["payload_bytes"] = static_cast<double>(message.Payload.size());
}

void BM_ParseQueryHitDeflatedXML(benchmark::State& state) {
  TestHit hit = tenResults();
  hit.trailer = deflatedXMLTrailer();
  auto message = marlix::search::testutil::HitMessage(hit);
  // Every result must really carry its trailer fields, or the figure means nothing.
  auto check = marlix::search::ParseQueryHit("peer", message);
  if (!check || check->at(9).Metadata.size() < 9) std::abort();
  parseLoop(state, message);
}
BENCHMARK(BM_ParseQueryHitDeflatedXML);

void BM_ParseQueryHitNoTrailer(benchmark::State& state) {
  parseLoop(state, marlix::search::testutil::HitMessage(tenResults()));
}
BENCHMARK(BM_ParseQueryHitNoTrailer);

}  // namespace
