/*
 * Tests the registry from parameter conversion up to whole calls. Small API objects are registered
 * under module names of their own, requests are built with NewRequestObject and run through
 * CallFunction, and the tests then check the envelope, what the operation received and which log
 * lines came out. The registry, the debug flag, the log capture and g_got are shared by the whole
 * process, so tests empty the capture before checking it and the trace test switches debug mode
 * off again at its end.
 */
#include <gtest/gtest.h>

#include "center/common/webServer/captureLog_test.h"
#include "center/common/webServer/registry.h"
#include "center/common/webServer/token.h"

namespace {

using namespace webServer;
using anyUtil::Any;
using AK = Any::Kind;

// Its one field carries a marker text, so a record that reaches a log line unmasked can be found
// by searching for that text.
struct User : anyUtil::Record {
    std::string TypeName() const override { return "User"; }
    std::vector<std::pair<std::string, Any>> Fields() const override { return {{"password", Any("SECRETDIGEST")}}; }
};
// A record of a different C++ type, used to show that a parameter declared as Record<User> refuses
// it.
struct Other : anyUtil::Record {
    std::string TypeName() const override { return "Other"; }
    std::vector<std::pair<std::string, Any>> Fields() const override { return {}; }
};

// Plain doubles play the part of JSON numbers in these tests, so Num(5) is a double and not an
// integer kind.
Any Num(double d) { return Any(d); }

Any L(anyUtil::List l) { return Any(std::move(l)); }
Any I(AK k, int64_t v) { return Any::Signed(k, v); }
Any U(AK k, uint64_t v) { return Any::Unsigned(k, v); }

// The same kind and value, element by element for lists.
void ExpectSame(const Any& got, const Any& want, const std::string& where) {
    // The kinds must agree before a value is read through an accessor for that kind. A failed
    // ASSERT leaves this helper only; the calling test goes on. Two nulls pass on their kind
    // alone.
    ASSERT_EQ(got.kind(), want.kind()) << where;
    if (got.IsSigned()) {
        EXPECT_EQ(got.AsInt(), want.AsInt()) << where;
    } else if (got.IsUnsigned()) {
        EXPECT_EQ(got.AsUint(), want.AsUint()) << where;
    } else if (got.IsFloat()) {
        // The comparison is exact, so a Float32 result must equal 0.1f widened to double, not the
        // double 0.1.
        EXPECT_EQ(got.AsDouble(), want.AsDouble()) << where;
    } else if (got.IsBool()) {
        EXPECT_EQ(got.AsBool(), want.AsBool()) << where;
    } else if (got.IsString() || got.IsBytes()) {
        EXPECT_EQ(got.AsString(), want.AsString()) << where;
    } else if (got.IsRecord()) {
        EXPECT_EQ(got.AsRecord(), want.AsRecord()) << where;
    } else if (got.IsList()) {
        // The sizes must match before the loop indexes both lists with the same i.
        ASSERT_EQ(got.AsList().size(), want.AsList().size()) << where;
        for (size_t i = 0; i < got.AsList().size(); ++i)
            ExpectSame(got.AsList()[i], want.AsList()[i], where + " [" + std::to_string(i) + "]");
    }
}

// Pins the conversion rules row by row, including which source kinds a declared type refuses.
// Scalars and lists differ: a scalar that does not fit is refused, while a bad list element turns
// into zero and the list is still accepted.
TEST(ConvertParam, Table) {
    auto user = std::make_shared<User>();
    // An empty want means that the conversion must be refused.
    struct Case { Any in; Type t; std::optional<Any> want; };
    // Narrowing drops the fraction and then wraps: 300 becomes 300 - 256 = 44 as int8, 200 becomes
    // -56, 70000 becomes 70000 - 65536 = 4464 as int16, and 4294967297 becomes 1 as uint32. Int64
    // also takes digit strings, which keeps 12345678901234567 exact; as a double that number is
    // already rounded to 12345678901234568. In an Int64List the string "1" gives 1, yet the number
    // 2 gives 0, although a scalar Int64 accepts numbers.
    const Case cases[] = {
        {Any(true), T::Bool, Any(true)},
        {Num(1), T::Bool, std::nullopt},
        {Any::Signed(AK::Int, 5), T::Int, Any::Signed(AK::Int, 5)},
        {Num(5), T::Int, std::nullopt},
        {Num(300), T::Int8, Any::Signed(AK::Int8, 44)},
        {Num(200), T::Int8, Any::Signed(AK::Int8, -56)},
        {Num(-3.9), T::Int8, Any::Signed(AK::Int8, -3)},
        {Num(70000), T::Int16, Any::Signed(AK::Int16, 4464)},
        {Num(3.9), T::Int32, Any::Signed(AK::Int32, 3)},
        {Num(-3.9), T::Int32, Any::Signed(AK::Int32, -3)},
        {Any::Signed(AK::Int32, -7), T::Int32, Any::Signed(AK::Int32, -7)},
        {Any("12345678901234567"), T::Int64, Any::Signed(AK::Int64, 12345678901234567)},
        {Num(12345678901234567.0), T::Int64, Any::Signed(AK::Int64, 12345678901234568)},
        {Any("12a"), T::Int64, std::nullopt},
        {Any("99999999999999999999"), T::Int64, std::nullopt},
        {Any::Unsigned(AK::Uint64, 0xFFFFFFFFFFFFFFFFull), T::Int64, Any::Signed(AK::Int64, -1)},
        {Num(-1), T::Uint, Any::Unsigned(AK::Uint, 0xFFFFFFFFFFFFFFFFull)},
        {Num(9223372036854775808.0), T::Uint64, Any::Unsigned(AK::Uint64, 9223372036854775808ull)},
        {Num(-1), T::Uint32, Any::Unsigned(AK::Uint32, 4294967295u)},
        {Num(4294967297.0), T::Uint32, Any::Unsigned(AK::Uint32, 1)},
        {Num(5), T::Uint8, std::nullopt},
        {Any::Unsigned(AK::Uint8, 5), T::Uint8, Any::Unsigned(AK::Uint8, 5)},
        {Num(5), T::Uint16, std::nullopt},
        {Num(0.1), T::Float32, Any::Float32(0.1f)},
        {Num(2.5), T::Float64, Num(2.5)},
        {Any("2.5"), T::Float64, std::nullopt},
        {Any("x"), T::String, Any("x")},
        {Num(1), T::String, std::nullopt},
        {Any("AB"), T::Bytes, Any::Bytes("AB")},
        {Any(anyUtil::List{Num(65), Num(66)}), T::Bytes, std::nullopt},
        {Any(user), T::Record<User>(), Any(user)},
        {Any(std::make_shared<Other>()), T::Record<User>(), std::nullopt},
        {Any(), T::Record<User>(), std::nullopt},
        {Any(anyUtil::Map{}), T::Map, std::nullopt},
        {Any("x"), T::Any, std::nullopt},
        {Any(anyUtil::List{}), T::Int64, std::nullopt},
        {Num(1), T::Int64List, std::nullopt},
        // Lists: an element the rules do not accept becomes the element type's zero.
        {L({Any("1"), Any("x"), Num(2)}), T::Int64List, L({I(AK::Int64, 1), I(AK::Int64, 0), I(AK::Int64, 0)})},
        {L({Num(1), Any("a"), Num(2.5)}), T::Float64List, L({Num(1), Num(0), Num(2.5)})},
        {L({Num(300), Any(true)}), T::Int8List, L({I(AK::Int8, 44), I(AK::Int8, 0)})},
        {L({Any::Unsigned(AK::Uint16, 9), Num(3), I(AK::Int32, -2)}), T::Int32List,
         L({I(AK::Int32, 9), I(AK::Int32, 0), I(AK::Int32, -2)})},
        // JSON numbers fill these lists only with zeros.
        {L({Num(7)}), T::IntList, L({I(AK::Int, 0)})},
        {L({Num(7)}), T::UintList, L({U(AK::Uint, 0)})},
        {L({Num(7)}), T::Uint16List, L({U(AK::Uint16, 0)})},
        {L({Num(7)}), T::Uint32List, L({U(AK::Uint32, 0)})},
        {L({Num(7)}), T::Uint64List, L({U(AK::Uint64, 0)})},
        {L({Any("a"), Num(1), Any(true)}), T::StringList, L({Any("a"), Any(""), Any("")})},
        {L({Any(true), Num(1)}), T::BoolList, L({Any(true), Any(false)})},
        {L({}), T::Other("[]map[string]interface {}"), std::nullopt},
    };
    // Null is accepted by no type.
    for (const Type& t : {T::Bool, T::Int, T::Int64, T::Float64, T::String, T::Bytes, T::Int64List})
        EXPECT_FALSE(ConvertParam(Any(), t)) << t.name;
    // The rows have no names, so the index in the failure message is what identifies one, counting
    // from 0.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto got = ConvertParam(c.in, c.t);
        // This must be fatal: with an unexpected result, want would be empty and dereferencing it
        // below would be undefined. The first such row therefore ends the test.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << "case " << i << " " << c.t.name;
        if (got) ExpectSame(*got, *c.want, "case " + std::to_string(i) + " " + c.t.name);
    }
}

