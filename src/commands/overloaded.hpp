// A visitor built from lambdas, for std::visit over the command records.
#pragma once

namespace mivak {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace mivak
