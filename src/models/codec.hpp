#pragma once
// The table-driven record codec, included (through a domain's field-table header) only where
// records are read or written as JSON. A record describes itself once, in a RecordDesc
// specialisation (name, doc lines, field table); an enum in an EnumDesc. From that one table come
// the value reader, the text reader, the three writers and the front end's type declaration.
//
//   #include "models/item_codec.hpp"
//   auto item = models::read_record<models::InvestmentItem>(args.at("item"));  // or the failure
//   std::string out = models::write_record(*item);                             // never fails
//   auto file = models::parse_record_text<models::ServerConfigFile>(text);  // failure: position
//
// - read_record<T>(json): from a parsed JSON value (command arguments, configuration values).
//   Object keys are visited in ascending byte order, so the first bad value in that order is
//   reported, and before any missing key. Arrays are read as the record's array form.
// - parse_record_text<T>(text) / parse_record_text_at<T>(text): from a whole JSON text (document
//   order, repeated keys fail, trailing characters fail, no byte-order mark). The failure is
//   "<message> at line L column C" (or a JsonTextError with message, line and column).
// - write_record(v): compact JSON text, keys in declaration order, absent optionals and
//   non-finite floats as null. write_record_indented(v): the same with two-space indentation.
//   write_record_value(v): a nlohmann::json value (keys sorted) for the configuration file.
// - T may also be std::vector<R>, std::optional<R>, std::map<std::string, R> or an
//   enum with an EnumDesc (StatisticKey, StatisticSource, QuoteSelectorMode).
// - This header names no record. The models' records have one field-table header per domain
//   (models/item_codec.hpp, transaction_codec.hpp, quote_codec.hpp, holding_codec.hpp,
//   statistics_codec.hpp, retrieval_codec.hpp, sidecar_codec.hpp, payloads_codec.hpp,
//   servers_codec.hpp, app_settings_codec.hpp): include those of the records you read or write,
//   so a new field rebuilds only their users. Each declares read_record, write_record,
//   write_record_wire and write_record_value of its records (and of lists of them) `extern
//   template`; its .cpp compiles them once.
// - A new record elsewhere: a plain struct plus, inside namespace morrowdesk::models, in the
//   .cpp (or private header) that uses the codec:
//   MD_RECORD(Name, "doc lines separated by \n", req("key", &R::member), opt(...), dft(...)).
//   req: missing key fails; opt: missing or null is absent, but the array form needs the
//   element; dft: missing keeps the default-constructed value, also at the end of the array
//   form. .also("second_key"), .int_named("usize"), .with_doc(...), .ts_type(...) and
//   .omitted_when_absent() (an optional left out of the output instead of null) refine a
//   field. An enum gets an EnumDesc with its texts in enum order.

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/base.hpp"
#include "models/json_text.hpp"

namespace morrowdesk::models {

template <class T>
struct RecordDesc;  // static constexpr name, doc, fields
template <class E>
struct EnumDesc;  // static constexpr name, names (texts in enum order)

namespace codec {

template <class T>
inline constexpr bool is_optional_member = false;
template <class T>
inline constexpr bool is_optional_member<std::optional<T>> = true;

template <class T>
bool is_present(const T& v) {
    if constexpr (is_optional_member<T>)
        return v.has_value();
    else
        return true;
}

// One field of a record. `required`: a missing key fails the object form. `array_tail`: the
// array form may end before this field, which then keeps its default (the value in a
// default-constructed record). Every other missing field in the object form also keeps its
// default (absent for optionals). null is accepted only by optional members.
template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    bool required = false;
    bool array_tail = false;
    std::string_view alias{};     // second key accepted on input
    std::string_view doc{};       // front-end doc line of the field
    std::string_view int_name{};  // integer type name in failure texts, e.g. "usize"
    std::string_view ts{};        // front-end type that differs from the derived one
    bool omit_absent = false;     // an absent optional is left out of the output, not null