// A test module: records what its operations receive.
Args g_got;
// Stores a copy of the arguments and answers with their number under "n", so a test can check both
// the converted values and that the call took place.
ResponseObject Echo(const Args& a) {
    g_got = a;
    return GetInitResponseObj().SetData(Any(anyUtil::Map{{"n", Any(int64_t(a.size()))}}));
}

// Keeps the texts of one level in the order they were logged. Turning level into a std::string
// makes this a comparison of text, not of pointers.
std::vector<std::string> Texts(const std::vector<testlog::Capture::Line>& lines, const char* level) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.level == std::string(level)) out.push_back(l.text);
    return out;
}

// Walks through the failure exits of CallFunction in the order it checks them: unknown name, wrong
// count, bad value. A successful call comes last.
TEST(CallFunction, FailureRows) {
    auto& cap = testlog::Capture::Get();
    // "tests." is dropped, so requests use the module name "Mod". The last two operations do not
    // declare exactly one ResponseObject result, so registration skips them.
    RegisterFunction(ApiObject{"tests.Mod", {
        {"Nine", std::vector<Type>(9, T::String), {T::ResponseObject}, Echo},
        {"Two", {T::Int64, T::String}, {T::ResponseObject}, Echo},
        {"NotEnvelope", {}, {T::Int64}, Echo},
        {"TwoResults", {}, {T::ResponseObject, T::Other("error")}, Echo},
    }});
    // Discards whatever was captured earlier, so that the next Take holds only lines from the
    // calls below.
    cap.Take();

    auto call = [](std::string method, anyUtil::List p) {
        return CallFunction(NewRequestObject("Mod", std::move(method), std::move(p)));
    };
    EXPECT_EQ(call("Nope", {}).Code, resultStatus::NotSpecificMethod.Code());
    EXPECT_EQ(Texts(cap.Take(), "error"), std::vector<std::string>{"找不到指定的方法：Mod_Nope"});
    // A skipped operation looks the same to a client as one that was never declared.
    for (const char* m : {"NotEnvelope", "TwoResults"}) EXPECT_EQ(call(m, {}).Code, resultStatus::NotSpecificMethod.Code());
    cap.Take();

    // Eight values for nine declared parameters: the count check fails before any conversion is
    // tried.
    auto r = call("Nine", anyUtil::List(8, Any("x")));
    EXPECT_EQ(r.Code, resultStatus::ParamNotMatch.Code());
    EXPECT_EQ(r.Message, "ParamNotMatch");
    // The failure envelope is a fresh one, so it carries no data.
    EXPECT_TRUE(r.Value.IsNull());
    EXPECT_EQ(Texts(cap.Take(), "error"),
              std::vector<std::string>{"传入的参数数量不符，本地方法Mod_Nine的参数数量：9，传入的参数数量为：8"});

    // Two bad values: one line, naming the first.
    g_got.clear();
    // "12a" is not a whole number and a number is not accepted as a string, so both positions
    // fail.
    r = call("Two", {Any("12a"), Num(5)});
    EXPECT_EQ(r.Code, resultStatus::ParamInValid.Code());
    // g_got was cleared before the call, so its being empty shows that Echo never ran.
    EXPECT_TRUE(g_got.empty());
    auto errs = Texts(cap.Take(), "error");
    ASSERT_EQ(errs.size(), 1u);
    // rfind with position 0 tests for a prefix. The type named is int64, that of the first bad
    // parameter, not the string of the second.
    EXPECT_EQ(errs[0].rfind("type:int64,value:", 0), 0u) << errs[0];
    EXPECT_NE(errs[0].find(".方法Mod_Two传入的参数"), std::string::npos);

    r = call("Two", {Any("12345678901234567"), Any("s")});
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Value.AsMap().at("n").AsInt(), 2);
    // The digits arrive as text and stay exact; sent as a double, the value would end in 8.
    EXPECT_EQ(g_got[0].AsInt(), 12345678901234567);
    EXPECT_EQ(g_got[1].AsString(), "s");
}

