// The method registry: API modules present their operations as a table; requests call them
// by "<module>_<operation>" with their JSON parameters converted to the declared types.
//
// How an API module registers (at start-up, before the HTTP front starts):
//
//   using webServer::T;
//   webServer::RegisterFunction(webServer::ApiObject{"AdminApi", {
//       {"Get", {T::Record<Admin>(), T::Int64}, {T::ResponseObject},
//        [](const webServer::Args& a) { return Get(a[0].AsRecordOf<Admin>(), a[1].AsInt()); }},
//       ...}});
//
// or, deducing the declared types from a C++ signature:
//
//   webServer::RegisterFunction(webServer::ApiObject{"AdminApi", {
//       webServer::Method("Get", &AdminApi::Get, api),     // api: std::shared_ptr<AdminApi>
//       webServer::Method("Login", &Login)}});              // a free function
//
// The callable receives one converted value per declared type, in order:
//   Bool -> Any(bool); Int/Int8/Int16/Int32/Int64 -> signed kinds (AsInt());
//   Uint/Uint8/Uint16/Uint32/Uint64 -> unsigned kinds (AsUint()); Float32/Float64 -> AsDouble();
//   String -> AsString(); Bytes -> Any::Bytes (AsString() gives the bytes);
//   Record<R>() -> the record (AsRecordOf<R>()); XxxList -> a List of the element kind.
// Types outside that set (T::Map, T::Any, T::Other(...)) can be declared but never filled:
// every call of such an operation is answered ParamInValid.
// Only operations whose result types are exactly {T::ResponseObject} are registered.
// Typed methods (webServer::Method) accept: bool, int8_t, int16_t, int32_t, int64_t, uint8_t,
// uint16_t, uint32_t, uint64_t, float, double, std::string, Bytes, Secret, std::shared_ptr<const R>,
// and std::vector of bool, int8_t, int16_t, int32_t, int64_t, uint16_t, uint32_t, uint64_t,
// float, double, std::string.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/core/demangle.hpp>

#include "center/common/webServer/requestObject.h"
#include "center/common/webServer/responseObject.h"
#include "tessel/anyUtil/any.h"

namespace webServer {

using Args = std::vector<anyUtil::Any>;

/// A declared parameter or result type.
struct Type {
    enum class Kind {
        Bool, Int, Int8, Int16, Int32, Int64, Uint, Uint8, Uint16, Uint32, Uint64, Float32, Float64,
        String, Record, Bytes, List, ResponseObject, Other,
    };
    Kind kind = Kind::Other;
    Kind elem = Kind::Other;                 // List: the element type
    const std::type_info* record = nullptr;  // Record: the record's C++ type
    std::string name;                        // as the logs show it ("int64", "[]string", "*admin.Admin")