    constexpr Field also(std::string_view second_key) const {
        Field f = *this;
        f.alias = second_key;
        return f;
    }
    constexpr Field with_doc(std::string_view d) const {
        Field f = *this;
        f.doc = d;
        return f;
    }
    constexpr Field int_named(std::string_view n) const {
        Field f = *this;
        f.int_name = n;
        return f;
    }
    constexpr Field ts_type(std::string_view t) const {
        Field f = *this;
        f.ts = t;
        return f;
    }
    // For answers whose keys are present only in some outcomes; the front end sees `key?: T`.
    constexpr Field omitted_when_absent() const {
        static_assert(is_optional_member<M>, "only an optional member can be left out");
        Field f = *this;
        f.omit_absent = true;
        return f;
    }
};

template <class R, class M>
constexpr Field<R, M> req(std::string_view key, M R::*member) {
    return {key, member, true, false};
}
template <class R, class M>
constexpr Field<R, M> opt(std::string_view key, M R::*member) {
    return {key, member, false, false};
}
template <class R, class M>
constexpr Field<R, M> dft(std::string_view key, M R::*member) {
    return {key, member, false, true};
}

template <class T>
concept IsRecord = requires {
    RecordDesc<T>::fields;
};
template <class T>
concept IsEnum = requires {
    EnumDesc<T>::names;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

template <class T>
constexpr bool is_uint = std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;

template <class T>
constexpr std::string_view default_int_name() {
    if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else
        return "u64";
}

template <class T>
constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(RecordDesc<T>::fields)>>;

// Calls fn(field, index) in declaration order until it returns true.
template <class Tuple, class Fn>
void for_each_field(const Tuple& fields, Fn&& fn) {
    std::apply(
        [&](const auto&... f) {
            std::size_t i = 0;
            bool stop = false;
            ((stop = stop || fn(f, i++)), ...);
        },
        fields);
}

template <IsEnum E>
std::string_view enum_text(E e) {
    return EnumDesc<E>::names[static_cast<std::size_t>(e)];
}

template <IsEnum E>
std::optional<E> enum_from_text(std::string_view text) {
    const auto& names = EnumDesc<E>::names;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == text) return static_cast<E>(k);
    }
    return std::nullopt;
}

template <IsEnum E>
std::string enum_unknown(std::string_view text) {
    const auto& names = EnumDesc<E>::names;
    return unknown_variant(text, names.data(), names.size());
}

template <IsRecord T>
std::string struct_expectation() {
    return "struct " + std::string(RecordDesc<T>::name);
}

template <IsRecord T>
std::string struct_length_expectation() {
    return struct_expectation<T>() + " with " + std::to_string(field_count<T>) + " elements";
}

// ---- reading from a JSON value -------------------------------------------------------------

using ValueStatus = std::expected<void, std::string>;

template <class M>
ValueStatus read_value(const nlohmann::json& v, M& out, std::string_view int_name = {});

template <IsRecord T>
ValueStatus read_value_record(const nlohmann::json& v, T& out) {
    const auto& fields = RecordDesc<T>::fields;
    constexpr std::size_t n_fields = field_count<T>;
    std::optional<std::string> err;
    if (v.is_object()) {
        // nlohmann::json keeps object keys in ascending byte order: the visiting order.
        std::array<bool, n_fields> seen{};
        for (auto it = v.begin(); it != v.end() && !err; ++it) {
            const std::string& k = it.key();
            for_each_field(fields, [&](const auto& f, std::size_t i) {
                if (k != f.key && (f.alias.empty() || k != f.alias)) return false;
                if (seen[i]) {
                    err = duplicate_field(f.key);
                    return true;
                }
                seen[i] = true;
                if (auto st = read_value(it.value(), out.*(f.member), f.int_name); !st)
                    err = st.error();
                return true;
            });
        }
        if (!err) {
            for_each_field(fields, [&](const auto& f, std::size_t i) {
                if (seen[i] || !f.required) return false;
                err = missing_field(f.key);
                return true;
            });
        }
    } else if (v.is_array()) {
        const std::size_t n = v.size();
        for_each_field(fields, [&](const auto& f, std::size_t i) {
            if (i < n) {
                if (auto st = read_value(v[i], out.*(f.member), f.int_name); !st) {
                    err = st.error();
                    return true;
                }
                return false;
            }
            if (f.array_tail) return false;
            err = invalid_length(i, struct_length_expectation<T>());
            return true;
        });
        if (!err && n > n_fields) err = invalid_length(n, "fewer elements in array");
    } else {
        err = invalid_type(describe_value(v), struct_expectation<T>());
    }
    if (err) return std::unexpected(std::move(*err));
    return {};
}

