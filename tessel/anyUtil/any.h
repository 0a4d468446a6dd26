// The system's dynamic value: what a JSON body decodes into, what an envelope carries,
// and what the printf-style formatter fills its placeholders from.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace anyUtil {

class Any;
using List = std::vector<Any>;
// std::string orders by unsigned bytes, which is the JSON key order we need.
using Map = std::map<std::string, Any>;

/// A record that can travel inside an Any by reference (the logged-in user, a table row).
/// Fields are listed in declaration order; JSON and %v forms are built from them.
class Record {
public:
    virtual ~Record() = default;
    /// Unqualified type name ("Admin").
    virtual std::string TypeName() const = 0;
    /// Field names and values in declaration order (names as they appear in JSON).
    virtual std::vector<std::pair<std::string, Any>> Fields() const = 0;
};
using RecordRef = std::shared_ptr<const Record>;

class Any {
public:
    enum class Kind : uint8_t {
        Null, Bool,
        Int, Int8, Int16, Int32, Int64,          // Int is the 64-bit native "int"
        Uint, Uint8, Uint16, Uint32, Uint64,     // Uint is the 64-bit native "uint"
        Float32, Float64,
        String, Bytes,
        List, Map, Record,
    };

    Any() = default;
    Any(std::nullptr_t) {}
    Any(bool b) : kind_(Kind::Bool), v_(b) {}
    Any(int i) : kind_(Kind::Int), v_(int64_t(i)) {}
    Any(long i) : kind_(Kind::Int64), v_(int64_t(i)) {}
    Any(long long i) : kind_(Kind::Int64), v_(int64_t(i)) {}
    Any(unsigned i) : kind_(Kind::Uint32), v_(uint64_t(i)) {}
    Any(unsigned long i) : kind_(Kind::Uint64), v_(uint64_t(i)) {}
    Any(unsigned long long i) : kind_(Kind::Uint64), v_(uint64_t(i)) {}
    Any(double d) : kind_(Kind::Float64), v_(d) {}
    Any(const char* s) : kind_(Kind::String), v_(std::string(s)) {}
    Any(std::string s) : kind_(Kind::String), v_(std::move(s)) {}
    Any(std::string_view s) : kind_(Kind::String), v_(std::string(s)) {}
    Any(List l) : kind_(Kind::List), v_(std::make_shared<const List>(std::move(l))) {}
    Any(Map m) : kind_(Kind::Map), v_(std::make_shared<const Map>(std::move(m))) {}
    Any(RecordRef r) : kind_(r ? Kind::Record : Kind::Null), v_(std::move(r)) {}
    template <class R, class = std::enable_if_t<std::is_base_of_v<Record, R>>>
    Any(std::shared_ptr<R> r) : Any(RecordRef(std::move(r))) {}

    // Native kinds that have no distinct C++ spelling.
    static Any Signed(Kind k, int64_t v) { Any a; a.kind_ = k; a.v_ = v; return a; }
    static Any Unsigned(Kind k, uint64_t v) { Any a; a.kind_ = k; a.v_ = v; return a; }
    static Any Float32(float f) { Any a; a.kind_ = Kind::Float32; a.v_ = double(f); return a; }
    static Any Bytes(std::string b) { Any a; a.kind_ = Kind::Bytes; a.v_ = std::move(b); return a; }

    Kind kind() const { return kind_; }
    bool IsNull() const { return kind_ == Kind::Null; }
    bool IsBool() const { return kind_ == Kind::Bool; }
    bool IsSigned() const { return kind_ >= Kind::Int && kind_ <= Kind::Int64; }
    bool IsUnsigned() const { return kind_ >= Kind::Uint && kind_ <= Kind::Uint64; }
    bool IsInteger() const { return IsSigned() || IsUnsigned(); }
    bool IsFloat() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }
    bool IsString() const { return kind_ == Kind::String; }
    bool IsBytes() const { return kind_ == Kind::Bytes; }
    bool IsList() const { return kind_ == Kind::List; }
    bool IsMap() const { return kind_ == Kind::Map; }
    bool IsRecord() const { return kind_ == Kind::Record; }

    bool AsBool() const { return std::get<bool>(v_); }
    int64_t AsInt() const { return std::get<int64_t>(v_); }
    uint64_t AsUint() const { return std::get<uint64_t>(v_); }
    double AsDouble() const { return std::get<double>(v_); }
    /// Text of a String or Bytes value.
    const std::string& AsString() const { return std::get<std::string>(v_); }
    const List& AsList() const { return *std::get<std::shared_ptr<const List>>(v_); }
    const Map& AsMap() const { return *std::get<std::shared_ptr<const Map>>(v_); }
    const RecordRef& AsRecord() const { return std::get<RecordRef>(v_); }
    /// The record as its concrete type, or null when it is another type.
    template <class R> std::shared_ptr<const R> AsRecordOf() const {
        return IsRecord() ? std::dynamic_pointer_cast<const R>(AsRecord()) : nullptr;
    }

private:
    Kind kind_ = Kind::Null;
    std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                 std::shared_ptr<const List>, std::shared_ptr<const Map>, RecordRef> v_;
};

/// Name of a kind as Go would print its type ("int64", "string", "[]interface {}", ...).
const char* KindName(Any::Kind k);

}  // namespace anyUtil