    bool operator==(const Type& o) const { return kind == o.kind && elem == o.elem && record == o.record; }
};

/// The closed set of declarable types.
struct T {
    using K = Type::Kind;
    static inline const Type Bool{K::Bool, K::Other, nullptr, "bool"};
    static inline const Type Int{K::Int, K::Other, nullptr, "int"};
    static inline const Type Int8{K::Int8, K::Other, nullptr, "int8"};
    static inline const Type Int16{K::Int16, K::Other, nullptr, "int16"};
    static inline const Type Int32{K::Int32, K::Other, nullptr, "int32"};
    static inline const Type Int64{K::Int64, K::Other, nullptr, "int64"};
    static inline const Type Uint{K::Uint, K::Other, nullptr, "uint"};
    static inline const Type Uint8{K::Uint8, K::Other, nullptr, "uint8"};
    static inline const Type Uint16{K::Uint16, K::Other, nullptr, "uint16"};
    static inline const Type Uint32{K::Uint32, K::Other, nullptr, "uint32"};
    static inline const Type Uint64{K::Uint64, K::Other, nullptr, "uint64"};
    static inline const Type Float32{K::Float32, K::Other, nullptr, "float32"};
    static inline const Type Float64{K::Float64, K::Other, nullptr, "float64"};
    static inline const Type String{K::String, K::Other, nullptr, "string"};
    static inline const Type Bytes{K::Bytes, K::Other, nullptr, "[]uint8"};
    static inline const Type IntList{K::List, K::Int, nullptr, "[]int"};
    static inline const Type BoolList{K::List, K::Bool, nullptr, "[]bool"};
    static inline const Type Int8List{K::List, K::Int8, nullptr, "[]int8"};
    static inline const Type UintList{K::List, K::Uint, nullptr, "[]uint"};
    static inline const Type Int16List{K::List, K::Int16, nullptr, "[]int16"};
    static inline const Type Int32List{K::List, K::Int32, nullptr, "[]int32"};
    static inline const Type Int64List{K::List, K::Int64, nullptr, "[]int64"};
    static inline const Type StringList{K::List, K::String, nullptr, "[]string"};
    static inline const Type Uint64List{K::List, K::Uint64, nullptr, "[]uint64"};
    static inline const Type Uint16List{K::List, K::Uint16, nullptr, "[]uint16"};
    static inline const Type Uint32List{K::List, K::Uint32, nullptr, "[]uint32"};
    static inline const Type Float32List{K::List, K::Float32, nullptr, "[]float32"};
    static inline const Type Float64List{K::List, K::Float64, nullptr, "[]float64"};
    /// A reference to a record of type R (the logged-in user's record, for one).
    template <class R> static Type Record(std::string name = "") {
        if (name.empty()) {
            // "admin::Admin" -> "*admin.Admin", as the logs name types.
            std::string n = boost::core::demangle(typeid(R).name());
            for (size_t p; (p = n.find("::")) != std::string::npos;) n.replace(p, 2, ".");
            name = "*" + n;
        }
        return Type{K::Record, K::Other, &typeid(R), std::move(name)};
    }
    /// Declarable but never fillable.
    static Type Other(std::string name) { return Type{K::Other, K::Other, nullptr, std::move(name)}; }
    static inline const Type Map{K::Other, K::Other, nullptr, "map[string]interface {}"};
    static inline const Type Any{K::Other, K::Other, nullptr, "interface {}"};
    /// The one result type a registered operation has.
    static inline const Type ResponseObject{K::ResponseObject, K::Other, nullptr, "*webServer.ResponseObject"};
};

/// One operation of an API object.
struct ApiMethod {
    std::string name;
    std::vector<Type> inTypes;
    std::vector<Type> outTypes;
    std::function<ResponseObject(const Args&)> call;
    /// Positions of parameters that hold a secret (a password): "***" in every log line. Typed
    /// methods fill it from their Secret parameters.
    std::vector<size_t> secretParams{};
};

/// An API object: its type name (qualification and "*" are dropped) and its operations.
struct ApiObject {
    std::string typeName;
    std::vector<ApiMethod> methods;
};

/// Start-up only: records every operation of obj whose results are exactly {ResponseObject}
/// under "<module>_<operation>", replacing an earlier entry under the same key.
void RegisterFunction(const ApiObject& obj);

/// The registered operation, or nullptr.
const ApiMethod* FindMethod(std::string_view moduleName, std::string_view methodName);

/// Whether a parameter of "<module>_<operation>" holds a secret, so its body must not be logged.
bool HoldsSecrets(std::string_view moduleName, std::string_view methodName);

/// Finds, checks, converts and calls; the operation's envelope, or a fresh one with the fault.
ResponseObject CallFunction(const RequestObject& requestObj);

/// "admin.AdminApi", "*admin.AdminApi" or "admin::AdminApi" -> "AdminApi".
std::string getStructName(std::string_view qualifiedName);
std::string getFullMethodName(std::string_view structName, std::string_view methodName);

/// Converts v to the declared type t; nullopt when the rules do not accept it.
std::optional<anyUtil::Any> ConvertParam(const anyUtil::Any& v, const Type& t);

/// Start-up: DEBUG of the configuration, which turns on the call traces.
void SetDebug(bool on);
bool IsDebug();

// ---- typed methods -------------------------------------------------------------------

/// Byte-list parameter of a typed method.
struct Bytes { std::string data; };

/// A text parameter of a typed method that holds a secret (a password): declared as a string,
/// written as "***" in every log line wherever the parameter stands.
struct Secret { std::string text; };

namespace detail {
template <class P> struct Param;
#define WEBSERVER_PARAM(CT, TYPE, GET)                                   \
    template <> struct Param<CT> {                                       \
        static const Type& type() { return TYPE; }                       \
        static CT get(const anyUtil::Any& a) { return GET; }             \
    };
WEBSERVER_PARAM(bool, T::Bool, a.AsBool())
WEBSERVER_PARAM(int8_t, T::Int8, int8_t(a.AsInt()))
WEBSERVER_PARAM(int16_t, T::Int16, int16_t(a.AsInt()))
WEBSERVER_PARAM(int32_t, T::Int32, int32_t(a.AsInt()))
WEBSERVER_PARAM(int64_t, T::Int64, a.AsInt())
WEBSERVER_PARAM(uint8_t, T::Uint8, uint8_t(a.AsUint()))
WEBSERVER_PARAM(uint16_t, T::Uint16, uint16_t(a.AsUint()))
WEBSERVER_PARAM(uint32_t, T::Uint32, uint32_t(a.AsUint()))
WEBSERVER_PARAM(uint64_t, T::Uint64, a.AsUint())
WEBSERVER_PARAM(float, T::Float32, float(a.AsDouble()))
WEBSERVER_PARAM(double, T::Float64, a.AsDouble())
WEBSERVER_PARAM(std::string, T::String, a.AsString())
WEBSERVER_PARAM(Bytes, T::Bytes, Bytes{a.AsString()})
WEBSERVER_PARAM(Secret, T::String, Secret{a.AsString()})
#undef WEBSERVER_PARAM
template <class E> struct Param<std::vector<E>> {
    static const Type& type() {
        static const Type t = [] {
            const Type& e = Param<E>::type();
            return Type{Type::Kind::List, e.kind, nullptr, "[]" + e.name};
        }();
        return t;
    }
    static std::vector<E> get(const anyUtil::Any& a) {
        std::vector<E> out;
        for (const auto& e : a.AsList()) out.push_back(Param<E>::get(e));
        return out;
    }
};
template <class R> struct Param<std::shared_ptr<const R>> {
    static const Type& type() {
        static const Type t = T::Record<R>();
        return t;
    }
    static std::shared_ptr<const R> get(const anyUtil::Any& a) { return a.AsRecordOf<R>(); }
};
template <class P> using Bare = std::remove_cv_t<std::remove_reference_t<P>>;

template <class... P, class F, size_t... I>
ApiMethod Make(std::string name, F f, std::index_sequence<I...>) {
    std::vector<size_t> secret;
    ((std::is_same_v<Bare<P>, Secret> ? secret.push_back(I) : void()), ...);
    return ApiMethod{std::move(name), {Param<Bare<P>>::type()...}, {T::ResponseObject},
                     [f = std::move(f)](const Args& a) { return f(Param<Bare<P>>::get(a[I])...); },
                     std::move(secret)};
}
}  // namespace detail

/// An operation from a free function ResponseObject(P...).
template <class... P>
ApiMethod Method(std::string name, ResponseObject (*fn)(P...)) {
    return detail::Make<P...>(std::move(name), fn, std::index_sequence_for<P...>{});
}

/// An operation from a member function bound to its object.
template <class C, class... P>
ApiMethod Method(std::string name, ResponseObject (C::*fn)(P...), std::shared_ptr<C> obj) {
    return detail::Make<P...>(std::move(name), [fn, obj](detail::Bare<P>... p) { return ((*obj).*fn)(std::move(p)...); },
                              std::index_sequence_for<P...>{});
}
template <class C, class... P>
ApiMethod Method(std::string name, ResponseObject (C::*fn)(P...) const, std::shared_ptr<const C> obj) {
    return detail::Make<P...>(std::move(name), [fn, obj](detail::Bare<P>... p) { return ((*obj).*fn)(std::move(p)...); },
                              std::index_sequence_for<P...>{});
}

}  // namespace webServer