template <IsEnum E>
ValueStatus read_value_enum(const nlohmann::json& v, E& out) {
    const std::string* text = nullptr;
    if (v.is_string()) {
        text = &v.get_ref<const std::string&>();
    } else if (v.is_object()) {
        if (v.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
        text = &v.begin().key();
    } else {
        return std::unexpected(invalid_type(describe_value(v), "string or map"));
    }
    auto e = enum_from_text<E>(*text);
    if (!e) return std::unexpected(enum_unknown<E>(*text));
    if (v.is_object() && !v.begin().value().is_null())
        return std::unexpected(invalid_type(describe_value(v.begin().value()), "unit"));
    out = *e;
    return {};
}

template <class M>
ValueStatus read_value(const nlohmann::json& v, M& out, std::string_view int_name) {
    if constexpr (std::is_same_v<M, std::string>) {
        if (!v.is_string()) return std::unexpected(invalid_type(describe_value(v), "a string"));
        out = v.get<std::string>();
    } else if constexpr (std::is_same_v<M, double>) {
        if (!v.is_number()) return std::unexpected(invalid_type(describe_value(v), "f64"));
        out = v.get<double>();
    } else if constexpr (std::is_same_v<M, bool>) {
        if (!v.is_boolean()) return std::unexpected(invalid_type(describe_value(v), "a boolean"));
        out = v.get<bool>();
    } else if constexpr (is_uint<M>) {
        std::string_view name = int_name.empty() ? default_int_name<M>() : int_name;
        if (v.is_number_float() || !v.is_number())
            return std::unexpected(invalid_type(describe_value(v), name));
        if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
            return std::unexpected(invalid_value(describe_value(v), name));
        auto u = v.get<std::uint64_t>();
        if (u > std::numeric_limits<M>::max())
            return std::unexpected(invalid_value(describe_value(v), name));
        out = static_cast<M>(u);
    } else if constexpr (is_optional<M>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        typename M::value_type inner{};
        if (auto st = read_value(v, inner, int_name); !st) return st;
        out = std::move(inner);
    } else if constexpr (is_vector<M>::value) {
        if (!v.is_array()) return std::unexpected(invalid_type(describe_value(v), "a sequence"));
        M list;
        list.reserve(v.size());
        for (const auto& e : v) {
            typename M::value_type item{};
            if (auto st = read_value(e, item, int_name); !st) return st;
            list.push_back(std::move(item));
        }
        out = std::move(list);
    } else if constexpr (is_string_map<M>::value) {
        if (!v.is_object()) return std::unexpected(invalid_type(describe_value(v), "a map"));
        M map;
        for (auto it = v.begin(); it != v.end(); ++it) {
            typename M::mapped_type item{};
            if (auto st = read_value(it.value(), item, int_name); !st) return st;
            map.emplace(it.key(), std::move(item));
        }
        out = std::move(map);
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
        if (!v.is_object()) return std::unexpected(invalid_type(describe_value(v), "a map"));
        out = v;
    } else if constexpr (IsEnum<M>) {
        return read_value_enum(v, out);
    } else if constexpr (IsRecord<M>) {
        M rec{};
        if (auto st = read_value_record(v, rec); !st) return st;
        out = std::move(rec);
    } else {
        static_assert(sizeof(M) == 0, "no JSON form for this member type");
    }
    return {};
}

// ---- reading from JSON text ----------------------------------------------------------------

template <class M>
TextStatus read_text(TextReader& r, M& out, std::string_view int_name = {});

inline TextStatus fail(TextFail f) { return std::unexpected(std::move(f)); }
inline TextFail unpositioned(std::string message) { return TextFail{std::move(message)}; }

template <IsRecord T>
TextStatus visit_map_text(TextReader& r, T& out) {
    const auto& fields = RecordDesc<T>::fields;
    std::array<bool, field_count<T>> seen{};
    bool first = true;
    for (;;) {
        auto key = r.next_key(first);
        if (!key) return fail(key.error());
        if (!*key) break;
        const std::string& k = **key;
        bool matched = false;
        std::optional<TextFail> err;
        for_each_field(fields, [&](const auto& f, std::size_t i) {
            if (k != f.key && (f.alias.empty() || k != f.alias)) return false;
            matched = true;
            if (seen[i]) {
                err = unpositioned(duplicate_field(f.key));
                return true;
            }
            seen[i] = true;
            if (auto st = r.parse_object_colon(); !st) {
                err = st.error();
                return true;
            }
            if (auto st = read_text(r, out.*(f.member), f.int_name); !st) err = st.error();
            return true;
        });
        if (err) return fail(std::move(*err));
        if (!matched) {
            if (auto st = r.parse_object_colon(); !st) return st;
            if (auto st = r.ignore_value(); !st) return st;
        }
    }
    std::optional<TextFail> err;
    for_each_field(fields, [&](const auto& f, std::size_t i) {
        if (seen[i] || !f.required) return false;
        err = unpositioned(missing_field(f.key));
        return true;
    });
    if (err) return fail(std::move(*err));
    return {};
}

template <IsRecord T>
TextStatus visit_seq_text(TextReader& r, T& out) {
    std::optional<TextFail> err;
    bool first = true;
    for_each_field(RecordDesc<T>::fields, [&](const auto& f, std::size_t i) {
        auto more = r.has_next_element(first);
        if (!more) {
            err = more.error();
            return true;
        }
        if (*more) {
            if (auto st = read_text(r, out.*(f.member), f.int_name); !st) {
                err = st.error();
                return true;
            }
            return false;
        }
        if (f.array_tail) return false;
        err = unpositioned(invalid_length(i, struct_length_expectation<T>()));
        return true;
    });
    if (err) return fail(std::move(*err));
    return {};
}

template <IsRecord T>
TextStatus read_text_record(TextReader& r, T& out) {
    auto c = r.parse_whitespace();
    if (!c) return fail(r.peek_error("EOF while parsing a value"));
    TextStatus ret;
    bool is_seq = *c == '[';
    if (is_seq) {
        r.eat();
        ret = visit_seq_text(r, out);
    } else if (*c == '{') {
        r.eat();
        ret = visit_map_text(r, out);
    } else {
        return fail(r.peek_invalid_type(struct_expectation<T>()));
    }
    // The closing bracket is consumed before a record-level failure takes its position, so a
    // missing field is reported at the closing brace.
    TextStatus end = is_seq ? r.end_seq() : r.end_map();
    if (ret) return end;
    TextFail e = ret.error();
    r.fix_position(e);
    return fail(std::move(e));
}

template <IsEnum E>
TextStatus read_text_enum(TextReader& r, E& out) {
    auto read_variant = [&]() -> TextStatus {
        auto c = r.parse_whitespace();
        if (!c) return fail(r.peek_error("EOF while parsing a value"));
        if (*c != '"') return fail(r.peek_invalid_type("variant identifier"));
        r.eat();
        auto s = r.parse_str();
        if (!s) return fail(s.error());
        auto e = enum_from_text<E>(*s);
        if (!e) {
            TextFail f = unpositioned(enum_unknown<E>(*s));
            r.fix_position(f);
            return fail(std::move(f));
        }
        out = *e;
        return {};
    };
    auto c = r.parse_whitespace();
    if (!c) return fail(r.peek_error("EOF while parsing a value"));
    if (*c == '"') return read_variant();
    if (*c != '{') return fail(r.peek_error("expected value"));
    r.eat();
    if (auto st = read_variant(); !st) return st;
    if (auto st = r.parse_object_colon(); !st) return st;
    auto u = r.parse_whitespace();
    if (!u) return fail(r.peek_error("EOF while parsing a value"));
    if (*u != 'n') return fail(r.peek_invalid_type("unit"));
    r.eat();
    if (auto st = r.parse_ident("ull"); !st) return st;
    auto close = r.parse_whitespace();
    if (close == '}') {
        r.eat();
        return {};
    }
    if (close) return fail(r.error("expected value"));
    return fail(r.error("EOF while parsing an object"));
}

template <class M>
TextStatus read_text(TextReader& r, M& out, std::string_view int_name) {
    if constexpr (std::is_same_v<M, std::string>) {
        auto c = r.parse_whitespace();
        if (!c) return fail(r.peek_error("EOF while parsing a value"));
        if (*c != '"') return fail(r.peek_invalid_type("a string"));
        r.eat();
        auto s = r.parse_str();
        if (!s) return fail(s.error());
        out = std::move(*s);
    } else if constexpr (std::is_same_v<M, double>) {
        auto n = r.read_number("f64");
        if (!n) return fail(n.error());
        out = n->as_f64();
    } else if constexpr (std::is_same_v<M, bool>) {
        auto c = r.parse_whitespace();
        if (!c) return fail(r.peek_error("EOF while parsing a value"));
        if (*c != 't' && *c != 'f') return fail(r.peek_invalid_type("a boolean"));
        r.eat();
        if (auto st = r.parse_ident(*c == 't' ? "rue" : "alse"); !st) return st;
        out = *c == 't';
    } else if constexpr (is_uint<M>) {
        std::string_view name = int_name.empty() ? default_int_name<M>() : int_name;
        auto n = r.read_number(name);
        if (!n) return fail(n.error());
        std::optional<TextFail> err;
        if (n->kind == TextNumber::floating) {
            err = unpositioned(invalid_type(n->describe(), name));
        } else if (n->kind == TextNumber::negative_int || n->u > std::numeric_limits<M>::max()) {
            err = unpositioned(invalid_value(n->describe(), name));
        } else {
            out = static_cast<M>(n->u);
        }
        if (err) {
            r.fix_position(*err);
            return fail(std::move(*err));
        }
    } else if constexpr (is_optional<M>::value) {
        if (r.parse_whitespace() == 'n') {
            r.eat();
            if (auto st = r.parse_ident("ull"); !st) return st;
            out.reset();
            return {};
        }
        typename M::value_type inner{};
        if (auto st = read_text(r, inner, int_name); !st) return st;
        out = std::move(inner);
    } else if constexpr (is_vector<M>::value) {
        auto c = r.parse_whitespace();
        if (!c) return fail(r.peek_error("EOF while parsing a value"));
        if (*c != '[') return fail(r.peek_invalid_type("a sequence"));
        r.eat();
        M list;
        bool first = true;
        for (;;) {
            auto more = r.has_next_element(first);
            if (!more) return fail(more.error());
            if (!*more) break;
            typename M::value_type item{};
            if (auto st = read_text(r, item, int_name); !st) return st;
            list.push_back(std::move(item));
        }
        if (auto st = r.end_seq(); !st) return st;
        out = std::move(list);
    } else if constexpr (is_string_map<M>::value) {
        auto c = r.parse_whitespace();
        if (!c) return fail(r.peek_error("EOF while parsing a value"));
        if (*c != '{') return fail(r.peek_invalid_type("a map"));
        r.eat();
        M map;
        bool first = true;
        for (;;) {
            auto key = r.next_key(first);
            if (!key) return fail(key.error());
            if (!*key) break;
            if (auto st = r.parse_object_colon(); !st) return st;
            typename M::mapped_type item{};
            if (auto st = read_text(r, item, int_name); !st) return st;
            map.insert_or_assign(std::move(**key),
                                 std::move(item));  // a repeated key: the last wins
        }
        if (auto st = r.end_map(); !st) return st;
        out = std::move(map);
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
        auto c = r.parse_whitespace();
        if (!c) return fail(r.peek_error("EOF while parsing a value"));
        if (*c != '{') return fail(r.peek_invalid_type("a map"));
        auto v = r.parse_any(128);
        if (!v) return fail(v.error());
        out = nlohmann::json(*v);
    } else if constexpr (IsEnum<M>) {
        return read_text_enum(r, out);
    } else if constexpr (IsRecord<M>) {
        M rec{};
        if (auto st = read_text_record(r, rec); !st) return st;
        out = std::move(rec);
    } else {
        static_assert(sizeof(M) == 0, "no JSON form for this member type");
    }
    return {};
}

// ---- writing --------------------------------------------------------------------------------

template <class M>
void write(JsonWriter& w, const M& v) {
    if constexpr (std::is_same_v<M, std::string>) {
        w.string(v);
    } else if constexpr (std::is_same_v<M, double>) {
        w.f64(v);
    } else if constexpr (std::is_same_v<M, bool>) {
        w.boolean(v);
    } else if constexpr (is_uint<M>) {
        w.u64(v);
    } else if constexpr (is_optional<M>::value) {
        if (v)
            write(w, *v);
        else
            w.null();
    } else if constexpr (is_vector<M>::value) {
        w.begin_array();
        for (const auto& e : v) write(w, e);
        w.end_array();
    } else if constexpr (is_string_map<M>::value) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            write(w, e);
        }
        w.end_object();
    } else if constexpr (std::is_same_v<M, nlohmann::json> ||
                         std::is_same_v<M, nlohmann::ordered_json>) {
        w.json(v);
    } else if constexpr (IsEnum<M>) {
        w.string(enum_text(v));
    } else if constexpr (IsRecord<M>) {
        w.begin_object();
        for_each_field(RecordDesc<M>::fields, [&](const auto& f, std::size_t) {
            if (f.omit_absent && !is_present(v.*(f.member))) return false;
            w.key(f.key);
            write(w, v.*(f.member));
            return false;
        });
        w.end_object();
    } else {
        static_assert(sizeof(M) == 0, "no JSON form for this member type");
    }
}

