#pragma once
// URL query components: escaping and form encoding of parameter maps, in
// the forms Azure and the portal expect.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kv::base {

// Escapes text for use inside a URL query component: letters, digits and
// "-_.~" stay, a blank becomes "+", every other byte becomes %XX (upper case).
std::string QueryEscape(std::string_view s);

// "name=value" pairs joined by "&", names in ascending order and each name's
// values in their order, both escaped with QueryEscape.
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& params);

}  // namespace kv::base
