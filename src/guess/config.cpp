/*
 * Turns the settings a caller gives into the ones the client runs with, and writes search counters
 * as JSON. Settings are corrected in sequence because later values build on earlier ones, and the
 * first refusal returns an error instead of a config.
 */
#include "guess/config.h"

namespace marlix::guess {

Result<Config> withDefaults(Config cfg) {
  if (cfg.MaxHosts <= 0) cfg.MaxHosts = kDefaultMaxHosts;
  if (cfg.CandidatePool <= 0) cfg.CandidatePool = kDefaultCandidatePool;
  if (cfg.Concurrency <= 0) cfg.Concurrency = kDefaultConcurrency;
  // A wave may need every host the search may still try.
  if (cfg.CandidatePool < cfg.MaxHosts) cfg.CandidatePool = cfg.MaxHosts;
  // Runs after the default is filled in, so 0 or -2 has become 5 and passes. Too large a value is
  // refused, not lowered: 16 passes, 17 fails.
  if (cfg.Concurrency > kMaxConcurrency) return Fail("GUESS concurrency must not exceed 16");
  // Needs the final Concurrency: 7 gives 14, and the limit above keeps the result at 32 or less.
  if (cfg.WaveSize <= 0) cfg.WaveSize = 2 * cfg.Concurrency;
  // queryWave starts no more workers than the wave has hosts, so a wave of 3 would leave 5 of 8
  // workers unstarted.
  if (cfg.WaveSize < cfg.Concurrency) cfg.WaveSize = cfg.Concurrency;
  if (cfg.QueryKeyTimeout <= Duration::zero()) cfg.QueryKeyTimeout = kDefaultQueryKeyTimeout;
  if (cfg.QueryKeyTTL <= Duration::zero()) cfg.QueryKeyTTL = kDefaultQueryKeyTTL;
  if (cfg.QueryCooldown <= Duration::zero()) cfg.QueryCooldown = kDefaultQueryCooldown;
  if (cfg.MaxPayloadBytes == 0) cfg.MaxPayloadBytes = kDefaultMaxPayloadBytes;
  auto mode = netmode::Normalize(cfg.NetworkMode.text());
  if (!mode) return Fail(mode.error());
  cfg.NetworkMode = *mode;
  return cfg;
}

void WriteStats(JsonWriter& w, const Stats& s) {
  w.BeginObject();
  w.Key("hosts_attempted").Int(s.HostsAttempted);
  w.Key("queries_sent").Int(s.QueriesSent);
  w.Key("query_keys_requested").Int(s.QueryKeysRequested);
  w.Key("query_key_cache_hits").Int(s.QueryKeyCacheHits);
  w.Key("query_keys_received").Int(s.QueryKeysReceived);
  w.Key("acknowledgements").Int(s.Acknowledgements);
  w.Key("query_hits").Int(s.QueryHits);
  w.Key("discovered_hosts").Int(s.DiscoveredHosts);
  w.Key("datagrams_in").Int(s.DatagramsIn);
  w.Key("datagrams_out").Int(s.DatagramsOut);
  w.Key("bytes_in").Int(s.BytesIn);
  w.Key("bytes_out").Int(s.BytesOut);
  w.EndObject();
}

}  // namespace marlix::guess