template <class M>
nlohmann::json to_value(const M& v) {
    if constexpr (std::is_same_v<M, std::string>) {
        return is_valid_utf8(v) ? nlohmann::json(v) : nlohmann::json(to_valid_utf8(v));
    } else if constexpr (std::is_same_v<M, double>) {
        return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
    } else if constexpr (std::is_same_v<M, bool>) {
        return nlohmann::json(v);
    } else if constexpr (is_uint<M>) {
        return nlohmann::json(static_cast<std::uint64_t>(v));
    } else if constexpr (is_optional<M>::value) {
        return v ? to_value(*v) : nlohmann::json(nullptr);
    } else if constexpr (is_vector<M>::value) {
        nlohmann::json arr = nlohmann::json::array();
        for (const auto& e : v) arr.push_back(to_value(e));
        return arr;
    } else if constexpr (is_string_map<M>::value) {
        nlohmann::json obj = nlohmann::json::object();
        for (const auto& [k, e] : v) obj[k] = to_value(e);
        return obj;
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
        return v;
    } else if constexpr (IsEnum<M>) {
        return nlohmann::json(std::string(enum_text(v)));
    } else if constexpr (IsRecord<M>) {
        nlohmann::json obj = nlohmann::json::object();
        for_each_field(RecordDesc<M>::fields, [&](const auto& f, std::size_t) {
            if (f.omit_absent && !is_present(v.*(f.member))) return false;
            obj[std::string(f.key)] = to_value(v.*(f.member));
            return false;
        });
        return obj;
    } else {
        static_assert(sizeof(M) == 0, "no JSON form for this member type");
    }
}

