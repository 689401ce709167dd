// shared-library-cache.json: the SHA-1 and metadata of every listed file by path, size and
// nanosecond modification time, read at every scan and written after it.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "sharing/detail/library_state.h"

namespace marlix::sharing::detail {
namespace fs = std::filesystem;

namespace {

using nlohmann::json;

// 200,000 entries of long paths with the most metadata allowed stay below this.
constexpr std::size_t kMaxCacheFileBytes = std::size_t{4} << 30;

// Reads the cache document as it streams by, without building a tree of 200,000 entries.
// A value of the wrong type anywhere fails the whole document; unknown keys are passed
// over with whatever they hold; a null leaves the field unset.
class CacheReader final : public nlohmann::json_sax<json> {
 public:
  std::int64_t version = 0;
  std::vector<CacheEntry> entries;

  bool null() override { return scalar(Kind::kNull); }
  bool boolean(bool) override { return scalar(Kind::kOther); }
  bool number_integer(number_integer_t v) override {
    int_value_ = v;
    return scalar(Kind::kInt);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return scalar(Kind::kOther);
    int_value_ = static_cast<std::int64_t>(v);
    return scalar(Kind::kInt);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::kOther); }
  bool string(string_t& s) override {
    string_value_ = &s;
    return scalar(Kind::kString);
  }
  bool binary(binary_t&) override { return scalar(Kind::kOther); }

  bool start_object(std::size_t) override {
    if (skip_depth_ > 0 || skipping_value()) return enterSkip();
    switch (expect_) {
      case Expect::kDocument:
        push(Level::kDocument);
        return true;
      case Expect::kEntry:
        entries.emplace_back();
        push(Level::kEntry);
        return true;
      case Expect::kField:
        entries.back().metadata.emplace_back();
        push(Level::kField);
        return true;
      default:
        return false;
    }
  }
  bool end_object() override {
    if (skip_depth_ > 0) return leaveSkip();
    pop();
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_depth_ > 0 || skipping_value()) return enterSkip();
    if (expect_ == Expect::kEntries) {
      push(Level::kEntries);
      return true;
    }
    if (expect_ == Expect::kMetadata) {
      push(Level::kMetadata);
      return true;
    }
    return false;
  }
  bool end_array() override {
    if (skip_depth_ > 0) return leaveSkip();
    pop();
    return true;
  }
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    key_ = k;
    expect_ = expectForKey();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Level { kDocument, kEntries, kEntry, kMetadata, kField };
  enum class Expect {
    kDocument,
    kVersion,
    kEntries,
    kEntry,
    kPath,
    kSize,
    kModified,
    kSHA1,
    kMetadata,
    kField,
    kName,
    kValue,
    kUnknown,
    kNone
  };
  enum class Kind { kNull, kInt, kString, kOther };

  bool skipping_value() const { return expect_ == Expect::kUnknown; }

  Expect expectForKey() const {
    switch (levels_.back()) {
      case Level::kDocument:
        if (key_ == "version") return Expect::kVersion;
        if (key_ == "entries") return Expect::kEntries;
        return Expect::kUnknown;
      case Level::kEntry:
        if (key_ == "path") return Expect::kPath;
        if (key_ == "size") return Expect::kSize;
        if (key_ == "modified_unix") return Expect::kModified;
        if (key_ == "sha1") return Expect::kSHA1;
        if (key_ == "metadata") return Expect::kMetadata;
        return Expect::kUnknown;
      case Level::kField:
        if (key_ == "name") return Expect::kName;
        if (key_ == "value") return Expect::kValue;
        return Expect::kUnknown;
      default:
        return Expect::kNone;
    }
  }

  // What the next value of the current container is, once a value has ended.
  Expect afterValue() const {
    if (levels_.empty()) return Expect::kNone;
    switch (levels_.back()) {
      case Level::kEntries:
        return Expect::kEntry;
      case Level::kMetadata:
        return Expect::kField;
      default:
        return Expect::kNone;  // a key comes next
    }
  }

  void push(Level l) {
    levels_.push_back(l);
    expect_ = afterValue();
  }
  void pop() {
    levels_.pop_back();
    expect_ = afterValue();
  }
  bool enterSkip() {
    ++skip_depth_;
    return true;
  }
  bool leaveSkip() {
    if (--skip_depth_ == 0) expect_ = afterValue();
    return true;
  }

