#pragma once
// Private to command_ops (and the tests' own tables): the building blocks of a table row. A row
// lists its argument keys as types (Req<"itemId", Text>, Opt<"requestId", Text>) and names its
// work as a function of the decoded values; from them come the argument specs, one binder that
// decodes the keys in order and stops at the first failure, the answer's front-end type and a
// decoder the tests read.
//
//   cmd<[](const Text& id) { return item_ops::delete_item(portfolio_app(), id); },
//       Req<"id", Text>>("delete_item")

#include <algorithm>
#include <cstddef>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base.hpp"
#include "command_ops/command_ops.hpp"
#include "models/codec.hpp"

namespace morrowdesk::command_ops::rows {

// A string literal usable as a template argument.
template <std::size_t N>
struct Key {
    char chars[N]{};
    constexpr Key(const char (&text)[N]) { std::copy_n(text, N, chars); }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <class T>
struct TypeName {
    static constexpr std::string_view name = [] {
        if constexpr (std::is_same_v<T, std::string>)
            return std::string_view("text");
        else if constexpr (std::is_same_v<T, bool>)
            return std::string_view("flag");
        else if constexpr (std::is_same_v<T, nlohmann::json>)
            return std::string_view("object");
        else if constexpr (models::codec::IsEnum<T>)
            return models::EnumDesc<T>::name;
        else
            return models::RecordDesc<T>::name;
    }();
    static constexpr bool list = false;
};
template <class T>
struct TypeName<std::vector<T>> {
    static constexpr std::string_view name = TypeName<T>::name;
    static constexpr bool list = true;
};

// ---- front-end types ---------------------------------------------------------------------------

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_by_item : std::false_type {};
template <class T>
struct is_by_item<std::map<std::string, T>> : std::true_type {};

template <class T>
T written_type(const Written<T>&);  // never defined: names the T of a Written<T>

// The front-end type of an answer: a failure is the rejection, nothing answers null.
template <class T>
std::string ts_of() {
    if constexpr (std::is_void_v<T>)
        return "null";
    else if constexpr (is_expected<T>::value)
        return ts_of<typename T::value_type>();
    else if constexpr (detail::is_std_optional<T>::value)
        return ts_of<typename T::value_type>() + " | null";
    else if constexpr (detail::is_written<T>::value)
        return ts_of<decltype(written_type(std::declval<T>()))>();
    else if constexpr (std::is_same_v<T, nlohmann::ordered_json> ||
                       std::is_same_v<T, nlohmann::json>)
        return "{ [key: string]: JsonValue }";  // an object written by the owning module
    else if constexpr (std::is_same_v<T, std::string>)
        return "string";
    else if constexpr (std::is_same_v<T, bool>)
        return "boolean";
    else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, double>)
        return "number";
    else if constexpr (is_vector<T>::value)
        return "Array<" + ts_of<typename T::value_type>() + ">";
    else if constexpr (is_by_item<T>::value)
        return "Record<string, " + ts_of<typename T::mapped_type>() + ">";
    else
        return models::codec::ts_type<T>();
}

// ---- arguments
// -----------------------------------------------------------------------------------

// A required argument.
template <Key K, class T>
struct Req {
    using type = T;
    static constexpr ArgSpec spec{K.view(), TypeName<T>::name, TypeName<T>::list, false};
    static std::expected<type, std::string> read(const ArgReader& r) { return r.read<T>(spec.key); }
};

// An optional argument: null or a missing key gives none.
template <Key K, class T>
struct Opt {
    using type = std::optional<T>;
    static constexpr ArgSpec spec{K.view(), TypeName<T>::name, TypeName<T>::list, true};
    static std::expected<type, std::string> read(const ArgReader& r) {
        return r.read_optional<T>(spec.key);
    }
};

template <class... A>
inline constexpr std::array<ArgSpec, sizeof...(A)> arg_specs{A::spec...};

// A decoded value written back as JSON (records through the models writer).
template <class T>
nlohmann::json decoded_json(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
        return nlohmann::json(v);
    } else if constexpr (detail::is_std_optional<T>::value) {
        return v ? decoded_json(*v) : nlohmann::json(nullptr);
    } else {
        return models::write_record_value(v);
    }
}

// Decodes the keys in order; the first failure is the answer and later keys are not looked at.
template <class... A>
std::expected<std::tuple<typename A::type...>, std::string> read_all(const ArgReader& r) {
    std::tuple<std::optional<typename A::type>...> values;
    std::optional<std::string> failure;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        static_cast<void>((... && [&] {
            using Arg = std::tuple_element_t<I, std::tuple<A...>>;
            auto v = Arg::read(r);
            if (!v) {
                failure = std::move(v.error());
                return false;
            }
            std::get<I>(values) = std::move(*v);
            return true;
        }()));
    }
    (std::index_sequence_for<A...>{});
    if (failure) return std::unexpected(std::move(*failure));
    return std::apply([](auto&... v) { return std::tuple<typename A::type...>(std::move(*v)...); },
                      values);
}

template <class... A>
std::expected<nlohmann::json, std::string> decode(const ArgReader& r) {
    MD_ASSIGN_OR_RETURN(auto values, read_all<A...>(r));
    return std::apply(
        [](const auto&... v) {
            return nlohmann::json(nlohmann::json::array({decoded_json(v)...}));
        },
        values);
}

// ---- answers
// -------------------------------------------------------------------------------------

// Encodes what the work returns: nothing or Status gives null, a failure text is the rejection
// unchanged, a value is written by encode_result.
template <class R>
CommandResult encode_outcome(R&& r) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, CommandResult>) {
        return std::forward<R>(r);
    } else if constexpr (std::is_same_v<T, std::expected<void, std::string>>) {
        if (!r) return std::unexpected(r.error());
        return nlohmann::ordered_json(nullptr);
    } else if constexpr (is_expected<T>::value) {
        if (!r) return std::unexpected(r.error());
        if constexpr (detail::is_written<typename T::value_type>::value) {
            return std::move(r->answer);  // the written text is large: moved, never copied
        } else {
            return encode_result(*r);
        }
    } else if constexpr (detail::is_written<T>::value) {
        return std::move(r.answer);
    } else {
        return encode_result(r);
    }
}

template <auto Work, class... V>
CommandResult run_work(const V&... v) {
    if constexpr (std::is_void_v<decltype(Work(v...))>) {
        Work(v...);
        return nlohmann::ordered_json(nullptr);
    } else {
        return encode_outcome(Work(v...));
    }
}

template <auto Work, class... A>
std::expected<BoundCall, std::string> bind(const ArgReader& r) {
    auto values = read_all<A...>(r);
    if (!values) return std::unexpected(std::move(values.error()));
    return BoundCall([values = std::move(*values)]() -> CommandResult {
        return std::apply([](const auto&... v) { return run_work<Work>(v...); }, values);
    });
}

template <auto Work, class... A>
std::string work_result_ts() {
    return ts_of<std::remove_cvref_t<decltype(Work(std::declval<const typename A::type&>()...))>>();
}

// A row whose work is written once, here, as a call of the module that does it.
template <auto Work, class... A>
constexpr CommandRow cmd(std::string_view name, ThreadKind kind = ThreadKind::Main,
                         std::string_view join_error = {}) {
    return {
        name,          kind,      arg_specs<A...>, &bind<Work, A...>, &work_result_ts<Work, A...>,
        &decode<A...>, join_error};
}

}  // namespace morrowdesk::command_ops::rows
