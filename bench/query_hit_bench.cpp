// Decoding query hits: a 10-result hit whose trailer carries a deflated XML block with one
// audio element per result (the common shape of hits from large clients), and the same
// records without a trailer to show what the metadata costs. Items are hits.
// BM_ParseDeflatedXMLAgainstInflateAndParse times the decoding against its reference in
// alternating rounds of the same run: the trailer's XML inflated and parsed by the XML
// parser alone, nothing read from it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <pugixml.hpp>

#include "alternating_ratio.h"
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

std::string audioXML() {
  std::string xml = R"(<?xml version="1.0"?><audios xsi:noNamespaceSchemaLocation=)"
                    R"("http://www.limewire.com/schemas/audio.xsd">)";
  for (int i = 0; i < kResults; ++i) {
    xml += fmt::format(R"(<audio title="Blue Sky Variations {}" artist="Sky Band" album="Weather" )"
                       R"(genre="Ambient" year="2004" track="{}" seconds="{}" bitrate="192" )"
                       R"(sampleRate="44100" index="{}"/>)",
                       i, i + 1, 200 + i * 7, i);
  }
  xml += "</audios>";
  return xml;
}

Bytes deflatedXMLTrailer() {
  const std::string xml = audioXML();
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

void BM_ParseDeflatedXMLAgainstInflateAndParse(benchmark::State& state) {
  TestHit hit = tenResults();
  hit.trailer = deflatedXMLTrailer();
  const auto message = marlix::search::testutil::HitMessage(hit);
  const Bytes deflated = marlix::Deflate(marlix::AsBytes(audioXML())).value();
  bool ok = true;
  marlix::bench::AlternatingFigures figures;
  for (auto _ : state) {
    figures = marlix::bench::TimeAlternating(
        21, 500,
        [&](long) {
          auto hits = marlix::search::ParseQueryHit("peer", message);
          ok &= hits && hits->size() == kResults && hits->back().Metadata.size() >= 9;
        },
        [&](long) {
          auto xml = marlix::Inflate(deflated, marlix::InflateFormat::kZlib, 262144);
          pugi::xml_document doc;
          ok &= xml &&
                doc.load_buffer(xml->data(), xml->size(), pugi::parse_default, pugi::encoding_utf8);
        });
  }
  if (!ok) state.SkipWithError("a hit or the reference failed");
  marlix::bench::ReportAlternating(state, figures, 2.0);
}
BENCHMARK(BM_ParseDeflatedXMLAgainstInflateAndParse)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