  bool scalar(Kind kind) {
    if (skip_depth_ > 0) return true;
    const Expect e = expect_;
    expect_ = afterValue();
    if (e == Expect::kUnknown || kind == Kind::kNull) {
      // A null entry or field is an empty one, as a decoder into records reads it.
      if (kind == Kind::kNull && e == Expect::kEntry) entries.emplace_back();
      if (kind == Kind::kNull && e == Expect::kField) entries.back().metadata.emplace_back();
      return e != Expect::kDocument && e != Expect::kNone;
    }
    switch (e) {
      case Expect::kVersion:
        if (kind != Kind::kInt) return false;
        version = int_value_;
        return true;
      case Expect::kSize:
      case Expect::kModified:
        if (kind != Kind::kInt) return false;
        (e == Expect::kSize ? entries.back().size : entries.back().modified_unix_ns) = int_value_;
        return true;
      case Expect::kPath:
      case Expect::kSHA1:
        if (kind != Kind::kString) return false;
        (e == Expect::kPath ? entries.back().path : entries.back().sha1) = *string_value_;
        return true;
      case Expect::kName:
      case Expect::kValue:
        if (kind != Kind::kString) return false;
        (e == Expect::kName ? entries.back().metadata.back().Name
                            : entries.back().metadata.back().Value) = *string_value_;
        return true;
      default:
        return false;  // a scalar where a container belongs
    }
  }

  std::vector<Level> levels_;
  Expect expect_ = Expect::kDocument;
  int skip_depth_ = 0;
  std::string key_;
  std::int64_t int_value_ = 0;
  string_t* string_value_ = nullptr;
};

}  // namespace

void writeMetadataJson(JsonWriter& w, std::span<const MetadataField> fields) {
  w.BeginArray();
  for (const MetadataField& m : fields) {
    w.BeginObject();
    w.Key("name").String(m.Name);
    w.Key("value").String(m.Value);
    w.EndObject();
  }
  w.EndArray();
}

std::optional<std::vector<CacheEntry>> loadCache(const fs::path& path, const Logger& logger,
                                                 Time now) {
  // Read whole and parsed from memory, several times faster than a stream; the document
  // is a few hundred bytes per listed file.
  auto bytes = ReadFileBytes(path, kMaxCacheFileBytes);
  std::optional<Error> damage;
  CacheReader reader;
  if (!bytes) {
    // Missing, or unreadable for now (the file may be fine): the scan hashes without it.
    if (!bytes.error().Is(ErrFileTooLarge())) return std::nullopt;
    damage = bytes.error();
  } else {
    const auto* begin = reinterpret_cast<const char*>(bytes->data());
    if (!json::sax_parse(begin, begin + bytes->size(), &reader))
      damage = Error("not a shared library cache document");
    else if (reader.version != kCacheVersion)
      damage = Error(fmt::format("unsupported version {}", reader.version));
  }
  if (damage) {
    // Left in place, it would be written over after the scan without a trace.
    (void)SetAsideUnreadableFile(logger, path, *damage,
                                 {.what = "shared library cache",
                                  .outcome = "hashing every shared file again",
                                  .lost = "the stored hashes and metadata of shared files"},
                                 now);
    return std::nullopt;
  }
  return std::move(reader.entries);
}

Result<> saveCache(const fs::path& path, std::span<const File> files) {
  JsonWriter w(JsonWriterOptions{.indent = 2});
  w.BeginObject();
  w.Key("version").Int(kCacheVersion);
  w.Key("entries").BeginArray();
  for (const File& f : files) {
    // JSON holds only UTF-8: a path that is not would come back as another path, so it is
    // left out and such a file is hashed at every scan.
    if (!IsValidUTF8(f.Path)) continue;
    w.BeginObject();
    w.Key("path").String(f.Path);
    w.Key("size").Int(f.Size);
    w.Key("modified_unix").Int(f.Modified.time_since_epoch().count());
    w.Key("sha1").String(f.SHA1);
    if (!f.Metadata.empty()) writeMetadataJson(w.Key("metadata"), f.Metadata);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  if (w.error()) return Fail("encode shared library cache", *w.error());
  std::string doc = w.Take();
  doc.push_back('\n');
  if (path.has_parent_path()) {
    if (auto r = EnsureDir(path.parent_path()); !r)
      return Fail("create shared library cache directory", r.error());
  }
  if (auto r = WriteFileAtomic(path, AsBytes(doc)); !r)
    return Fail("write shared library cache", r.error());
  return {};
}

}  // namespace marlix::sharing::detail