// ---- front-end type declarations -----------------------------------------------------------

std::string ts_doc_comment(std::string_view lines);  // lines separated by '\n'

template <class M>
std::string ts_type() {
    if constexpr (std::is_same_v<M, std::string>)
        return "string";
    else if constexpr (std::is_same_v<M, double> || is_uint<M>)
        return "number";
    else if constexpr (std::is_same_v<M, bool>)
        return "boolean";
    else if constexpr (is_optional<M>::value)
        return ts_type<typename M::value_type>() + " | null";
    else if constexpr (is_vector<M>::value)
        return "Array<" + ts_type<typename M::value_type>() + ">";
    else if constexpr (is_string_map<M>::value)
        return "{ [key in string]?: " + ts_type<typename M::mapped_type>() + " }";
    else if constexpr (std::is_same_v<M, nlohmann::json>)
        return "{ [key in string]?: JsonValue }";
    else if constexpr (IsEnum<M>)
        return std::string(EnumDesc<M>::name);
    else if constexpr (IsRecord<M>)
        return std::string(RecordDesc<M>::name);
    else
        static_assert(sizeof(M) == 0, "no front-end type for this member type");
}

// The type of a member that is left out when absent: what it holds when present.
template <class M>
std::string ts_present_type() {
    if constexpr (is_optional_member<M>)
        return ts_type<typename M::value_type>();
    else
        return ts_type<M>();
}

