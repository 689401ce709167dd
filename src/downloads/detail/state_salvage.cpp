/*
 * Recovers a download from resume state text that no longer decodes as a whole. The text goes
 * through an event-driven JSON parse that builds a tree as it reads, so whatever came before the
 * first error stays usable, and known fields are then copied out with a type check each. In a
 * second step those fields, a job and a chunk size become a new state with every chunk missing.
 * Chunks are marked complete again only after their bytes are read from the part file and hashed.
 * The text is never proof by itself that a chunk is present.
 */
#include "downloads/detail/state_salvage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "downloads/detail/chunk_schedule.h"

namespace marlix::downloads::detail {
namespace {

using nlohmann::json;

// Builds the document as far as the text parses: on the first error the containers still
// open keep what they had, so a file cut short yields its beginning.
class PrefixDom : public nlohmann::json_sax<json> {
 public:
  json root;

  // Each answers whether the value had a place (a second top-level value has none).
  bool null() override { return put(json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return put(json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)) != nullptr; }
  bool string(string_t& v) override { return put(json(v)) != nullptr; }
  bool binary(binary_t&) override { return put(json(nullptr)) != nullptr; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  // Returning false ends the parse without an exception; root keeps everything placed so far.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Past this depth nothing a resume state holds lies: the rest is not taken.
  static constexpr std::size_t kMaxDepth = 16;

  // Places a value in the innermost open container, or as the root if it is the first, and returns
  // its address so that open() can descend into it. Null means there was no place, which stops the
  // parse. In an object a repeated key overwrites the earlier value.
  json* put(json v) {
    if (stack_.empty()) {
      if (!started_) {
        root = std::move(v);
        started_ = true;
        return &root;
      }
      return nullptr;
    }
    json& top = *stack_.back();
    if (top.is_object()) return &(top[key_] = std::move(v));
    top.push_back(std::move(v));
    return &top.back();
  }
  bool open(json v) {
    // The root counts as one level, so a container that would be the 17th open one ends the parse.
    if (stack_.size() >= kMaxDepth) return false;
    json* at = put(std::move(v));
    if (!at) return false;
    stack_.push_back(at);
    return true;
  }
  bool close() {
    if (!stack_.empty()) stack_.pop_back();
    return true;
  }

  // Open containers, outermost first, as pointers into root. They stay valid because only the
  // innermost one grows: an array can move its elements only after the child has been closed and
  // popped.
  std::vector<json*> stack_;
  std::string key_;
  bool started_ = false;
};

bool readBoolList(const json& doc, const char* key, std::vector<bool>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return false;
  for (const json& v : *it) {
    // Stops instead of skipping, because the position is the chunk number: [true, 3, true] yields
    // one entry, where skipping would credit chunk 2's flag to chunk 1.
    if (!v.is_boolean()) break;
    out.push_back(v.get<bool>());
  }
  return true;
}

void readTextList(const json& doc, const char* key, std::vector<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return;
  for (const json& v : *it) {
    if (!v.is_string()) break;
    out.push_back(v.get<std::string>());
  }
}

std::optional<Job> readJob(const json& doc, std::string_view sha1) {
  auto it = doc.find("job");
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  const json& j = *it;
  Job job;
  if (auto n = j.find("sha1"); n != j.end() && n->is_string()) job.SHA1 = n->get<std::string>();
  // Case and surrounding blanks are ignored in the comparison; the caller's spelling is then
  // stored. A missing name or size does not reject the job but leaves that field at its default.
  if (!EqualFold(TrimSpace(job.SHA1), sha1)) return std::nullopt;
  job.SHA1 = std::string(sha1);
  if (auto n = j.find("name"); n != j.end() && n->is_string()) job.Name = n->get<std::string>();
  if (auto n = j.find("size"); n != j.end() && n->is_number_integer())
    job.Size = n->get<std::int64_t>();
  if (auto s = j.find("sources"); s != j.end() && s->is_array()) {
    for (const json& v : *s) {
      auto source = SourceFromJson(v);
      if (source) job.Sources.push_back(std::move(*source));
    }
  }
  return job;
}

}  // namespace

SalvagedState salvageResumeState(std::string_view text, std::string_view sha1) {
  SalvagedState out;
  PrefixDom dom;
  (void)json::sax_parse(text.begin(), text.end(), &dom, json::input_format_t::json,
                        /*strict=*/false);
  const json& doc = dom.root;
  // Empty or unparsable text leaves root null and ends here, with nothing salvaged.
  if (!doc.is_object()) return out;
  out.job = readJob(doc, sha1);
  if (auto n = doc.find("chunk_size"); n != doc.end() && n->is_number_integer())
    out.chunk_size = n->get<std::int64_t>();
  readBoolList(doc, "completed_chunks", out.completed);
  readTextList(doc, "chunk_sources", out.chunk_sources);
  readTextList(doc, "chunk_sha256", out.chunk_sha256);
  readBoolList(doc, "shareable_chunks", out.shareable);
  // A negative number is not unsigned, so the sequence then stays 0.
  if (auto n = doc.find("queue_sequence"); n != doc.end() && n->is_number_unsigned())
    out.queue_sequence = n->get<std::uint64_t>();
  if (auto n = doc.find("priority"); n != doc.end() && n->is_string())
    out.priority = n->get<std::string>();
  if (auto n = doc.find("dropped_sources"); n != doc.end() && n->is_array()) {
    for (const json& v : *n) {
      if (!v.is_object()) continue;
      DroppedSource d;
      if (auto k = v.find("key"); k != v.end() && k->is_string()) d.Key = k->get<std::string>();
      if (auto e = v.find("endpoint"); e != v.end() && e->is_string())
        d.Endpoint = e->get<std::string>();
      if (auto r = v.find("reason"); r != v.end() && r->is_string())
        d.Reason = r->get<std::string>();
      // A reason alone identifies no source, so an entry needs a key or an endpoint.
      if (!d.Key.empty() || !d.Endpoint.empty()) out.dropped.push_back(std::move(d));
    }
  }
  return out;
}

ResumeState rebuildResumeState(const Job& job, std::int64_t chunk_size,
                               const SalvagedState& salvaged, const std::filesystem::path& part) {
  ResumeState s;
  s.Version = 1;
  s.job = job;
  s.ChunkSize = chunk_size;
  // Rounded up: size 10 with chunk size 4 gives 3 chunks.
  const auto n = static_cast<std::size_t>(chunkCount(job.Size, chunk_size));
  s.CompletedChunks.assign(n, false);
  s.ChunkSources.assign(n, "");
  s.ChunkSHA256.assign(n, "");
  s.ShareableChunks.assign(n, false);
  s.QueueSequence = salvaged.queue_sequence;
  s.Priority = salvaged.priority;
  s.DroppedSources = salvaged.dropped;
  // Recorded hashes cover ranges of the old chunk size: chunk 1 starts at byte 4 with size 4 but
  // at byte 8 with size 8. An unknown size is 0 and ends here too.
  if (salvaged.chunk_size != chunk_size) return s;

  const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != job.Size) {
    ::close(fd);
    return s;
  }
  std::vector<std::uint8_t> buf;
  for (std::size_t i = 0; i < n && i < salvaged.completed.size(); ++i) {
    // A completed flag without a recorded hash cannot be checked. If the text broke off after two
    // hashes, only chunks 0 and 1 can be kept, however many flags were read.
    if (!salvaged.completed[i] || i >= salvaged.chunk_sha256.size()) continue;
    const std::string want = AsciiToLower(TrimSpace(salvaged.chunk_sha256[i]));
    if (want.size() != 64) continue;
    const ByteRange r = chunkBounds(static_cast<int>(i), chunk_size, job.Size);
    // End is inclusive, hence the + 1: the last chunk of size 10 in chunks of 4 is bytes 8 to 9,
    // so 2 bytes.
    buf.resize(static_cast<std::size_t>(r.End - r.Start + 1));
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t got = ::pread(fd, buf.data() + done, buf.size() - done,
                                  static_cast<off_t>(r.Start + static_cast<std::int64_t>(done)));
      if (got < 0 && errno == EINTR) continue;
      // End of file or a read error leaves the count short, and the check below then rejects this
      // chunk only.
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    if (done != buf.size() || EncodeHex(Sha256(ByteView(buf.data(), buf.size()))) != want) continue;
    s.CompletedChunks[i] = true;
    s.ChunkSHA256[i] = want;
    if (i < salvaged.chunk_sources.size()) s.ChunkSources[i] = salvaged.chunk_sources[i];
    // Without a salvaged flag the chunk is kept but not shareable.
    s.ShareableChunks[i] = i < salvaged.shareable.size() && salvaged.shareable[i];
  }
  ::close(fd);
  normalizeResumeIntegrity(s);
  return s;
}

}  // namespace marlix::downloads::detail
