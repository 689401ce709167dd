// Helpers shared by the fuzz targets: a cursor that splits one input into fields, a reader
// that hands a stream out in small chunks, a check that stops the run, and a scratch folder
// for the loaders that read files.
//
// Thread-safety: none needed; libFuzzer and the replay main run one input at a time.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/io.h"

namespace marlix::fuzz {

// A broken invariant is a finding: report it and abort, which libFuzzer and ctest both catch.
#define MARLIX_FUZZ_CHECK(cond)                                                          \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// Splits an input into fields. Reads past the end give zeros or short fields, so every
// input, however short, is a valid sequence of fields.
class Cursor {
 public:
  explicit Cursor(ByteView data) : rest_(data) {}

  std::uint8_t U8() {
    if (rest_.empty()) return 0;
    std::uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint16_t U16() {
    std::uint16_t lo = U8();
    return static_cast<std::uint16_t>(lo | U8() << 8);
  }
  // Up to `n` bytes.
  ByteView Take(std::size_t n) {
    n = std::min(n, rest_.size());
    ByteView out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  // A field with a 16-bit little-endian length in front (cut short at the end of input).
  ByteView Record() { return Take(U16()); }
  ByteView Rest() { return Take(rest_.size()); }
  // The rest as lines (split at line feeds), as a header read several times holds them.
  std::vector<std::string> RestLines() {
    std::vector<std::string> lines;
    std::string_view rest = AsText(Rest());
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      lines.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return lines;
  }
  bool Empty() const { return rest_.empty(); }

 private:
  ByteView rest_;
};

// Hands `data` out in chunks of 1 to 64 bytes whose sizes follow from `seed`, the way a
// peer's bytes trickle in over TCP. Ends with ErrEndOfStream.
class ChunkedReader final : public Reader {
 public:
  ChunkedReader(ByteView data, std::uint8_t seed) : data_(data), state_(seed * 2654435761u + 1) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    if (data_.empty()) return Fail(ErrEndOfStream());
    // xorshift32: cheap and deterministic, so a finding replays the same chunks.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    std::size_t n = std::min({buf.size(), data_.size(), std::size_t{1} + state_ % 64});
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }

 private:
  ByteView data_;
  std::uint32_t state_;
};

// Reads `r` in blocks of at most buf.size() bytes, appending to `out`, until its end, an
// error or `cap` bytes in `out`. Returns the error's text, "" at the end or the cap.
inline std::string ReadBlocks(Reader& r, std::span<std::uint8_t> buf, std::size_t cap,
                              std::string& out) {
  while (out.size() < cap) {
    auto n = r.Read(buf);
    if (!n) return n.error().Is(ErrorCode::kEndOfStream) ? "" : n.error().message();
    MARLIX_FUZZ_CHECK(*n >= 1 && *n <= buf.size());
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return "";
}

// Reads `wire` twice with `read(reader, block)`: whole from memory in 64 KiB blocks, then in
// pieces of 1 to 64 bytes (from `seed`) in blocks of 1 to 64 bytes. A stream reader must not
// care how its bytes arrive, so the two outcomes must be equal.
template <class ReadFn>
void CheckPiecesReadAsWhole(ByteView wire, std::uint8_t seed, ReadFn read) {
  MemoryReader whole(wire);
  const auto expected = read(whole, std::size_t{1} << 16);
  ChunkedReader pieces(wire, seed);
  MARLIX_FUZZ_CHECK(read(pieces, std::size_t{1} + seed % 64) == expected);
}

// A folder of this process's own for the loaders that read files (in memory when /dev/shm
// exists, so a state file's flush costs nothing), emptied before every input and removed
// at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
    path_ = base / ("marlix-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_, ec);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The folder, emptied of whatever the previous input left.
  const std::filesystem::path& Fresh() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec))
      std::filesystem::remove_all(entry.path(), ec);
    return path_;
  }

  // Writes `data` to `name` in the folder and returns its path.
  std::filesystem::path Write(std::string_view name, ByteView data) {
    std::filesystem::path file = path_ / name;
    std::FILE* f = std::fopen(file.c_str(), "wb");
    MARLIX_FUZZ_CHECK(f != nullptr);
    MARLIX_FUZZ_CHECK(data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size());
    MARLIX_FUZZ_CHECK(std::fclose(f) == 0);
    return file;
  }

  // Whether a loader set `file` aside as unreadable: a copy named "<file>.corrupt-..." lies
  // beside it.
  static bool SetAsideBeside(const std::filesystem::path& file) {
    std::error_code ec;
    const std::string prefix = file.filename().string() + ".corrupt-";
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
      if (entry.path().filename().string().starts_with(prefix)) return true;
    }
    return false;
  }

  // The whole content of a file a loader wrote; empty when there is none.
  static std::string ReadBack(const std::filesystem::path& file) {
    std::string out;
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace marlix::fuzz

// The entry point every target defines (libFuzzer's, or the replay main's under GCC).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
