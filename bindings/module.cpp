// The engine's Python face. Each area binds itself in its own bind_*.cpp through
// QM_BIND, so adding an area never touches this file.
#include <algorithm>

#include "common.hpp"

namespace qmb {

std::vector<std::pair<std::string, BindFn>>& registry() {
    static std::vector<std::pair<std::string, BindFn>> fns;
    return fns;
}

}  // namespace qmb

NB_MODULE(_engine, m) {
    m.doc() = "quillmoth routing engine";
    auto fns = qmb::registry();
    std::sort(fns.begin(), fns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, fn] : fns) fn(m);
}
