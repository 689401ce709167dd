// Fixtures for the host store's tests: a private folder, file helpers and a way to open a
// store on exactly the records a test describes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "base/timefmt.h"
#include "peers/host_store.h"
#include "peers/host_store_record.h"

namespace marlix::peers::testing {

namespace fs = std::filesystem;

using marlix::testing::TempDir;

inline Time at(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value(); }

// The addresses of `records`, in order.
inline std::vector<std::string> addressesOf(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.Address);
  return out;
}

inline std::string readFile(const fs::path& path) {
  auto text = ReadFileText(path, 64u << 20);
  if (!text) ADD_FAILURE() << "read " << path << ": " << text.error().message();
  return text.value_or("");
}

inline void writeFile(const fs::path& path, std::string_view content) {
  auto r = WriteFileAtomic(path, AsBytes(content));
  if (!r) ADD_FAILURE() << "write " << path << ": " << r.error().message();
}

// Writes `records` as peers.json exactly as given (no normalisation, file order kept).
inline void writeStoreFile(const fs::path& path, const std::vector<Record>& records) {
  std::string doc;
  encodePeerStore(doc, records, false);
  writeFile(path, doc);
}

// The records of the store's file in file order.
inline std::vector<Record> readStoreFile(const fs::path& path) {
  auto records = decodePeerStore(readFile(path));
  if (!records) ADD_FAILURE() << records.error().message();
  return records.value_or(std::vector<Record>{});
}

// A record with the fields most tests vary; the address must be canonical.
inline Record makeRecord(std::string address, std::string source = "bootstrap") {
  Record r;
  r.AddressFamily = addressFamily(address);
  r.Address = std::move(address);
  r.Source = std::move(source);
  r.FirstSeen = at("2025-06-01T00:00:00Z");
  r.LastSeen = r.FirstSeen;
  return r;
}

// Opens a store on a file holding exactly `records`.
inline std::unique_ptr<Store> openWith(const fs::path& path, const std::vector<Record>& records,
                                       const Clock& clock, AddressBanCheck banned = {}) {
  writeStoreFile(path, records);
  StoreOptions options;
  options.clock = &clock;
  options.is_address_banned = std::move(banned);
  auto store = OpenStore(path, {}, std::move(options));
  if (!store) {
    ADD_FAILURE() << store.error().message();
    return nullptr;
  }
  return std::move(*store);
}

}  // namespace marlix::peers::testing
