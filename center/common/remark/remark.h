// The API's own documentation: module and operation records, served as a plain-text page.
#pragma once

#include <string>
#include <vector>

namespace httpUtil { class Request; class ResponseWriter; }

namespace remark {

struct MethodRemark {
    std::string ModuleName;
    std::string Name;
    std::string Desc;
    std::string Author;
    std::string Mendor;   // "无" when registered empty
    std::string Date;
    std::vector<std::string> InParam;
    std::string OutParam;
};

struct ModuleRemark {
    std::string Name;
    std::string Desc;
    std::string Author;
    std::string Mendor;
    std::string Date;
    std::vector<const MethodRemark*> MethodRemarkSlice;
};

/// Start-up: hands the page to the HTTP front.
void Init();

/// Start-up only: appends a module record.
void RegisterModuleRemark(std::string name, std::string desc, std::string author, std::string mendor,
                          std::string date);

/// Start-up only: appends an operation record to its module (the last registered one of that name)
/// and, with skipVerifyTokenPage, exempts the operation from the login token. A module that was not
/// registered first is logged and the record dropped.
void RegisterMethodRemark(const std::string& moduleName, std::string name, std::string desc, std::string author,
                          std::string mendor, std::string date, std::vector<std::string> inParam,
                          std::string outParam, bool skipVerifyTokenPage);

/// The records in registration order (read after start-up).
const std::vector<ModuleRemark>& Modules();

/// The page text.
std::string PageText();

/// Writes the page as the reply; the request is not looked at.
void remarkdCallback(httpUtil::ResponseWriter& w, const httpUtil::Request& r);

}  // namespace remark