template <class T>
std::string ts_declaration() {
    std::string out;
    if constexpr (IsEnum<T>) {
        out = "export type " + std::string(EnumDesc<T>::name) + " = ";
        bool first = true;
        for (auto n : EnumDesc<T>::names) {
            if (!first) out += " | ";
            first = false;
            out += "\"" + std::string(n) + "\"";
        }
        out += ";\n";
    } else {
        out = ts_doc_comment(RecordDesc<T>::doc);
        out += "export type " + std::string(RecordDesc<T>::name) + " = { ";
        for_each_field(RecordDesc<T>::fields, [&](const auto& f, std::size_t i) {
            using M = std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>;
            if (i > 0) out += " ";
            out += ts_doc_comment(f.doc);
            std::string type = std::string(f.ts);
            if (type.empty()) type = f.omit_absent ? ts_present_type<M>() : ts_type<M>();
            out += std::string(f.key) + (f.omit_absent ? "?: " : ": ") + type + ",";
            return false;
        });
        out += " };\n";
    }
    return out;
}

}  // namespace codec

// ---- the public codec entry points ---------------------------------------------------------

// Reads a record (or a list, optional or enum of records) from a parsed JSON value: object keys
// in ascending byte order, a bad value reported before a missing key.
template <class T>
std::expected<T, std::string> read_record(const nlohmann::json& value) {
    T out{};
    MD_TRY(codec::read_value(value, out));
    return out;
}
template <class T>
std::expected<T, std::string> read_record(const nlohmann::ordered_json& value) {
    return read_record<T>(nlohmann::json(value));
}