// Replacement works per operation and not per object: registering a second Dup with only X must
// leave the first one's Y in place.
TEST(CallFunction, ReRegistrationReplacesSameNames) {
    RegisterFunction(ApiObject{"a.Dup", {{"X", {}, {T::ResponseObject}, [](const Args&) {
                                              return GetInitResponseObj().SetData(Any("old"));
                                          }},
                                         {"Y", {}, {T::ResponseObject}, [](const Args&) {
                                              return GetInitResponseObj().SetData(Any("y"));
                                          }}}});
    // The qualifiers "a." and "b." are dropped, so both objects share the key "Dup_X" and the
    // later one wins.
    RegisterFunction(ApiObject{"b.Dup", {{"X", {}, {T::ResponseObject}, [](const Args&) {
                                              return GetInitResponseObj().SetData(Any("new"));
                                          }}}});
    EXPECT_EQ(CallFunction(NewRequestObject("Dup", "X", {})).Value.AsString(), "new");
    EXPECT_EQ(CallFunction(NewRequestObject("Dup", "Y", {})).Value.AsString(), "y");
}

// Covers the ways a value is hidden: records by their type, declared positions by index, and
// everything for a token-exempt operation. The calls share one capture and depend on their order,
// because folding looks at lines written shortly before.
TEST(CallFunction, TracesKeepSecretsOut) {
    auto& cap = testlog::Capture::Get();
    auto user = std::make_shared<User>();
    // Login declares no secret position and relies on the exemption added below. The trailing {2}
    // of AddUser marks its third parameter, the password.
    RegisterFunction(ApiObject{"Sec", {
        {"Get", {T::Record<User>(), T::Int64}, {T::ResponseObject}, Echo},
        {"Login", {T::String, T::String}, {T::ResponseObject},
         [](const Args&) { return GetInitResponseObj().SetData(Any(anyUtil::Map{{"Token", Any("TOKEN123")}})); }},
        {"GetRefreshData", {}, {T::ResponseObject}, Echo},
        {"AddUser", {T::Record<User>(), T::String, T::String, T::Int64}, {T::ResponseObject}, Echo, {2}},
    }});
    AddSkipVerifyTokenPage("Sec", "Login");
    // The flag is process-wide, so it has to be cleared at the end or later tests would log traces
    // as well.
    SetDebug(true);
    cap.Take();

    EXPECT_EQ(CallFunction(NewRequestObject("Sec", "Get", {Any(user), Num(5)})).Code, 0);
    auto debug = Texts(cap.Take(), "debug");
    ASSERT_EQ(debug.size(), 4u);  // begin, two params, reply
    EXPECT_EQ(debug[0].rfind("Begin Call Func:module:Sec, method:Get,inParams:", 0), 0u);
    EXPECT_EQ(debug[1], "\nparams 0,***\n");
    // The number 5 was converted to int64 before the call, and the trace writes the converted
    // value.
    EXPECT_EQ(debug[2], "\nparams 1,5\n");
    EXPECT_EQ(debug[3].rfind("返回数据:code:0, data:", 0), 0u);
    for (const auto& l : debug) EXPECT_EQ(l.find("SECRETDIGEST"), std::string::npos) << l;

    // The log front folds a line identical to one written within the second: "params 0,***"
    // went out with the call above, so this call's own is counted, not written.
    EXPECT_EQ(CallFunction(NewRequestObject("Sec", "Login", {Any("acc"), Any("PASSWORD")})).Code, 0);
    debug = Texts(cap.Take(), "debug");
    // Begin, parameter 1 and the reply remain of the four lines.
    ASSERT_EQ(debug.size(), 3u);
    // The exemption replaces the whole list by a single "***", so not even the number of
    // parameters shows.
    EXPECT_EQ(debug[0], "Begin Call Func:module:Sec, method:Login,inParams:***\n\n");
    EXPECT_EQ(debug[1], "\nparams 1,***\n");
    // The data holds the token that Login returns, so it is hidden along with the parameters.
    EXPECT_EQ(debug[2], "返回数据:code:0, data:***, mess:\n\n");
    for (const auto& l : debug) EXPECT_EQ(l.find("PASSWORD"), std::string::npos) << l;

    // A bad parameter of the sign-in: its list is not written either.
    CallFunction(NewRequestObject("Sec", "Login", {Any("acc"), Num(1)}));
    auto errs = Texts(cap.Take(), "error");
    ASSERT_EQ(errs.size(), 1u);
    // The failing position is named by its type only, and the value is written as "<nil>" whatever
    // was sent.
    EXPECT_EQ(errs[0], "type:string,value:<nil>.方法Sec_Login传入的参数***无效");

    // A new account's password (a declared secret position) is hidden; the other values stay.
    EXPECT_FALSE(HoldsSecrets("Sec", "Get"));
    // Position 2 was declared for AddUser, while Get has no declared position even though its
    // record is masked.
    EXPECT_TRUE(HoldsSecrets("Sec", "AddUser"));
    CallFunction(NewRequestObject("Sec", "AddUser", {Any(user), Any("acc"), Any("NEWPASSWORD"), Num(7)}));
    debug = Texts(cap.Take(), "debug");
    ASSERT_EQ(debug.size(), 5u);  // "params 0,***" folded as above
    // The first "***" comes from the record's type and the second from position 2. The account and
    // the number are written in clear.
    EXPECT_EQ(debug[0], "Begin Call Func:module:Sec, method:AddUser,inParams:[*** acc *** 7]\n\n");
    EXPECT_EQ(debug[1], "\nparams 1,acc\n");
    EXPECT_EQ(debug[2], "\nparams 2,***\n");
    for (const auto& l : debug) EXPECT_EQ(l.find("NEWPASSWORD"), std::string::npos) << l;
    // "x" does not convert to int64, so the call stops before the operation and logs an error
    // instead of a trace.
    CallFunction(NewRequestObject("Sec", "AddUser", {Any(user), Any("acc"), Any("NEWPASSWORD"), Any("x")}));
    errs = Texts(cap.Take(), "error");
    ASSERT_EQ(errs.size(), 1u);
    // The error line shows the parameters as they were sent, so the bad "x" is visible while the
    // password next to it stays hidden.
    EXPECT_EQ(errs[0], "type:int64,value:<nil>.方法Sec_AddUser传入的参数[*** acc *** x]无效");

    CallFunction(NewRequestObject("Sec", "GetRefreshData", {}));
    // GetRefreshData is left out of the traces by its name, even with debug mode on.
    EXPECT_TRUE(Texts(cap.Take(), "debug").empty());

    SetDebug(false);
    CallFunction(NewRequestObject("Sec", "Get", {Any(user), Num(5)}));
    // The same request that gave four lines at the start of the test now gives none.
    EXPECT_TRUE(Texts(cap.Take(), "debug").empty());
}

