// A record's fields declared once: a list of (JSON key, member, form) that drives the
// record's JSON, the comparison that tells whether it changed, and the count of its texts
// for size estimates. A list is a constexpr tuple built with Field(), declared next to its
// record:
//
//   inline constexpr auto kRangeFields =
//       std::tuple{Field("start", &Range::Start), Field("end", &Range::End)};
//
// Values are written by their type: texts as strings, flags as booleans, signed and
// unsigned integers as such, doubles as numbers, wall times as Unix seconds, lists as
// arrays, and records (given their field list) as objects.
//
// Thread-safety: pure functions over the caller's values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json_writer.h"

namespace marlix {

enum class FieldForm : std::uint8_t {
  kAlways,        // always written
  kOmitEmpty,     // left out when empty, 0 or false
  kNullNegative,  // written as null when below 0
  kNullEmpty,     // a list written as null when empty
  // Always written, but the page advances it between answers itself: a comparison for a
  // resend ignores it.
  kPageAged,
  // A record whose fields are written into the enclosing object, without a key of its own.
  kInline,
};

// A field held by the record itself; `sub` lists the fields of a record value (or of a
// list's elements), empty for plain values.
template <class Rec, class T, class Sub = std::tuple<>>
struct MemberField {
  std::string_view key;
  T Rec::*member;
  Sub sub;
  FieldForm form;
  constexpr const T& Of(const Rec& r) const { return r.*member; }
};

// A field of a record the record holds (a GUI record wrapping a component's record).
template <class Rec, class Mid, class T>
struct PathField {
  std::string_view key;
  Mid Rec::*outer;
  T Mid::*inner;
  std::tuple<> sub;
  FieldForm form;
  constexpr const T& Of(const Rec& r) const { return (r.*outer).*inner; }
};

template <class Rec, class T>
constexpr auto Field(std::string_view key, T Rec::*member, FieldForm form = FieldForm::kAlways) {
  return MemberField<Rec, T>{key, member, {}, form};
}

template <class Rec, class T, class... Sub>
constexpr auto Field(std::string_view key, T Rec::*member, std::tuple<Sub...> sub,
                     FieldForm form = FieldForm::kAlways) {
  return MemberField<Rec, T, std::tuple<Sub...>>{key, member, sub, form};
}

template <class Rec, class Mid, class T>
constexpr auto Field(std::string_view key, Mid Rec::*outer, T Mid::*inner,
                     FieldForm form = FieldForm::kAlways) {
  return PathField<Rec, Mid, T>{key, outer, inner, {}, form};
}

// Fields [Begin, End) of a list: for a record written in two parts around other keys.
template <std::size_t Begin, std::size_t End, class... F>
constexpr auto FieldSlice(const std::tuple<F...>& fields) {
  static_assert(Begin <= End && End <= sizeof...(F));
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple{std::get<Begin + I>(fields)...};
  }
  (std::make_index_sequence<End - Begin>{});
}

namespace record_fields_detail {

template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsList<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Time>) {
    return IsZero(v);
  } else if constexpr (requires { v == v; }) {
    return v == T{};
  } else {
    return false;
  }
}

template <class T, class Sub>
void writeValue(JsonWriter& w, const T& v, const Sub& sub);

}  // namespace record_fields_detail

// Writes the value of one field of `rec` (null where its form says so), without its key.
template <class Rec, class F>
void WriteFieldValue(JsonWriter& w, const Rec& rec, const F& field) {
  const auto& v = field.Of(rec);
  using T = std::remove_cvref_t<decltype(v)>;
  if constexpr (std::is_arithmetic_v<T> && std::is_signed_v<T>) {
    if (field.form == FieldForm::kNullNegative && v < 0) {
      w.Null();
      return;
    }
  }
  if (field.form == FieldForm::kNullEmpty && record_fields_detail::isEmpty(v)) {
    w.Null();
    return;
  }
  record_fields_detail::writeValue(w, v, field.sub);
}

