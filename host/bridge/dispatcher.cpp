#include "dispatcher.hpp"

#include <boost/json.hpp>

namespace tarvo::bridge {

std::string answer_ok_json(std::string_view value_json) {
    std::string out = "{\"ok\":";
    out.append(value_json);
    out.push_back('}');
    return out;
}

std::string answer_error_json(std::string_view text) {
    boost::json::object o;
    o["error"] = text;
    return boost::json::serialize(o);
}

std::string Dispatcher::call(std::string_view name, std::string_view /*args_json*/) {
    return answer_error_json("Command " + std::string(name) + " not found");
}

}  // namespace tarvo::bridge