// Typed operations: the declared types come from the C++ signature.
struct Api {
    // Shows up in the answer, which proves that the call went to this object and not to a default
    // one.
    std::string prefix = "p:";
    // Mixes the parameter forms a typed method can take, passed by value, and returns what arrived
    // so that each binding can be checked.
    ResponseObject Add(std::shared_ptr<const User> u, std::string name, Secret pw, int32_t sex, int64_t phone,
                       std::vector<int64_t> ids, Bytes raw) {
        return GetInitResponseObj().SetData(Any(anyUtil::Map{
            {"u", Any(u != nullptr)}, {"name", Any(prefix + name)}, {"pw", Any(pw.text)}, {"sex", Any(int64_t(sex))},
            {"phone", Any(phone)}, {"ids", Any(int64_t(ids.size()))}, {"raw", Any(raw.data)}}));
    }
};

TEST(Method, TypedBinding) {
    auto api = std::make_shared<Api>();
    // The operation keeps its own shared_ptr to api, so the object lives at least as long as the
    // registered entry.
    ApiMethod m = Method("Add", &Api::Add, api);
    std::vector<Type> want = {T::Record<User>(), T::String, T::String, T::Int32, T::Int64, T::Int64List, T::Bytes};
    // Type equality ignores the name, so the logged name is checked separately below. The Secret
    // parameter is declared as a plain String.
    EXPECT_EQ(m.inTypes, want);
    EXPECT_EQ(m.secretParams, std::vector<size_t>{2});  // the Secret parameter's position
    // The demangled "(anonymous namespace)::User" has its "::" turned into "." and gets a "*" in
    // front.
    EXPECT_EQ(m.inTypes[0].name, "*(anonymous namespace).User");
    // Both "*" and "api." are dropped, which leaves "Typed" as the module name.
    RegisterFunction(ApiObject{"*api.Typed", {m}});
    auto r = CallFunction(NewRequestObject(
        "Typed", "Add",
        {Any(std::make_shared<User>()), Any("n"), Any("pw"), Num(1.7), Any("42"), Any(anyUtil::List{Any("1")}),
         Any("AB")}));
    ASSERT_EQ(r.Code, 0);
    const auto& v = r.Value.AsMap();
    EXPECT_TRUE(v.at("u").AsBool());
    EXPECT_EQ(v.at("name").AsString(), "p:n");
    EXPECT_EQ(v.at("pw").AsString(), "pw");
    // 1.7 loses its fraction on the way to int32.
    EXPECT_EQ(v.at("sex").AsInt(), 1);
    EXPECT_EQ(v.at("phone").AsInt(), 42);
    // This is the length of the list, not its element: one value was sent.
    EXPECT_EQ(v.at("ids").AsInt(), 1);
    EXPECT_EQ(v.at("raw").AsString(), "AB");
}

// The four spellings must give one name, since it forms the first half of the registry key.
TEST(GetStructName, Table) {
    EXPECT_EQ(getStructName("admin.AdminApi"), "AdminApi");
    EXPECT_EQ(getStructName("*admin.AdminApi"), "AdminApi");
    EXPECT_EQ(getStructName("admin::AdminApi"), "AdminApi");
    EXPECT_EQ(getStructName("AdminApi"), "AdminApi");
}

}  // namespace