// Writes the fields of `rec` as keys of the object being written.
template <class Rec, class... F>
void WriteFields(JsonWriter& w, const Rec& rec, const std::tuple<F...>& fields) {
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& field) {
              if (field.form == FieldForm::kInline) {
                using T = std::remove_cvref_t<decltype(field.Of(rec))>;
                if constexpr (std::tuple_size_v < decltype(field.sub) >> 0 &&
                              !record_fields_detail::IsList<T>::value)
                  WriteFields(w, field.Of(rec), field.sub);
                return;
              }
              if (field.form == FieldForm::kOmitEmpty &&
                  record_fields_detail::isEmpty(field.Of(rec)))
                return;
              w.Key(field.key);
              WriteFieldValue(w, rec, field);
            }(f),
            ...);
      },
      fields);
}

// Writes `rec` as an object of its fields.
template <class Rec, class... F>
void WriteRecord(JsonWriter& w, const Rec& rec, const std::tuple<F...>& fields) {
  w.BeginObject();
  WriteFields(w, rec, fields);
  w.EndObject();
}

// Writes `list` as an array of objects of its elements' fields.
template <class Rec, class... F>
void WriteRecords(JsonWriter& w, const std::vector<Rec>& list, const std::tuple<F...>& fields) {
  w.BeginArray();
  for (const Rec& rec : list) WriteRecord(w, rec, fields);
  w.EndArray();
}

// Whether `a` and `b` agree in every listed field (in lists and records by their own
// fields) but those the page ages itself. Fields not listed are not compared.
template <class Rec, class... F>
bool SameFields(const Rec& a, const Rec& b, const std::tuple<F...>& fields);

template <class Rec, class... F>
bool SameRecords(const std::vector<Rec>& a, const std::vector<Rec>& b,
                 const std::tuple<F...>& fields) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!SameFields(a[i], b[i], fields)) return false;
  return true;
}

template <class Rec, class... F>
bool SameFields(const Rec& a, const Rec& b, const std::tuple<F...>& fields) {
  return std::apply(
      [&](const auto&... f) {
        return ([&](const auto& field) {
          if (field.form == FieldForm::kPageAged) return true;
          const auto& x = field.Of(a);
          const auto& y = field.Of(b);
          using T = std::remove_cvref_t<decltype(x)>;
          if constexpr (std::tuple_size_v<decltype(field.sub)> == 0) {
            return x == y;
          } else if constexpr (record_fields_detail::IsList<T>::value) {
            return SameRecords(x, y, field.sub);
          } else {
            return SameFields(x, y, field.sub);
          }
        }(f) && ...);
      },
      fields);
}

// The byte length of the record's texts, those of inline records included; lists and
// nested records are left to the caller, who counts them per element.
template <class Rec, class... F>
std::int64_t TextBytes(const Rec& rec, const std::tuple<F...>& fields) {
  return std::apply(
      [&](const auto&... f) {
        return (std::int64_t{0} + ... + [&](const auto& field) -> std::int64_t {
          const auto& v = field.Of(rec);
          using T = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return static_cast<std::int64_t>(v.size());
          } else if constexpr (std::tuple_size_v<decltype(field.sub)> > 0 &&
                               !record_fields_detail::IsList<T>::value) {
            return field.form == FieldForm::kInline ? TextBytes(v, field.sub) : 0;
          } else {
            return 0;
          }
        }(f));
      },
      fields);
}

namespace record_fields_detail {

template <class T, class Sub>
void writeValue(JsonWriter& w, const T& v, const Sub& sub) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    w.Int(UnixSeconds(v));
  } else if constexpr (IsList<T>::value) {
    w.BeginArray();
    for (const auto& e : v) writeValue(w, e, sub);
    w.EndArray();
  } else {
    static_assert(std::tuple_size_v<Sub> > 0, "a record value needs its field list");
    WriteRecord(w, v, sub);
  }
}

}  // namespace record_fields_detail

}  // namespace marlix
