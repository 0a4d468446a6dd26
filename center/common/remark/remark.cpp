#include "center/common/remark/remark.h"

#include <deque>

#include "center/common/webServer/front.h"
#include "center/common/webServer/token.h"
#include "tessel/httpUtil/httpUtil.h"
#include "tessel/logUtilPlus/logUtilPlus.h"

namespace remark {
namespace {

// Filled during start-up only and read without a lock afterwards. A deque keeps the
// method records' addresses stable.
std::vector<ModuleRemark> g_remarksSlice;
std::deque<MethodRemark> g_methodRemarks;

void Block(std::string& out, const std::string& text) {
    out += "     ";
    out += text.empty() ? "无" : text;
    out += '\n';
}

}  // namespace

void Init() {
    g_remarksSlice.reserve(32);
    webServer::RegisterRemarkFunc(remarkdCallback);
}

void RegisterModuleRemark(std::string name, std::string desc, std::string author, std::string mendor,
                          std::string date) {
    ModuleRemark m{std::move(name), std::move(desc), std::move(author), std::move(mendor), std::move(date), {}};
    m.MethodRemarkSlice.reserve(16);
    g_remarksSlice.push_back(std::move(m));
}

void RegisterMethodRemark(const std::string& moduleName, std::string name, std::string desc, std::string author,
                          std::string mendor, std::string date, std::vector<std::string> inParam,
                          std::string outParam, bool skipVerifyTokenPage) {
    ModuleRemark* module = nullptr;
    for (auto& m : g_remarksSlice)
        if (m.Name == moduleName) module = &m;
    if (!module) {
        logUtilPlus::ErrorLog("ModuleRemark:%s尚未注册", moduleName);
        return;
    }
    if (mendor.empty()) mendor = "无";
    g_methodRemarks.push_back(MethodRemark{moduleName, name, std::move(desc), std::move(author), std::move(mendor),
                                           std::move(date), std::move(inParam), std::move(outParam)});
    module->MethodRemarkSlice.push_back(&g_methodRemarks.back());
    if (skipVerifyTokenPage) webServer::AddSkipVerifyTokenPage(moduleName, name);
}

const std::vector<ModuleRemark>& Modules() { return g_remarksSlice; }

std::string PageText() {
    std::string out;
    int i = 0;
    for (const auto& m : g_remarksSlice) {
        ++i;
        out += std::to_string(i) + "、" + m.Desc + "【Name:" + m.Name + "  Author:" + m.Author +
               "  Mendor:" + m.Mendor + "  Date:" + m.Date + "】\n";
        int j = 0;
        for (const MethodRemark* r : m.MethodRemarkSlice) {
            ++j;
            out += "  " + std::to_string(i) + "." + std::to_string(j) + "、" + r->Desc + "【Name:" + r->Name +
                   "  Author:" + r->Author + "  Mendor:" + r->Mendor + "  Date:" + r->Date + "】\n";
            out += "  \t输入参数：\n";
            if (r->InParam.empty()) Block(out, "");
            for (const auto& p : r->InParam) out += "     " + p + "\n";
            out += "  \t输出参数：\n";
            Block(out, r->OutParam);
            out += '\n';
        }
    }
    return out;
}

void remarkdCallback(httpUtil::ResponseWriter& w, const httpUtil::Request&) { w.Write(PageText()); }

}  // namespace remark