// Reads a whole JSON text as T: keys in document order, repeated keys fail, only whitespace
// may follow. Failures carry the position.
template <class T>
std::expected<T, JsonTextError> parse_record_text_at(std::string_view text) {
    codec::TextReader r(text);
    T out{};
    if (auto st = codec::read_text(r, out); !st)
        return std::unexpected(codec::to_text_error(st.error()));
    if (auto st = r.end(); !st) return std::unexpected(codec::to_text_error(st.error()));
    return out;
}

// As parse_record_text_at, the failure as its display text "<message> at line L column C".
template <class T>
std::expected<T, std::string> parse_record_text(std::string_view text) {
    auto r = parse_record_text_at<T>(text);
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
}

// Compact JSON text, keys in declaration order. Never fails.
template <class T>
std::string write_record(const T& value) {
    codec::JsonWriter w;
    codec::write(w, value);
    return w.take();
}

// JSON text indented by two spaces (the server-list file layout), no final line break.
template <class T>
std::string write_record_indented(const T& value) {
    codec::JsonWriter w(2);
    codec::write(w, value);
    return w.take();
}

// Compact JSON text as the bridge sends it (numbers in its wire form; see NumberStyle).
template <class T>
std::string write_record_wire(const T& value) {
    codec::JsonWriter w(0, codec::NumberStyle::wire);
    codec::write(w, value);
    return w.take();
}

// A JSON value (object keys in ascending byte order), for the configuration file.
template <class T>
nlohmann::json write_record_value(const T& value) {
    return codec::to_value(value);
}

// ---- describing a record -------------------------------------------------------------------

#define MD_RECORD(T, DOC, ...)                                       \
    template <>                                                      \
    struct RecordDesc<T> {                                           \
        using R = T;                                                 \
        static constexpr std::string_view name = #T;                 \
        static constexpr std::string_view doc = DOC;                 \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    }

using codec::dft;
using codec::opt;
using codec::req;

// ---- compiling the entry points once ----------------------------------------------------

#define MD_CODEC_ENTRY_POINTS(EXTERN, T)                                                 \
    EXTERN template std::expected<T, std::string> read_record<T>(const nlohmann::json&); \
    EXTERN template std::string write_record<T>(const T&);                               \
    EXTERN template std::string write_record_wire<T>(const T&);                          \
    EXTERN template nlohmann::json write_record_value<T>(const T&);

// A domain's codec header declares its records' entry points (and those of lists of them)
// compiled elsewhere; the domain's one .cpp compiles them.
#define MD_CODEC_EXTERN(R) \
    MD_CODEC_ENTRY_POINTS(extern, R) MD_CODEC_ENTRY_POINTS(extern, std::vector<R>)
#define MD_CODEC_INSTANCE(R) MD_CODEC_ENTRY_POINTS(, R) MD_CODEC_ENTRY_POINTS(, std::vector<R>)

}  // namespace morrowdesk::models
