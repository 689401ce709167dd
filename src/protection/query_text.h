// The canonical form of a query's text as the abuse detector compares it, and its hash.
//
// Two queries that differ only in letter case, Unicode compatibility forms, separators
// ("a_b", "a-b", "a.b"), zero-width characters or spacing are one text: a flooder that
// varies only these still repeats itself.
//
// Thread-safety: every function is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace marlix::protection {

// Exposed for tests and sibling code.

// NFKC, then simple lower case, then each of + - . / : \ _ | as a space, then U+200B,
// U+200C, U+200D and U+FEFF removed, then split at white space and joined with single
// spaces (no leading, trailing or repeated spaces). Empty when nothing but separators
// and spaces remain.
std::string normalizeQuery(std::string_view text);
// The same into `out` (which `text` must not view), replacing its text and reusing its
// buffer.
void normalizeQueryInto(std::string_view text, std::string& out);

// The 64-bit FNV-1a hash of the bytes of `text`.
std::uint64_t queryHash(std::string_view text);

}  // namespace marlix::protection
